/*
 * Drives the projects page inside an offscreen app shell backed by a fake controller, and checks
 * what the cards show and which controller operations their buttons call. A test fills the fake's
 * records, runtimes and yes/no answers, opens the page or calls notify(), then reads labels,
 * tooltips and call counts. Folder picks and language lists stay pending until the test calls
 * complete(), and the main loop is then pumped before looking for a dialog. The fixture's
 * controller and clock are handed to the app by reference and pointer, so both must outlive it.
 */
#include "features/projects/projects_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "support/dialog_content.h"
#include "support/loop.h"
#include "support/project_fixtures.h"
#include "support/ui_harness.h"
#include "widgets/presence_status_style.h"
#include "widgets/project_editor_dialog.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;
using test::projectRecord;
using test::runtimeIn;
using S = ManagedProcessState;
using P = TunnelPresenceState;

// Flattens the visible detail rows into "icon: text" strings, so one vector comparison checks
// icons, wording, order and the absence of hidden rows.
std::vector<std::string> detailTexts(ProjectsPage::ProjectCard& card) {
  std::vector<std::string> out;
  for (auto* detail : card.visibleDetails()) out.push_back(detail->icon() + ": " + detail->label().get_text());
  return out;
}

class ProjectsPageTest : public ::testing::Test {
 protected:
  // The toolkit is initialised before anything creates a widget, and the shell builder and clock
  // go into the options before the app is constructed, because the options are moved into it.
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    root = std::make_unique<HarbrightApp>(controller, std::move(options));
    stage = std::make_unique<OffscreenStage>(*root, 1320, 820);
  }
  // Teardown runs in reverse of construction: the stage was built around *root, so it goes first.
  // The localizations are installed through a static call and not owned by the fixture, so they
  // are reset here too, keeping one test's language out of the next.
  void TearDown() override {
    stage.reset();
    root.reset();
    AppLocalizations::install(std::nullopt);
  }

  // Works only because SetUp passes ManagerShell::build as the shell; with another shell type the
  // cast would give null and this would dereference it.
  ManagerShell& shell() { return *dynamic_cast<ManagerShell*>(root->shell()); }
  // Fill the fake before calling this so the first build already shows the data; later changes
  // need notify(). The check is an EXPECT because ASSERT macros compile only in functions
  // returning void.
  ProjectsPage& open() {
    shell().select(ShellSection::projects);
    auto* page = dynamic_cast<ProjectsPage*>(shell().page());
    EXPECT_NE(page, nullptr);
    test::pump(10);
    return *page;
  }
  template <typename Content>
  Content* top() {
    return test::topDialogContent<Content>(root->dialogs());
  }
  // Walks the topmost dialog's widget tree with an explicit stack and compares widget names, not
  // visible labels. Gives null when no dialog is open, when no name matches, or when the match is
  // not a Gtk::Button. The last child is visited first, so names should be unique within a dialog.
  Gtk::Button* dialogButton(const char* name) {
    auto dialog = root->dialogs().top();
    if (!dialog) return nullptr;
    std::vector<Gtk::Widget*> todo{&dialog->surface()};
    while (!todo.empty()) {
      Gtk::Widget* widget = todo.back();
      todo.pop_back();
      if (widget->get_name() == name) return dynamic_cast<Gtk::Button*>(widget);
      if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
        for (auto* child : container->get_children()) todo.push_back(child);
      }
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the controller and clock declared here outlive the
  // app and stage that use them, even if TearDown were skipped.
  FakeAppController controller;
  VirtualClock clock;
  std::unique_ptr<HarbrightApp> root;
  std::unique_ptr<OffscreenStage> stage;
};

