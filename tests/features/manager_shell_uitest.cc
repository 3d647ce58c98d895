/*
 * Tests the shell, with its rail, top bar, status bar and page slot, in three settings. The first
 * fixture can swap the pages for recorders, to watch their lifetime, the calls to the controller
 * and the startup check. The second puts a plain label in the slot and measures the shell's own
 * layout, texts and menus. The third shows real pages and dialogs in a window on screen and checks
 * that none outgrows it. In each, a test changes the fake controller's fields, calls notify() and
 * reads widgets or recorded calls; before measuring, it captures the stage or runs the loop so the
 * layout is current.
 */
#include "features/shell/manager_shell.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "features/activity/activity_page.h"
#include "features/overview/overview_page.h"
#include "features/profiles/profiles_page.h"
#include "support/accessible_texts.h"
#include "support/dialog_content.h"
#include "support/loop.h"
#include "support/project_fixtures.h"
#include "support/ui_harness.h"
#include "widgets/credential_dialog.h"
#include "widgets/desktop_components.h"
#include "widgets/new_mcp_project_dialog.h"
#include "widgets/output_dialog.h"
#include "widgets/profile_config_dialog.h"
#include "widgets/profile_yaml_dialog.h"
#include "widgets/project_editor_dialog.h"
#include "widgets/required_tools_dialog.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;

// A page that says when it is built and destroyed.
class RecordingPage : public Gtk::Label {
 public:
  // The name comes from the section's label key and not from its enumerator, which is why
  // ShellSection::setup turns up as "environment" in the expected events.
  RecordingPage(std::vector<std::string>& events, ShellSection section)
      : Gtk::Label(sectionLabelKey(section)), _events(events), _name(sectionLabelKey(section)) {
    _events.push_back("build " + _name);
  }
  // Written at the moment the page really goes, so its place in the list tells whether the old
  // page was gone before the next was built.
  ~RecordingPage() override { _events.push_back("destroy " + _name); }

 private:
  // Belongs to the fixture. It has to outlive the page, since the destructor still writes to it.
  std::vector<std::string>& _events;
  std::string _name;
};

