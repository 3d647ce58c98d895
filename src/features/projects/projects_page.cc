/*
 * Shows the controller's projects as a column of cards under a strip that starts or stops them
 * all, with a panel in place of the column when there are none. Controller notifications and
 * language changes both lead to the page's update, which rereads the controller, refreshes the
 * strip and matches cards to projects by key. Button presses go the other way, into controller
 * tasks or into coroutines that open a dialog. Those coroutines hold a raw page pointer beside a
 * Lifetime and must test it after waiting, before they touch the page. Importing and editing share
 * one flag, so a press on one is ignored while the other is open.
 */
#include "features/projects/projects_page.h"

#include <algorithm>
#include <any>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "widgets/plain_label.h"
#include "widgets/presence_status_style.h"
#include "widgets/project_editor_dialog.h"

namespace harbright {

namespace {

constexpr int kDetailGlyphSize = 16;
constexpr int kConfirmWidth = 440;

// Runs a controller operation from a button without waiting for it; the
// status line reports its outcome.
void run(Task<void> task) { spawn(std::move(task)); }

}  // namespace

// --- Detail ----------------------------------------------------------------

ProjectsPage::Detail::Detail(std::string icon, std::string value)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8), _icon(std::move(icon)) {
  // Reads the member, because the icon parameter was moved from in the initialiser list.
  _glyph = makeGlyph(_icon, false, kDetailGlyphSize);
  _glyph->get_style_context()->add_class("hb-muted");
  _glyph->set_valign(Gtk::ALIGN_CENTER);
  _label = plainLabel();
  // A single ellipsized line lets a long path be cut short instead of forcing the card wider.
  _label->set_single_line_mode(true);
  _label->set_ellipsize(Pango::ELLIPSIZE_END);
  setPlain(*_label, value);
  pack_start(*_glyph, Gtk::PACK_SHRINK);
  pack_start(*_label, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

// The icon is looked up again only when its key differs from the stored one, so a refresh that
// changes just the value leaves the image alone.
void ProjectsPage::Detail::update(const std::string& icon, const std::string& value) {
  if (icon != _icon) {
    _icon = icon;
    _glyph->set_from_icon_name(glyphIconName(icon), Gtk::ICON_SIZE_BUTTON);
  }
  setPlain(*_label, value);
}

// --- OwnershipStrip --------------------------------------------------------

ProjectsPage::OwnershipStrip::OwnershipStrip(ProjectsPage& page) : _page(page) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* glyph = makeGlyph("lock-open", false, 20);
  glyph->set_valign(Gtk::ALIGN_CENTER);
  _label = plainLabel();
  _label->set_line_wrap(true);
  // Breaking inside words as well lets even one very long word wrap in a narrow window.
  _label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _startAll = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "play"});
  _stopAll = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "stop"});
  _startAll->set_valign(Gtk::ALIGN_CENTER);
  _stopAll->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*glyph, Gtk::PACK_SHRINK);
  row->pack_start(*_label, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*_startAll, Gtk::PACK_SHRINK);
  row->pack_start(*_stopAll, Gtk::PACK_SHRINK);
  row->show_all();
  // Qualified because this class's own update, which takes no arguments, hides the card's function
  // of the same name.
  SurfaceCard::update(Fields{row, Inset::symmetric(18, 12)});
}

// Derives both buttons from what the controller allows at this moment. A disallowed action gets an
// empty handler and a tooltip with the reason; an allowed one gets a handler and no tooltip. The
// result holds until the next update, so it relies on the controller notifying its listeners.
void ProjectsPage::OwnershipStrip::update() {
  AppControllerView& controller = _page._context.controller;
  AppLocalizations texts = _page._context.localizations();
  setPlain(*_label, texts.t("runtimeControlEnabledDetail"));
  bool canStart = controller.canStartAllProjects();
  bool canStop = controller.canStopAllProjects();
  std::function<void()> start, stop;
  // The local is itself a reference, so the capture refers to the context's controller and stays
  // usable after this method returns.
  if (canStart) start = [&controller] { run(controller.startAllProjects()); };
  if (canStop) stop = [&controller] { run(controller.stopAllProjects()); };
  _startAll->update({.label = texts.t("startAll"),
                     .icon = "play",
                     .onPressed = std::move(start),
                     .tooltip = canStart ? std::nullopt : std::optional(texts.t("allProjectsRunningBusy"))});
  _stopAll->update({.label = texts.t("stopAll"),
                    .icon = "stop",
                    .onPressed = std::move(stop),
                    .tooltip = canStop ? std::nullopt : std::optional(texts.t("noManagedProjectRunning"))});
}

