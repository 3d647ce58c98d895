/*
 * Builds the form that adds or edits a project, together with the language field and the picker
 * dialog it opens. showProjectEditorDialog gathers the initial values, waits for the project's
 * languages, then opens a ProjectEditor and completes when its dialog closes. A language choice
 * travels from the picker's result through the field's callback into the editor, which hands it
 * back to the field for display. Saving reads the widgets, checks them, stores the languages of an
 * existing project and then the project record. Code that resumes after a wait must first check
 * that its dialog or owner is still there.
 */
#include "widgets/project_editor_dialog.h"

#include <algorithm>
#include <chrono>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/errors.h"
#include "core/text/text.h"
#include "widgets/accessible_description.h"
#include "widgets/dialog_parts.h"
#include "widgets/plain_label.h"

namespace harbright {

using namespace parts;

namespace {

constexpr int kEditorWidth = 680;
constexpr int kPickerWidth = 560;

// A chip: an optional glyph and a label.
Gtk::Box* makeChip(const std::string& label, const std::string& glyph = {}) {
  auto* chip = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  chip->get_style_context()->add_class("hb-chip");
  if (!glyph.empty()) chip->pack_start(*makeGlyph(glyph, false, 16), Gtk::PACK_SHRINK);
  chip->pack_start(*plainLabel(label), Gtk::PACK_SHRINK);
  // Chips are made after the surrounding form has had its show_all(), so they have to show their
  // own children.
  chip->show_all();
  return chip;
}

void clearRow(WrapRow& row) {
  // get_children() returns a separate list, so removing from the row does not disturb the loop.
  for (Gtk::Widget* child : row.get_children()) {
    row.remove(*child);  // the flow box child holding the chip; managed, so freed
  }
}

void addToRow(WrapRow& row, Gtk::Widget& widget) {
  // Position -1 appends. The flow box wraps the widget in a child of its own, which is then the
  // widget's parent; that holder gives up keyboard focus so that a plain chip is not a stop when
  // moving through the form.
  row.insert(widget, -1);
  if (Gtk::Widget* holder = widget.get_parent()) {
    holder->set_can_focus(false);
    holder->show();
  }
  widget.show();
}

// Microseconds since the epoch, so 1.5 s gives 1500000. The time comes from the context's clock
// and not from the system directly, so a record's time follows whatever clock the context was
// given.
std::int64_t wallMicros(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.wallNow().time_since_epoch()).count();
}

// Waits for the picker and reports the choice to the field that asked. The arguments are held by
// value for the length of the wait, apart from the context, which must outlive it.
Task<void> pickLanguagesInto(UiContext& context, OptionalLanguageSet current, Lifetime field,
                             std::function<void(OptionalLanguageSet)> onChanged) {
  Task<std::optional<ProjectLanguageSelection>> picker = _showProjectLanguagePicker(context, std::move(current));
  auto chosen = co_await picker;
  // The callback reaches into the field, so it may run only while the field lives. No choice means
  // the picker was closed without applying, and the old selection stands.
  if (!field.alive() || !chosen) co_return;
  if (chosen->autoDetect) {
    // Automatic detection is passed on as "no set"; any languages still held in the picker's
    // result are left out.
    onChanged(std::nullopt);
  } else {
    onChanged(chosen->languages);
  }
}

}  // namespace

// --- ProjectLanguageField --------------------------------------------------

