// The new MCP project dialog and its provisioning progress.

#include "widgets/new_mcp_project_dialog.h"

#include <glibmm/fileutils.h>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "widgets/dialog_parts.h"
#include "widgets/plain_label.h"

namespace harbright {

using namespace parts;

namespace {

constexpr int kNewProjectDialogWidth = 720;
// The scroll bar's thumb (8 px) and a gap beside it.
constexpr int kScrollBarRoom = 12;
constexpr int kGlyphSize = 20;

// sync() runs on each edit and each progress report, so the image is touched only when its icon
// really changes.
void setGlyph(Gtk::Image& image, const std::string& name, bool filled) {
  std::string icon = glyphIconName(name, filled);
  if (image.get_icon_name() != icon) image.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
}

// get_sensitive() reads the widget's own flag, not the state inherited from its parents, so the
// comparison is with what was last set on this widget.
void setSensitive(Gtk::Widget& widget, bool sensitive) {
  if (widget.get_sensitive() != sensitive) widget.set_sensitive(sensitive);
}

// Likewise the widget's own flag: it can be true while a parent is hidden, which lets sync() run
// before the form is on screen.
void setVisible(Gtk::Widget& widget, bool visible) {
  if (widget.get_visible() != visible) widget.set_visible(visible);
}

// One report per stage in declared order. The form's progress, the panel's rows and each panel
// update start from this list, so they agree in length and order.
std::vector<ProvisionProgress> pendingProgress() {
  std::vector<ProvisionProgress> rows;
  for (ProvisionStage stage : provisionStagesInOrder()) rows.emplace_back(stage, ProvisionStageState::pending, "");
  return rows;
}

}  // namespace

// --- ProvisionStepRow ------------------------------------------------------

ProvisionStepRow::ProvisionStepRow(ProvisionProgress progress)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10), _progress(std::move(progress)) {
  get_style_context()->add_class("hb-step-row");
  _glyph = makeGlyph("radio-unchecked", false, kGlyphSize);
  _glyph->set_valign(Gtk::ALIGN_START);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  _label = plainLabel(std::string(provisionStageLabel(_progress.stage())));
  _message = plainLabel("", {"hb-muted", "hb-step-message"});
  // A label keeps to set_lines() only when it both wraps and ellipsizes, so the line limit that
  // apply() sets depends on these settings.
  _message->set_line_wrap(true);
  _message->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _message->set_ellipsize(Pango::ELLIPSIZE_END);
  _message->set_selectable(false);
  // Keeps show_all(), here or on a parent, from revealing an empty message; apply() alone decides
  // whether it shows.
  _message->set_no_show_all(true);
  texts->pack_start(*_label, Gtk::PACK_SHRINK);
  texts->pack_start(*_message, Gtk::PACK_SHRINK);
  pack_start(*_glyph, Gtk::PACK_SHRINK);
  pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // Called directly because update() would return at once for the progress the row already holds.
  apply(true);
}

// The panel passes each row its report on every sync, so a row whose report is unchanged stops
// here.
void ProvisionStepRow::update(const ProvisionProgress& progress) {
  if (progress == _progress) return;
  _progress = progress;
  apply(false);
}

void ProvisionStepRow::apply(bool) {
  ProvisionStepLook look = provisionStepLook(_progress.state());
  setGlyph(*_glyph, look.glyph, look.filled);
  swapClass(*_glyph, _cssClass, look.cssClass);
  setClass(*_label, "hb-bold", _progress.state() == ProvisionStageState::running);
  setPlain(*_label, std::string(provisionStageLabel(_progress.stage())));
  // A blank message hides its label, so the row takes no space for an empty second line.
  bool shown = !text::isBlank(_progress.message());
  setPlain(*_message, shown ? _progress.message() : std::string());
  int lines = provisionMessageLines(_progress.state());
  if (_message->get_lines() != lines) _message->set_lines(lines);
  setVisible(*_message, shown);
}

// --- ProvisionProgressPanel ------------------------------------------------