// --- ProjectCard -----------------------------------------------------------

ProjectsPage::ProjectCard::ProjectCard(ProjectsPage& page, ProjectProfile project)
    : _page(page), _project(std::move(project)) {
  auto* info = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  _title = plainLabel({"hb-card-title"});
  _title->set_ellipsize(Pango::ELLIPSIZE_END);
  _title->set_single_line_mode(true);
  _discoveredBadge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{.label = "", .icon = "radar"});
  // Keeps the show_all further down from revealing the badge; its visibility belongs to update
  // alone, which shows it for discovered projects.
  _discoveredBadge->set_no_show_all(true);
  _presenceBadge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{.label = "", .icon = "power-off"});
  titleRow->pack_start(*_title, Gtk::PACK_EXPAND_WIDGET);
  titleRow->pack_start(*_discoveredBadge, Gtk::PACK_SHRINK);
  titleRow->pack_start(*_presenceBadge, Gtk::PACK_SHRINK);
  info->pack_start(*titleRow, Gtk::PACK_SHRINK);
  _path = Gtk::make_managed<Detail>("folder", "");
  _profile = Gtk::make_managed<Detail>("hub", "");
  _third = Gtk::make_managed<Detail>("restart", "");
  _message = Gtk::make_managed<Detail>("info", "");
  // The row's own constructor has already shown it, so this does not hide it. It only keeps a
  // show_all on a parent from bringing the row back after update has hidden it for a discovered
  // project.
  _message->set_no_show_all(true);
  for (Detail* detail : {_path, _profile, _third, _message}) info->pack_start(*detail, Gtk::PACK_SHRINK);

  // A plain row: GTK 3's FlowBox (under WrapRow) gives some of five
  // children widths of uninitialised size here.  The five buttons fit the
  // card at the window's minimum width.
  _actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  _actions->set_halign(Gtk::ALIGN_END);
  _actions->set_valign(Gtk::ALIGN_START);
  _edit = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "edit"});
  _start = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "play"});
  _stop = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "stop"});
  _restart = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "restart"});
  _remove = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "delete"});
  for (AppActionButton* button : {_edit, _start, _stop, _restart, _remove}) {
    _actions->pack_start(*button, Gtk::PACK_SHRINK);
  }

  _arrangement = Gtk::make_managed<ResponsiveRow>(
      ResponsiveRow::Options{.threshold = kSideBySideWidth, .spacing = 16, .align = ResponsiveRow::Align::top});
  _arrangement->append(*info, 1);
  _arrangement->append(*_actions, ResponsiveRow::kNatural);
  _arrangement->show_all();
  SurfaceCard::update(Fields{_arrangement, kDefaultInset});
  // The parameter is taken by value, so the member is copied first and the copy moved back into
  // it; passing the card's own project is therefore fine.
  update(_project);
}

// Reads each row's own visibility flag, not whether it is on screen. A managed project yields four
// rows, a discovered one three, without the message, in the order they are packed.
std::vector<ProjectsPage::Detail*> ProjectsPage::ProjectCard::visibleDetails() const {
  std::vector<Detail*> out;
  for (Detail* detail : {_path, _profile, _third, _message}) {
    if (detail->get_visible()) out.push_back(detail);
  }
  return out;
}