ProjectLanguageField::ProjectLanguageField(UiContext& context, OptionalLanguageSet selection, bool enabled,
                                           std::function<void(OptionalLanguageSet)> onChanged)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4),
      _context(context),
      _selection(std::move(selection)),
      _enabled(enabled),
      _onChanged(std::move(onChanged)) {
  AppLocalizations texts = context.localizations();
  _frame = Gtk::make_managed<Gtk::Button>();
  _frame->get_style_context()->add_class("hb-field");
  _frame->get_style_context()->add_class("hb-input-frame");
  setAccessibleName(*_frame, texts.t("projectLanguages"));
  auto* inside = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  _label = plainLabel(texts.t("projectLanguages"), {"hb-field-label"});
  _chips = Gtk::make_managed<WrapRow>(6);
  _chips->set_halign(Gtk::ALIGN_START);
  column->pack_start(*_label, Gtk::PACK_SHRINK);
  column->pack_start(*_chips, Gtk::PACK_SHRINK);
  auto* arrow = makeGlyph("arrow-drop-down", false, 20);
  arrow->set_valign(Gtk::ALIGN_CENTER);
  inside->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  inside->pack_start(*arrow, Gtk::PACK_SHRINK);
  _frame->add(*inside);
  _frame->signal_clicked().connect(guardedSlot([this] { open(); }));
  _detail = plainLabel(texts.t("languageSelectionDetail"), {"hb-muted"});
  _detail->set_line_wrap(true);
  pack_start(*_frame, Gtk::PACK_SHRINK);
  pack_start(*_detail, Gtk::PACK_SHRINK);
  // Comes before setChips(), which hides the chip row when it is empty; a later show_all() would
  // bring the empty row back.
  show_all();
  setChips();
  _frame->set_sensitive(_enabled);
}

// Ends the lifetime handed to an open picker, so that pickLanguagesInto finds the field gone and
// does not call back into it.
ProjectLanguageField::~ProjectLanguageField() { _life.dispose(); }

// The owner's way to change what is shown. It does not call _onChanged, so the owner can use it
// inside that very callback without going round in a loop.
void ProjectLanguageField::update(OptionalLanguageSet selection, bool enabled) {
  if (selection != _selection) {
    _selection = std::move(selection);
    setChips();
  }
  if (enabled != _enabled) {
    _enabled = enabled;
    _frame->set_sensitive(enabled);
  }
}

void ProjectLanguageField::setChips() {
  clearRow(*_chips);
  // A missing set and an empty set differ: the first shows a single chip for automatic detection,
  // the second shows no chips and hides the row.
  if (!_selection) {
    addToRow(*_chips, *makeChip(_context.localizations().t("autoDetect"), "sparkles"));
  } else {
    for (const auto& id : _orderedProjectLanguageIds(*_selection))
      addToRow(*_chips, *makeChip(projectLanguageLabel(id)));
  }
  _chips->set_visible(!_chips->get_children().empty());
  // The frame is a button, which shows assistive technology no children.
  std::string chips;
  // Joins the texts with commas, so chips A and B give "A, B". They are read back from the chips
  // just built, so the description matches what is on screen.
  for (const auto& text : chipTexts()) chips += (chips.empty() ? "" : ", ") + text;
  setAccessibleDescription(*_frame, chips);
}

std::vector<std::string> ProjectLanguageField::chipTexts() const {
  std::vector<std::string> out;
  for (Gtk::Widget* holder : _chips->get_children()) {
    // The path runs from the flow box's holder to the chip's box and on to its label. A holder of
    // another shape is passed over, and so is a chip's glyph, since it is not a label.
    auto* chip = dynamic_cast<Gtk::Bin*>(holder) ? dynamic_cast<Gtk::Box*>(dynamic_cast<Gtk::Bin*>(holder)->get_child())
                                                 : nullptr;
    if (!chip) continue;
    for (Gtk::Widget* part : chip->get_children()) {
      if (auto* label = dynamic_cast<Gtk::Label*>(part)) out.push_back(label->get_text());
    }
  }
  return out;
}

void ProjectLanguageField::open() {
  if (!_enabled) return;
  // The choice is not stored here. It goes to _onChanged, and the field shows it once the owner
  // calls update().
  spawn(pickLanguagesInto(_context, _selection, _life.lifetime(), guardedSlot([this](OptionalLanguageSet chosen) {
                            if (_onChanged) _onChanged(std::move(chosen));
                          })));
}

// --- ProjectLanguagePicker -------------------------------------------------