ProvisionProgressPanel::ProvisionProgressPanel() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10) {
  get_style_context()->add_class("hb-provision-panel");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  _spinner = Gtk::make_managed<Gtk::Spinner>();
  // The spinner and the mark share the leading place. Both are kept out of show_all() because
  // update() shows exactly one of them.
  _spinner->set_no_show_all(true);
  _mark = makeGlyph("checklist", false, kGlyphSize);
  _mark->set_no_show_all(true);
  _summary = plainLabel("", {"hb-bold"});
  _summary->set_line_wrap(true);
  head->pack_start(*_spinner, Gtk::PACK_SHRINK);
  head->pack_start(*_mark, Gtk::PACK_SHRINK);
  head->pack_start(*_summary, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*head, Gtk::PACK_SHRINK);
  for (const auto& progress : pendingProgress()) {
    auto* row = Gtk::make_managed<ProvisionStepRow>(progress);
    // The box owns the managed rows; _rows keeps plain pointers to them in stage order for
    // update().
    _rows.push_back(row);
    pack_start(*row, Gtk::PACK_SHRINK);
  }
  _error = plainLabel("", {"hb-error-text"});
  _error->set_line_wrap(true);
  _error->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _error->set_selectable(true);
  _error->set_no_show_all(true);
  pack_start(*_error, Gtk::PACK_SHRINK);
  show_all();
  // Gives the summary, the mark and the error their first state, which show_all() left hidden or
  // empty.
  update(pendingProgress(), false, std::nullopt);
}

void ProvisionProgressPanel::update(const std::vector<ProvisionProgress>& progress, bool busy,
                                    const std::optional<std::string>& error) {
  // Rows in declared order, whatever order the reports came in.
  std::vector<ProvisionProgress> rows = pendingProgress();
  // A stage without a report stays pending, and when a stage is reported more than once the last
  // report wins.
  for (const auto& report : progress) {
    for (auto& row : rows) {
      if (row.stage() == report.stage()) row = report;
    }
  }
  // Both lists come from provisionStagesInOrder(), so index i is the same stage in each.
  for (std::size_t i = 0; i < rows.size(); ++i) _rows[i]->update(rows[i]);
  ProvisionSummary summary = provisionSummary(rows, busy);
  setPlain(*_summary, summary.text);
  bool spinning = summary.mark == ProvisionMark::spinner;
  setVisible(*_spinner, spinning);
  // The spinner is started or stopped only on a change, not on each update during a run.
  if (spinning != _spinner->property_active().get_value()) {
    if (spinning) {
      _spinner->start();
    } else {
      _spinner->stop();
    }
  }
  setVisible(*_mark, !spinning);
  // There is no default case, so a compiler can point out a mark that is added later. The spinner
  // case still sets the neutral checklist glyph, although the mark is hidden then.
  switch (summary.mark) {
    case ProvisionMark::failed:
      setGlyph(*_mark, "error", false);
      swapClass(*_mark, _markClass, "hb-mark-failed");
      break;
    case ProvisionMark::complete:
      setGlyph(*_mark, "check-circle", false);
      swapClass(*_mark, _markClass, "");
      break;
    case ProvisionMark::completeWithWarnings:
      setGlyph(*_mark, "warning", false);
      swapClass(*_mark, _markClass, "hb-mark-warning");
      break;
    case ProvisionMark::incomplete:
    case ProvisionMark::spinner:
      setGlyph(*_mark, "checklist", false);
      swapClass(*_mark, _markClass, "");
      break;
  }
  setClass(*this, "hb-failed", summary.failed);
  // A blank error is treated like none, so the label never shows empty.
  bool shown = error && !text::isBlank(*error);
  setPlain(*_error, shown ? *error : std::string());
  setVisible(*_error, shown);
}

// --- NewMcpProjectForm -----------------------------------------------------

Task<void> pickProjectFolder(std::shared_ptr<Dialog> dialog, NewMcpProjectForm* form) {
  // The coroutine keeps the dialog alive across the wait through its shared pointer, but form is a
  // bare pointer. That is why isOpen() comes first below, before form is touched.
  Task<std::optional<std::string>> picking = form->_context.controller.pickDirectory();
  auto picked = co_await settle(picking);
  // The value is optional twice over: the outer level says whether the task gave a result, the
  // inner one whether a folder was chosen.
  if (!dialog->isOpen() || !picked.ok() || !picked.value || !*picked.value) co_return;
  // A run may have started while the chooser was open; its folder must not change under it.
  if (form->_running) co_return;
  const std::string& path = **picked.value;
  form->_folder->set_text(text::decodeLenient(path));
  // Only a blank name is filled in. Setting it fires nameChanged(), which may suggest a profile
  // name too: "/srv/Shop App" gives the name "Shop App" and the profile "shop-app-mcp".
  if (text::isBlank(form->_name->get_text().raw())) {
    // The root folder's name is the empty text, which leaves the name empty.
    auto name = _folderName(path);
    form->_name->set_text(name ? text::decodeLenient(*name) : form->_context.localizations().t("mcpProjectDefault"));
  }
  form->setError(std::nullopt);
  // setError() syncs only when the error changes, so the new texts need a sync of their own.
  form->sync();
}

