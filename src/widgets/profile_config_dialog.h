#pragma once

// The profile configuration dialog: name, project folder, health port, the
// URL or command, the runtime API key and whether to restart.  Modal on the
// window's DialogHost, closed by the scrim and Escape.

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "app/ui_context.h"
#include "core/async/task.h"
#include "models/tunnel_profile.h"

namespace harbright {

// Completes when the dialog has closed.
Task<void> showProfileConfigDialog(UiContext& context, TunnelProfile profile);

// Its content, exposed for the tests that look at it.
class ProfileConfigEditor : public Gtk::Box {
 public:
  ProfileConfigEditor(UiContext& context, TunnelProfile profile);
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  bool saving() const { return _saving; }
  bool urlMode() const { return _urlMode; }
  std::optional<std::string> selectedCredentialId() const;

  Gtk::Label& title() { return *_title; }
  Gtk::Entry& nameEntry() { return *_name; }
  Gtk::Entry& pathEntry() { return *_path; }
  Gtk::Button& folderButton() { return *_folder; }
  Gtk::Entry& healthEntry() { return *_health; }
  Gtk::Entry* urlEntry() { return _url; }
  Gtk::TextView* commandView() { return _command; }
  Gtk::ScrolledWindow* commandScroller() { return _commandScroller; }
  Gtk::ComboBoxText& credentialCombo() { return *_credential; }
  Gtk::CheckButton& restartCheck() { return *_restart; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& saveButton() { return *_save; }

 private:
  friend Task<void> saveProfileConfigEditor(std::shared_ptr<Dialog> dialog, ProfileConfigEditor* editor);
  friend Task<void> pickProfileFolder(std::shared_ptr<Dialog> dialog, ProfileConfigEditor* editor);

  UiContext& _context;
  TunnelProfile _profile;
  std::weak_ptr<Dialog> _dialog;
  bool _saving = false;
  bool _urlMode;
  Gtk::Label* _title;
  Gtk::Entry* _name;
  Gtk::Entry* _path;
  Gtk::Button* _folder;
  Gtk::Entry* _health;
  Gtk::Entry* _url = nullptr;
  Gtk::TextView* _command = nullptr;
  Gtk::ScrolledWindow* _commandScroller = nullptr;
  Gtk::ComboBoxText* _credential;
  Gtk::CheckButton* _restart;
  Gtk::Button* _cancel;
  Gtk::Button* _save;
};

}  // namespace harbright