ProjectLanguagePicker::ProjectLanguagePicker(UiContext& context, OptionalLanguageSet selection)
    : _context(context), _autoDetect(!selection.has_value()), _chosen(selection.value_or(ProjectLanguageSet{})) {
  // _autoDetect and _chosen hold the state and the widgets only mirror it. Each handler changes
  // one of the two and calls sync(), which brings all the widgets into line. A missing selection
  // starts as automatic detection with nothing chosen.
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, texts.t("projectLanguages"));
  _autoSwitch = labelledSwitch(*frame.body, texts.t("autoDetectProjectFiles"), texts.t("autoDetectProjectFilesDetail"),
                               _autoDetect);
  _autoSwitch->property_active().signal_changed().connect(guardedSlot([this] {
    // sync() sets the switch too, and that raises this same signal; the flag keeps such a change
    // from being taken for the user's.
    if (_syncing) return;
    _autoDetect = _autoSwitch->get_active();
    sync();
  }));
  frame.body->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL), Gtk::PACK_SHRINK);

  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  for (const auto& option : projectLanguageOptions()) {
    auto* check = Gtk::make_managed<Gtk::CheckButton>(option.label);
    std::string id = option.id;
    check->signal_toggled().connect(guardedSlot([this, check, id] {
      if (_syncing) return;
      if (check->get_active()) {
        _chosen.insert(id);
      } else {
        _chosen.erase(id);
      }
      sync();
    }));
    // The checks stand in the order of projectLanguageOptions(); sync() pairs the two by index, so
    // no entry may be skipped here.
    _checks.push_back(check);
    list->pack_start(*check, Gtk::PACK_SHRINK);
  }
  frame.body->pack_start(*list, Gtk::PACK_SHRINK);
  frame.body->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL), Gtk::PACK_SHRINK);

  _add = iconButton("add", texts.t("addLanguage"));
  _custom = labelledEntry(*frame.body, texts.t("serenaLanguageId"), "", _add);
  _custom->set_placeholder_text(texts.t("serenaLanguageIdHint"));
  _custom->signal_activate().connect(guardedSlot([this] { addTyped(); }));
  _add->signal_clicked().connect(guardedSlot([this] { addTyped(); }));
  _customChips = Gtk::make_managed<WrapRow>(6);
  _customChips->set_halign(Gtk::ALIGN_START);
  // Keeps the row out of the show_all() below; sync() shows it once there are custom ids.
  _customChips->set_no_show_all(true);
  frame.body->pack_start(*_customChips, Gtk::PACK_SHRINK);

  _cancel = textButton(texts.t("cancel"), false);
  _apply = textButton(texts.t("apply"), true);
  _cancel->signal_clicked().connect([this] {
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  _apply->signal_clicked().connect(guardedSlot([this] {
    // The same condition that enables the button in sync(): an explicit choice must name at least
    // one language. Applying closes the dialog with a selection as its result, while Cancel closes
    // it without one.
    if (!(_autoDetect || !_chosen.empty())) return;
    if (auto dialog = _dialog.lock()) dialog->close(ProjectLanguageSelection{_autoDetect, _chosen});
  }));
  frame.actions->pack_start(*_cancel, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_apply, Gtk::PACK_SHRINK);
  show_all();
  sync();
}

// Reached from Enter in the entry and from the add button. The typed text is merged into _chosen,
// so an id that is also a listed option ticks its check box at the next sync().
void ProjectLanguagePicker::addTyped() {
  if (_autoDetect) return;
  addCustomLanguages(_custom->get_text().raw(), _chosen);
  _custom->set_text("");
  sync();
}

std::vector<std::string> ProjectLanguagePicker::customChipIds() const { return _customShown; }

// Brings the widgets into line with _autoDetect and _chosen, touching most of them only where they
// differ. It can be called after any change of the two.
void ProjectLanguagePicker::sync() {
  // GTK emits the toggle signals during set_active(), so without this flag the handlers would run
  // in the middle of the update and call sync() again.
  _syncing = true;
  bool editable = !_autoDetect;
  if (_autoSwitch->get_active() != _autoDetect) _autoSwitch->set_active(_autoDetect);
  const auto& options = projectLanguageOptions();
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The ticks follow _chosen even under automatic detection, where they are merely disabled.
    // Switching detection off again therefore brings back the earlier choice.
    bool ticked = _chosen.contains(options[i].id);
    if (_checks[i]->get_active() != ticked) _checks[i]->set_active(ticked);
    if (_checks[i]->get_sensitive() != editable) _checks[i]->set_sensitive(editable);
  }
  _custom->set_sensitive(editable);
  _add->set_sensitive(editable);
  auto custom = customProjectLanguageIds(_chosen);
  // Rebuilds the chips only when the list of ids has changed, so flipping the switch leaves the
  // existing ones in place.
  if (custom != _customShown) {
    clearRow(*_customChips);
    AppLocalizations texts = _context.localizations();
    for (const auto& id : custom) {
      auto* chip = makeChip(id);
      auto* remove = iconButton("close", texts.t("remove"));
      // The close buttons all look alike, so the spoken name includes the id that this one
      // removes.
      setAccessibleName(*remove, texts.t("remove") + " " + id);
      remove->signal_clicked().connect(guardedSlot([this, id] {
        if (_autoDetect) return;
        // Removal goes through the state: once the id is out of _chosen, sync() sees a different
        // list and rebuilds the row without this chip.
        _chosen.erase(id);
        sync();
      }));
      chip->pack_start(*remove, Gtk::PACK_SHRINK);
      remove->show_all();
      addToRow(*_customChips, *chip);
    }
    _customShown = custom;
  }
  // Done outside the rebuild, because the switch can change while the list of ids stays the same,
  // and new chips need the current state as well.
  for (Gtk::Widget* holder : _customChips->get_children()) {
    if (holder->get_sensitive() != editable) holder->set_sensitive(editable);
  }
  _customChips->set_visible(!custom.empty());
  _apply->set_sensitive(_autoDetect || !_chosen.empty());
  _syncing = false;
}