Task<void> validateAndConnect(std::shared_ptr<Dialog> dialog, NewMcpProjectForm* form) {
  // Everything up to the call is synchronous, so a second press finds the
  // dialog running.
  if (form->_running || form->_done || !dialog->isOpen()) co_return;
  auto credentialId = form->selectedCredentialId();
  std::string projectName = text::trim(form->_name->get_text().raw());
  std::string projectPath = text::trim(form->_folder->get_text().raw());
  std::string profileName = text::trim(form->_profile->get_text().raw());
  std::string tunnelId = text::trim(form->_tunnelId->get_text().raw());
  // The same conditions as ready in sync(), tested again on the trimmed values that are about to
  // be sent.
  if (!credentialId || projectName.empty() || projectPath.empty() || profileName.empty() || tunnelId.empty()) {
    co_return;
  }
  AppLocalizations texts = form->_context.localizations();
  // The folder field can be typed into, so the path may name nothing or a plain file.
  if (!Glib::file_test(projectPath, Glib::FILE_TEST_IS_DIR)) {
    form->setError(texts.t("projectFolderMissing"));
    co_return;
  }
  if (!text::startsWith(tunnelId, "tunnel_")) {
    form->setError(texts.t("tunnelIdPrefixError"));
    co_return;
  }
  // Set before the first wait. The sync() below then locks the fields, so what they show stays
  // what was sent.
  form->_running = true;
  form->_done = false;
  form->_error.reset();
  // A retry starts again from pending rows; otherwise the failed step of the last run would keep
  // the summary at "stopped".
  form->_progress = pendingProgress();
  form->sync();
  form->scrollToEnd();

  ProvisionRequest request;
  request.credentialId = *credentialId;
  // The port is optional: an empty field gives none, and the request goes ahead without one.
  request.healthPort = parseHealthPort(form->_healthPort->get_text().raw());
  // The callback holds the dialog weakly, so a request that outlives the dialog does not keep it
  // alive. Reports that come after it closed are dropped before form is used.
  std::weak_ptr<Dialog> weak = dialog;
  request.onProgress = [weak, form](const ProvisionProgress& progress) {
    auto held = weak.lock();
    if (!held || !held->isOpen()) return;
    form->setProgress(progress);
  };
  request.profileName = profileName;
  request.languages = provisionLanguages(form->_languages);
  request.projectName = projectName;
  request.projectPath = projectPath;
  request.tunnelId = tunnelId;
  AppControllerView& controller = form->_context.controller;
  Task<bool> provisioning = controller.provisionProject(std::move(request));
  auto outcome = co_await settle(provisioning);
  // The dialog may have closed during the run, and form must not be touched after that.
  if (!dialog->isOpen()) co_return;
  form->_running = false;
  // An error thrown by the task and a plain false both end in the else branch, which shows the
  // controller's status message in the panel.
  if (outcome.ok() && outcome.value.value_or(false)) {
    form->_done = true;
    form->_error.reset();
  } else {
    form->_error = controller.statusMessage();
  }
  // _error was assigned directly, without setError(), so this one call shows the outcome, the
  // unlocked fields and the success box together.
  form->sync();
  form->scrollToEnd();
}