// Each test keeps its root as a local variable, so the app is gone before the controller, clock
// and event list that it and its pages use.
class ManagerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
  }
  void TearDown() override { AppLocalizations::install(std::nullopt); }

  // With recordPages the shell gets a factory for recorders; without it that option stays unset
  // and the shell builds the application's own pages. The callbacks hold on to the fixture, so the
  // returned root must not outlive it.
  std::unique_ptr<HarbrightApp> makeRoot(bool recordPages = true) {
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [this, recordPages](UiContext& context) -> Gtk::Widget* {
      ManagerShell::Options shell;
      shell.osVersionText = [this] { return osText; };
      if (recordPages) {
        shell.pages = [this](ShellSection section, UiContext&) -> Gtk::Widget* {
          return Gtk::make_managed<RecordingPage>(events, section);
        };
      }
      // Counts instead of opening the dialog, so the startup check can be judged by a number.
      shell.showRequiredToolsDialog = [this](UiContext&) { ++dialogsShown; };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  // Works for a root from makeRoot(), whose factory makes a ManagerShell. For any other shell the
  // cast gives null, and dereferencing it is undefined.
  ManagerShell& shellOf(HarbrightApp& root) { return *dynamic_cast<ManagerShell*>(root.shell()); }
  // Picks the setUiMode calls out of everything the controller recorded, oldest first, each as its
  // arguments joined by commas.
  std::vector<std::string> uiModes() const {
    std::vector<std::string> out;
    for (const auto& call : controller.calls) {
      if (call.name == "setUiMode") out.push_back(call.detail);
    }
    return out;
  }

  FakeAppController controller;
  VirtualClock clock;
  // The real pages remember what they showed (the Activity page its
  // profile) in the data directory: one of this case's own.
  test::TempDir config;
  // Has to stand after config, whose path it takes. Being destroyed in reverse order also restores
  // the variable before the directory goes.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
  std::vector<std::string> events;
  std::string osText = "Linux 6.8.0-45-generic #45-Ubuntu SMP PREEMPT_DYNAMIC";
  int dialogsShown = 0;
};

// Two pages must never be alive together, so each destroy comes ahead of the next build. Selecting
// projects a second time adds nothing to the list, which leaves five events for three sections.
TEST_F(ManagerShellTest, TheOldPageIsDestroyedBeforeTheNewOneIsBuilt) {
  auto root = makeRoot();
  auto& shell = shellOf(*root);
  EXPECT_EQ(events, (std::vector<std::string>{"build overview"}));
  shell.select(ShellSection::projects);
  shell.select(ShellSection::projects);
  shell.railItem(ShellSection::setup).set_active(true);  // as a click on the rail
  EXPECT_EQ(events, (std::vector<std::string>{"build overview", "destroy overview", "build projects",
                                              "destroy projects", "build environment"}));
  EXPECT_EQ(shell.section(), ShellSection::setup);
  EXPECT_TRUE(shell.railItem(ShellSection::setup).get_active());
  EXPECT_FALSE(shell.railItem(ShellSection::projects).get_active());
  // Pressing the open section's item again leaves it chosen.
  shell.railItem(ShellSection::setup).set_active(false);
  // A toggle button lets itself be switched off. The shell has to switch it back on, or no section
  // would be marked while its page still shows; the event count shows that the page wasn't rebuilt
  // for it.
  EXPECT_TRUE(shell.railItem(ShellSection::setup).get_active());
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(ManagerShellTest, ReportsThePagesToTheController) {
  auto root = makeRoot();
  auto& shell = shellOf(*root);
  shell.select(ShellSection::activity);
  shell.select(ShellSection::profiles);
  shell.select(ShellSection::profiles);  // already open: no call
  shell.select(ShellSection::overview);
  // A notification that sets the rail's toggles calls nothing.
  controller.notify();
  root.reset();
  // Five calls: overview when the shell is built, activity, profiles, overview again, and all
  // false when the shell goes. The first value is true while the shell exists, the second goes
  // with Activity and the third with Profiles.
  EXPECT_EQ(uiModes(), (std::vector<std::string>{"true,false,false", "true,true,false", "true,false,true",
                                                 "true,false,false", "false,false,false"}));
}

TEST_F(ManagerShellTest, TheStartupCheckRunsAtTheFirstIdleAndShowsTheDialogOnlyOnTrue) {
  struct Case {
    const char* name;
    int answer;  // 1 true, 0 false, -1 failure, -2 the shell is gone first
    int dialogs;
  };
  // In the last case the order is the point: the root is destroyed while the check is still
  // running, and a true answer that arrives afterwards must neither show a dialog nor touch the
  // shell.
  const Case cases[] = {{"true", 1, 1}, {"false", 0, 0}, {"failure", -1, 0}, {"shell gone", -2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogsShown = 0;
    auto root = makeRoot();
    // Building the shell must not start the check itself; it waits until the loop is idle, so the
    // count is still zero here.
    EXPECT_EQ(controller.callCount("runStartupToolPreflight"), 0u) << "not before the first idle";
    test::runUntil([&] { return controller.callCount("runStartupToolPreflight") > 0; }, 5000);
    ASSERT_EQ(controller.callCount("runStartupToolPreflight"), 1u);
    if (c.answer == -2) root.reset();
    if (c.answer == 1) controller.complete("runStartupToolPreflight", true);
    if (c.answer == 0) controller.complete("runStartupToolPreflight", false);
    if (c.answer == -1) controller.fail("runStartupToolPreflight", std::make_exception_ptr(std::runtime_error("x")));
    if (c.answer == -2) controller.complete("runStartupToolPreflight", true);
    // Gives the answer time to travel through the loop before the dialogs are counted. Without it
    // the cases that expect none would pass too easily.
    test::pump(10);
    EXPECT_EQ(dialogsShown, c.dialogs);
    // The controller serves all four cases, so its record is emptied for the next one to start
    // from zero.
    controller.calls.clear();
  }
}

TEST_F(ManagerShellTest, EveryTextTheShellAndItsPagesShowIsReadableByAssistiveTechnology) {
  // One project with its running profile, plus a connected and an offline one, so that the pages
  // show filled rows in several states and not just their empty texts.
  auto project = test::projectRecord("1", "Billing API", "/work/billing", "billing-mcp");
  auto running = test::observedProfile("billing-mcp", TunnelPresenceState::aiActive, "Healthy");
  // Measured from the virtual clock's wall time, the one the app is given, so the activity lies 30
  // seconds back whatever the machine's clock says.
  running = running.copyWith({.lastAiActivityAt = clock.wallNow() - std::chrono::seconds(30)});
  controller.snap = ManagerSnapshot(ManagerSnapshot::Fields{
      .projects = {project},
      .tunnelProfiles = {running, test::observedProfile("docs-mcp", TunnelPresenceState::connected),
                         test::observedProfile("old-mcp", TunnelPresenceState::offline)},
      .totalEstimatedTokens = 12345});
  controller.runtimesById.insert_or_assign(
      project.id(), test::runtimeIn(ManagedProcessState::running, ManagedProcessState::running, "Running"));
  auto root = makeRoot(false);
  OffscreenStage stage(*root, 1320, 820);
  auto& shell = shellOf(*root);
  for (ShellSection section : kShellSections) {
    SCOPED_TRACE(sectionLabelKey(section));
    shell.select(section);
    // Captured on both sides of a run of the loop, so labels that a page adds after its first
    // layout are checked as well.
    stage.capture();
    test::pump(20);
    stage.capture();
    EXPECT_EQ(test::unreadableLabels(*root), std::vector<std::string>{});
  }
}

TEST_F(ManagerShellTest, TheApplicationsOwnPagesFillTheSlot) {
  auto root = makeRoot(false);
  OffscreenStage stage(*root, 1200, 800);
  auto& shell = shellOf(*root);
  // The recorders are left out here, so this shows that the shell has a visible page of its own
  // for each section without a factory from outside.
  for (ShellSection section : kShellSections) {
    shell.select(section);
    ASSERT_NE(shell.page(), nullptr);
    EXPECT_TRUE(shell.page()->get_visible());
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;

// The slot holds a one-word label, so the widths and heights measured come from the shell and not
// from what a page asks for.
class ShellLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
  }
  void TearDown() override { AppLocalizations::install(std::nullopt); }

  // The system text is handed over through a callback that reads osText. Tests that need another
  // version set it before they call this.
  std::unique_ptr<HarbrightApp> makeRoot() {
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [this](UiContext& context) -> Gtk::Widget* {
      ManagerShell::Options shell;
      shell.osVersionText = [this] { return osText; };
      shell.pages = [](ShellSection, UiContext&) -> Gtk::Widget* { return Gtk::make_managed<Gtk::Label>("page"); };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  ManagerShell& shellOf(HarbrightApp& root) { return *dynamic_cast<ManagerShell*>(root.shell()); }
  // Lets updates that wait in the loop, such as those after a language change, reach the widgets
  // before they are read.
  void deliver() { test::pump(20); }

  FakeAppController controller;
  VirtualClock clock;
  std::string osText = "Linux 6.8.0-45-generic #45-Ubuntu SMP";
};

// The extended rail widens for its platform badge up to its limit: a
// kernel version of any usual length shows whole; a longer text is cut
// inside the pill, and its tooltip and accessible name hold it whole.
TEST_F(ShellLayoutTest, ThePlatformBadgeHoldsItsTextInsideThePillWhateverTheVersion) {
  // The badge shows the first dotted number of the system's text, or the whole text when there is
  // none. railFrom and railTo bound the rail's width: 256 twice means it didn't widen, 320 twice
  // that it stopped at its limit. The 257 demands at least one pixel of growth for the
  // eight-character version.
  struct Case {
    const char* os;
    const char* text;
    bool cut;
    int railFrom, railTo;
  };
  const Case cases[] = {
      {"Linux 6.8.0 #1 SMP", "Cross-platform · Linux 6.8.0", false, 256, 256},
      {"Linux 6.18.44 #1 SMP PREEMPT_DYNAMIC", "Cross-platform · Linux 6.18.44", false, 256, 320},
      {"Linux 10.18.144 #1 SMP PREEMPT_DYNAMIC", "Cross-platform · Linux 10.18.144", false, 257, 320},
      {"a kernel build text without any dotted number in it",
       "Cross-platform · Linux a kernel build text without any dotted number in it", true, 320, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    osText = c.os;
    auto root = makeRoot();
    OffscreenStage stage(*root, 1320, 820);
    stage.capture();
    auto& shell = shellOf(*root);
    StatusBadge& badge = shell.platformBadge();
    Gtk::Label& label = badge.labelText();
    EXPECT_EQ(label.get_text(), c.text);
    EXPECT_EQ(badge.get_tooltip_text(), c.text);
    EXPECT_EQ(badge.get_accessible()->get_name(), c.text);
    const int rail = shell.rail().get_allocated_width();
    EXPECT_GE(rail, c.railFrom);
    EXPECT_LE(rail, c.railTo);
    // The badge's position is translated into the rail's coordinates. It must keep 12 pixels free
    // on either side, so in a rail of 256 it lies between 12 and 244.
    int x = 0, y = 0;
    ASSERT_TRUE(badge.translate_coordinates(shell.rail(), 0, 0, x, y));
    EXPECT_GE(x, 12);
    EXPECT_LE(x + badge.get_allocated_width(), rail - 12);
    int lx = 0, ly = 0;
    ASSERT_TRUE(label.translate_coordinates(badge, 0, 0, lx, ly));
    EXPECT_LE(lx + label.get_allocated_width(), badge.get_allocated_width());
    // The drawn text has to fit the label whether it was cut or not, because the extents of an
    // ellipsized layout are those after cutting. The next check tells the two apart.
    EXPECT_LE(label.get_layout()->get_pixel_logical_extents().get_width(), label.get_allocated_width());
    EXPECT_EQ(label.get_layout()->is_ellipsized(), c.cut);
  }
}

// At 1320 x 820 in English a kernel version of 8 characters reads whole in
// the rail's badge: its text is drawn pixel for pixel as in a badge of its
// own natural width, in both brightnesses.
TEST_F(ShellLayoutTest, TheRailBadgeShowsAnEightCharacterKernelVersionWhole) {
  osText = "Linux 6.18.144 #1 SMP PREEMPT_DYNAMIC";
  const std::string text = "Cross-platform · Linux 6.18.144";
  for (auto preference : {ThemePreference::light, ThemePreference::dark}) {
    SCOPED_TRACE(preference == ThemePreference::dark ? "dark" : "light");
    auto root = makeRoot();
    root->theme().setPreference(preference);
    OffscreenStage stage(*root, 1320, 820);
    auto shot = stage.capture();
    auto& shell = shellOf(*root);
    ASSERT_TRUE(shell.railExtended());
    Gtk::Label& label = shell.platformBadge().labelText();
    ASSERT_EQ(label.get_text(), text);
    test::saveScreenshot(shot, std::string("rail-badge-") + (preference == ThemePreference::dark ? "dark" : "light"));

    // Builds the pattern to compare with: the same text in a badge on a box with the rail's style
    // class. The badge is packed to shrink in 600 pixels, so it gets its natural width and nothing
    // forces a cut.
    Gtk::Box ground;
    ground.get_style_context()->add_class("hb-rail");
    StatusBadge whole(StatusBadge::Fields{text, "devices", true, std::nullopt});
    ground.pack_start(whole, Gtk::PACK_SHRINK);
    OffscreenStage reference(ground, 600, 80);
    auto wanted = reference.capture();

    // Both labels must have the same size, since the loop below walks the rail's label and reads
    // the pattern at the same offsets.
    ASSERT_EQ(label.get_allocated_width(), whole.labelText().get_allocated_width());
    ASSERT_EQ(label.get_allocated_height(), whole.labelText().get_allocated_height());
    int x = 0, y = 0, rx = 0, ry = 0;
    ASSERT_TRUE(label.translate_coordinates(*root, 0, 0, x, y));
    ASSERT_TRUE(whole.labelText().translate_coordinates(ground, 0, 0, rx, ry));
    int different = 0, ink = 0;
    // The label's top left pixel in the pattern serves as the background, and whatever differs
    // from it counts as ink. Asking for more than 100 such pixels keeps two blank areas from
    // passing as equal.
    const test::Rgb pill = test::pixelOf(wanted, rx, ry);
    for (int dy = 0; dy < label.get_allocated_height(); ++dy) {
      for (int dx = 0; dx < label.get_allocated_width(); ++dx) {
        test::Rgb seen = test::pixelOf(shot, x + dx, y + dy), expected = test::pixelOf(wanted, rx + dx, ry + dy);
        different += seen == expected ? 0 : 1;
        ink += expected == pill ? 0 : 1;
      }
    }
    EXPECT_GT(ink, 100);
    EXPECT_EQ(different, 0);
  }
}

TEST_F(ShellLayoutTest, EachBreakpointOnEitherSide) {
  // There is an update button only when there is an update to offer, so one is set before the
  // shells are built.
  controller.update = UpdateStatus(
      UpdateStatus::Fields{UpdatePhase::available, "f", "1.4.2", "Update 1.4.2 is available."});
  // The widths come in pairs around three limits: 1120 and 1119 for the extended rail, 1000 and
  // 999 for the token counter, 860 and 859 for the wide update button. Each limit itself still
  // belongs to the roomier layout, so at 1000 the counter shows although the rail is already
  // compact.
  struct Case {
    int width;
    bool extended, counter, wideButton;
  };
  const Case cases[] = {{1120, true, true, true},  {1119, false, true, true}, {1000, false, true, true},
                        {999, false, false, true}, {860, false, false, true}, {859, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto root = makeRoot();
    OffscreenStage stage(*root, c.width, 700);
    stage.capture();
    auto& shell = shellOf(*root);
    EXPECT_EQ(shell.railExtended(), c.extended);
    EXPECT_EQ(shell.rail().get_allocated_width(),
              c.extended ? ManagerShell::kExtendedRailWidth : ManagerShell::kCompactRailWidth);
    EXPECT_EQ(shell.brandDetail().get_visible(), c.extended);
    EXPECT_EQ(shell.railLabel(ShellSection::projects).get_visible(), c.extended);
    EXPECT_EQ(shell.platformBadge().get_visible(), c.extended);
    EXPECT_EQ(shell.platformGlyph().get_visible(), !c.extended);
    // Compact, every rail item says its name in its tooltip.
    EXPECT_EQ(shell.railItem(ShellSection::projects).get_has_tooltip(), !c.extended);
    if (!c.extended) {
      EXPECT_EQ(shell.railItem(ShellSection::projects).get_tooltip_text(), "Projects");
      EXPECT_EQ(shell.platformGlyph().get_tooltip_text(), "Cross-platform · Linux 6.8.0");
    }
    EXPECT_EQ(shell.tokenCounter().get_visible(), c.counter);
    ASSERT_TRUE(shell.updateButton());
    EXPECT_EQ(shell.updateButton()->wide, c.wideButton);
    // The wide button's tooltip gives the status message. The narrow one's names the update
    // itself.
    EXPECT_EQ(shell.updateButtonHolder().get_tooltip_text(),
              c.wideButton ? "Update 1.4.2 is available." : "Update 1.4.2");
    test::saveScreenshot(stage.capture(), "shell-" + std::to_string(c.width));
  }
}

TEST_F(ShellLayoutTest, DrawsWithoutGtkWarningsAtEveryWidth) {
  // Listens from before the first shell is built, so warnings raised while building count too. The
  // widths cover the extended rail, the compact rail with the counter, and a width below all three
  // limits.
  test::LoggedWarnings warnings;
  for (int width : {1320, 1000, 700}) {
    auto root = makeRoot();
    OffscreenStage stage(*root, width, 700);
    stage.capture();
    stage.capture();
  }
  // The text after the check is evaluated only when the check fails, and then the list does have a
  // first message.
  EXPECT_TRUE(warnings.messages().empty()) << warnings.messages().front();
}

TEST_F(ShellLayoutTest, TextsAndTooltipsInEnglishAndThai) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 700);
  auto& shell = shellOf(*root);
  EXPECT_EQ(shell.platformBadge().fields().label, "Cross-platform · Linux 6.8.0");
  EXPECT_EQ(shell.languageMenuButton().get_tooltip_text(), "Language: English");
  EXPECT_EQ(shell.appearanceMenuButton().get_tooltip_text(), "Appearance: System");
  EXPECT_EQ(shell.tokenCounter().get_tooltip_text(), "MCP payload · persisted for this installation");
  EXPECT_EQ(shell.tokenCounter().caption().get_text(), "Total est. tokens");
  EXPECT_EQ(shell.topVersion().get_text(), "v0.1.0.65");
  EXPECT_EQ(shell.statusVersion().get_text(), "v0.1.0.65");
  // Switches the language under a living shell: the same widgets must change their texts, and
  // change back, without a new shell being built. The appearance's value still reads "System" in
  // Thai; only the words around it are translated here.
  auto task = controller.setLanguage(AppLanguage::thai);
  deliver();
  EXPECT_EQ(shell.languageMenuButton().get_tooltip_text(), "ภาษา: ไทย");
  EXPECT_EQ(shell.appearanceMenuButton().get_tooltip_text(), "ลักษณะที่ปรากฏ: System");
  EXPECT_EQ(shell.railLabel(ShellSection::setup).get_text(), "สภาพแวดล้อม");
  EXPECT_EQ(shell.platformBadge().fields().label, "ข้ามแพลตฟอร์ม · Linux 6.8.0");
  EXPECT_EQ(shell.tokenCounter().caption().get_text(), "โทเค็นโดยประมาณทั้งหมด");
  EXPECT_TRUE(shell.languageItem(AppLanguage::thai).get_active());
  EXPECT_FALSE(shell.languageItem(AppLanguage::english).get_active());
  test::saveScreenshot(stage.capture(), "shell-thai");
  auto back = controller.setLanguage(AppLanguage::english);
  deliver();
  EXPECT_EQ(shell.languageMenuButton().get_tooltip_text(), "Language: English");
}

TEST_F(ShellLayoutTest, MenusCallTheControllerAndStayOpenAcrossNotifications) {
  auto root = makeRoot();
  // Declared after the root, so it is destroyed first; the root still belongs to makeRoot()'s
  // pointer and is taken out again at the end of the test.
  Gtk::Window window;
  window.set_default_size(1200, 700);
  window.add(*root);
  window.show_all();
  // A menu pops up only from a window on screen; under load mapping takes a while.
  ASSERT_TRUE(test::runUntil([&] { return window.get_mapped() && window.get_window()->is_viewable(); }, 5000));
  test::pump(60);
  auto& shell = shellOf(*root);
  EXPECT_TRUE(shell.appearanceItem(ThemePreference::system).get_active());
  shell.appearanceMenuButton().set_active(true);
  ASSERT_TRUE(test::runUntil([&] { return shell.appearanceMenu().get_visible(); }, 5000));
  // A busy status arriving while the menu is open makes the shell refresh itself. The menu must
  // survive that, or it would close under the user's hand.
  controller.status = "Something else";
  controller.isBusy = true;
  controller.notify();
  test::pump(20);
  EXPECT_TRUE(shell.appearanceMenu().get_visible());
  // Choosing an item: one call; the marks follow the controller's answer.
  controller.applyPreferences = false;
  // With applyPreferences off, the fake records the call but keeps its theme. The mark must
  // therefore stay on System after the click and move only when the controller reports dark.
  shell.appearanceItem(ThemePreference::dark).activate();
  EXPECT_EQ(controller.callCount("setThemePreference"), 1u);
  EXPECT_TRUE(shell.appearanceItem(ThemePreference::system).get_active());
  EXPECT_FALSE(shell.appearanceItem(ThemePreference::dark).get_active());
  controller.theme = ThemePreference::dark;
  controller.notify();
  EXPECT_TRUE(shell.appearanceItem(ThemePreference::dark).get_active());
  EXPECT_EQ(shell.appearanceMenuButton().get_tooltip_text(), "Appearance: Dark");
  // Marks set by a notification call nothing.
  EXPECT_EQ(controller.callCount("setThemePreference"), 1u);
  EXPECT_EQ(controller.callCount("setLanguage"), 0u);
  shell.languageItem(AppLanguage::chinese).activate();
  EXPECT_EQ(controller.calls.back().detail, "zh");
  // Closed before its shell goes, so no grab outlives it.
  shell.appearanceMenu().popdown();
  // The window mustn't still hold the root when both are destroyed, because the root has an owner
  // of its own.
  window.remove();
}

// The top bar's menus, with an item under the pointer, and a drop-down's
// list are drawn in the theme's colours alone, in both brightnesses.
TEST_F(ShellLayoutTest, MenusAndDropDownListsAreDrawnInTheThemesColours) {
  // The shell shares one window with a drop-down, so the menu button and the drop-down's list can
  // be opened in turn under the same theme.
  auto root = makeRoot();
  Gtk::ComboBoxText dropDown;
  dropDown.append("CONTROL_PLANE_API_KEY (OpenAI \u00b7 environment)");
  dropDown.append("Work (OpenAI)");
  dropDown.set_active(0);
  Gtk::Box content(Gtk::ORIENTATION_VERTICAL, 0);
  content.pack_start(dropDown, Gtk::PACK_SHRINK);
  content.pack_start(*root, Gtk::PACK_EXPAND_WIDGET);
  Gtk::Window window;
  window.set_default_size(1200, 700);
  window.add(content);
  window.show_all();
  ASSERT_TRUE(test::runUntil([&] { return window.get_mapped() && window.get_window()->is_viewable(); }, 5000));
  test::pump(60);
  auto& shell = shellOf(*root);
  // The drop-down's list is a menu of its own, found among the toplevels.
  auto shownMenu = [](Gtk::Menu* except) -> Gtk::Menu* {
    // GTK shows a menu in a toplevel window of its own, with the menu as its child. Windows not
    // mapped are passed over, and so is the menu given as the exception, which leaves the
    // drop-down's list.
    for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
      auto* menu = dynamic_cast<Gtk::Menu*>(top->get_child());
      if (menu && menu != except && top->get_mapped()) return menu;
    }
    return nullptr;
  };
  for (auto preference : {ThemePreference::light, ThemePreference::dark}) {
    root->theme().setPreference(preference);
    for (const char* which : {"appearance", "drop-down"}) {
      std::string what = std::string(which) + (preference == ThemePreference::dark ? " dark" : " light");
      SCOPED_TRACE(what);
      Gtk::Menu* menu = nullptr;
      if (std::string(which) == "appearance") {
        shell.appearanceMenuButton().set_active(true);
        menu = &shell.appearanceMenu();
      } else {
        dropDown.popup();
        // The condition also stores the menu it finds, so the pointer is set as soon as the wait
        // succeeds.
        ASSERT_TRUE(test::runUntil([&] { return (menu = shownMenu(&shell.appearanceMenu())) != nullptr; }, 5000));
      }
      ASSERT_TRUE(test::runUntil([&] { return menu->get_visible() && menu->get_toplevel()->get_mapped(); }, 5000));
      // Selecting the last item draws it as if the pointer were on it, which brings the
      // highlight's colours into the check.
      menu->select_item(*dynamic_cast<Gtk::MenuItem*>(menu->get_children().back()));
      Gtk::Widget& popup = *menu->get_toplevel();
      EXPECT_EQ(test::describe(test::toolkitColouredPixels(popup, [&] { return test::captureShown(popup); })), "");
      test::saveScreenshot(test::captureShown(popup), "menu-" + std::string(which) + "-" +
                                                          (preference == ThemePreference::dark ? "dark" : "light"));
      menu->popdown();
      // The popup has to be off the screen before the next round, or the search for a shown menu
      // could come upon the old one.
      ASSERT_TRUE(test::runUntil([&] { return !popup.get_mapped(); }, 5000));
      // Puts the button back to unpressed, so that setting it active in the next round is a change
      // again and opens the menu.
      shell.appearanceMenuButton().set_active(false);
    }
  }
  // Takes apart what was packed by hand: the content leaves the window and the root leaves the
  // content, so that each is destroyed by its own owner.
  window.remove();
  content.remove(*root);
}

TEST_F(ShellLayoutTest, TheStatusLineIsPlainTextOnOneLine) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 700);
  auto& shell = shellOf(*root);
  stage.capture();
  const int height = shell.statusLabel().get_allocated_height();
  // The text mixes tags, an entity and both kinds of line break. Tags and entity must come through
  // as typed, and a line feed or a carriage return with its line feed becomes a single space, so
  // the bar keeps the height measured before.
  controller.status = "Install failed <b>bold</b> &amp;\nsecond line\r\nthird";
  controller.isBusy = true;
  controller.notify();
  stage.capture();
  EXPECT_EQ(shell.statusLabel().get_text(), "Install failed <b>bold</b> &amp; second line third");
  EXPECT_FALSE(shell.statusLabel().get_use_markup());
  EXPECT_EQ(shell.statusLabel().get_allocated_height(), height);
  EXPECT_EQ(shell.statusGlyph().get_icon_name(), "hb-sync-symbolic");
  EXPECT_TRUE(shell.busyIndicator().get_visible());
  controller.isBusy = false;
  controller.notify();
  EXPECT_EQ(shell.statusGlyph().get_icon_name(), "hb-info-symbolic");
  EXPECT_FALSE(shell.busyIndicator().get_visible());
}

TEST_F(ShellLayoutTest, UpdateButtonPhasesTooltipsAndActions) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 700);
  auto& shell = shellOf(*root);
  EXPECT_FALSE(shell.updateButton());
  EXPECT_FALSE(shell.updateButtonHolder().get_visible());
  // Takes the button through its phases: without an update it is absent, ready applies the update,
  // available downloads it, and an error hides it although a version is still given. While
  // applying is blocked the button stays in view but insensitive, and its tooltip gives the
  // reason.
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::ready, "f", "1.4.2", "Update 1.4.2 is ready."});
  controller.applyBlocked = true;
  controller.notify();
  ASSERT_TRUE(shell.updateButton());
  EXPECT_TRUE(shell.updateButtonHolder().get_visible());
  EXPECT_FALSE(shell.updateButtonWidget().get_sensitive());
  EXPECT_EQ(shell.updateButtonHolder().get_tooltip_text(), kUpdateApplyBlockedText);
  // Disabled, the holder takes the pointer so the tooltip still shows.
  EXPECT_TRUE(dynamic_cast<Gtk::EventBox&>(shell.updateButtonHolder()).get_above_child());
  // A click made in code while applying is blocked must not reach the controller; the next check
  // counts on that.
  shell.updateButtonWidget().clicked();
  EXPECT_EQ(controller.callCount("applyReadyUpdate"), 0u);
  controller.applyBlocked = false;
  controller.notify();
  EXPECT_TRUE(shell.updateButtonWidget().get_sensitive());
  EXPECT_EQ(shell.updateButtonHolder().get_tooltip_text(), "Update 1.4.2 is ready.");
  shell.updateButtonWidget().clicked();
  EXPECT_EQ(controller.callCount("applyReadyUpdate"), 1u);
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::available, "f", "2.0", "m"});
  controller.notify();
  shell.updateButtonWidget().clicked();
  EXPECT_EQ(controller.callCount("downloadUpdate"), 1u);
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::error, "f", "2.0", "failed"});
  controller.notify();
  EXPECT_FALSE(shell.updateButtonHolder().get_visible());
}

