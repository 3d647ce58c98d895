/*
 * Drives the overview page inside a complete HarbrightApp drawn offscreen, with FakeAppController
 * supplying the application's state and VirtualClock the time. A test fills the controller, calls
 * makeRoot, and then reads the page's labels, rows and widths; later changes to the state reach
 * the page through controller.notify(). The controller counts the page's calls by name, and the
 * token refresh stays in flight until the test completes or fails it. Time zone, wall time and
 * system version text are fixed, so the texts and screenshots do not depend on the machine.
 */
#include "features/overview/overview_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "features/overview/token_usage_chart.h"
#include "features/shell/manager_shell.h"
#include "support/loop.h"
#include "support/time_zone.h"
#include "support/ui_harness.h"
#include "widgets/desktop_components.h"
#include "widgets/responsive_row.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;
using namespace std::chrono;

// Without a path one is made from the name, so "a" gets "/profiles/a.yaml". Pass a path to build
// two profiles that share a name. The failure message is set whatever the state, for ready
// profiles too.
TunnelProfile profile(const std::string& name, TunnelProfileState state, bool connected = false, bool active = false,
                      const std::string& path = "") {
  TunnelProfile::Fields fields;
  fields.name = name;
  fields.path = path.empty() ? "/profiles/" + name + ".yaml" : path;
  fields.state = state;
  fields.isAiConnected = connected;
  fields.isAiActive = active;
  fields.lastMessage = "Health check failed";
  fields.aiClientName = "ChatGPT";
  return TunnelProfile(fields);
}

// The path is filled in even for a tool that is not installed, so the page has to go by the flag:
// serena with false shows the error glyph.
ToolStatus tool(const std::string& name, bool installed, const std::string& version) {
  return ToolStatus(ToolStatus::Fields{name, installed, "/usr/bin/" + name, version, "", false, "", ""});
}

class OverviewPageTest : public ::testing::Test {
 protected:
  // With animations off, a capture cannot fall in the middle of a transition. The language is
  // cleared before and after each test, because one left installed would change the texts that the
  // next test compares.
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
    // A fixed local noon, 7 March 2026 (a Saturday).
    clock.setWallTime(sys_days(2026y / March / 7) + 12h);
  }
  void TearDown() override { AppLocalizations::install(std::nullopt); }

  // The app keeps using the fixture's controller and clock, so it has to be destroyed before them;
  // held in a local of the test, it is. The fixed version text replaces whatever the host would
  // report.
  std::unique_ptr<HarbrightApp> makeRoot() {
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [](UiContext& context) -> Gtk::Widget* {
      ManagerShell::Options shell;
      shell.osVersionText = [] { return std::string("Linux 6.8.0-45-generic #45-Ubuntu SMP"); };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  // Call this only while the overview section is open, since neither cast is checked for null. The
  // reference ends with the page: leaving the section and coming back makes a new one.
  OverviewPage& pageOf(HarbrightApp& root) {
    return *dynamic_cast<OverviewPage*>(dynamic_cast<ManagerShell*>(root.shell())->page());
  }

  void fillSnapshot(int profiles) {
    ManagerSnapshot::Fields fields;
    const TunnelProfileState states[] = {TunnelProfileState::ready, TunnelProfileState::stopped,
                                         TunnelProfileState::attention, TunnelProfileState::starting};
    // States repeat every four profiles, connected every three and active every five. Profile 0 is
    // therefore ready, connected and active, while profile 5 is stopped and active but not
    // connected. Tokens grow by 1234 a profile, so profile-01 has 2468, shown as ≈2.468K.
    for (int i = 0; i < profiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "profile-%02d", i);
      fields.tunnelProfiles.push_back(profile(name, states[i % 4], i % 3 == 0, i % 5 == 0));
      fields.estimatedTokensByProfile[name] = 1234 * (i + 1);
    }
    // Falls exactly between two values at three decimals: 1.0625M is expected as ≈1.063M, which
    // pins the rounding upwards.
    fields.totalEstimatedTokens = 1'062'500;
    controller.snap = ManagerSnapshot(fields);
  }
  void fillEnvironment() {
    // One tool of the three is missing, so a single fill brings out both check glyphs. The true
    // and the 2 after the tools show up as "Installed" and "2 available" in the last two rows.
    controller.environment = EnvironmentStatus(EnvironmentStatus::Fields{
        tool("uv", true, "0.5.1"), tool("serena", false, ""), tool("tunnel-client", true, "1.4.2"), true, 2, ""});
  }
  void fillTokens() {
    std::vector<TokenUsageBucketPoint> points;
    // Covers 40 days, from 7 March back to 27 January, with slots 2, 4 and 6 in each: 120 points.
    // The remainder by 13 varies the amounts repeatably; day 0 at slot 2 gives 2000, and day 1 at
    // slot 6 gives 13 % 13, a zero.
    for (int d = 0; d < 40; ++d) {
      for (int slot = 2; slot < 8; slot += 2) {
        points.emplace_back(year_month_day(sys_days(2026y / March / 7) - days(d)), slot, 1000 * ((d * 7 + slot) % 13));
      }
    }
    controller.tokens = TokenUsageSnapshot(TokenUsageSnapshot::Fields{5'000'000, {}, points});
  }

  // Members are built in this order and destroyed in reverse, so the zone is in force before the
  // controller and clock exist and until both are gone.
  test::ScopedTimeZone zone{"UTC"};
  FakeAppController controller;
  VirtualClock clock;
};