NewMcpProjectForm::NewMcpProjectForm(UiContext& context)
    : _context(context), _progress(pendingProgress()), _ownFrames(*this), _frames(&_ownFrames) {
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, texts.t("newMcpProject"));
  _scroller = frame.scroller;
  _scroll = std::make_unique<AdjustmentAnimation>(*this, _scroller->get_vadjustment());
  Gtk::Box& body = *frame.body;
  // The scroll bar lies over the body's right edge while it shows: the
  // boxes that reach that edge keep their border and corners clear of it.
  body.set_margin_end(kScrollBarRoom);

  _name = labelledEntry(body, texts.t("projectName"), "");
  _folderButton = iconButton("folder-open", texts.t("projectFolder"));
  _folder = labelledEntry(body, texts.t("projectFolder"), "", _folderButton, texts.t("chooseExistingFolder"));
  _languageField = Gtk::make_managed<ProjectLanguageField>(context, std::nullopt, true,
                                                           [this](OptionalLanguageSet chosen) {
                                                             // A choice that arrives during a run is dropped, so
                                                             // _languages keeps the value the run was started
                                                             // with.
                                                             if (_running) return;
                                                             _languages = std::move(chosen);
                                                             setError(std::nullopt);
                                                             sync();
                                                           });
  body.pack_start(*_languageField, Gtk::PACK_SHRINK);
  _profile = labelledEntry(body, texts.t("tunnelProfileName"), "", nullptr, texts.t("autoGeneratedProfileName"));

  auto* tunnelRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* tunnelColumn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _tunnelId = labelledEntry(*tunnelColumn, texts.t("openAiTunnelId"), "", nullptr, texts.t("createTunnelDetail"));
  _tunnelId->set_placeholder_text("tunnel_...");
  _createTunnel = glyphButton("open-external", texts.t("createTunnel"), nullptr);
  _createTunnel->set_valign(Gtk::ALIGN_CENTER);
  tunnelRow->pack_start(*tunnelColumn, Gtk::PACK_EXPAND_WIDGET);
  tunnelRow->pack_start(*_createTunnel, Gtk::PACK_SHRINK);
  body.pack_start(*tunnelRow, Gtk::PACK_SHRINK);

  _healthPort = labelledEntry(body, texts.t("healthPortOptional"), "");
  _credential = labelledCombo(body, texts.t("runtimeApiKey"));
  const auto& credentials = context.controller.credentials();
  for (const auto& credential : credentials)
    _credential->append(credential.id(), text::decodeLenient(credential.displayName()));
  // Done before the handlers are connected, so no sync() runs on a half-built form. Without
  // credentials no row is active, and the main button stays insensitive.
  if (!credentials.empty()) _credential->set_active(0);

  body.pack_start(*plainLabel(texts.t("validationConnectionStatus"), {"hb-extra-bold"}), Gtk::PACK_SHRINK);
  _panel = Gtk::make_managed<ProvisionProgressPanel>();
  body.pack_start(*_panel, Gtk::PACK_SHRINK);

  _success = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  _success->get_style_context()->add_class("hb-success-box");
  auto* readyRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* readyGlyph = makeGlyph("check-circle", true, kGlyphSize);
  readyGlyph->get_style_context()->add_class("hb-accent-primary");
  readyRow->pack_start(*readyGlyph, Gtk::PACK_SHRINK);
  auto* readyText = plainLabel(texts.t("projectTunnelReady"), {"hb-extra-bold"});
  readyText->set_line_wrap(true);
  readyRow->pack_start(*readyText, Gtk::PACK_EXPAND_WIDGET);
  _success->pack_start(*readyRow, Gtk::PACK_SHRINK);
  auto* next = plainLabel(texts.t("nextOpenChatGptApps"), {"hb-muted"});
  next->set_line_wrap(true);
  next->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _success->pack_start(*next, Gtk::PACK_SHRINK);
  _successProfile = plainLabel("", {"hb-bold"});
  _successProfile->set_selectable(true);
  _successProfile->set_line_wrap(true);
  _successProfile->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _success->pack_start(*_successProfile, Gtk::PACK_SHRINK);
  _successTunnelId = plainLabel("");
  _successTunnelId->set_selectable(true);
  _successTunnelId->set_line_wrap(true);
  _successTunnelId->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _success->pack_start(*_successTunnelId, Gtk::PACK_SHRINK);
  _openApps = glyphButton("open-external", texts.t("openChatGptApps"), "hb-filled");
  _openApps->set_halign(Gtk::ALIGN_START);
  _success->pack_start(*_openApps, Gtk::PACK_SHRINK);
  // Hidden until done, also through the host's show_all.
  for (Gtk::Widget* child : _success->get_children()) child->show_all();
  // show_all() skips a widget with this flag together with everything inside it, hence the
  // children shown one by one above. After that sync() needs to toggle only the box.
  _success->set_no_show_all(true);
  body.pack_start(*_success, Gtk::PACK_SHRINK);

  _cancel = textButton(texts.t("cancel"), false);
  _main = Gtk::make_managed<Gtk::Button>();
  _main->get_style_context()->add_class("hb-filled");
  auto* mainInside = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  _mainSpinner = Gtk::make_managed<Gtk::Spinner>();
  // The button holds a spinner and a label, of which sync() shows one at a time.
  _mainSpinner->set_no_show_all(true);
  _mainLabel = plainLabel(texts.t("validateConnect"));
  _mainLabel->set_no_show_all(true);
  mainInside->pack_start(*_mainSpinner, Gtk::PACK_SHRINK);
  mainInside->pack_start(*_mainLabel, Gtk::PACK_SHRINK);
  _main->add(*mainInside);
  frame.actions->pack_start(*_cancel, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_main, Gtk::PACK_SHRINK);

  // Connected only now because each handler ends in sync(), which touches nearly all the widgets
  // built above. The port field has no handler, since its text does not affect whether the form is
  // ready.
  _name->signal_changed().connect(guardedSlot([this] { nameChanged(); }));
  _folder->signal_changed().connect(guardedSlot([this] { edited(); }));
  _profile->signal_changed().connect(guardedSlot([this] { edited(); }));
  _tunnelId->signal_changed().connect(guardedSlot([this] { edited(); }));
  // Another credential can change only whether the form is ready; an error on show stays until a
  // text field is edited or a new run starts.
  _credential->signal_changed().connect(guardedSlot([this] { sync(); }));
  _folderButton->signal_clicked().connect(guardedSlot([this] {
    if (_running) return;
    // _dialog is held weakly, so a click finds nothing to act on when no dialog is attached or it
    // is already gone.
    if (auto dialog = _dialog.lock()) spawn(pickProjectFolder(dialog, this));
  }));
  _createTunnel->signal_clicked().connect(guardedSlot([this] {
    if (!_running) spawn(_context.controller.openTunnels());
  }));
  _openApps->signal_clicked().connect(guardedSlot([this] { spawn(_context.controller.openChatGptApps()); }));
  _cancel->signal_clicked().connect(guardedSlot([this] {
    if (_running) return;
    if (auto dialog = _dialog.lock()) dialog->close();
  }));
  _main->signal_clicked().connect(guardedSlot([this] {
    auto dialog = _dialog.lock();
    if (!dialog) return;
    // The same button closes the dialog once the project is connected; before that it starts the
    // run.
    if (_done) {
      dialog->close();
      return;
    }
    spawn(validateAndConnect(dialog, this));
  }));
  show_all();
  // Sets the visibility of the parts that show_all() passed over, and the first state of the
  // buttons.
  sync();
}