// Replaces the stored project first, then derives badges, rows and buttons from it and from fresh
// controller queries. Because the handlers refer to the member, a reused card acts on the newest
// project without being rebuilt.
void ProjectsPage::ProjectCard::update(ProjectProfile project) {
  _project = std::move(project);
  AppControllerView& controller = _page._context.controller;
  AppLocalizations texts = _page._context.localizations();
  const ProjectProfile& p = _project;
  bool discovered = controller.isDiscoveredProject(p);
  _discovered = discovered;
  ProjectRuntime runtime = controller.runtimeFor(p);
  std::optional<TunnelProfile> observed = controller.observedProfileForProject(p);
  ProjectCardPresence presence = projectCardPresence(runtime, observed, discovered);

  setPlain(*_title, p.name());
  _discoveredBadge->update({.label = texts.t("discovered"), .icon = "radar", .highlighted = false, .color = {}});
  // Touches the flag only when it differs, so repeated notifications cause no needless relayout.
  if (_discoveredBadge->get_visible() != discovered) _discoveredBadge->set_visible(discovered);
  _presenceBadge->update(
      {.label = presence.labelKey ? texts.t(*presence.labelKey) : localizedPresenceStatus(texts, presence.presence),
       .icon = presenceStatusIcon(presence.presence),
       .highlighted = presence.highlighted,
       .color = presence.presence});

  _path->update("folder", p.projectPath().empty() ? texts.t("projectPathNotConfigured") : p.projectPath());
  _profile->update("hub", texts.t("tunnelProfileLabel", {{"profile", p.tunnelProfile()}}));
  // The third row changes meaning with the kind of project: observed state for a discovered one,
  // the automatic start and restart settings for a managed one. The message text is not refreshed
  // while its row is hidden.
  if (discovered) {
    _third->update("radar", observed ? localizedPresenceDetail(texts, *observed) : texts.t("discoveredProfileDetail"));
  } else {
    _third->update("restart",
                   texts.t("autoStartRestartStatus", {{"autoStart", texts.t(p.autoStart() ? "on" : "off")},
                                                      {"autoRestart", texts.t(p.autoRestart() ? "on" : "off")}}));
    _message->update("info", runtime.lastMessage());
  }
  // Equality means the flag is the wrong way round: a visible row on a discovered project is
  // hidden, and a hidden row on a managed one is shown.
  if (_message->get_visible() == discovered) _message->set_visible(!discovered);

  // Handlers read the card's project when pressed, not a copy from now.
  bool canEdit = controller.canEditProject(p);
  bool canStart = controller.canStartProject(p);
  bool canStop = controller.canStopProject(p);
  bool canRestart = controller.canRestartProject(p);
  bool canRemove = controller.canRemoveProject(p);
  // An empty function stands for an action that is not allowed now; permissions are sampled here
  // and not per press.
  auto when = [](bool enabled, std::function<void()> action) { return enabled ? action : std::function<void()>(); };
  // The calls below pass the negated permission for managed projects, so the tooltip explains a
  // refusal. For a discovered project, manage and remove pass true and keep their explanation
  // whatever the permission.
  auto tip = [&](bool show, const char* key) { return show ? std::optional(texts.t(key)) : std::nullopt; };
  _edit->update({.label = texts.t(discovered ? "manage" : "edit"),
                 .icon = discovered ? "playlist-add" : "edit",
                 .onPressed = when(canEdit, [this] { _page.openEditorFor(_project); }),
                 .tooltip = discovered ? tip(true, "adoptDiscoveredProject") : tip(!canEdit, "stopBeforeEditing")});
  _start->update({.label = texts.t("start"),
                  .icon = "play",
                  .onPressed = when(canStart, [this] { run(_page._context.controller.startProject(_project)); }),
                  .tooltip = tip(!canStart, "projectAlreadyRunningBusy")});
  _stop->update({.label = texts.t("stop"),
                 .icon = "stop",
                 .onPressed = when(canStop, [this] { run(_page._context.controller.stopProject(_project)); }),
                 .tooltip = tip(!canStop, "projectAlreadyStopped")});
  _restart->update({.label = texts.t("restart"),
                    .icon = "restart",
                    .onPressed = when(canRestart, [this] { run(_page._context.controller.restartProject(_project)); }),
                    .tooltip = tip(!canRestart, "restartStableOnly")});
  _remove->update(
      {.label = texts.t("remove"),
       .icon = "delete",
       .onPressed = when(canRemove, [this] { _page.confirmRemove(_project); }),
       .tooltip = discovered ? tip(true, "discoveredRemoveDetail") : tip(!canRemove, "stopBeforeRemoving")});
}

