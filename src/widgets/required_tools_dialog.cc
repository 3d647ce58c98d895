// The dialog that installs the required tools found missing at start-up.

#include "widgets/required_tools_dialog.h"

#include <algorithm>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "widgets/dialog_parts.h"
#include "widgets/manager_dialogs_logic.h"
#include "widgets/plain_label.h"

namespace harbright {

using namespace parts;

namespace {
// The width handed to runFormDialog, which hosts the view.
constexpr int kRequiredToolsDialogWidth = 620;
// At 100 ms a step, the progress bar moves ten times a second while an installation runs.
constexpr unsigned kPulseMs = 100;
}  // namespace

// Runs one installation for the view and either closes the dialog or puts the view back into its
// idle state with an error. The shared pointer keeps the dialog object alive across the await; the
// view is a raw pointer, so it may be touched after the await only once the dialog is known to be
// open still.
Task<void> installRequiredTools(std::shared_ptr<Dialog> dialog, RequiredToolsView* view) {
  if (view->_installing || !dialog->isOpen()) co_return;
  // Set before the first suspension, so a second press of Start during the installation returns at
  // the check above. The old error is dropped in the same step, and sync() then shows both changes
  // at once.
  view->_installing = true;
  view->_error.reset();
  view->sync();
  AppControllerView& controller = view->_context.controller;
  Task<bool> installing = controller.installMissingRequiredTools();
  auto outcome = co_await settle(installing);
  if (!dialog->isOpen()) co_return;
  // The controller's new status, else the one shown before.
  if (const auto& status = controller.environmentStatus()) view->_status = *status;
  // Only a task that succeeded and returned true closes the dialog. A failed task and a result of
  // false take the same path below, where the buttons come back for another try.
  if (outcome.ok() && outcome.value.value_or(false)) {
    dialog->close();
    co_return;
  }
  // Cleared before sync(), which derives the buttons, the progress bar and the status line from
  // this flag.
  view->_installing = false;
  // The text comes from the controller rather than from the outcome; if it is blank, sync() keeps
  // the error label hidden.
  view->_error = controller.statusMessage();
  // Works on the status stored above, so the rows follow what the installation changed even though
  // it did not fully succeed.
  view->setRows();
  view->sync();
}

RequiredToolsView::RequiredToolsView(UiContext& context, EnvironmentStatus status)
    : _context(context), _status(std::move(status)), _pulse(context.clock) {
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, texts.t("requiredToolsSetup"));
  _title = frame.title;
  // The title with the tool-setup glyph before it.
  auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* glyph = makeGlyph("build", false, 24);
  glyph->get_style_context()->add_class("hb-accent-primary");
  // Removing the title gives up the box's reference to it. The extra reference keeps the widget
  // alive until the heading has taken it over.
  _title->reference();
  remove(*_title);
  heading->pack_start(*glyph, Gtk::PACK_SHRINK);
  heading->pack_start(*_title, Gtk::PACK_EXPAND_WIDGET);
  _title->unreference();
  pack_start(*heading, Gtk::PACK_SHRINK);
  // pack_start put the heading after the parts buildFrame had already packed, so it is moved to
  // the top.
  reorder_child(*heading, 0);

  Gtk::Box& body = *frame.body;
  auto* detail = plainLabel(texts.t("requiredToolsSetupDetail"), {"hb-muted"});
  detail->set_line_wrap(true);
  detail->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  body.pack_start(*detail, Gtk::PACK_SHRINK);
  _rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  body.pack_start(*_rows, Gtk::PACK_SHRINK);
  _errorLabel = plainLabel("", {"hb-error-text"});
  _errorLabel->set_line_wrap(true);
  _errorLabel->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _errorLabel->set_selectable(true);
  // Keeps the show_all() at the end of the constructor from revealing an empty label. This widget,
  // the progress bar and the status line are shown and hidden by sync() alone.
  _errorLabel->set_no_show_all(true);
  body.pack_start(*_errorLabel, Gtk::PACK_SHRINK);
  _progressBar = Gtk::make_managed<Gtk::ProgressBar>();
  _progressBar->set_no_show_all(true);
  body.pack_start(*_progressBar, Gtk::PACK_SHRINK);
  _statusLabel = plainLabel("", {"hb-muted"});
  _statusLabel->set_line_wrap(true);
  _statusLabel->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _statusLabel->set_no_show_all(true);
  body.pack_start(*_statusLabel, Gtk::PACK_SHRINK);

