// The dialog that adds a runtime API key to the secret store.

#include "widgets/credential_dialog.h"

#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "widgets/dialog_parts.h"
#include "widgets/manager_dialogs_logic.h"
#include "widgets/plain_label.h"

namespace harbright {

using namespace parts;

namespace {
constexpr int kCredentialDialogWidth = 520;
constexpr gunichar kMaskCharacter = 0x2022;  // "•"; GTK's default mask differs
}  // namespace

// The shared pointer keeps the dialog object alive while the save is awaited. The form is a plain
// pointer and may be gone by then, so it is not touched after the await.
Task<void> saveCredentialForm(std::shared_ptr<Dialog> dialog, CredentialForm* form) {
  if (form->_saving || !dialog->isOpen()) co_return;
  std::string chosen = form->_platform->get_active_id();
  std::string other = form->_other->get_text();
  std::string alias = form->_alias->get_text();
  std::string key = form->_key->get_text();
  if (!credentialFormComplete(chosen, other, alias, key)) co_return;  // silently
  // Dereferenced without a test, so this relies on the completeness check above.
  std::string platform = *credentialPlatform(chosen, other);
  // Set before the await, so a second click or Enter during the save returns at the top. It is not
  // reset, because the dialog closes whatever the outcome.
  form->_saving = true;
  // Alias and key as typed: the credential service trims them.
  Task<void> saving = form->_context.controller.saveCredential(std::move(alias), std::move(platform), std::move(key));
  auto outcome = co_await settle(saving);
  (void)outcome;  // the status line reports it
  // The user may have closed the dialog during the save.
  if (dialog->isOpen()) dialog->close();
}

CredentialForm::CredentialForm(UiContext& context) : _context(context) {
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, texts.t("addRuntimeApiKey"));
  Gtk::Box& body = *frame.body;
  _platform = labelledCombo(body, texts.t("platform"));
  for (const auto& platform : credentialPlatforms()) {
    // The id stays untranslated and just the label of "Other" is localized, so comparisons with
    // "Other" hold in any language.
    _platform->append(platform, platform == "Other" ? texts.t("other") : platform);
  }
  // Chosen before the change handler is connected, so setting the default does not run it.
  _platform->set_active_id("OpenAI");

  _otherRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _other = labelledEntry(*_otherRow, texts.t("platformName"), "");
  _other->set_placeholder_text(texts.t("otherProviderHint"));
  // Hidden until "Other" is chosen, also through the host's show_all.
  for (Gtk::Widget* child : _otherRow->get_children()) child->show_all();
  // show_all now skips this row. Its children were shown beforehand, so a plain show() on the row
  // is enough to reveal them.
  _otherRow->set_no_show_all(true);
  body.pack_start(*_otherRow, Gtk::PACK_SHRINK);

  _alias = labelledEntry(body, texts.t("alias"), "");
  _alias->set_placeholder_text(texts.t("credentialNameHint"));

  _key = labelledEntry(body, texts.t("runtimeApiKey"), "");
  // This is what hides the typed key; the input purpose below is a hint to input methods and masks
  // nothing.
  _key->set_visibility(false);
  _key->set_invisible_char(kMaskCharacter);
  _key->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  _key->set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);

  auto* detail = plainLabel(texts.t("credentialSecureDetail"), {"hb-muted"});
  detail->set_line_wrap(true);
  detail->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  body.pack_start(*detail, Gtk::PACK_SHRINK);

  _cancel = textButton(texts.t("cancel"), false);
  _save = textButton(texts.t("save"), true);
  frame.actions->pack_start(*_cancel, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_save, Gtk::PACK_SHRINK);

  _platform->signal_changed().connect(guardedSlot([this] {
    bool other = _platform->get_active_id() == "Other";
    // Switching between two listed platforms changes nothing here and does not move the focus. A
    // typed name stays in its entry when the row is hidden.
    if (_otherRow->get_visible() == other) return;
    if (other) {
      _otherRow->show();
      _other->grab_focus();
    } else {
      _otherRow->hide();
    }
  }));
  _cancel->signal_clicked().connect([this] {
    // The form holds the dialog weakly, so a click does nothing if no dialog is attached.
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  // One slot serves both the Save button and Enter in the key entry, so both go through the same
  // checks.
  auto save = guardedSlot([this] {
    if (auto dialog = _dialog.lock()) spawn(saveCredentialForm(dialog, this));
  });
  _save->signal_clicked().connect(save);
  _key->signal_activate().connect(save);
  // Whatever closes the dialog unmaps the form first: the key leaves the
  // entry then, before the widgets go.
  signal_unmap().connect(guardedSlot([this] { clearKey(); }));
  show_all();
}

CredentialForm::~CredentialForm() = default;

// Runs on unmapping, whether the dialog was saved, cancelled or dismissed, and leaves an already
// empty entry alone.
void CredentialForm::clearKey() {
  if (!_key->get_text().empty()) _key->set_text("");
}

Task<void> showCredentialDialog(UiContext& context) {
  // A managed widget belongs to the container it is put in, so nothing is deleted here.
  auto* form = Gtk::make_managed<CredentialForm>(context);
  return runFormDialog(context, form, {.dismissible = true, .width = kCredentialDialogWidth}, &form->aliasEntry());
}

}  // namespace harbright