// --- ProjectsPage ----------------------------------------------------------

Task<void> importFolder(ProjectsPage* page, Lifetime life) {
  UiContext& context = page->_context;
  Task<std::optional<std::string>> picking = context.controller.pickDirectory();
  auto picked = co_await settle(picking);
  // The page may have been destroyed while the picker was open; its flag went with it, so there is
  // nothing to reset.
  if (!life.alive()) co_return;
  // Covers three outcomes in the order that keeps the dereferences valid: the picker failed, it
  // gave no value, or its value holds no path because no folder was chosen.
  if (!picked.ok() || !picked.value || !*picked.value) {
    page->_editorActive = false;
    co_return;
  }
  ProjectEditorOptions options{.initialPath = **picked.value, .caller = life};
  Task<void> editor = showProjectEditorDialog(context, std::move(options));
  co_await editor;
  if (life.alive()) page->_editorActive = false;
}

// The project is a by-value parameter and so lives in the coroutine's frame. The card it came from
// may be updated or deleted while the dialog is open.
Task<void> editProject(ProjectsPage* page, Lifetime life, ProjectProfile project) {
  ProjectEditorOptions options{.project = std::move(project), .caller = life};
  Task<void> editor = showProjectEditorDialog(page->_context, std::move(options));
  co_await editor;
  if (life.alive()) page->_editorActive = false;
}

Task<void> removeProjectConfirmed(ProjectsPage* page, Lifetime life, ProjectProfile project) {
  // The name is copied out and the project kept whole, because its id is still needed after the
  // dialog closes.
  std::string name = project.name();
  Task<bool> confirmation = ProjectsPage::_confirmRemove(page->_context, std::move(name));
  bool confirmed = co_await confirmation;
  // A refusal or a destroyed page ends the flow before the page pointer is used again.
  if (!confirmed || !life.alive()) co_return;
  // The project may have started (tray, auto-start) or gone meanwhile: act
  // only on it as it stands now, and only while it can still be removed.
  AppControllerView& controller = page->_context.controller;
  for (const auto& current : controller.effectiveProjects()) {
    // Matching by id finds the current entry, and that entry is what gets removed, not the copy
    // taken before the dialog. If the id is no longer listed, the loop runs out and nothing is
    // removed.
    if (current.id() != project.id()) continue;
    if (!controller.canRemoveProject(current)) co_return;
    Task<void> removal = controller.removeProject(current);
    co_await removal;
    co_return;
  }
}

ProjectsPage::ProjectsPage(UiContext& context) : ProjectsPage(context, Options{}) {}

ProjectsPage::ProjectsPage(UiContext& context, Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), _context(context), _options(std::move(options)) {
  set_name("hb-page-projects");
  set_border_width(24);
  // The order matters: update dereferences the widgets made by build, and listening starts only
  // once both are done, so no notification meets a half-built page.
  build();
  update();
  _controllerSubscription = _context.controller.addListener(guardedSlot([this] { update(); }));
  _languageSubscription = AppLocalizations::languageChanges().listen(
      guardedSlot([this](const AppLocalizations&) { update(); }));
}

ProjectsPage::~ProjectsPage() {
  // Ends the lifetime first, so that a coroutine resuming later finds it dead and leaves the page
  // pointer alone; then both listeners, which captured this page, are cancelled.
  _life.dispose();
  _controllerSubscription.cancel();
  _languageSubscription.cancel();
}