TEST_F(OverviewPageTest, WithoutASnapshotTheCountsAreZeroAndTheRuntimePanelIsEmpty) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1280, 900);
  auto& page = pageOf(*root);
  const char* values[] = {"0", "0", "0", "0", "≈0", "0"};
  const char* labels[] = {"Profiles", "Ready", "Connected", "AI Active", "Est. tokens", "Projects"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(page.metric(i).fields().value, values[i]) << i;
    EXPECT_EQ(page.metric(i).fields().label, labels[i]) << i;
  }
  EXPECT_TRUE(page.runtimeEmpty().get_visible());
  EXPECT_EQ(page.runtimeEmpty().fields().title, "No profiles discovered");
  EXPECT_EQ(page.runtimeEmpty().fields().message, "Install or locate tunnel-client, then refresh the environment.");
  EXPECT_TRUE(page.runtimeRowKeys().empty());
  // Environment without a status.
  EXPECT_EQ(page.checkLabel(0).get_text(), "uv");
  EXPECT_EQ(page.checkDetail(0).get_text(), "Not scanned");
  EXPECT_EQ(page.checkDetail(2).get_text(), "Not scanned");
  EXPECT_EQ(page.checkLabel(3).get_text(), "Codex tunnel plugin");
  EXPECT_EQ(page.checkDetail(3).get_text(), "Not detected");
  EXPECT_EQ(page.checkDetail(4).get_text(), "0 available");
  EXPECT_EQ(page.checkGlyph(0).get_icon_name(), "hb-error-symbolic");
  EXPECT_EQ(page.statusText().get_text(), "Initializing manager...");
}

TEST_F(OverviewPageTest, ShowsTheFirstEightProfilesAndTheEnvironment) {
  fillSnapshot(12);
  fillEnvironment();
  controller.projects.resize(3, ProjectProfile(ProjectProfile::Fields{}));
  auto root = makeRoot();
  OffscreenStage stage(*root, 1280, 1000);
  auto& page = pageOf(*root);
  // Twelve profiles give eight rows in the snapshot's order, while the first metric still counts
  // all twelve.
  auto keys = page.runtimeRowKeys();
  ASSERT_EQ(keys.size(), 8u);
  EXPECT_EQ(keys.front(), "/profiles/profile-00.yaml");
  EXPECT_EQ(keys.back(), "/profiles/profile-07.yaml");
  EXPECT_FALSE(page.runtimeEmpty().get_visible());
  EXPECT_EQ(page.metric(0).fields().value, "12");
  EXPECT_EQ(page.metric(4).fields().value, "≈1.063M");
  EXPECT_EQ(page.metric(5).fields().value, "3");
  // profile-00: ready, connected and AI-active.
  EXPECT_EQ(page.runtimeRowTitle(keys[0]).get_text(), "profile-00");
  // The profile carries no activity time, hence the dashes in place of a clock time.
  EXPECT_EQ(page.runtimeRowSubtitle(keys[0]).get_text(), "ChatGPT · MCP activity --:--:-- · Token used ≈1.234K");
  EXPECT_EQ(page.runtimeRowBadge(keys[0]).fields().label, "AI Active");
  EXPECT_TRUE(page.runtimeRowBadge(keys[0]).fields().highlighted);
  EXPECT_TRUE(page.runtimeRowAvatar(keys[0]).get_style_context()->has_class("hb-presence-ai-active"));
  // profile-01: stopped.
  EXPECT_EQ(page.runtimeRowSubtitle(keys[1]).get_text(), "Tunnel runtime stopped · Token used ≈2.468K");
  EXPECT_FALSE(page.runtimeRowBadge(keys[1]).fields().highlighted);
  // Environment rows.
  EXPECT_EQ(page.checkGlyph(0).get_icon_name(), "hb-check-circle-filled-symbolic");
  EXPECT_EQ(page.checkDetail(0).get_text(), "0.5.1");
  EXPECT_EQ(page.checkGlyph(1).get_icon_name(), "hb-error-symbolic");
  EXPECT_EQ(page.checkDetail(3).get_text(), "Installed");
  EXPECT_EQ(page.checkDetail(4).get_text(), "2 available");
  test::saveScreenshot(stage.capture(), "overview-light");
}

