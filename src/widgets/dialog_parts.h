#pragma once

// The small pieces the dialogs are built from (with the plain labels of
// widgets/plain_label.h): titled fields, buttons named for assistive
// technologies, and the frame of title, scrolling body and actions.  Outside
// text is always set as plain text, decoded leniently.

#include <gtkmm.h>

#include <any>
#include <string>

#include "app/ui_context.h"

namespace harbright::parts {

void setAccessibleName(Gtk::Widget& widget, const std::string& name);
// An icon-only button: its tooltip is its name.
Gtk::Button* iconButton(const std::string& glyph, const std::string& tooltip);
Gtk::Button* textButton(const std::string& label, bool filled);
// A button with a leading glyph and a label, named by the label.
Gtk::Button* glyphButton(const std::string& glyph, const std::string& label, const char* cssClass);
// A titled text field: its label above, the entry named by it, an optional
// control at its end and an optional explanation below.
Gtk::Entry* labelledEntry(Gtk::Box& into, const std::string& title, const std::string& value,
                          Gtk::Widget* trailing = nullptr, const std::string& detail = {});
// A switch with its title (and subtitle) to the left.
Gtk::Switch* labelledSwitch(Gtk::Box& into, const std::string& title, const std::string& subtitle, bool active);
// A titled drop-down, named by its title.
Gtk::ComboBoxText* labelledCombo(Gtk::Box& into, const std::string& title);

// A scrolled area that asks for width x height as its natural size but
// makes do with less, so a dialog's size is a maximum in a small window.
class SizedScroller : public Gtk::ScrolledWindow {
 public:
  SizedScroller(int width, int height);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;

 private:
  int _width;
  int _height;
};

// A dialog's body: its natural height is the content's for the width it
// gets (a plain scrolled window asks for the height at the content's own
// natural width, which cuts wrapped lines in a narrower dialog).
class BodyScroller : public Gtk::ScrolledWindow {
 protected:
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
};

// A body that is as tall as its content for the width it gets up to a cap,
// and scrolls past it.
class CappedScroller : public BodyScroller {
 public:
  void setCap(int height) { _cap = height; }

 protected:
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;

 private:
  int _cap = -1;
};

// A monospace text view in an outlined scrolled frame.
Gtk::TextView* monospaceView(Gtk::ScrolledWindow& frame, const std::string& text, bool editable);

// Every dialog's frame: its title, a body that scrolls within the window,
// and the actions at the end.
struct DialogFrame {
  Gtk::Label* title;
  Gtk::ScrolledWindow* scroller;
  Gtk::Box* body;
  Gtk::Box* actions;
};
DialogFrame buildFrame(Gtk::Box& content, UiContext& context, const std::string& title);

// Opens a form (a managed widget with attach(dialog)) as a dialog, hands it
// the dialog, focuses `focus` when given and completes when it closes.
template <typename Form>
Task<void> runFormDialog(UiContext& context, Form* form, DialogHost::Options options, Gtk::Widget* focus = nullptr) {
  auto dialog = context.dialogs.open(*form, options);
  form->attach(dialog);
  if (focus) focus->grab_focus();
  Task<std::any> closing = dialog->result();
  co_await closing;
}

}  // namespace harbright::parts
