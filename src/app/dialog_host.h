#pragma once

// In-window modal dialogs.  Each open dialog is a layer over the whole
// window: a scrim that closes it when pressed, and a centred surface holding
// the content.  Escape closes the top dialog; a dialog opened as not
// dismissable closes only through its own actions.  While any dialog is
// open, keyboard focus stays inside the top one.  No nested main loop: the
// result is awaited.

#include <gtkmm.h>

#include <any>
#include <memory>
#include <vector>

#include "core/async/completion.h"
#include "core/async/task.h"

namespace harbright {

class DialogHost;

// One open dialog.  Views keep the shared pointer and look at isOpen() before
// they act on a late result.
class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  bool isOpen() const { return _open; }
  bool dismissible() const { return _dismissible; }
  // Closes with a result (an empty one: dismissed).  Later calls do nothing.
  void close(std::any result = {});
  // The result once closed; empty when dismissed.
  Task<std::any> result() const { return _result.task(); }
  Gtk::Widget& surface() { return *_surface; }

 private:
  friend class DialogHost;
  DialogHost* _host = nullptr;
  bool _open = true;
  bool _dismissible = true;
  Gtk::EventBox* _layer = nullptr;  // scrim, the overlay's child
  Gtk::Box* _surface = nullptr;     // styled "hb-dialog"
  Completion<std::any> _result;
};

class DialogHost {
 public:
  struct Options {
    bool dismissible = true;
    int width = -1;  // the surface's width request; -1: the content's
  };

  // Dialogs are added to the overlay, above everything it holds.
  explicit DialogHost(Gtk::Overlay& overlay);
  ~DialogHost();
  DialogHost(const DialogHost&) = delete;
  DialogHost& operator=(const DialogHost&) = delete;

  // Opens content (a managed widget the dialog then owns).
  std::shared_ptr<Dialog> open(Gtk::Widget& content, Options options);
  std::shared_ptr<Dialog> open(Gtk::Widget& content) { return open(content, Options{}); }

  // The overlay the layers sit in (dialogs size themselves by its window).
  Gtk::Overlay& overlay() { return _overlay; }

  bool anyOpen() const { return !_open.empty(); }
  std::shared_ptr<Dialog> top() const { return _open.empty() ? nullptr : _open.back(); }
  std::size_t openCount() const { return _open.size(); }
  // Closes every dialog as dismissed.
  void closeAll();
  // The overlay is being destroyed with the layers in it: every dialog ends
  // as dismissed without touching a widget.
  void abandonAll();

  // Keyboard handling for the window: Escape closes a dismissible top
  // dialog; true when the key was taken.
  bool handleKey(GdkEventKey* event);
  // Moves focus within the top dialog, wrapping at its ends; false when no
  // dialog is open.
  bool moveFocus(Gtk::DirectionType direction);

 private:
  friend class Dialog;
  void closed(Dialog& dialog);

  Gtk::Overlay& _overlay;
  std::vector<std::shared_ptr<Dialog>> _open;
};

}  // namespace harbright