TEST_F(OverviewPageTest, AnUnchangedNotificationCreatesNoWidgetAndRowsAreKeptByPath) {
  fillSnapshot(3);
  auto root = makeRoot();
  OffscreenStage stage(*root, 1280, 900);
  auto& page = pageOf(*root);
  // Kept as the row's identity: the same pointer after the next snapshot shows that the row was
  // updated and not rebuilt.
  Gtk::Widget* first = page.runtimeRow("/profiles/profile-00.yaml");
  int widgets = test::countWidgets(*root);
  controller.notify();
  EXPECT_EQ(test::countWidgets(*root), widgets);
  // Two files of one name are two rows.
  ManagerSnapshot::Fields fields;
  // Rows keyed by name would merge these two. The first path was there before, so its row must
  // survive even though the other old profiles disappear.
  fields.tunnelProfiles = {profile("profile-00", TunnelProfileState::ready),
                           profile("profile-00", TunnelProfileState::stopped, false, false, "/other/profile-00.yaml")};
  controller.snap = ManagerSnapshot(fields);
  controller.notify();
  EXPECT_EQ(page.runtimeRowKeys(), (std::vector<std::string>{"/profiles/profile-00.yaml", "/other/profile-00.yaml"}));
  EXPECT_EQ(page.runtimeRow("/profiles/profile-00.yaml"), first);
  EXPECT_EQ(page.runtimeRowBadge("/other/profile-00.yaml").fields().label, "Offline");
}

TEST_F(OverviewPageTest, ButtonsFollowTheControllerWithTheirTooltips) {
  auto root = makeRoot();
  OffscreenStage stage(*root, 1280, 900);
  auto& page = pageOf(*root);
  controller.isBusy = true;
  controller.notify();
  EXPECT_FALSE(page.refreshButton().enabled());
  // A disabled refresh button gives no reason, unlike start and stop, whose tooltips explain why
  // they cannot be used.
  EXPECT_FALSE(page.refreshButton().fields().tooltip.has_value());
  EXPECT_FALSE(page.startAllButton().enabled());
  EXPECT_EQ(page.startAllButton().get_tooltip_text(), "All managed projects are already running or busy.");
  EXPECT_EQ(page.stopAllButton().get_tooltip_text(), "No managed project is currently running.");
  controller.isBusy = false;
  controller.answers["canStartAllProjects"] = true;
  controller.notify();
  EXPECT_TRUE(page.refreshButton().enabled());
  EXPECT_TRUE(page.startAllButton().enabled());
  EXPECT_FALSE(page.startAllButton().get_has_tooltip());
  page.startAllButton().button().clicked();
  page.refreshButton().button().clicked();
  EXPECT_EQ(controller.callCount("startAllProjects"), 1u);
  EXPECT_EQ(controller.callCount("refreshAll"), 1u);
}

