#pragma once

// "After the next frame has been drawn", for work that must follow what the
// user sees: the console's stream ticks, its scroll to the tail, a page's
// reveal of its selected tab.  The widget scheduler asks the toplevel's frame
// clock for its after-paint phase, so a frame comes even when nothing else is
// dirty; tests drive a hand-run scheduler instead (tests/support).

#include <functional>
#include <memory>
#include <vector>

namespace Gtk {
class Widget;
}

namespace harbright {

class FrameScheduler {
 public:
  virtual ~FrameScheduler() = default;
  // fn runs once, after the next frame; callbacks asked for while the
  // frame's callbacks run wait for the frame after it.
  virtual void afterNextFrame(std::function<void()> fn) = 0;
};

// On the frame clock of a widget's toplevel.  Until the widget is realized
// (it has no frame clock yet) callbacks wait; they run after the first frame
// once it is.  Destroying the scheduler drops what waits.
class WidgetFrameScheduler : public FrameScheduler {
 public:
  explicit WidgetFrameScheduler(Gtk::Widget& widget);
  ~WidgetFrameScheduler() override;
  WidgetFrameScheduler(const WidgetFrameScheduler&) = delete;
  WidgetFrameScheduler& operator=(const WidgetFrameScheduler&) = delete;

  void afterNextFrame(std::function<void()> fn) override;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace harbright