TEST_F(ShellLayoutTest, TheCounterAnimatesThroughAnIntermediateFrame) {
  // Kept in a variable so the same fields can be changed and made into a new snapshot twice more
  // below.
  ManagerSnapshot::Fields fields;
  fields.totalEstimatedTokens = 1000;
  controller.snap = ManagerSnapshot(fields);
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 700);
  auto& shell = shellOf(*root);
  EXPECT_EQ(shell.tokenCounter().number().get_text(), "≈1.000K");  // the first value at once
  EXPECT_TRUE(shell.tokenCounter().number().get_style_context()->has_class("hb-tnum"));
  // Animations are turned on only after the first value has been shown, so the change from 1000 to
  // 900,000 is the one that moves.
  test::setAnimations(true);
  fields.totalEstimatedTokens = 900'000;
  controller.snap = ManagerSnapshot(fields);
  controller.notify();
  bool intermediate = false;
  // Looks at the number about every 16 ms, at most 60 times, so for about a second. A text other
  // than the two end values proves that the counter passed through something in between and didn't
  // jump.
  for (int i = 0; i < 60 && shell.tokenCounter().animating(); ++i) {
    std::string text = shell.tokenCounter().number().get_text();
    if (text != "≈1.000K" && text != "≈900.000K") intermediate = true;
    test::pump(16);
  }
  test::pump(100);
  EXPECT_TRUE(intermediate);
  EXPECT_FALSE(shell.tokenCounter().animating());
  EXPECT_EQ(shell.tokenCounter().number().get_text(), "≈900.000K");
  test::setAnimations(false);
  // Animations off: straight to the value.
  fields.totalEstimatedTokens = 5;
  controller.snap = ManagerSnapshot(fields);
  controller.notify();
  EXPECT_EQ(shell.tokenCounter().number().get_text(), "≈5");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;

