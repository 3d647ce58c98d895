#include "features/shell/manager_shell.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "support/accessible_texts.h"
#include "support/loop.h"
#include "support/project_fixtures.h"
#include "support/ui_harness.h"
#include "widgets/desktop_components.h"

namespace harbright {
namespace {

using test::FakeAppController;
using test::OffscreenStage;

// A page that says when it is built and destroyed.
class RecordingPage : public Gtk::Label {
 public:
  RecordingPage(std::vector<std::string>& events, ShellSection section)
      : Gtk::Label(sectionLabelKey(section)), _events(events), _name(sectionLabelKey(section)) {
    _events.push_back("build " + _name);
  }
  ~RecordingPage() override { _events.push_back("destroy " + _name); }

 private:
  std::vector<std::string>& _events;
  std::string _name;
};

class ManagerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
  }
  void TearDown() override { AppLocalizations::install(std::nullopt); }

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
      shell.showRequiredToolsDialog = [this](UiContext&) { ++dialogsShown; };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  ManagerShell& shellOf(HarbrightApp& root) { return *dynamic_cast<ManagerShell*>(root.shell()); }
  std::vector<std::string> uiModes() const {
    std::vector<std::string> out;
    for (const auto& call : controller.calls) {
      if (call.name == "setUiMode") out.push_back(call.detail);
    }
    return out;
  }

  FakeAppController controller;
  VirtualClock clock;
  std::vector<std::string> events;
  std::string osText = "Linux 6.8.0-45-generic #45-Ubuntu SMP PREEMPT_DYNAMIC";
  int dialogsShown = 0;
};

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
  EXPECT_EQ(uiModes(), (std::vector<std::string>{"true,false,false", "true,true,false", "true,false,true",
                                                 "true,false,false", "false,false,false"}));
}

TEST_F(ManagerShellTest, TheStartupCheckRunsAtTheFirstIdleAndShowsTheDialogOnlyOnTrue) {
  struct Case {
    const char* name;
    int answer;  // 1 true, 0 false, -1 failure, -2 the shell is gone first
    int dialogs;
  };
  const Case cases[] = {{"true", 1, 1}, {"false", 0, 0}, {"failure", -1, 0}, {"shell gone", -2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogsShown = 0;
    auto root = makeRoot();
    EXPECT_EQ(controller.callCount("runStartupToolPreflight"), 0u) << "not before the first idle";
    test::runUntil([&] { return controller.callCount("runStartupToolPreflight") > 0; }, 5000);
    ASSERT_EQ(controller.callCount("runStartupToolPreflight"), 1u);
    if (c.answer == -2) root.reset();
    if (c.answer == 1) controller.complete("runStartupToolPreflight", true);
    if (c.answer == 0) controller.complete("runStartupToolPreflight", false);
    if (c.answer == -1) controller.fail("runStartupToolPreflight", std::make_exception_ptr(std::runtime_error("x")));
    if (c.answer == -2) controller.complete("runStartupToolPreflight", true);
    test::pump(10);
    EXPECT_EQ(dialogsShown, c.dialogs);
    controller.calls.clear();
  }
}

TEST_F(ManagerShellTest, EveryTextTheShellAndItsPagesShowIsReadableByAssistiveTechnology) {
  auto project = test::projectRecord("1", "Billing API", "/work/billing", "billing-mcp");
  auto running = test::observedProfile("billing-mcp", TunnelPresenceState::aiActive, "Healthy");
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
  for (ShellSection section : kShellSections) {
    shell.select(section);
    ASSERT_NE(shell.page(), nullptr);
    EXPECT_TRUE(shell.page()->get_visible());
  }
}

}  // namespace
}  // namespace harbright

namespace harbright {
namespace {

using test::FakeAppController;
using test::OffscreenStage;

class ShellLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
  }
  void TearDown() override { AppLocalizations::install(std::nullopt); }

  std::unique_ptr<HarbrightApp> makeRoot() {
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [](UiContext& context) -> Gtk::Widget* {
      ManagerShell::Options shell;
      shell.osVersionText = [] { return std::string("Linux 6.8.0-45-generic #45-Ubuntu SMP"); };
      shell.pages = [](ShellSection, UiContext&) -> Gtk::Widget* { return Gtk::make_managed<Gtk::Label>("page"); };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  ManagerShell& shellOf(HarbrightApp& root) { return *dynamic_cast<ManagerShell*>(root.shell()); }
  void deliver() { test::pump(20); }

  FakeAppController controller;
  VirtualClock clock;
};

TEST_F(ShellLayoutTest, EachBreakpointOnEitherSide) {
  controller.update =
      UpdateStatus(UpdateStatus::Fields{UpdatePhase::available, "f", "1.4.2", "Update 1.4.2 is available."});
  struct Case {
    int width;
    bool extended, counter, wideButton;
  };
  const Case cases[] = {{1120, true, true, true}, {1119, false, true, true}, {1000, false, true, true},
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
    EXPECT_EQ(shell.updateButtonHolder().get_tooltip_text(),
              c.wideButton ? "Update 1.4.2 is available." : "Update 1.4.2");
    test::saveScreenshot(stage.capture(), "shell-" + std::to_string(c.width));
  }
}

TEST_F(ShellLayoutTest, DrawsWithoutGtkWarningsAtEveryWidth) {
  test::LoggedWarnings warnings;
  for (int width : {1320, 1000, 700}) {
    auto root = makeRoot();
    OffscreenStage stage(*root, width, 700);
    stage.capture();
    stage.capture();
  }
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
  controller.status = "Something else";
  controller.isBusy = true;
  controller.notify();
  test::pump(20);
  EXPECT_TRUE(shell.appearanceMenu().get_visible());
  // Choosing an item: one call; the marks follow the controller's answer.
  controller.applyPreferences = false;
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
  window.remove();
}

TEST_F(ShellLayoutTest, TheStatusLineIsPlainTextOnOneLine) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 700);
  auto& shell = shellOf(*root);
  stage.capture();
  const int height = shell.statusLabel().get_allocated_height();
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
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::ready, "f", "1.4.2", "Update 1.4.2 is ready."});
  controller.applyBlocked = true;
  controller.notify();
  ASSERT_TRUE(shell.updateButton());
  EXPECT_TRUE(shell.updateButtonHolder().get_visible());
  EXPECT_FALSE(shell.updateButtonWidget().get_sensitive());
  EXPECT_EQ(shell.updateButtonHolder().get_tooltip_text(), kUpdateApplyBlockedText);
  // Disabled, the holder takes the pointer so the tooltip still shows.
  EXPECT_TRUE(dynamic_cast<Gtk::EventBox&>(shell.updateButtonHolder()).get_above_child());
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
  ManagerSnapshot::Fields fields;
  fields.totalEstimatedTokens = 1000;
  controller.snap = ManagerSnapshot(fields);
  auto root = makeRoot();
  OffscreenStage stage(*root, 1200, 700);
  auto& shell = shellOf(*root);
  EXPECT_EQ(shell.tokenCounter().number().get_text(), "≈1.000K");  // the first value at once
  EXPECT_TRUE(shell.tokenCounter().number().get_style_context()->has_class("hb-tnum"));
  test::setAnimations(true);
  fields.totalEstimatedTokens = 900'000;
  controller.snap = ManagerSnapshot(fields);
  controller.notify();
  bool intermediate = false;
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

}  // namespace
}  // namespace harbright