TEST_F(ProjectsPageTest, TheEmptyPageOffersBothActionsUnlessBusy) {
  auto& page = open();
  EXPECT_EQ(page.header().titleLabel().get_text(), "Managed Projects");
  EXPECT_EQ(page.header().subtitleLabel().get_text(),
            "Project-level supervision with isolated configuration, auto-start, auto-restart, and secure tunnel "
            "credentials.");
  EXPECT_TRUE(page.emptyCard().get_visible());
  EXPECT_FALSE(page.list().get_visible());
  EXPECT_EQ(page.emptyPanel().titleText().get_text(), "No managed projects yet");
  EXPECT_EQ(page.emptyPanel().messageText().get_text(),
            "Create a new MCP project or import an existing project folder.");
  EXPECT_EQ(page.emptyPanel().fields().icon, "folder-copy");
  EXPECT_EQ(page.newMcpProjectButton().labelText().get_text(), "New MCP project");
  EXPECT_TRUE(page.newMcpProjectButton().fields().filled);
  EXPECT_TRUE(page.newMcpProjectButton().enabled());
  EXPECT_EQ(page.importFolderButton().labelText().get_text(), "Import folder");
  EXPECT_EQ(page.importFolderButton().fields().icon, "folder-upload");
  EXPECT_TRUE(page.importFolderButton().enabled());
  EXPECT_EQ(page.ownershipStrip().label().get_text(),
            "Runtime control is enabled. Start, Stop, Restart, and auto-restart are available.");
  // The fake has been given no answers yet, and an empty project list still produces a reason on
  // both bulk buttons.
  EXPECT_EQ(page.ownershipStrip().startAll().fields().tooltip, "All managed projects are already running or busy.");
  EXPECT_EQ(page.ownershipStrip().stopAll().fields().tooltip, "No managed project is currently running.");

  // Changing a field of the fake has no effect on the page by itself; notify() is what makes it
  // read the controller again.
  controller.isBusy = true;
  controller.notify();
  EXPECT_FALSE(page.newMcpProjectButton().enabled());
  EXPECT_FALSE(page.importFolderButton().enabled());
  // While busy the buttons are disabled without a reason, so the tooltip must be absent and not
  // merely empty.
  EXPECT_EQ(page.newMcpProjectButton().fields().tooltip, std::nullopt);
  EXPECT_EQ(page.importFolderButton().fields().tooltip, std::nullopt);

  controller.isBusy = false;
  controller.answers["canStartAllProjects"] = true;
  controller.notify();
  // clicked() emits the signal from code whatever the button's sensitivity, so the enabled state
  // has to be established separately before the click means anything.
  ASSERT_TRUE(page.ownershipStrip().startAll().enabled());
  EXPECT_EQ(page.ownershipStrip().startAll().fields().tooltip, std::nullopt);
  page.ownershipStrip().startAll().button().clicked();
  EXPECT_EQ(controller.callCount("startAllProjects"), 1u);
}

