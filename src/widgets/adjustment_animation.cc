/*
 * Eases an adjustment's value through a GTK tick callback. animateToEnd records the start and
 * registers the callback, then onTick passes each frame's time to step until that returns false. A
 * non-zero _tick marks a registered callback, which holds a bare pointer to this object, so the
 * destructor removes it.
 */
#include "widgets/adjustment_animation.h"

#include <algorithm>

#include "app/guarded_slot.h"

namespace harbright {

bool animationsEnabled() {
  auto settings = Gtk::Settings::get_default();
  return settings && settings->property_gtk_enable_animations().get_value();
}

AdjustmentAnimation::AdjustmentAnimation(Gtk::Widget& widget, Glib::RefPtr<Gtk::Adjustment> adjustment)
    : _widget(widget), _adjustment(std::move(adjustment)) {}

AdjustmentAnimation::~AdjustmentAnimation() { stop(); }

double AdjustmentAnimation::easeOutCubic(double t) {
  t = std::clamp(t, 0.0, 1.0);
  double rest = 1.0 - t;
  return 1.0 - rest * rest * rest;
}

double AdjustmentAnimation::end() const {
  // Content shorter than the page stays at lower: 0, 100 and 300 give 0, not -200.
  return std::max(_adjustment->get_lower(), _adjustment->get_upper() - _adjustment->get_page_size());
}

void AdjustmentAnimation::animateToEnd(int durationMs) {
  stop();
  // An unrealized widget has no frame clock yet; a positive duration also keeps step's divisor
  // above zero.
  if (!animationsEnabled() || durationMs <= 0 || !_widget.get_realized()) {
    _adjustment->set_value(end());
    return;
  }
  _durationMs = durationMs;
  _from = _adjustment->get_value();
  // Negative means unset: the first tick supplies the start time, so easing begins at t = 0.
  _startTime = -1;
  _tick = gtk_widget_add_tick_callback(_widget.gobj(), &AdjustmentAnimation::onTick, this, nullptr);
}

void AdjustmentAnimation::stop() {
  if (_tick != 0) {
    gtk_widget_remove_tick_callback(_widget.gobj(), _tick);
    _tick = 0;
  }
}

gboolean AdjustmentAnimation::onTick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<AdjustmentAnimation*>(data);
  bool more = guardedSlot([self, clock] { return self->step(gdk_frame_clock_get_frame_time(clock)); })();
  if (!more) self->_tick = 0;  // GTK removes the callback when it answers false
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool AdjustmentAnimation::step(gint64 frameTime) {
  if (_startTime < 0) _startTime = frameTime;
  // Frame times are microseconds: 140,000 elapsed of 280 ms gives 0.5, eased to 0.875.
  double t = static_cast<double>(frameTime - _startTime) / (_durationMs * 1000.0);
  double target = end();
  if (t >= 1.0) {
    _adjustment->set_value(target);
    return false;
  }
  _adjustment->set_value(_from + (target - _from) * easeOutCubic(t));
  return true;
}

}  // namespace harbright