NewMcpProjectForm::~NewMcpProjectForm() {
  // Ending the lifetime first makes a scroll callback that is still queued return before it
  // reaches _scroll, which is released next.
  _life.dispose();
  _scroll.reset();
}

std::optional<std::string> NewMcpProjectForm::selectedCredentialId() const {
  // With no active row get_active_id() gives empty text, which would pass for a real id, so the
  // row number is tested first.
  if (_credential->get_active_row_number() < 0) return std::nullopt;
  return std::string(_credential->get_active_id());
}

void NewMcpProjectForm::nameChanged() {
  if (!_settingText) {
    std::string current = _profile->get_text();
    std::string next = suggestedProfileNameAfterEdit(_name->get_text().raw(), current, _lastSuggested);
    // Setting the text emits changed and moves the cursor, so an unchanged name is left alone.
    // Position -1 puts the cursor at the end.
    if (next != current) {
      _settingText = true;
      _profile->set_text(next);
      _profile->set_position(-1);
      _settingText = false;
    }
  }
  // Needed even when the profile name stays, because the project name itself decides whether the
  // form is ready.
  edited();
}

void NewMcpProjectForm::edited() {
  // Any edit withdraws the last error. The sync() after it covers the usual case where there was
  // no error and setError() returned early.
  setError(std::nullopt);
  sync();
}

