#pragma once

// Moves a scroll position to the end of its content on the frame clock: the
// end (upper less page size) is read again on every frame, so content laid
// out in a frame is still reached.  With the desktop's animations off it
// jumps there at once.

#include <gtkmm.h>

namespace harbright {

class AdjustmentAnimation {
 public:
  static constexpr int kDefaultDurationMs = 280;

  // widget gives the frame clock; both outlive this object.
  AdjustmentAnimation(Gtk::Widget& widget, Glib::RefPtr<Gtk::Adjustment> adjustment);
  ~AdjustmentAnimation();
  AdjustmentAnimation(const AdjustmentAnimation&) = delete;
  AdjustmentAnimation& operator=(const AdjustmentAnimation&) = delete;

  // Starts again from the current position; ease-out cubic.
  void animateToEnd(int durationMs = kDefaultDurationMs);
  void stop();
  bool running() const { return _tick != 0; }

  // 1 - (1 - t)^3, t clamped to [0, 1].
  static double easeOutCubic(double t);

 private:
  static gboolean onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer data);
  bool step(gint64 frameTime);
  double end() const;

  Gtk::Widget& _widget;
  Glib::RefPtr<Gtk::Adjustment> _adjustment;
  guint _tick = 0;
  gint64 _startTime = -1;
  double _from = 0;
  int _durationMs = kDefaultDurationMs;
};

// Whether the desktop asks for animations.
bool animationsEnabled();

}  // namespace harbright