TEST_F(OverviewPageTest, PanelsSitSideBySideFromAPageWidthOf980) {
  // 980 is the narrowest page with the panels side by side and 979 the widest with them stacked.
  // With the rail and divider added, the windows are 1061 and 1060 px wide.
  for (int pageWidth : {980, 979}) {
    SCOPED_TRACE(pageWidth);
    auto root = makeRoot();
    auto& shell = *dynamic_cast<ManagerShell*>(root->shell());
    // The compact rail (80 px) and its divider (1 px) take the rest.
    OffscreenStage stage(*root, pageWidth + ManagerShell::kCompactRailWidth + 1, 900);
    stage.capture();
    auto& page = pageOf(*root);
    ASSERT_FALSE(shell.railExtended());
    ASSERT_EQ(page.get_allocated_width(), pageWidth)
        << shell.rail().get_allocated_width() << " " << shell.get_allocated_width() << " "
        << shell.topBar().get_allocated_width();
    EXPECT_EQ(page.panels().sideBySide(), pageWidth >= 980);
    int runtimeWidth = page.runtimePanel().get_allocated_width();
    if (pageWidth >= 980) {
      // Side by side the panels share the width 3 to 2, so twice the runtime panel over the
      // environment panel comes to 3. The tolerance absorbs rounding to whole pixels.
      EXPECT_NEAR(runtimeWidth * 2.0 / page.environmentPanel().get_allocated_width(), 3.0, 0.05);
    } else {
      EXPECT_EQ(runtimeWidth, page.environmentPanel().get_allocated_width());
    }
  }
}

TEST_F(OverviewPageTest, TheTokenRefreshRunsAtTheFirstIdleThenEveryFiveSecondsWhileShown) {
  auto root = makeRoot();
  auto& page = pageOf(*root);
  // The main loop has not run yet, so the refresh that waits for an idle turn cannot have been
  // made.
  EXPECT_EQ(controller.callCount("refreshEstimatedAiTokens"), 0u);
  auto calls = [&] { return controller.callCount("refreshEstimatedAiTokens"); };
  test::runUntil([&] { return calls() > 0; }, 5000);
  EXPECT_EQ(controller.callCount("refreshEstimatedAiTokens"), 1u);
  // In flight: a tick is skipped, not queued.
  clock.advance(milliseconds(5000));
  EXPECT_EQ(controller.callCount("refreshEstimatedAiTokens"), 1u);
  EXPECT_TRUE(page.refreshingTokens());
  // A failed refresh has to clear the in-flight flag as a successful one does. If it stayed set,
  // later ticks would be skipped and the count would remain at one.
  controller.fail("refreshEstimatedAiTokens", std::make_exception_ptr(std::runtime_error("no")));
  test::runUntil([&] { return !page.refreshingTokens(); }, 5000);
  EXPECT_FALSE(page.refreshingTokens());
  // Hidden: no call.
  controller.visible = false;
  clock.advance(milliseconds(5000));
  EXPECT_EQ(controller.callCount("refreshEstimatedAiTokens"), 1u);
  // Visibility changes here without a notify, so the page has to look at it at each tick for the
  // next refresh to happen.
  controller.visible = true;
  clock.advance(milliseconds(5000));
  EXPECT_EQ(controller.callCount("refreshEstimatedAiTokens"), 2u);
  // Left while in flight: the answer touches nothing and the timer is gone.
  auto& shell = *dynamic_cast<ManagerShell*>(root->shell());
  // From here page refers to a page that has been left, so only the controller's counts are read.
  // The 10000 ms below would cover two ticks of a timer that was still running.
  shell.select(ShellSection::projects);
  controller.complete("refreshEstimatedAiTokens");
  clock.advance(milliseconds(10000));
  EXPECT_EQ(controller.callCount("refreshEstimatedAiTokens"), 2u);
  // Back: a new page, a new first refresh.
  shell.select(ShellSection::overview);
  test::runUntil([&] { return calls() > 2; }, 5000);
  EXPECT_EQ(controller.callCount("refreshEstimatedAiTokens"), 3u);
}

TEST_F(OverviewPageTest, ScreenshotsInBothBrightnessesAndLanguages) {
  fillSnapshot(10);
  fillEnvironment();
  fillTokens();
  controller.status = "Manager state refreshed";
  struct Case {
    ThemePreference theme;
    AppLanguage language;
    const char* name;
  };
  for (const Case& c : {Case{ThemePreference::dark, AppLanguage::english, "overview-dark"},
                        Case{ThemePreference::light, AppLanguage::thai, "overview-thai"},
                        Case{ThemePreference::dark, AppLanguage::chinese, "overview-chinese"}}) {
    // Theme and language are set before makeRoot, and each case builds its own app, so a page is
    // drawn with them from the start.
    controller.theme = c.theme;
    controller.lang = c.language;
    auto root = makeRoot();
    OffscreenStage stage(*root, 1280, 1100);
    test::saveScreenshot(stage.capture(), c.name);
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(stage)), "") << c.name;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
