#pragma once

// The output dialog: a read-only, selectable text under a title.  Modal on
// the window's DialogHost, closed by the scrim and Escape.

#include <gtkmm.h>

#include <cstddef>
#include <memory>
#include <string>

#include "app/ui_context.h"
#include "core/async/task.h"

namespace harbright {

// The body is shown read-only and selectable; beyond 120,000 characters
// through the console's bounding step.  Completes when the dialog has closed.
Task<void> showOutputDialog(UiContext& context, std::string body, std::string title);

// Its content, exposed for the tests that look at it.
class OutputView : public Gtk::Box {
 public:
  OutputView(UiContext& context, const std::string& body, const std::string& title);
  ~OutputView() override;
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  // Whether the whole text is in the view (a long one fills it after the
  // first frame, in idle turns).
  bool loaded() const;
  std::string shownText() const;
  Gtk::Label& title() { return *_title; }
  Gtk::TextView& textView() { return *_view; }
  Gtk::Button& closeButton() { return *_close; }

 private:
  std::weak_ptr<Dialog> _dialog;
  Gtk::Label* _title;
  Gtk::TextView* _view;
  Gtk::Button* _close;
  std::string _text;  // what is still to be added
  std::size_t _loaded = 0;
  sigc::connection _loading;
};

}  // namespace harbright