TEST_F(ProjectsPageTest, ManagedAndDiscoveredCardsShowTheirRowsBadgesAndTooltips) {
  // The angle brackets and ampersand check that names and messages appear literally and are not
  // parsed as Pango markup. The empty path exercises the "not configured" row.
  auto managed = projectRecord("m1", "Api <b>&", "", "serena-local");
  auto discovered = projectRecord("discovered-profile:docs", "docs", "/srv/docs", "Docs");
  controller.projects = {managed, discovered};
  controller.runtimesById.insert_or_assign("m1", runtimeIn(S::stopped, S::stopped, "Exit <i>1</i>"));
  // projectAnswers is keyed by question and then by project id, so only the docs project counts as
  // discovered; answers, used further down, is keyed by question alone.
  controller.projectAnswers["isDiscoveredProject"]["discovered-profile:docs"] = true;
  controller.projectAnswers["canEditProject"]["discovered-profile:docs"] = true;
  controller.observedByProjectId.emplace("discovered-profile:docs",
                                         test::observedProfile("Docs", P::attention, "OAuth <failed>"));
  auto& page = open();
  auto cards = page.cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_FALSE(page.emptyCard().get_visible());

  auto& m = *cards[0];
  EXPECT_EQ(m.title().get_text(), "Api <b>&");
  EXPECT_FALSE(m.discoveredBadge().get_visible());
  EXPECT_EQ(m.presenceBadge().labelText().get_text(), "Stopped");
  EXPECT_EQ(m.presenceBadge().fields().color, P::offline);
  EXPECT_EQ(m.presenceBadge().fields().icon, "power-off");
  // The stored project gets an auto-start row and its runtime message under "info". The discovered
  // one below has neither, and shows its observed profile's message under "radar".
  EXPECT_EQ(detailTexts(m),
            (std::vector<std::string>{"folder: Project path not configured", "hub: Tunnel profile: serena-local",
                                      "restart: Auto start on · Auto restart after crash off", "info: Exit <i>1</i>"}));
  // Holds a reference to the live button, so the loop reads the card's current state and not a
  // copy.
  struct Button {
    AppActionButton& button;
    const char* label;
    const char* icon;
    std::optional<std::string> tooltip;
  };
  // Tooltips follow the controller's answers, not the runtime: m1 is stopped, yet with no
  // canStartProject answer its Start button says it is already running or changing state.
  const Button managedButtons[] = {
      {m.editButton(), "Edit", "edit", "Stop the project before editing its runtime configuration."},
      {m.startButton(), "Start", "play", "Project is already running or changing state."},
      {m.stopButton(), "Stop", "stop", "Project is already stopped."},
      {m.restartButton(), "Restart", "restart", "Restart is available only while the project is running and stable."},
      {m.removeButton(), "Remove", "delete", "Stop the project before removing it."},
  };
  for (const auto& b : managedButtons) {
    EXPECT_EQ(b.button.labelText().get_text(), b.label);
    EXPECT_EQ(b.button.fields().icon, b.icon);
    EXPECT_FALSE(b.button.enabled()) << b.label;
    EXPECT_FALSE(b.button.fields().filled || b.button.fields().destructive) << b.label;
    EXPECT_EQ(b.button.fields().tooltip, b.tooltip) << b.label;
  }

  auto& d = *cards[1];
  EXPECT_TRUE(d.discoveredBadge().get_visible());
  EXPECT_EQ(d.discoveredBadge().labelText().get_text(), "Discovered");
  EXPECT_EQ(d.discoveredBadge().fields().color, std::nullopt);
  EXPECT_EQ(d.presenceBadge().labelText().get_text(), "Attention");
  EXPECT_EQ(d.presenceBadge().fields().icon, "warning");
  EXPECT_EQ(detailTexts(d),
            (std::vector<std::string>{"folder: /srv/docs", "hub: Tunnel profile: Docs", "radar: OAuth <failed>"}));
  EXPECT_EQ(d.editButton().labelText().get_text(), "Manage");
  EXPECT_EQ(d.editButton().fields().icon, "playlist-add");
  EXPECT_TRUE(d.editButton().enabled());
  EXPECT_EQ(d.editButton().fields().tooltip, "Adopt this discovered tunnel profile as a managed project.");
  EXPECT_FALSE(d.removeButton().enabled());
  EXPECT_EQ(d.removeButton().fields().tooltip,
            "Discovered projects are read from tunnel profiles. Manage it first if you want stored project settings.");

  // Enabled managed buttons carry no tooltip, and each calls its operation.
  controller.answers = {
      {"canStartProject", true}, {"canStopProject", true}, {"canRestartProject", true}, {"canEditProject", true}};
  controller.notify();
  EXPECT_EQ(m.startButton().fields().tooltip, std::nullopt);
  EXPECT_EQ(m.editButton().fields().tooltip, std::nullopt);
  m.startButton().button().clicked();
  m.stopButton().button().clicked();
  m.restartButton().button().clicked();
  EXPECT_EQ(controller.callCount("startProject"), 1u);
  EXPECT_EQ(controller.callCount("stopProject"), 1u);
  EXPECT_EQ(controller.callCount("restartProject"), 1u);
  // The last recorded call is the restart, and its detail carries the id of the card's project.
  EXPECT_EQ(controller.calls.back().detail, "m1");
}

