#pragma once

// A short message at the bottom of the window, above the page and above the
// dialogs open when it shows, so that a dialog's own failure text is read
// there.  A new message replaces the one shown.  The text is plain text,
// never markup.

#include <gtkmm.h>

#include <functional>
#include <string>

#include "core/async/clock.h"
#include "core/async/timer.h"

namespace harbright {

class SnackBar {
 public:
  static constexpr unsigned kDefaultDurationMs = 4000;

  SnackBar(Gtk::Overlay& overlay, Clock& clock);
  ~SnackBar();
  SnackBar(const SnackBar&) = delete;
  SnackBar& operator=(const SnackBar&) = delete;

  // Shows the text for durationMs; with an action label, a button that runs
  // onAction and hides the bar.
  void show(const std::string& text, unsigned durationMs = kDefaultDurationMs, const std::string& actionLabel = {},
            std::function<void()> onAction = {});
  void hide();

  bool visible() const { return _shown; }
  std::string text() const { return _label->get_text(); }
  Gtk::Widget& widget() { return *_frame; }

 private:
  Gtk::Overlay& _overlay;
  Gtk::Box* _frame;
  Gtk::Label* _label;
  Gtk::Button* _action;
  std::function<void()> _onAction;
  Timer _timer;
  bool _shown = false;
};

}  // namespace harbright