// The whole window as a user has it: the shell with its real pages and every
// dialog, in a real window with the prepared size and minimum.
class WindowSizeTest : public ::testing::Test {
 protected:
  // The smallest size the window may have. It serves both as a size to test at and as the limit
  // for what the root may ask for, whatever the window's present size.
  static constexpr int kMinWidth = 900, kMinHeight = 620;

  // Three profiles, one each for ready, stopped and attention, of which only the first has an AI
  // client connected and active. The window is prepared but not shown; a test does that with
  // showAt().
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
    ManagerSnapshot::Fields fields;
    const TunnelProfileState states[] = {TunnelProfileState::ready, TunnelProfileState::stopped,
                                         TunnelProfileState::attention};
    for (int i = 0; i < 3; ++i) {
      TunnelProfile::Fields profile;
      // The sum of a character and an int is an int, so it is turned back into a char to append a
      // letter. The names run from profile-a-mcp to profile-c-mcp.
      profile.name = std::string("profile-") + char('a' + i) + "-mcp";
      profile.path = "/profiles/" + profile.name + ".yaml";
      profile.state = states[i];
      profile.isAiActive = i == 0;
      profile.isAiConnected = i == 0;
      profile.aiClientName = "ChatGPT";
      profile.healthAddress = "127.0.0.1:4781" + std::to_string(i);
      profile.lastMessage = "Health check passed";
      fields.tunnelProfiles.push_back(TunnelProfile(profile));
    }
    controller.snap = ManagerSnapshot(fields);
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [](UiContext& context) -> Gtk::Widget* {
      ManagerShell::Options shell;
      // A fixed text, so the rail's width and the badge don't depend on the machine that runs the
      // test.
      shell.osVersionText = [] { return std::string("Linux 6.18.44 #1 SMP PREEMPT_DYNAMIC"); };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    root = Gtk::make_managed<HarbrightApp>(controller, std::move(options));
    window = std::make_unique<Gtk::Window>();
    // This tells the window manager how far the window may shrink. What the root asks for is a
    // separate matter, which expectWindowKept() holds against the same numbers.
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window->gobj(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    window->add(*root);
  }
  // The dialogs close and the unanswered calls fail while the root still exists, so whatever waits
  // on them can finish against live widgets. Only then does the window go, and the root with it.
  void TearDown() override {
    root->dialogs().closeAll();
    controller.failPending();
    window.reset();
    AppLocalizations::install(std::nullopt);
  }

  ManagerShell& shell() { return *dynamic_cast<ManagerShell*>(root->shell()); }

  // Shows the window at a size and waits for the window manager to give it.
  void showAt(int width, int height) {
    // The default size counts for a window not shown yet, resize for one already on screen. Tests
    // call this in both situations.
    window->set_default_size(width, height);
    window->resize(width, height);
    window->show_all();
    // A failed assertion leaves only this helper, and the calling test goes on; the later size
    // checks then fail with the page or dialog named.
    ASSERT_TRUE(test::runUntil([&] {
      return window->get_mapped() && window->get_allocated_width() == width && window->get_allocated_height() == height;
    })) << window->get_allocated_width()
        << "x" << window->get_allocated_height();
  }

  // Lets the layout settle, then: the window has its size, the root asks for
  // no more than the window's minimum, and the status bar lies inside it.
  void expectWindowKept(int width, int height, const std::string& what) {
    test::pump(150);
    EXPECT_EQ(window->get_allocated_width(), width) << what;
    EXPECT_EQ(window->get_allocated_height(), height) << what;
    int minimum = 0, natural = 0;
    // The request is held against the smallest window and not the present one, so a page that
    // needs too much room is noticed at 1320 x 820 already.
    root->get_preferred_width(minimum, natural);
    EXPECT_LE(minimum, kMinWidth) << what;
    root->get_preferred_height(minimum, natural);
    EXPECT_LE(minimum, kMinHeight) << what;
    EXPECT_TRUE(inside(shell().statusLabel(), *window)) << what << ": status line";
    EXPECT_TRUE(inside(shell().statusVersion(), *window)) << what << ": version";
  }

  // Whether a mapped widget lies wholly inside another one.
  static bool inside(Gtk::Widget& widget, Gtk::Widget& area) {
    // A widget that isn't mapped or has no common toplevel with the area counts as outside, and so
    // does one without width. Edges may touch: 100 pixels wide at x = 800 is inside an area of
    // 900, at 801 it is not.
    int x = 0, y = 0;
    if (!widget.get_mapped() || !widget.translate_coordinates(area, 0, 0, x, y)) return false;
    return x >= 0 && y >= 0 && widget.get_allocated_width() > 0 &&
           x + widget.get_allocated_width() <= area.get_allocated_width() &&
           y + widget.get_allocated_height() <= area.get_allocated_height();
  }

  // The page header's actions: the page's main actions.
  static void collectHeaderActions(Gtk::Widget& widget, std::vector<AppActionButton*>& out, bool inHeader = false) {
    // The flag turns true at a SectionHeader and is handed down by value, so it holds for
    // everything below that header and not for its siblings. Buttons elsewhere on the page are
    // passed over.
    inHeader = inHeader || dynamic_cast<SectionHeader*>(&widget);
    if (auto* button = dynamic_cast<AppActionButton*>(&widget); button && inHeader) out.push_back(button);
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) collectHeaderActions(*child, out, inHeader);
    }
  }

  FakeAppController controller;
  VirtualClock clock;
  test::TempDir config;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
  // The window owns it, as a managed child; the pointer is good until window.reset().
  HarbrightApp* root = nullptr;
  std::unique_ptr<Gtk::Window> window;
};