Task<std::optional<ProjectLanguageSelection>> _showProjectLanguagePicker(UiContext& context,
                                                                         OptionalLanguageSet selection) {
  auto* picker = Gtk::make_managed<ProjectLanguagePicker>(context, std::move(selection));
  auto dialog = context.dialogs.open(*picker, DialogHost::Options{.dismissible = true, .width = kPickerWidth});
  // The dialog exists only once open() has returned, and the picker's Cancel and Apply do nothing
  // until they have it.
  picker->attach(dialog);
  Task<std::any> closing = dialog->result();
  std::any result = co_await closing;
  // The pointer form of any_cast yields null when the result is empty or of another type, so
  // closing without Apply ends in "no choice" and not in an exception.
  if (auto* chosen = std::any_cast<ProjectLanguageSelection>(&result)) co_return *chosen;
  co_return std::nullopt;
}

// --- ProjectEditor ---------------------------------------------------------

Task<void> saveProjectEditor(std::shared_ptr<Dialog> dialog, ProjectEditor* editor) {
  // Guards against a second save while one is waiting. A later failure clears the flag again
  // through setSaving(false), so the user can retry.
  if (editor->_saving) co_return;
  ProjectEditorForm form = editor->form();
  std::string name = text::trim(form.name);
  std::string path = text::trim(form.path);
  // A blank name or path ends the save without a message, and the dialog stays open as it was.
  if (name.empty() || path.empty()) co_return;
  UiContext& context = editor->_context;
  AppControllerView& controller = context.controller;
  // Only managed projects take part in the check for a clashing tunnel profile; discovered ones
  // are left out. A new project passes an empty id.
  std::vector<ProjectProfile> managed;
  for (auto& other : controller.effectiveProjects()) {
    if (!controller.isDiscoveredProject(other)) managed.push_back(std::move(other));
  }
  std::string id = editor->_project ? editor->_project->id() : std::string();
  if (auto clash = tunnelProfileClash(form.tunnelProfile, id, managed)) {
    editor->setError(*clash);
    co_return;
  }
  // Set before the first wait, so a second press finds it.
  editor->setSaving(true);
  editor->setError(std::nullopt);
  // An existing project stores its languages first. If that fails, the record is not written, the
  // form is unlocked and the controller's status message appears in it. A new project has no
  // language field and goes straight to the record.
  if (editor->_project) {
    // Left unset this stands for automatic detection, which is not the same as an empty list.
    std::optional<std::vector<std::string>> languages;
    if (editor->_languages) languages = _orderedProjectLanguageIds(*editor->_languages);
    Task<bool> saving = controller.saveProjectLanguages(std::move(languages), name, path);
    auto saved = co_await settle(saving);
    // Cancel stays usable during a save, so the dialog may have closed meanwhile. The editor must
    // not be touched before this check.
    if (!dialog->isOpen()) co_return;
    if (!saved.ok() || !saved.value.value_or(false)) {
      editor->setSaving(false);
      editor->setError(controller.statusMessage());
      co_return;
    }
  }
  ProjectProfile record = buildEditedProject(editor->form(), editor->_project, wallMicros(context.clock));
  Task<void> storing = controller.saveProject(std::move(record));
  auto outcome = co_await settle(storing);
  (void)outcome;  // the controller's status line reports it
  if (dialog->isOpen()) dialog->close();
}

