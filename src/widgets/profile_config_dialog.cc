// The dialog that edits a tunnel profile's main settings.

#include "widgets/profile_config_dialog.h"

#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "widgets/dialog_parts.h"
#include "widgets/manager_dialogs_logic.h"
#include "widgets/plain_label.h"

namespace harbright {

using namespace parts;

namespace {
constexpr int kProfileConfigDialogWidth = 760;
}  // namespace

// The coroutine holds the dialog by shared_ptr, so it can still ask isOpen() after the wait. The
// editor is a plain pointer and is not touched once the wait is over.
Task<void> saveProfileConfigEditor(std::shared_ptr<Dialog> dialog, ProfileConfigEditor* editor) {
  if (editor->_saving || !dialog->isOpen()) co_return;
  // Set before the wait so that a second press of Save returns at the top. It is not cleared
  // again, because the dialog is closed on the way out whatever the outcome.
  editor->_saving = true;
  const TunnelProfile& profile = editor->_profile;
  ProfileConfigurationEdit edit;
  edit.healthListenAddress = editor->_health->get_text();
  // The field the mode does not show passes the profile's own value.
  edit.mcpCommand = editor->_urlMode ? profile.command() : std::string(editor->_command->get_buffer()->get_text(true));
  edit.mcpServerUrl = editor->_urlMode ? std::string(editor->_url->get_text()) : profile.mcpServerUrl();
  edit.profileName = editor->_name->get_text();
  bool applyNow = editor->_restart->get_active();
  // The restart tick and the path travel as separate arguments beside the edit. The task is kept
  // in a local so that it lives for the whole wait.
  Task<void> saving = editor->_context.controller.saveProfileConfiguration(
      applyNow, editor->selectedCredentialId(), std::move(edit), profile, editor->_path->get_text());
  auto outcome = co_await settle(saving);
  (void)outcome;  // the status line reports it
  if (dialog->isOpen()) dialog->close();
}

Task<void> pickProfileFolder(std::shared_ptr<Dialog> dialog, ProfileConfigEditor* editor) {
  Task<std::optional<std::string>> picking = editor->_context.controller.pickDirectory();
  auto picked = co_await settle(picking);
  // The value is optional twice: the outer level belongs to the settled task, the inner one to the
  // picker, which may return no folder. In each of these cases the path entry keeps its text.
  if (!dialog->isOpen() || !picked.ok() || !picked.value || !*picked.value) co_return;
  editor->_path->set_text(text::decodeLenient(**picked.value));
}

// Builds the form from the profile and the controller's current credentials. Exactly one of _url
// and _command is created and the other stays null, which is why their accessors return pointers.
// The save coroutine dereferences the one that _urlMode names, so the mode must not change after
// construction.
ProfileConfigEditor::ProfileConfigEditor(UiContext& context, TunnelProfile profile)
    : _context(context), _profile(std::move(profile)) {
  AppLocalizations texts = context.localizations();
  AppControllerView& controller = context.controller;
  ProfileConfigInitial initial = profileConfigInitial(_profile, controller.linkedManagedProject(_profile),
                                                      controller.credentials());
  _urlMode = initial.urlMode;
  auto frame = buildFrame(*this, context, texts.t("profileConfiguration", {{"profile", _profile.name()}}));
  _title = frame.title;
  Gtk::Box& body = *frame.body;
  _name = labelledEntry(body, texts.t("profileName"), initial.profileName);
  _folder = iconButton("folder-open", texts.t("serenaProjectPath"));
  _path = labelledEntry(body, texts.t("serenaProjectPath"), initial.projectPath, _folder);
  _health = labelledEntry(body, texts.t("healthListenAddress"), initial.healthAddress);
  if (_urlMode) {
    _url = labelledEntry(body, texts.t("serenaMcpUrl"), initial.mcpServerUrl, nullptr,
                         texts.t("streamableEndpointDetail"));
    _url->get_style_context()->add_class("hb-mono");
  } else {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    column->pack_start(*plainLabel(texts.t("mcpCommandLegacy"), {"hb-field-label"}), Gtk::PACK_SHRINK);
    _commandScroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    _commandScroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    _command = monospaceView(*_commandScroller, initial.command, true);
    // The scroller has no horizontal scrolling, so a long command has to wrap, inside a word if
    // need be.
    _command->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    parts::setAccessibleName(*_command, texts.t("mcpCommandLegacy"));
    // Three to six lines of the monospace font.
    auto metrics = _command->get_pango_context()->get_metrics(_command->get_pango_context()->get_font_description());
    // Pango measures in units of 1/1024 pixel. An ascent of 12288 and a descent of 4096 make 16384
    // / 1024 = 16 pixels a line. With margins totalling 14, the view is then at least 3 * 16 + 14
    // = 62 pixels high and grows with its text to 6 * 16 + 14 = 110 before it scrolls.
    int line = (metrics.get_ascent() + metrics.get_descent()) / Pango::SCALE;
    int margins = _command->get_top_margin() + _command->get_bottom_margin() + 2;
    _commandScroller->set_propagate_natural_height(true);
    _commandScroller->set_min_content_height(3 * line + margins);
    _commandScroller->set_max_content_height(6 * line + margins);
    column->pack_start(*_commandScroller, Gtk::PACK_SHRINK);
    body.pack_start(*column, Gtk::PACK_SHRINK);
  }
  _credential = labelledCombo(body, texts.t("runtimeApiKeyForApply"));
  for (const auto& credential : controller.credentials()) {
    _credential->append(credential.id(), text::decodeLenient(credential.displayName()));
  }
  // The rows must be there first, because the id is looked up among them. Without an initial id no
  // row is active and selectedCredentialId() returns none.
  if (initial.credentialId) _credential->set_active_id(*initial.credentialId);
  _restart = Gtk::make_managed<Gtk::CheckButton>(texts.t("restartAfterSave"));
  body.pack_start(*_restart, Gtk::PACK_SHRINK);

  _cancel = textButton(texts.t("cancel"), false);
  _save = textButton(texts.t("save"), true);
  frame.actions->pack_start(*_cancel, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_save, Gtk::PACK_SHRINK);
  // The button's label tells whether saving also applies the change. The check starts unticked,
  // which agrees with the plain "save" label given above.
  _restart->signal_toggled().connect(guardedSlot(
      [this] { _save->set_label(_context.localizations().t(_restart->get_active() ? "saveApply" : "save")); }));
  // The editor holds its dialog weakly, so the two do not keep each other alive. Until attach()
  // has been called, or once the dialog is gone, lock() yields null and the click does nothing.
  _folder->signal_clicked().connect(guardedSlot([this] {
    if (auto dialog = _dialog.lock()) spawn(pickProfileFolder(dialog, this));
  }));
  _cancel->signal_clicked().connect([this] {
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  _save->signal_clicked().connect(guardedSlot([this] {
    if (auto dialog = _dialog.lock()) spawn(saveProfileConfigEditor(dialog, this));
  }));
  show_all();
}

std::optional<std::string> ProfileConfigEditor::selectedCredentialId() const {
  // The row number is -1 when nothing is selected. The id alone would not tell, as it is then an
  // empty string.
  if (_credential->get_active_row_number() < 0) return std::nullopt;
  return std::string(_credential->get_active_id());
}

// This is an ordinary function that returns the task of runFormDialog, so the editor is built
// during the call itself, before anything is awaited.
Task<void> showProfileConfigDialog(UiContext& context, TunnelProfile profile) {
  auto* editor = Gtk::make_managed<ProfileConfigEditor>(context, std::move(profile));
  return runFormDialog(context, editor, {.dismissible = true, .width = kProfileConfigDialogWidth});
}

}  // namespace harbright
