#pragma once

// The profile YAML dialog: the tunnel profile's file in an editor, saved
// through the controller.  Modal on the window's DialogHost, closed by the
// scrim and Escape.

#include <gtkmm.h>

#include <memory>
#include <string>

#include "app/ui_context.h"
#include "core/async/task.h"
#include "models/tunnel_profile.h"

namespace harbright {

// Completes when the dialog has closed.
Task<void> showProfileYamlDialog(UiContext& context, TunnelProfile profile);

// Its content, exposed for the tests that look at it.
class ProfileYamlEditor : public Gtk::Box {
 public:
  ProfileYamlEditor(UiContext& context, TunnelProfile profile);
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  bool saving() const { return _saving; }
  bool readOnly() const { return _readOnly; }
  std::string text() const;

  Gtk::Label& title() { return *_title; }
  Gtk::TextView& textView() { return *_view; }
  Gtk::Button& openExternalButton() { return *_openExternal; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& saveButton() { return *_save; }

 private:
  friend Task<void> saveProfileYamlEditor(std::shared_ptr<Dialog> dialog, ProfileYamlEditor* editor);

  UiContext& _context;
  TunnelProfile _profile;
  std::weak_ptr<Dialog> _dialog;
  bool _saving = false;
  bool _readOnly = false;
  Gtk::Label* _title;
  Gtk::TextView* _view;
  Gtk::Button* _openExternal;
  Gtk::Button* _cancel;
  Gtk::Button* _save;
};

}  // namespace harbright