TEST_F(WindowSizeTest, NoPageRaisesTheWindowsSizeAndTheMainActionsStayInView) {
  // The large size comes first, so reaching the minimum afterwards also shows that no page visited
  // before left a larger request behind.
  for (auto [width, height] : {std::pair{1320, 820}, std::pair{kMinWidth, kMinHeight}}) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    showAt(width, height);
    // Profiles last, then the others again: a page's size must not stay behind.
    for (ShellSection section : {ShellSection::overview, ShellSection::projects, ShellSection::activity,
                                 ShellSection::setup, ShellSection::profiles, ShellSection::overview}) {
      std::string what = size + " " + sectionLabelKey(section);
      shell().select(section);
      expectWindowKept(width, height, what);
      std::vector<AppActionButton*> actions;
      collectHeaderActions(*shell().page(), actions);
      for (AppActionButton* action : actions) {
        // The actions must lie within the page's slot and not merely within the window, so one
        // pushed under the status bar would be found.
        EXPECT_TRUE(inside(*action, shell().pageSlot())) << what << ": " << action->fields().label;
      }
    }
  }
}

// Each page scrolls in one scroller, its own or the one the shell gives it.
TEST_F(WindowSizeTest, EveryPageScrollsInOneScroller) {
  showAt(1320, 820);
  for (ShellSection section : {ShellSection::overview, ShellSection::projects, ShellSection::profiles,
                               ShellSection::activity, ShellSection::setup}) {
    SCOPED_TRACE(sectionLabelKey(section));
    shell().select(section);
    test::pump(50);
    int scrollers = 0;
    // Climbs from the page up to the slot and counts the scrollers on the way, the page itself
    // included if it is one. Two would mean a scroller within a scroller, none that a tall page
    // gets cut off.
    for (Gtk::Widget* at = shell().page(); at && at != &shell().pageSlot(); at = at->get_parent()) {
      if (dynamic_cast<Gtk::ScrolledWindow*>(at)) ++scrollers;
    }
    EXPECT_EQ(scrollers, 1);
  }
}