  _later = textButton(texts.t("later"), false);
  _start = Gtk::make_managed<Gtk::Button>();
  _start->get_style_context()->add_class("hb-filled");
  auto* inside = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  inside->pack_start(*makeGlyph("play", false, 18), Gtk::PACK_SHRINK);
  _startLabel = plainLabel(texts.t("startInstallation"));
  inside->pack_start(*_startLabel, Gtk::PACK_SHRINK);
  _start->add(*inside);
  frame.actions->pack_start(*_later, Gtk::PACK_SHRINK);
  frame.actions->pack_start(*_start, Gtk::PACK_SHRINK);
  _later->signal_clicked().connect([this] {
    // The button is also insensitive during an installation; this check holds even if a click is
    // delivered anyway.
    if (_installing) return;
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  _start->signal_clicked().connect(guardedSlot([this] {
    if (auto dialog = _dialog.lock()) spawn(installRequiredTools(dialog, this));
  }));
  // The status line shown while installing follows the controller.
  _listening = context.controller.addListener(guardedSlot([this] {
    if (_installing) sync();
  }));
  // Must come before sync(), which sets the visibility of the parts that opted out of show_all().
  show_all();
  setRows();
  sync();
}

// Both callbacks capture this, so the subscription and the timer are cancelled before the members
// go.
RequiredToolsView::~RequiredToolsView() {
  _listening.cancel();
  _pulse.cancel();
}

// Rebuilds the rows from _status, but leaves the widgets alone when names and versions match those
// shown, in the same order. A single changed version is enough to rebuild all rows.
void RequiredToolsView::setRows() {
  auto rows = requiredToolRows(_status);
  if (rows.size() == _shownRows.size() &&
      std::equal(rows.begin(), rows.end(), _shownRows.begin(),
                 [](const auto& a, const auto& b) { return a.name == b.name && a.version == b.version; })) {
    return;
  }
  for (Gtk::Widget* child : _rows->get_children()) _rows->remove(*child);  // managed: freed
  AppLocalizations texts = _context.localizations();
  for (const auto& row : rows) {
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    line->get_style_context()->add_class("hb-tool-row");
    auto* glyph = makeGlyph("download", false, 20);
    glyph->set_valign(Gtk::ALIGN_CENTER);
    auto* labels = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    labels->pack_start(*plainLabel(row.name, {"hb-bold"}), Gtk::PACK_SHRINK);
    labels->pack_start(*plainLabel(texts.t("targetVersion", {{"version", row.version}}), {"hb-muted"}),
                       Gtk::PACK_SHRINK);
    auto* missing = plainLabel(texts.t("missing"), {"hb-error-text"});
    missing->set_valign(Gtk::ALIGN_CENTER);
    line->pack_start(*glyph, Gtk::PACK_SHRINK);
    line->pack_start(*labels, Gtk::PACK_EXPAND_WIDGET);
    line->pack_start(*missing, Gtk::PACK_SHRINK);
    // Rows can be built after the constructor's show_all() has run, so each shows itself.
    line->show_all();
    _rows->pack_start(*line, Gtk::PACK_SHRINK);
  }
  // Kept for the next comparison and as the source of rowNames() and rowVersions().
  _shownRows = std::move(rows);
}

// Brings the widgets in line with _installing, _error and the controller's message. It can run on
// each controller notification, so visibility and sensitivity are set only when they differ.
void RequiredToolsView::sync() {
  AppLocalizations texts = _context.localizations();
  bool shownError = _error && !text::isBlank(*_error);
  setPlain(*_errorLabel, shownError ? *_error : std::string());
  if (_errorLabel->get_visible() != shownError) _errorLabel->set_visible(shownError);
  if (_progressBar->get_visible() != _installing) _progressBar->set_visible(_installing);
  if (_statusLabel->get_visible() != _installing) _statusLabel->set_visible(_installing);
  if (_installing) {
    setPlain(*_statusLabel, _context.controller.statusMessage());
    // sync() runs repeatedly during an installation; starting the timer only when none is pending
    // keeps its rhythm from being reset each time.
    if (!_pulse.pending()) _pulse.startPeriodic(kPulseMs, [this] { _progressBar->pulse(); });
  } else {
    _pulse.cancel();
  }
  // Equal values mean the button is in the wrong state: sensitive while installing (true, true),
  // or insensitive while idle (false, false).
  if (_later->get_sensitive() == _installing) _later->set_sensitive(!_installing);
  if (_start->get_sensitive() == _installing) _start->set_sensitive(!_installing);
  std::string label = texts.t(_installing ? "installing" : "startInstallation");
  setPlain(*_startLabel, label);
  // The button holds a box with a glyph and a label rather than a plain text, so its accessible
  // name is set here and follows the label.
  if (auto accessible = _start->get_accessible(); accessible && accessible->get_name() != label) {
    accessible->set_name(label);
  }
}

std::vector<std::string> RequiredToolsView::rowNames() const {
  std::vector<std::string> out;
  for (const auto& row : _shownRows) out.push_back(row.name);
  return out;
}

// Builds the texts with the same key and argument as setRows(), without reading the labels.
std::vector<std::string> RequiredToolsView::rowVersions() const {
  AppLocalizations texts = _context.localizations();
  std::vector<std::string> out;
  for (const auto& row : _shownRows) out.push_back(texts.t("targetVersion", {{"version", row.version}}));
  return out;
}

Task<void> showRequiredToolsDialog(UiContext& context) {
  const auto& status = context.controller.environmentStatus();
  if (!status || !anyRequiredToolMissing(*status)) co_return;
  // The view takes the status by value, so later changes in the controller reach it only when
  // installRequiredTools() copies them over.
  auto* view = Gtk::make_managed<RequiredToolsView>(context, *status);
  Task<void> shown = runFormDialog(context, view, {.dismissible = false, .width = kRequiredToolsDialogWidth},
                                   &view->startButton());
  co_await shown;
}

}  // namespace harbright