TEST_F(ProjectsPageTest, TheCardPresenceFollowsTheProfileElseTheRuntime) {
  // Label and colour are separate expectations because they can differ: (starting, stopped) reads
  // "Attention" but takes the starting colour, while (running, stopped) takes the attention
  // colour.
  struct Case {
    const char* name;
    ProjectRuntime runtime;
    std::optional<P> observed;
    bool discovered;
    std::string label;
    P color;
    bool highlighted;
  };
  // An observed profile wins over the runtime: an initial runtime with an observed ready state
  // reads "Ready", and (running, running) with aiActive reads "AI Active". Without a profile the
  // runtime decides, except that a discovered project shows "Checking" where a stored one shows
  // "Stopped".
  const Case cases[] = {
      {"never run", ProjectRuntime::initial(), std::nullopt, false, "Stopped", P::offline, false},
      {"started outside", ProjectRuntime::initial(), P::ready, false, "Ready", P::ready, false},
      {"tunnel gone", runtimeIn(S::running, S::stopped), std::nullopt, false, "Attention", P::attention, false},
      {"starting", runtimeIn(S::starting, S::stopped), std::nullopt, false, "Attention", P::starting, false},
      {"running", runtimeIn(S::running, S::running), std::nullopt, false, "Running", P::ready, false},
      {"restarting", runtimeIn(S::restarting, S::running), std::nullopt, false, "Restarting", P::starting, false},
      {"ai active", runtimeIn(S::running, S::running), P::aiActive, false, "AI Active", P::aiActive, true},
      {"discovered unseen", ProjectRuntime::initial(), std::nullopt, true, "Checking", P::offline, false},
      {"discovered connected", ProjectRuntime::initial(), P::connected, true, "Connected", P::connected, false},
  };
  auto& page = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.projects = {projectRecord("p", "P")};
    // Every case reuses the id "p", and emplace keeps an existing entry, so without clearing both
    // maps the first case's runtime or profile would persist.
    controller.runtimesById.clear();
    controller.runtimesById.emplace("p", c.runtime);
    controller.observedByProjectId.clear();
    if (c.observed) controller.observedByProjectId.emplace("p", test::observedProfile("serena-local", *c.observed));
    // Written for both true and false, so a discovered case cannot leak into a later one.
    controller.answers["isDiscoveredProject"] = c.discovered;
    controller.notify();
    ASSERT_EQ(page.cards().size(), 1u);
    auto& badge = page.cards()[0]->presenceBadge();
    EXPECT_EQ(badge.labelText().get_text(), c.label);
    EXPECT_EQ(badge.fields().color, c.color);
    // The icon is derived from the colour state, not from the label.
    EXPECT_EQ(badge.fields().icon, presenceStatusIcon(c.color));
    EXPECT_EQ(badge.fields().highlighted, c.highlighted);
  }
}