// A text is cut only where the window has no room for it: the metric cards
// at their widths, the activity tabs whatever their weight; the profile
// console shows whole lines.
TEST_F(WindowSizeTest, TextsAreWholeWhereTheWindowHasRoom) {
  ManagerSnapshot::Fields fields;
  // The four names are equally long, sixteen characters each, so the tabs have similar needs and a
  // cut name would stand out.
  for (const char* name : {"alpha-5d1c9e7a41", "gamma-e2ef4b08c3", "omega-77aa13c2f9", "sigma-0b9d2e6a17"}) {
    TunnelProfile::Fields profile;
    profile.name = name;
    profile.path = std::string("/profiles/") + name + ".yaml";
    profile.state = TunnelProfileState::ready;
    profile.healthAddress = "127.0.0.1:47810";
    fields.tunnelProfiles.push_back(TunnelProfile(profile));
  }
  fields.totalEstimatedTokens = 1234567;
  controller.snap = ManagerSnapshot(fields);
  std::string output;
  // 200 lines are more than the console can show at once. Taking i modulo 10 keeps the seconds at
  // two digits, so the stamps stay equally long.
  for (int i = 0; i < 200; ++i)
    output += "[12:00:0" + std::to_string(i % 10) + "] tunnel line " + std::to_string(i) + "\n";
  controller.liveConsoles["alpha-5d1c9e7a41"] = output;
  for (AppLanguage language : {AppLanguage::english, AppLanguage::thai}) {
    controller.lang = language;
    controller.notify();
    for (auto [width, height] : {std::pair{1320, 820}, std::pair{kMinWidth, kMinHeight}}) {
      std::string what = std::string(language == AppLanguage::thai ? "th " : "en ") + std::to_string(width) + "x" +
                         std::to_string(height);
      SCOPED_TRACE(what);
      showAt(width, height);

      shell().select(ShellSection::overview);
      test::pump(150);
      auto* overview = dynamic_cast<OverviewPage*>(shell().page());
      ASSERT_NE(overview, nullptr);
      for (std::size_t i = 0; i < 6; ++i) {
        MetricCard& card = overview->metric(i);
        int minimum = 0, natural = 0;
        card.get_preferred_width(minimum, natural);
        SCOPED_TRACE(card.detailText().get_text());
        // With at least its natural width, a card has room for its texts unshortened; the loop
        // below confirms that for each of its three labels.
        EXPECT_GE(card.get_allocated_width(), natural);
        for (Gtk::Label* label : {&card.labelText(), &card.valueText(), &card.detailText()}) {
          EXPECT_FALSE(label->get_layout()->is_ellipsized()) << label->get_text();
        }
      }
      // Taken from the window on screen. The first two letters of what are the language, so a file
      // is named like window_overview_th_900.
      test::saveScreenshot(Gdk::Pixbuf::create(window->get_window(), 0, 0, width, height),
                           "window_overview_" + what.substr(0, 2) + "_" + std::to_string(width));

      shell().select(ShellSection::activity);
      test::pump(150);
      auto* activity = dynamic_cast<ActivityPage*>(shell().page());
      ASSERT_NE(activity, nullptr);
      ASSERT_EQ(activity->tabs().size(), 4u);
      // Selected (bold) or not, a tab keeps its width and its whole name.
      std::map<std::string, int> widths;
      // The first round notes each tab's width, and the click between the rounds puts the
      // selection on the last tab. The second round then checks that the bold title made no tab
      // wider or narrower.
      for (int round = 0; round < 2; ++round) {
        for (auto* tab : activity->tabs()) {
          std::string name = tab->title().get_text();
          SCOPED_TRACE(name);
          EXPECT_FALSE(tab->title().get_layout()->is_ellipsized());
          // emplace() leaves an entry that exists as it is, so in the second round it points to
          // the width from the first and the two can be compared.
          auto [at, added] = widths.emplace(name, tab->get_allocated_width());
          if (!added) {
            EXPECT_EQ(tab->get_allocated_width(), at->second);
          }
        }
        test::saveScreenshot(Gdk::Pixbuf::create(window->get_window(), 0, 0, width, height),
                             "window_activity_" + what.substr(0, 2) + "_" + std::to_string(width));
        activity->tabs().back()->clicked();
        test::pump(150);
      }

      shell().select(ShellSection::profiles);
      test::pump(150);
      auto* profiles = dynamic_cast<ProfilesPage*>(shell().page());
      ASSERT_NE(profiles, nullptr);
      // The page may leave the detail out where the window is narrow. The other branch accepts
      // that below 1320 only, so the wide layout can't skip the console's checks unnoticed.
      if (profiles->detail()) {
        auto& console = profiles->detail()->console();
        ConsoleLogView& view = console.view();
        ASSERT_TRUE(test::runUntil([&] {
          test::pump(20);
          return view.get_visible() && view.get_allocated_height() > 40;
        }));
        ASSERT_GT(view.lineHeight(), 0);
        // Whole-number division drops any part of a line, and the height must then be exactly the
        // inset plus those lines. With an inset of 16 and lines of 18, a height of 70 holds three
        // and passes, while 75 also counts three and fails, as a strip of a fourth would show.
        const int lines = (view.get_allocated_height() - console.stream().inset()) / view.lineHeight();
        EXPECT_GE(lines, 3);
        EXPECT_EQ(view.get_allocated_height(), console.stream().inset() + lines * view.lineHeight());
        test::saveScreenshot(Gdk::Pixbuf::create(window->get_window(), 0, 0, width, height),
                             "window_profiles_" + what.substr(0, 2) + "_" + std::to_string(width));
      } else {
        EXPECT_LT(width, 1320) << "the wide layout holds the console";
      }
    }
  }
}