// Creates the fixed parts once. The empty card and the scroller are packed into the same expanding
// area, and update keeps exactly one of them visible.
void ProjectsPage::build() {
  _newProject = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "add", .filled = true});
  _importFolder = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "folder-upload"});
  _header = Gtk::make_managed<SectionHeader>(SectionHeader::Fields{.actions = {_newProject, _importFolder}});
  _strip = Gtk::make_managed<OwnershipStrip>(*this);
  _emptyPanel = Gtk::make_managed<EmptyPanel>(EmptyPanel::Fields{.icon = "folder-copy"});
  _emptyCard = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{_emptyPanel, Inset::all(32)});
  _emptyCard->set_no_show_all(true);
  // Shown from inside, because show_all on the card would do nothing now that the card opts out of
  // it.
  _emptyPanel->show_all();
  _cardBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  _scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Without horizontal scrolling the cards have to fit the page's width, which is why their titles
  // and rows ellipsize.
  _scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller->add(*_cardBox);
  _scroller->set_no_show_all(true);
  _cardBox->show();
  // A Box cannot scroll by itself, so GTK puts a viewport between it and the scroller, and that
  // viewport is the child returned here.
  if (Gtk::Widget* viewport = _scroller->get_child()) viewport->show();
  pack_start(*_header, Gtk::PACK_SHRINK);
  pack_start(*_strip, Gtk::PACK_SHRINK);
  pack_start(*_emptyCard, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*_scroller, Gtk::PACK_EXPAND_WIDGET);
  _header->show_all();
  _strip->show_all();
}

// Rereads everything from the controller and may be called at any time after build. While the
// controller is busy, both header buttons get empty handlers.
void ProjectsPage::update() {
  AppControllerView& controller = _context.controller;
  AppLocalizations texts = _context.localizations();
  bool busy = controller.busy();
  std::function<void()> create, import;
  if (!busy) {
    create = [this] {
      if (_options.newMcpProject) _options.newMcpProject(_context);
    };
    import = [this] { if (_editorActive) return;
    // Set before the coroutine starts, so a second press during the folder picker is already
    // turned away. The same flag stops a card from opening its editor meanwhile.
    _editorActive = true;
    spawn(importFolder(this, _life.lifetime()));
  };
}
_newProject->update({.label = texts.t("newMcpProject"), .icon = "add", .onPressed = std::move(create), .filled = true});
_importFolder->update({.label = texts.t("importFolder"), .icon = "folder-upload", .onPressed = std::move(import)});
_header->update({.title = texts.t("managedProjects"),
                 .subtitle = texts.t("managedProjectsSubtitle"),
                 .actions = {_newProject, _importFolder}});
_strip->update();

// One snapshot decides both the empty state and the cards, so the two cannot disagree.
std::vector<ProjectProfile> projects = controller.effectiveProjects();
bool empty = projects.empty();
_emptyPanel->update({.icon = "folder-copy",
                     .title = texts.t("noManagedProjects"),
                     .message = texts.t("createOrImportProject")});
if (_emptyCard->get_visible() != empty) _emptyCard->set_visible(empty);
// For example, when the first project appears, empty is false and the scroller is still hidden;
// the two match, so it is shown.
if (_scroller->get_visible() == empty) _scroller->set_visible(!empty);
updateCards(projects);
}  // namespace harbright

// Reconciles cards with projects: entries found in the old map move to the new one, missing ones
// are created, and whatever stays behind in the old map is deleted. Reuse keeps a card's widgets,
// and with them focus, across notifications.
void ProjectsPage::updateCards(const std::vector<ProjectProfile>& projects) {
  std::map<std::string, int> seen;
  std::map<std::string, ProjectCard*> kept;
  std::vector<ProjectCard*> order;
  order.reserve(projects.size());
  for (const auto& project : projects) {
    // The counter keeps keys unique when an id repeats: two projects with id "a" become "a#0" and
    // "a#1". If the first of them goes, the other takes "a#0" and reuses that card with its own
    // data.
    std::string key = project.id() + "#" + std::to_string(seen[project.id()]++);
    ProjectCard* card = nullptr;
    if (auto it = _cards.find(key); it != _cards.end()) {
      card = it->second;
      // Taking the entry out marks the card as still wanted; the clean-up loop below deletes all
      // that remain.
      _cards.erase(it);
      card->update(project);
    } else {
      // The constructor fills the card itself, so unlike a reused card it needs no update call
      // here.
      card = Gtk::make_managed<ProjectCard>(*this, project);
      _cardBox->pack_start(*card, Gtk::PACK_SHRINK);
      card->show();
    }
    kept.emplace(std::move(key), card);
    order.push_back(card);
  }
  for (auto& [key, card] : _cards) {
    _cardBox->remove(*card);
    delete card;  // managed: gtkmm does not free it on removal
  }
  _cards = std::move(kept);
  // The usual notification leaves the sequence as it was, and then no widget is moved.
  if (order != _order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i >= _order.size() || _order[i] != order[i]) _cardBox->reorder_child(*order[i], static_cast<int>(i));
    }
    _order = std::move(order);
  }
}