TEST_F(ProjectsPageTest, ActionsStandBesideTheDetailsFrom900PixelsOfContentWidth) {
  controller.projects = {projectRecord("p", "P")};
  // A page of its own, outside the shell, so that the window width alone determines the content
  // width.
  auto page = std::make_unique<ProjectsPage>(root->context());
  page->show_all();
  int width = 1100;
  // Searches for the window width that leaves the card exactly kSideBySideWidth. Each miss is
  // corrected by the difference: if a window of 1100 left 1040 for a threshold of 900, the next
  // try would be 1100 + 900 - 1040 = 960. Repeating allows for surroundings that do not shrink by
  // the same amount.
  for (int attempt = 0; attempt < 3; ++attempt) {
    OffscreenStage probe(*page, width, 600);
    probe.capture();
    int content = page->cards()[0]->arrangement().get_allocated_width();
    if (content == ProjectsPage::kSideBySideWidth) break;
    width += ProjectsPage::kSideBySideWidth - content;
    probe.window().remove();
  }
  // Tests both sides of the boundary: the exact threshold must already be side by side, and one
  // pixel less must stack.
  for (int delta : {0, -1}) {
    SCOPED_TRACE(delta);
    OffscreenStage sized(*page, width + delta, 600);
    sized.capture();
    auto& card = *page->cards()[0];
    // Confirms that the search converged and that one window pixel equals one content pixel;
    // otherwise the checks below would test the wrong width.
    EXPECT_EQ(card.arrangement().get_allocated_width(), ProjectsPage::kSideBySideWidth + delta);
    EXPECT_EQ(card.arrangement().sideBySide(), delta == 0);
    Gtk::Allocation actions = card.actions().get_allocation();
    Gtk::Allocation title = card.title().get_allocation();
    int titleX = 0, titleY = 0;
    card.title().translate_coordinates(card.arrangement(), 0, 0, titleX, titleY);
    if (delta == 0) {
      // Beside means the actions start above the title's bottom edge; stacked means they start
      // beneath it.
      EXPECT_LT(actions.get_y(), titleY + title.get_height());  // beside
    } else {
      EXPECT_GT(actions.get_y(), titleY + title.get_height());  // below
    }
    // A GTK widget has at most one parent, so the page must leave this window before the next
    // stage can take it.
    sized.window().remove();
  }
}

TEST_F(ProjectsPageTest, NotificationsKeepCardsByKeyReorderThemAndRepeatIds) {
  // The twin repeats id "a" with another name, path and profile, so the id alone cannot identify a
  // card.
  auto a = projectRecord("a", "A"), b = projectRecord("b", "B"), twin = projectRecord("a", "A twin", "/x", "other");
  controller.projects = {a, b, twin};
  auto& page = open();
  auto before = page.cards();
  ASSERT_EQ(before.size(), 3u);  // the repeated id keeps its own card
  EXPECT_EQ(before[2]->title().get_text(), "A twin");
  // Pointer equality shows the cards survive a notification; the widget count also catches
  // children that are added or rebuilt inside them.
  int widgets = test::countWidgets(page);

  controller.notify();
  EXPECT_EQ(page.cards(), before);
  EXPECT_EQ(test::countWidgets(page), widgets);

  controller.projects = {b, a, twin};
  controller.notify();
  auto after = page.cards();
  // From A, B, twin to B, A, twin: the cards move with their records, and the first "a" in the
  // list keeps the first "a" card.
  EXPECT_EQ(after, (std::vector<ProjectsPage::ProjectCard*>{before[1], before[0], before[2]}));
  // Looks at the parent box as well, since cards() could report the new order while the widgets on
  // screen kept the old one.
  auto order = dynamic_cast<Gtk::Box*>(after[0]->get_parent())->get_children();
  EXPECT_EQ(order[0], after[0]);

  // A renamed project keeps its card, and its buttons act on the new record;
  // the card of the project that went is freed.
  bool twinFreed = false;
  // The callback fires when the C++ card object is destroyed, which proves more than removal from
  // its parent. before[2] must not be touched after the notification that drops it.
  before[2]->add_destroy_notify_callback(&twinFreed, [](void* flag) -> void* {
    *static_cast<bool*>(flag) = true;
    return nullptr;
  });
  // Works on a copy of the fields, leaving the record a unchanged, and builds a new profile with
  // the same id.
  auto renamed = a.fields();
  renamed.name = "A renamed";
  // Only one "a" remains, so it matches the first "a" card, before[0], and the card of the second
  // occurrence is freed.
  controller.projects = {b, ProjectProfile(renamed)};
  controller.answers["canEditProject"] = true;
  controller.notify();
  ASSERT_EQ(page.cards().size(), 2u);
  EXPECT_TRUE(twinFreed);
  EXPECT_EQ(page.cards()[1], before[0]);
  page.cards()[1]->editButton().button().clicked();
  // The editor opens only once the language list arrives, so the request is completed before
  // looking for the dialog.
  controller.complete("loadProjectLanguages", std::vector<std::string>{});
  test::pump(5);
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  // Seeing the new name shows that the button reads the card's current record, not the one it was
  // created with.
  EXPECT_EQ(editor->nameEntry().get_text(), "A renamed");
}

