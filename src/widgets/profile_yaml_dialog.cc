// The editor of a tunnel profile's YAML file.

#include "widgets/profile_yaml_dialog.h"

#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "widgets/dialog_parts.h"

namespace harbright {

using namespace parts;

namespace {
constexpr int kYamlEditorWidth = 900;
constexpr int kEditorHeight = 560;
// The editor's area plus the surface's padding and border.
constexpr int kYamlDialogWidth = kYamlEditorWidth + 2 * 24 + 2;

// The profile's YAML as the snapshot holds it now, found by its file path;
// none when the profile is no longer seen.
std::optional<std::string> currentYaml(AppControllerView& controller, const TunnelProfile& profile) {
  const auto& snapshot = controller.snapshot();
  if (!snapshot) return std::nullopt;
  for (const auto& observed : snapshot->tunnelProfiles()) {
    if (observed.path() == profile.path()) return observed.rawYaml();
  }
  return std::nullopt;
}
}  // namespace

Task<void> saveProfileYamlEditor(std::shared_ptr<Dialog> dialog, ProfileYamlEditor* editor) {
  if (editor->_saving || editor->_readOnly || !dialog->isOpen()) co_return;
  UiContext& context = editor->_context;
  AppControllerView& controller = context.controller;
  // Written over a file that changed since the editor opened, the edits
  // would drop the other change unseen.
  auto current = currentYaml(controller, editor->_profile);
  if (current && *current != editor->_profile.rawYaml()) {
    context.snackBar.show(context.localizations().t("profileFileChanged"));
    co_return;
  }
  editor->_saving = true;
  Task<bool> saving = controller.saveProfileYaml(editor->_profile, editor->text());
  auto saved = co_await settle(saving);
  if (!dialog->isOpen()) co_return;
  if (saved.ok() && saved.value.value_or(false)) {
    dialog->close();
    co_return;
  }
  editor->_saving = false;
  context.snackBar.show(text::decodeLenient(controller.statusMessage()));
}

ProfileYamlEditor::ProfileYamlEditor(UiContext& context, TunnelProfile profile)
    : _context(context), _profile(std::move(profile)) {
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, texts.t("editYamlProfile", {{"profile", _profile.name()}}));
  _title = frame.title;
  // A text view holds neither a NUL nor bytes that are not UTF-8, so such a
  // file is shown decoded leniently but not saved: a save would drop or
  // replace bytes the user never saw.
  _readOnly = _profile.rawYaml().find('\0') != std::string::npos || !text::isValidUtf8(_profile.rawYaml());
  auto* area = Gtk::make_managed<SizedScroller>(kYamlEditorWidth, kEditorHeight);
  _view = monospaceView(*area, _profile.rawYaml(), !_readOnly);
  parts::setAccessibleName(*_view, _title->get_text());
  frame.body->pack_start(*area, Gtk::PACK_EXPAND_WIDGET);
  frame.scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_NEVER);

  _openExternal = textButton(texts.t("openExternal"), false);
  _cancel = textButton(texts.t("cancel"), false);
  _save = textButton(texts.t("save"), true);
  _save->set_sensitive(!_readOnly);
  frame.actions->pack_start(*_openExternal, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_cancel, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_save, Gtk::PACK_SHRINK);
  _openExternal->signal_clicked().connect(
      guardedSlot([this] { spawn(_context.controller.openProfileFile(_profile)); }));
  _cancel->signal_clicked().connect([this] {
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  _save->signal_clicked().connect(guardedSlot([this] {
    if (auto dialog = _dialog.lock()) spawn(saveProfileYamlEditor(dialog, this));
  }));
  show_all();
}

std::string ProfileYamlEditor::text() const { return _view->get_buffer()->get_text(true); }

Task<void> showProfileYamlDialog(UiContext& context, TunnelProfile profile) {
  auto* editor = Gtk::make_managed<ProfileYamlEditor>(context, std::move(profile));
  return runFormDialog(context, editor, {.dismissible = true, .width = kYamlDialogWidth}, &editor->textView());
}

}  // namespace harbright