std::vector<ProjectsPage::ProjectCard*> ProjectsPage::cards() const { return _order; }

// Ignores the press while an import or another edit is under way; otherwise claims the flag, which
// the coroutine releases once its dialog closes and the page still exists.
void ProjectsPage::openEditorFor(const ProjectProfile& project) {
  if (_editorActive) return;
  _editorActive = true;
  spawn(editProject(this, _life.lifetime(), project));
}

void ProjectsPage::confirmRemove(const ProjectProfile& project) {
  // Asks again at the press, since the button's state dates from the last update; the coroutine
  // repeats the test after the confirmation.
  if (!_context.controller.canRemoveProject(project)) return;
  spawn(removeProjectConfirmed(this, _life.lifetime(), project));
}

// Static, with the name passed by value: it uses nothing of the page, which may disappear while
// the question is open. Its answer is true only when the remove button closed the dialog.
Task<bool> ProjectsPage::_confirmRemove(UiContext& context, std::string projectName) {
  AppLocalizations texts = context.localizations();
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  content->set_name("hb-remove-confirmation");
  auto* title = plainLabel({"hb-title"});
  title->set_line_wrap(true);
  title->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  setPlain(*title, texts.t("removeProjectTitle", {{"project", projectName}}));
  auto* detail = plainLabel();
  detail->set_line_wrap(true);
  setPlain(*detail, texts.t("removeProjectDetail"));
  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  actions->set_halign(Gtk::ALIGN_END);
  auto* cancel = Gtk::make_managed<Gtk::Button>(texts.t("cancel"));
  cancel->get_style_context()->add_class("hb-flat");
  cancel->set_name("hb-remove-cancel");
  auto* remove = Gtk::make_managed<Gtk::Button>(texts.t("remove"));
  remove->get_style_context()->add_class("hb-filled");
  remove->set_name("hb-remove-confirm");
  actions->pack_start(*cancel, Gtk::PACK_SHRINK);
  actions->pack_start(*remove, Gtk::PACK_SHRINK);
  content->pack_start(*title, Gtk::PACK_SHRINK);
  content->pack_start(*detail, Gtk::PACK_SHRINK);
  content->pack_start(*actions, Gtk::PACK_SHRINK);
  content->show_all();
  auto dialog = context.dialogs.open(*content, DialogHost::Options{.dismissible = true, .width = kConfirmWidth});
  // The handlers hold the dialog weakly, as a shared pointer stored in a button would keep the
  // dialog alive as long as that button. The local shared pointer keeps it alive during the wait.
  std::weak_ptr<Dialog> weak = dialog;
  cancel->signal_clicked().connect([weak] {
    if (auto held = weak.lock()) held->close(false);
  });
  remove->signal_clicked().connect([weak] {
    if (auto held = weak.lock()) held->close(true);
  });
  Task<std::any> closing = dialog->result();
  std::any result = co_await closing;
  // A dialog can also be dismissed without either button. The pointer form of any_cast gives null
  // instead of throwing when the result holds no bool, and null counts as no.
  auto* confirmed = std::any_cast<bool>(&result);
  co_return confirmed&&* confirmed;
}

}  // namespace harbright