TEST_F(ProjectsPageTest, OneEditorAtATimeFromEditManageOrImport) {
  controller.projects = {projectRecord("a", "A")};
  controller.answers["canEditProject"] = true;
  auto& page = open();
  auto& card = *page.cards()[0];
  card.editButton().button().clicked();
  // The page counts as editing from the click on, while the languages are still loading and no
  // dialog exists. That is what turns away the second Edit and the import below.
  EXPECT_TRUE(page.editorActive());
  card.editButton().button().clicked();
  page.importFolderButton().button().clicked();
  EXPECT_EQ(controller.callCount("loadProjectLanguages"), 1u);
  EXPECT_EQ(controller.callCount("pickDirectory"), 0u);
  controller.complete("loadProjectLanguages", std::vector<std::string>{"go"});
  test::pump(5);
  ASSERT_NE(top<ProjectEditor>(), nullptr);
  // The guard must also hold once the dialog is open, so the count stays at one.
  card.editButton().button().clicked();
  EXPECT_EQ(root->dialogs().openCount(), 1u);
  root->dialogs().closeAll();
  test::pump(5);
  // Closing the dialog releases the guard, and the import that was ignored earlier now reaches the
  // folder picker.
  EXPECT_FALSE(page.editorActive());
  page.importFolderButton().button().clicked();
  EXPECT_EQ(controller.callCount("pickDirectory"), 1u);
}

TEST_F(ProjectsPageTest, ImportOpensTheEditorOnlyForAChosenFolderWhileThePageIsShown) {
  auto& page = open();
  page.importFolderButton().button().clicked();
  // An empty optional stands for a cancelled pick; it must release the guard as well, or the next
  // import would be ignored.
  controller.complete("pickDirectory", std::optional<std::string>());
  test::pump(5);
  EXPECT_FALSE(root->dialogs().anyOpen());
  EXPECT_FALSE(page.editorActive());

  page.importFolderButton().button().clicked();
  // The trailing slash checks that the suggested name is the last real path component, "api", and
  // not an empty string.
  controller.complete("pickDirectory", std::optional<std::string>("/home/user/api/"));
  test::pump(5);
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->title().get_text(), "Add managed project");
  EXPECT_EQ(editor->nameEntry().get_text(), "api");
  root->dialogs().closeAll();
  test::pump(5);

  // Answered after the user went to another section: nothing opens.
  open().importFolderButton().button().clicked();
  // The section changes between the request and its answer, so the completion has to notice that
  // its page is no longer shown.
  shell().select(ShellSection::overview);
  controller.complete("pickDirectory", std::optional<std::string>("/late"));
  test::pump(5);
  EXPECT_FALSE(root->dialogs().anyOpen());
}

