#pragma once

// The runtime API key dialog: a platform, an alias and the key, which the
// controller saves to the keyring.  Modal on the window's DialogHost, closed
// by the scrim and Escape; the key field is emptied when it closes.

#include <gtkmm.h>

#include <memory>

#include "app/ui_context.h"
#include "core/async/task.h"

namespace harbright {

// Completes when the dialog has closed.
Task<void> showCredentialDialog(UiContext& context);

// Its content, exposed for the tests that look at it.
class CredentialForm : public Gtk::Box {
 public:
  explicit CredentialForm(UiContext& context);
  ~CredentialForm() override;
  void attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }
  bool saving() const { return _saving; }

  Gtk::ComboBoxText& platformCombo() { return *_platform; }
  Gtk::Box& otherRow() { return *_otherRow; }
  Gtk::Entry& otherEntry() { return *_other; }
  Gtk::Entry& aliasEntry() { return *_alias; }
  Gtk::Entry& keyEntry() { return *_key; }
  Gtk::Button& cancelButton() { return *_cancel; }
  Gtk::Button& saveButton() { return *_save; }
  // Empties the key field (the dialog does it when it closes).
  void clearKey();

 private:
  friend Task<void> saveCredentialForm(std::shared_ptr<Dialog> dialog, CredentialForm* form);

  UiContext& _context;
  std::weak_ptr<Dialog> _dialog;
  bool _saving = false;
  Gtk::ComboBoxText* _platform;
  Gtk::Box* _otherRow;
  Gtk::Entry* _other;
  Gtk::Entry* _alias;
  Gtk::Entry* _key;
  Gtk::Button* _cancel;
  Gtk::Button* _save;
};

}  // namespace harbright