Task<void> pickEditorFolder(std::shared_ptr<Dialog> dialog, ProjectEditor* editor) {
  Task<std::optional<std::string>> picking = editor->_context.controller.pickDirectory();
  auto picked = co_await settle(picking);
  if (!dialog->isOpen() || !picked.ok() || !picked.value || !*picked.value) co_return;
  // A save may have started while the folder picker was open. The path is locked then, so the
  // picked folder is dropped.
  if (editor->_saving) co_return;
  editor->_path->set_text(text::decodeLenient(**picked.value));
}

ProjectEditor::ProjectEditor(UiContext& context, std::optional<ProjectProfile> project, Initial initial)
    : _context(context), _project(std::move(project)), _languages(std::move(initial.languages)) {
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, texts.t(_project ? "editProject" : "addManagedProject"));
  _title = frame.title;
  _name = labelledEntry(*frame.body, texts.t("projectName"), initial.name);
  _folder = iconButton("folder-open", texts.t("projectFolder"));
  _path = labelledEntry(*frame.body, texts.t("projectPath"), initial.path, _folder);
  _folder->signal_clicked().connect(guardedSlot([this] {
    if (_saving) return;
    if (auto dialog = _dialog.lock()) spawn(pickEditorFolder(dialog, this));
  }));
  // Only an existing project gets the language field, so code that uses it elsewhere has to test
  // the pointer, as setSaving() does.
  if (_project) {
    _languageField = Gtk::make_managed<ProjectLanguageField>(context, _languages, true,
                                                             [this](OptionalLanguageSet chosen) {
                                                               // The editor's _languages is what gets saved and the
                                                               // field only displays it, so the new choice has to
                                                               // be handed back through update(). An error shown
                                                               // for the previous state is cleared along with it.
                                                               _languages = std::move(chosen);
                                                               _languageField->update(_languages, !_saving);
                                                               setError(std::nullopt);
                                                             });
    frame.body->pack_start(*_languageField, Gtk::PACK_SHRINK);
  }
  _tunnelProfile = labelledEntry(*frame.body, texts.t("tunnelProfileField"), initial.tunnelProfile);
  _tunnelExecutable = labelledEntry(*frame.body, texts.t("tunnelExecutable"), initial.tunnelExecutable);

  auto* credentialColumn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  credentialColumn->pack_start(*plainLabel(texts.t("runtimeApiKey"), {"hb-field-label"}), Gtk::PACK_SHRINK);
  _credential = Gtk::make_managed<Gtk::ComboBoxText>();
  setAccessibleName(*_credential, texts.t("runtimeApiKey"));
  const auto& credentials = context.controller.credentials();
  for (std::size_t i = 0; i < credentials.size(); ++i) {
    _credential->append(credentials[i].id(), text::decodeLenient(credentials[i].displayName()));
    // Selects the row while filling the list. If no id matches, no row is active and
    // selectedCredentialId() returns none.
    if (initial.credentialId && credentials[i].id() == *initial.credentialId)
      _credential->set_active(static_cast<int>(i));
  }
  credentialColumn->pack_start(*_credential, Gtk::PACK_SHRINK);
  frame.body->pack_start(*credentialColumn, Gtk::PACK_SHRINK);

  _autoStart = labelledSwitch(*frame.body, texts.t("autoStart"), "", initial.autoStart);
  _autoRestart = labelledSwitch(*frame.body, texts.t("autoRestartAfterCrash"), "", initial.autoRestart);
  _error = plainLabel("", {"hb-error-text"});
  _error->set_line_wrap(true);
  // Lets a long unbroken text such as a path wrap inside the word, so that it does not widen the
  // dialog.
  _error->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _error->set_no_show_all(true);
  frame.body->pack_start(*_error, Gtk::PACK_SHRINK);

  _cancel = textButton(texts.t("cancel"), false);
  _save = Gtk::make_managed<Gtk::Button>();
  _save->get_style_context()->add_class("hb-filled");
  auto* saveInside = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  _spinner = Gtk::make_managed<Gtk::Spinner>();
  // The spinner and the label share the button and setSaving() shows one of them at a time. Left
  // out of show_all(), the spinner stays hidden until the first save.
  _spinner->set_no_show_all(true);
  _saveLabel = plainLabel(texts.t("save"));
  saveInside->pack_start(*_spinner, Gtk::PACK_SHRINK);
  saveInside->pack_start(*_saveLabel, Gtk::PACK_SHRINK);
  _save->add(*saveInside);
  // Named explicitly because the label inside is hidden while a save runs.
  setAccessibleName(*_save, texts.t("save"));
  _cancel->signal_clicked().connect([this] {
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  _save->signal_clicked().connect(guardedSlot([this] {
    if (auto dialog = _dialog.lock()) spawn(saveProjectEditor(dialog, this));
  }));
  frame.actions->pack_start(*_cancel, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_save, Gtk::PACK_SHRINK);
  show_all();
  // Shows a failure to load the languages as soon as the dialog opens, or hides the line when
  // there is none.
  setError(std::move(initial.error));
}

ProjectEditor::~ProjectEditor() = default;

void ProjectEditor::attach(std::shared_ptr<Dialog> dialog) { _dialog = dialog; }

std::optional<std::string> ProjectEditor::selectedCredentialId() const {
  std::string id = _credential->get_active_id();
  // The row number decides, being -1 when nothing is selected; the id is merely empty then.
  if (_credential->get_active_row_number() < 0) return std::nullopt;
  return id;
}

// Takes the texts as typed. saveProjectEditor trims its own copies of the name and path for its
// checks.
ProjectEditorForm ProjectEditor::form() const {
  return ProjectEditorForm{.name = _name->get_text(),
                           .path = _path->get_text(),
                           .tunnelProfile = _tunnelProfile->get_text(),
                           .tunnelExecutable = _tunnelExecutable->get_text(),
                           .autoStart = _autoStart->get_active(),
                           .autoRestart = _autoRestart->get_active(),
                           .credentialId = selectedCredentialId()};
}

void ProjectEditor::setError(std::optional<std::string> error) {
  // A blank message counts as no message, so an empty status text does not leave an empty red line
  // in the form.
  bool shown = error && !text::isBlank(*error);
  setPlain(*_error, shown ? *error : std::string());
  _error->set_visible(shown);
}

// Locks or unlocks part of the form around a save. The flag is set first, then the path, folder
// button, languages, restart switch and Save follow it, and the spinner takes the place of the
// label. Cancel is left enabled.
void ProjectEditor::setSaving(bool saving) {
  _saving = saving;
  _path->set_sensitive(!saving);
  _folder->set_sensitive(!saving);
  if (_languageField) _languageField->update(_languages, !saving);
  _autoRestart->set_sensitive(!saving);
  _save->set_sensitive(!saving);
  _spinner->set_visible(saving);
  _saveLabel->set_visible(!saving);
  if (saving) {
    _spinner->start();
  } else {
    _spinner->stop();
  }
}

// The options are held by value, so the project reference taken from them below stays valid across
// the waits.
Task<void> showProjectEditorDialog(UiContext& context, ProjectEditorOptions options) {
  Lifetime caller = options.caller;
  AppControllerView& controller = context.controller;
  ProjectEditor::Initial initial;
  const auto& project = options.project;
  if (project) {
    initial.name = project->name();
    initial.path = project->projectPath();
    initial.tunnelProfile = project->tunnelProfile();
    initial.tunnelExecutable = project->tunnelExecutable();
    initial.autoStart = project->autoStart();
    initial.autoRestart = project->autoRestart();
  } else {
    // A new project is named after its folder, or gets the localized default when no name can be
    // taken from the path.
    initial.name = _folderName(options.initialPath).value_or(context.localizations().t("newProjectDefault"));
    initial.path = options.initialPath.value_or("");
    initial.tunnelProfile = "serena-local";
    const auto& snapshot = controller.snapshot();
    // The plain command name is the fallback; a non-empty client path in the snapshot replaces it.
    initial.tunnelExecutable = "tunnel-client";
    if (snapshot && snapshot->tunnelClientPath() && !snapshot->tunnelClientPath()->empty()) {
      initial.tunnelExecutable = *snapshot->tunnelClientPath();
    }
  }
  const auto& credentials = controller.credentials();
  for (const auto& credential : credentials) {
    if (project && credential.id() == project->runtimeCredentialId()) initial.credentialId = credential.id();
  }
  // Falls back to the first credential, for a new project and also for an existing one whose
  // stored id is no longer listed. With no credentials at all the choice stays empty.
  if (!initial.credentialId && !credentials.empty()) initial.credentialId = credentials.front().id();

  std::string folder = project ? text::trim(project->projectPath()) : std::string();
  // Languages are loaded only for an existing project with a path that is not blank.
  if (!folder.empty()) {
    Task<std::vector<std::string>> loading = controller.loadProjectLanguages(folder);
    auto loaded = co_await settle(loading);
    // The owner that asked for the dialog may have gone during the loading, in which case nothing
    // is opened.
    if (!caller.alive()) co_return;
    if (loaded.ok()) {
      // An empty list leaves the languages unset, so the field shows automatic detection. A failed
      // load does the same, but the dialog still opens, with the error text in it.
      if (loaded.value && !loaded.value->empty()) {
        initial.languages = ProjectLanguageSet(loaded.value->begin(), loaded.value->end());
      }
    } else {
      initial.error = withoutFirstBadState(loaded.errorText());
    }
  }
  // Checked here as well for the path on which nothing was loaded.
  if (!caller.alive()) co_return;
  auto* editor = Gtk::make_managed<ProjectEditor>(context, options.project, std::move(initial));
  auto dialog = context.dialogs.open(*editor, DialogHost::Options{.dismissible = true, .width = kEditorWidth});
  editor->attach(dialog);
  // Called after attach(), so the receiver gets a dialog whose buttons already work.
  if (options.onOpened) options.onOpened(dialog);
  Task<std::any> closing = dialog->result();
  // The dialog's result is not used; the wait only makes this task complete when the dialog has
  // closed.
  co_await closing;
}

}  // namespace harbright