TEST_F(ProjectsPageTest, RemoveActsOnlyOnAConfirmedProjectThatCanStillBeRemoved) {
  auto project = projectRecord("a", "A <b>");
  controller.projects = {project};
  controller.answers["canRemoveProject"] = true;
  auto& page = open();
  // removes is the running total of removeProject calls, since the counter is not reset between
  // cases. The one confirmed removal therefore has to stay last.
  struct Case {
    const char* name;
    std::function<void()> close;
    bool startedMeanwhile;
    std::size_t removes;
  };
  // The actions are lambdas because no dialog exists when the table is built; each looks up its
  // button or dialog only when run.
  const Case cases[] = {
      {"cancel", [&] { dialogButton("hb-remove-cancel")->clicked(); }, false, 0},
      {"scrim", [&] { root->dialogs().top()->close(); }, false, 0},
      {"started meanwhile", [&] { dialogButton("hb-remove-confirm")->clicked(); }, true, 0},
      {"remove", [&] { dialogButton("hb-remove-confirm")->clicked(); }, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the permission that the "started meanwhile" case withdraws.
    controller.answers["canRemoveProject"] = true;
    controller.notify();
    page.cards()[0]->removeButton().button().clicked();
    test::pump(5);
    ASSERT_TRUE(root->dialogs().anyOpen());
    // Finds the title by position, as the first child of the surface's first box, so a change to
    // the dialog's layout must be matched here.
    auto* title = dynamic_cast<Gtk::Label*>(
        dynamic_cast<Gtk::Box*>(dynamic_cast<Gtk::Container&>(root->dialogs().top()->surface()).get_children()[0])
            ->get_children()[0]);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->get_text(), "Remove A <b>?");
    // Withdrawn with the dialog open and without notify(), so the page has to ask the controller
    // again on confirmation. The dialog still closes, but nothing is removed.
    if (c.startedMeanwhile) controller.answers["canRemoveProject"] = false;
    c.close();
    test::pump(5);
    EXPECT_FALSE(root->dialogs().anyOpen());
    EXPECT_EQ(controller.callCount("removeProject"), c.removes);
  }
}

TEST_F(ProjectsPageTest, TheNewProjectButtonCallsItsLauncher) {
  int launched = 0;
  // The launcher is injected through the options, so the test sees the click without opening the
  // real new-project flow.
  ProjectsPage page(root->context(), ProjectsPage::Options{.newMcpProject = [&](UiContext&) { ++launched; }});
  page.newMcpProjectButton().button().clicked();
  EXPECT_EQ(launched, 1);
}

TEST_F(ProjectsPageTest, Screenshots) {
  auto running = projectRecord("r", "Payments API", "/home/dev/payments");
  auto stopped = projectRecord("s", "Docs site", "/home/dev/docs", "docs-mcp");
  auto discovered = projectRecord("discovered-profile:lab", "lab", "/home/dev/lab", "lab");
  controller.projects = {running, stopped, discovered};
  controller.runtimesById.insert_or_assign("r", runtimeIn(S::running, S::running, "Tunnel is running"));
  controller.observedByProjectId.emplace("r", test::observedProfile("serena-local", P::aiActive));
  controller.projectAnswers["isDiscoveredProject"]["discovered-profile:lab"] = true;
  // Permissions are given per project, so the stopped and running cards show different sets of
  // enabled buttons in one picture.
  controller.projectAnswers["canStopProject"]["r"] = true;
  controller.projectAnswers["canRestartProject"]["r"] = true;
  controller.projectAnswers["canStartProject"]["s"] = true;
  controller.projectAnswers["canEditProject"]["s"] = true;
  controller.projectAnswers["canRemoveProject"]["s"] = true;
  controller.answers["canStartAllProjects"] = true;
  controller.answers["canStopAllProjects"] = true;
  struct Case {
    ThemePreference theme;
    const char* locale;
    const char* name;
  };
  for (const auto& c : {Case{ThemePreference::light, "en", "light"}, Case{ThemePreference::dark, "en", "dark"},
                        Case{ThemePreference::light, "th", "thai"}}) {
    controller.theme = c.theme;
    // Converting to std::string compares the text; comparing the two C strings directly would
    // compare addresses.
    controller.lang = std::string(c.locale) == "th" ? AppLanguage::thai : AppLanguage::english;
    controller.notify();
    test::pump(50);
    open();
    test::pump(50);
    test::saveScreenshot(stage->capture(), std::string("projects-page-") + c.name);
    // The description is empty when no toolkit-coloured pixels are found; comparing text instead
    // of a count makes a failure print what was found.
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(*stage)), "") << c.name;
  }
  controller.lang = AppLanguage::english;
  controller.notify();
  controller.projects.clear();
  open();
  test::saveScreenshot(stage->capture(), "projects-page-empty");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