void NewMcpProjectForm::setError(std::optional<std::string> error) {
  if (error == _error) return;
  _error = std::move(error);
  sync();
}

void NewMcpProjectForm::setProgress(const ProvisionProgress& progress) {
  // _progress keeps one entry per stage: a report replaces the entry of its stage and never adds
  // one.
  for (auto& entry : _progress) {
    if (entry.stage() == progress.stage()) entry = progress;
  }
  sync();
  scrollToEnd();
}

// Derives the state of the widgets from _running, _done, _error, _progress, _languages and the
// field texts. Code that changes one of these calls it afterwards. It can be repeated freely, and
// it writes to none of the text fields, so it does not set off the changed handlers that call it.
void NewMcpProjectForm::sync() {
  bool idle = !_running;
  // The casts give the list a single element type, which the loop needs to deduce it.
  for (Gtk::Widget* field : {static_cast<Gtk::Widget*>(_name), static_cast<Gtk::Widget*>(_folder),
                             static_cast<Gtk::Widget*>(_profile), static_cast<Gtk::Widget*>(_tunnelId),
                             static_cast<Gtk::Widget*>(_healthPort), static_cast<Gtk::Widget*>(_credential),
                             static_cast<Gtk::Widget*>(_folderButton), static_cast<Gtk::Widget*>(_createTunnel)}) {
    setSensitive(*field, idle);
  }
  _languageField->update(_languages, idle);
  _panel->update(_progress, _running, _error);

  // The success box repeats the profile name and tunnel id as they stand in the fields, trimmed
  // like the values that were sent.
  if (_done) {
    AppLocalizations texts = _context.localizations();
    std::string profile = text::trim(_profile->get_text().raw());
    std::string tunnelId = text::trim(_tunnelId->get_text().raw());
    setPlain(*_successProfile, texts.t("tunnelProfileValue", {{"profile", profile}}));
    setPlain(*_successTunnelId, texts.t("openAiTunnelIdValue", {{"id", tunnelId}}));
    setVisible(*_successTunnelId, !tunnelId.empty());
    setVisible(*_success, true);
  } else {
    setVisible(*_success, false);
  }

  // Once done, the main button is the one that closes the dialog. During a run Cancel stays
  // visible but insensitive.
  setVisible(*_cancel, !_done);
  setSensitive(*_cancel, idle);
  AppLocalizations texts = _context.localizations();
  setVisible(*_mainSpinner, _running);
  if (_running) {
    _mainSpinner->start();
  } else {
    _mainSpinner->stop();
  }
  setVisible(*_mainLabel, !_running);
  std::string label = texts.t(_done ? "done" : "validateConnect");
  setPlain(*_mainLabel, label);
  // The name is set explicitly because the label is hidden during a run, when the button shows
  // nothing but a spinner.
  if (auto accessible = _main->get_accessible()) {
    std::string name = _running ? texts.t("validateConnect") : label;
    if (accessible->get_name() != name) accessible->set_name(name);
  }
  bool ready = selectedCredentialId() && !text::isBlank(_name->get_text().raw()) &&
               !text::isBlank(_folder->get_text().raw()) && !text::isBlank(_profile->get_text().raw()) &&
               !text::isBlank(_tunnelId->get_text().raw());
  // After success the button stays usable whatever the fields hold, since it then only closes the
  // dialog.
  setSensitive(*_main, _done || (!_running && ready));
}

void NewMcpProjectForm::scrollToEnd() {
  Lifetime life = _life.lifetime();
  // Rows and messages that sync() has just shown get their height in the next layout, so the end
  // of the scroll range is known only after that frame. The lifetime is captured by value because
  // the form may be destroyed before the callback runs.
  _frames->afterNextFrame([this, life] {
    if (!life.alive() || !_scroller->get_realized()) return;
    _scroll->animateToEnd(AdjustmentAnimation::kDefaultDurationMs);
  });
}

// Not a coroutine itself: the form is built during the call, and the task handed back is the one
// from runFormDialog(), which focuses the name entry and completes when the dialog closes.
Task<void> showNewMcpProjectDialog(UiContext& context) {
  auto* form = Gtk::make_managed<NewMcpProjectForm>(context);
  return runFormDialog(context, form, {.dismissible = true, .width = kNewProjectDialogWidth}, &form->nameEntry());
}

}  // namespace harbright
