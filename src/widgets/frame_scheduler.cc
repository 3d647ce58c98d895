#include "widgets/frame_scheduler.h"

#include <gtkmm.h>

#include <utility>

#include "app/guarded_slot.h"

namespace harbright {

struct WidgetFrameScheduler::State {
  Gtk::Widget* widget = nullptr;
  std::vector<std::function<void()>> waiting;
  GdkFrameClock* clock = nullptr;
  gulong afterPaint = 0;
  sigc::connection realize;

  void disconnect() {
    // A window's destruction disposes its frame clock, which drops our
    // handler while we still hold the clock.
    if (clock && afterPaint && g_signal_handler_is_connected(clock, afterPaint)) {
      g_signal_handler_disconnect(clock, afterPaint);
    }
    if (clock) g_object_unref(clock);
    clock = nullptr;
    afterPaint = 0;
  }

  // Connects to the current frame clock (it changes when the widget moves to
  // another toplevel) and asks it for a frame.
  void request() {
    GdkFrameClock* current = widget ? gtk_widget_get_frame_clock(widget->gobj()) : nullptr;
    if (current != clock) {
      disconnect();
      if (current) {
        clock = GDK_FRAME_CLOCK(g_object_ref(current));
        afterPaint = g_signal_connect(clock, "after-paint", G_CALLBACK(&State::onAfterPaint), this);
      }
    }
    if (clock) gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
  }

  static void onAfterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->waiting.empty()) return;
    auto run = std::move(self->waiting);
    self->waiting.clear();
    for (auto& fn : run) guarded(fn);
  }
};

WidgetFrameScheduler::WidgetFrameScheduler(Gtk::Widget& widget) : _state(std::make_shared<State>()) {
  _state->widget = &widget;
  State* state = _state.get();
  _state->realize = widget.signal_realize().connect([state] {
    if (!state->waiting.empty()) state->request();
  });
}

WidgetFrameScheduler::~WidgetFrameScheduler() {
  _state->realize.disconnect();
  _state->disconnect();
  _state->widget = nullptr;
}

void WidgetFrameScheduler::afterNextFrame(std::function<void()> fn) {
  _state->waiting.push_back(std::move(fn));
  _state->request();
}

}  // namespace harbright