TEST_F(WindowSizeTest, NoDialogRaisesTheWindowsSizeAndItsActionsStayInView) {
  // Nothing installed: the required-tools dialog has tools to offer.
  auto missing = [](const char* name) {
    return ToolStatus(ToolStatus::Fields{name, false, "", "", "", false, "", ""});
  };
  controller.environment = EnvironmentStatus(
      EnvironmentStatus::Fields{missing("uv"), missing("serena"), missing("tunnel-client"), false, 0, ""});
  // A copy of the first profile from SetUp, ready and with an active client; the YAML and config
  // dialogs are opened for it.
  TunnelProfile profile = controller.snap->tunnelProfiles().front();
  std::string longBody;
  // Far more lines than either window size can show, so the output dialog has to scroll them and
  // still keep its close button in view.
  for (int i = 0; i < 400; ++i) longBody += "doctor line " + std::to_string(i) + "\n";
  // The buttons are given by a function and not as pointers, because they exist only once the
  // dialog is open and are different ones at each opening. Each looks at the topmost dialog, so it
  // must be called while its own is on top.
  struct Case {
    const char* name;
    std::function<Task<void>()> open;
    std::function<std::vector<Gtk::Widget*>()> actions;
  };
  DialogHost& dialogs = root->dialogs();
  UiContext& context = root->context();
  const std::vector<Case> cases{
      {"new project", [&] { return showNewMcpProjectDialog(context); },
       [&] {
         auto* form = test::topDialogContent<NewMcpProjectForm>(dialogs);
         return std::vector<Gtk::Widget*>{&form->cancelButton(), &form->mainButton()};
       }},
      {"project editor", [&] { return showProjectEditorDialog(context, {}); },
       [&] {
         auto* editor = test::topDialogContent<ProjectEditor>(dialogs);
         return std::vector<Gtk::Widget*>{&editor->cancelButton(), &editor->saveButton()};
       }},
      {"credential", [&] { return showCredentialDialog(context); },
       [&] {
         auto* form = test::topDialogContent<CredentialForm>(dialogs);
         return std::vector<Gtk::Widget*>{&form->cancelButton(), &form->saveButton()};
       }},
      {"yaml", [&] { return showProfileYamlDialog(context, profile); },
       [&] {
         auto* editor = test::topDialogContent<ProfileYamlEditor>(dialogs);
         return std::vector<Gtk::Widget*>{&editor->cancelButton(), &editor->saveButton()};
       }},
      {"config", [&] { return showProfileConfigDialog(context, profile); },
       [&] {
         auto* editor = test::topDialogContent<ProfileConfigEditor>(dialogs);
         return std::vector<Gtk::Widget*>{&editor->cancelButton(), &editor->saveButton()};
       }},
      {"output", [&] { return showOutputDialog(context, longBody, "Doctor \u00b7 profile-a-mcp"); },
       [&] { return std::vector<Gtk::Widget*>{&test::topDialogContent<OutputView>(dialogs)->closeButton()}; }},
      {"required tools", [&] { return showRequiredToolsDialog(context); },
       [&] { return std::vector<Gtk::Widget*>{&test::topDialogContent<RequiredToolsView>(dialogs)->startButton()}; }},
  };
  for (auto [width, height] : {std::pair{1320, 820}, std::pair{kMinWidth, kMinHeight}}) {
    showAt(width, height);
    shell().select(ShellSection::profiles);
    for (const auto& c : cases) {
      std::string what = std::to_string(width) + "x" + std::to_string(height) + " " + c.name;
      // Held until the end of the round, past closeAll(), so the dialog's task lives as long as
      // the dialog. The dialog has to be open as soon as the call returns, before the loop has
      // run.
      auto shown = c.open();
      ASSERT_TRUE(dialogs.anyOpen()) << what;
      expectWindowKept(width, height, what);
      // A dialog's first layout can come a few frames after the window's.
      for (Gtk::Widget* action : c.actions()) {
        EXPECT_TRUE(test::runUntil([&] { return inside(*action, *root); })) << what;
      }
      // Each dialog goes before the next one opens, so the topmost is the one under test and the
      // sizes aren't affected by another beneath it.
      dialogs.closeAll();
    }
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
