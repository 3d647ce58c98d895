/*
 * Drives the Activity page offscreen against a fake controller. A test fills the controller's
 * snapshot and console texts, opens the page, calls notify() after later changes, and reads tabs,
 * counter, stream and empty-state texts back through the page's accessors. Time stands still until
 * a test moves it: the virtual clock lets console text into the stream's queue, and the manual
 * frames work it off. The app is built first and the page later, in a holder shown on a stage;
 * they go in the opposite order. The config directory belongs to one test, so a remembered profile
 * lasts from one opening of the page to the next within that test.
 */
#include "features/activity/activity_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "core/storage/app_paths.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "support/accessible_texts.h"
#include "support/loop.h"
#include "support/manual_frame_scheduler.h"
#include "support/time_zone.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;
using S = TunnelProfileState;

// Only a ready profile gets a pid; the other states leave it empty. Connected and active are set
// apart from the state, so the caller must pass a combination that makes sense, such as ready,
// true, true for a tab that reads "AI Active".
TunnelProfile profile(std::string name, S state = S::stopped, bool connected = false, bool active = false) {
  TunnelProfile::Fields f;
  f.name = std::move(name);
  f.state = state;
  f.isAiConnected = connected;
  f.isAiActive = active;
  f.pid = state == S::ready ? std::optional<pid_t>(100) : std::nullopt;
  return TunnelProfile(f);
}

class ActivityPageTest : public ::testing::Test {
 protected:
  // The directory's name joins process id and test name, so test processes running side by side
  // don't share a remembered profile. It is wiped first, as an earlier process may have had the
  // same id. XDG_CONFIG_HOME must point there before the app is built, or the real preferences
  // could be read.
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
    config = std::filesystem::temp_directory_path() / ("harbright-activity-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(config);
    xdg.emplace("XDG_CONFIG_HOME", config.c_str());
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    root = std::make_unique<HarbrightApp>(controller, std::move(options));
    // The same three values the shell reports when its Activity section opens. These tests place
    // the page themselves without selecting that section, so the controller has to be told here.
    controller.setUiMode(true, true, false);
  }
  // The page goes before the app whose context it was given, and the app before the environment is
  // restored, so that nothing it does on its way out lands in the user's own config directory.
  void TearDown() override {
    closePage();
    root.reset();
    xdg.reset();
    std::filesystem::remove_all(config);
    AppLocalizations::install(std::nullopt);
  }

  // Replaces the whole snapshot and notifies nobody. With a page already open, call
  // controller.notify() afterwards to have it take up the new list.
  void setProfiles(std::vector<TunnelProfile> profiles) {
    controller.snap = ManagerSnapshot(ManagerSnapshot::Fields{.tunnelProfiles = std::move(profiles)});
  }
  // Set the profiles before calling this if the page is to start with a selection. When a page is
  // already open, call closePage() first: the holder is replaced here before the stage that still
  // shows the old one. The closing capture lays the page out, so sizes and scroll ranges can be
  // read at once.
  ActivityPage& open(int width = 1200, int height = 800) {
    holder = std::make_unique<Gtk::Box>();
    ActivityPage::Options options;
    options.frames = &frames;
    // Takes the place of an animated scroll: the duration is noted and the strip jumps to its
    // target, so a test can count the reveals without waiting for them.
    options.animateScroll = [this](Gtk::Adjustment& adjustment, double target, int ms) {
      reveals.push_back(ms);
      adjustment.set_value(target);
    };
    page = Gtk::make_managed<ActivityPage>(root->context(), options);
    page->show();
    holder->pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
    holder->show();
    stage = std::make_unique<OffscreenStage>(*holder, width, height);
    stage->capture();
    return *page;
  }
  // The stage lets go of the holder before the holder is destroyed, and the managed page goes with
  // the holder. References returned by open() end here. With nothing open it does nothing, which
  // TearDown relies on for tests that never open a page.
  void closePage() {
    stage.reset();
    holder.reset();
    page = nullptr;
  }
  std::vector<std::string> tabNames() {
    std::vector<std::string> out;
    for (auto* tab : page->tabs()) out.push_back(tab->title().get_text());
    return out;
  }
  // Gives the raw text of the file. Tests look for a name in it, and poll, because the file may be
  // written some time after the selection.
  std::string rememberedFile() {
    return test::readFile((config / "HarbrightDesktop" / ActivityPreferenceService::kFileName).string());
  }
  // Ends when the queue is empty or after 400 steps, which is 48 seconds of virtual time, so a
  // queue that never empties can't hang the test. It doesn't report which of the two happened.
  void drain() {
    for (int i = 0; i < 400 && page->stream().queueLength() > 0; ++i) {
      clock.advance(std::chrono::milliseconds(120));
      frames.frame();
    }
  }

  // Controller, clock and frames are declared ahead of the app and the page's holder, which work
  // with references or pointers to them; members are destroyed from the last to the first.
  FakeAppController controller;
  VirtualClock clock;
  test::ManualFrameScheduler frames;
  std::filesystem::path config;
  // Optional because the path is known only in SetUp, and because the environment has to be
  // restored at a chosen point in TearDown.
  std::optional<test::ScopedEnv> xdg;
  std::unique_ptr<HarbrightApp> root;
  std::unique_ptr<Gtk::Box> holder;
  ActivityPage* page = nullptr;
  std::unique_ptr<OffscreenStage> stage;
  std::vector<int> reveals;
};

// Five entries become three. The blank name drops out, and "alpha" and "  alpha  " are one profile
// once trimmed, of which the later entry wins. The order ignores case: by plain character codes
// "Beta" and "Gamma" would come before "alpha".
TEST_F(ActivityPageTest, TheProfileListTrimsMergesAndSortsNames) {
  setProfiles({profile("Gamma"), profile("alpha"), profile("   "), profile("Beta"), profile("  alpha  ", S::ready)});
  auto list = ActivityPage::_profiles(controller);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name(), "  alpha  ");  // the later one, blanks and all
  EXPECT_EQ(list[0].state(), S::ready);
  EXPECT_EQ(list[1].name(), "Beta");
  EXPECT_EQ(list[2].name(), "Gamma");
  // Having no snapshot at all must give an empty list, just as a snapshot without profiles would.
  controller.snap.reset();
  EXPECT_TRUE(ActivityPage::_profiles(controller).empty());

  // The query is trimmed and matched anywhere in the name without regard to case: " A " finds all
  // three names, as each holds an a, while "MM" finds only Gamma. A blank query filters nothing.
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {{"", {"  alpha  ", "Beta", "Gamma"}},
               {"   ", {"  alpha  ", "Beta", "Gamma"}},
               {" A ", {"  alpha  ", "Beta", "Gamma"}},
               {"MM", {"Gamma"}},
               {"zeta", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& p : ActivityPage::_filteredProfiles(list, c.query)) names.push_back(p.name());
    EXPECT_EQ(names, c.names) << "\"" << c.query << "\"";
  }
}

TEST_F(ActivityPageTest, HeaderSearchCounterAndNoMatchLine) {
  setProfiles({profile("Gamma"), profile("alpha"), profile("Beta")});
  auto& p = open();
  EXPECT_EQ(p.header().titleLabel().get_text(), "Activity");
  EXPECT_EQ(p.header().subtitleLabel().get_text(),
            "Detailed Serena activity for one profile at a time. Tool calls, arguments, results, and runtime events "
            "stream from Serena’s native MCP log.");
  EXPECT_EQ(p.clearViewButton().labelText().get_text(), "Clear view");
  EXPECT_TRUE(p.clearViewButton().enabled());
  EXPECT_EQ(p.search().get_placeholder_text(), "Search projects...");
  EXPECT_EQ(p.search().get_icon_tooltip_text(Gtk::ENTRY_ICON_SECONDARY), "Clear search");
  EXPECT_EQ(p.counter().get_text(), "3 projects");
  EXPECT_EQ(tabNames(), (std::vector<std::string>{"alpha", "Beta", "Gamma"}));
  EXPECT_EQ(p.selectedProfileName(), "alpha");
  EXPECT_EQ(p.stream().inset(), 16);

  // The counter changes its form as soon as the field holds anything: three blanks filter nothing,
  // yet it reads "3 of 3" and not "3 projects". The query is kept as typed and trimmed for
  // matching and for the no-match line, so "  Zeta " is quoted there as Zeta. The cases run on one
  // page, and the last one clears the search again.
  struct Case {
    const char* typed;
    const char* counter;
    std::vector<std::string> tabs;
    const char* noMatch;  // nullptr: the strip shows
  } cases[] = {
      {"   ", "3 of 3", {"alpha", "Beta", "Gamma"}, nullptr},
      {"ta", "1 of 3", {"Beta"}, nullptr},
      {"  Zeta ", "0 of 3", {}, "No projects match “Zeta”."},
      {"", "3 projects", {"alpha", "Beta", "Gamma"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    p.search().set_text(c.typed);
    EXPECT_EQ(p.searchQuery(), c.typed);
    EXPECT_EQ(p.counter().get_text(), c.counter);
    EXPECT_EQ(tabNames(), c.tabs);
    EXPECT_EQ(p.tabStrip().get_visible(), c.noMatch == nullptr);
    EXPECT_EQ(p.noMatch().get_visible(), c.noMatch != nullptr);
    if (c.noMatch) {
      EXPECT_EQ(p.noMatchText().get_text(), c.noMatch);
    }
    // The console keeps the selected profile whatever the strip shows.
    EXPECT_EQ(p.selectedProfileName(), "alpha");
  }
  EXPECT_EQ(p.tabStrip().get_hadjustment()->get_value(), p.tabStrip().get_hadjustment()->get_lower());
}

// With many profiles the strip builds a batch of tabs, the shown profile's
// among them, and the next batch once scrolled near its end.
TEST_F(ActivityPageTest, ManyProfilesGetTabsAsTheStripIsScrolled) {
  const std::size_t batch = ActivityPage::kTabsAtOnce;
  std::vector<TunnelProfile> many;
  // Counting from 100 keeps the numbers at three digits, so sorting by name gives the order of i,
  // and many[k] belongs to tab k.
  for (std::size_t i = 0; i < 2 * batch + 5; ++i) many.push_back(profile("p" + std::to_string(100 + i)));
  setProfiles(many);
  auto& p = open();
  test::pump(20);
  ASSERT_EQ(p.tabs().size(), batch);

  // The third profile past the first batch has no tab yet. The strip grows just far enough to hold
  // it, to batch + 3 tabs, which makes the selected tab the last one.
  p._selectProfile(many[batch + 2]);
  test::pump(20);
  ASSERT_EQ(p.tabs().size(), batch + 3);
  EXPECT_TRUE(p.tabs().back()->selected());

  // The end of the strip is read anew in each round, since added tabs move it. From batch + 3 the
  // first scroll fills up to two whole batches and the second adds the remaining 5.
  for (std::size_t expected : {2 * batch, 2 * batch + 5}) {
    auto strip = p.tabStrip().get_hadjustment();
    strip->set_value(strip->get_upper() - strip->get_page_size());
    stage->capture();
    test::pump(20);
    stage->capture();
    EXPECT_EQ(p.tabs().size(), expected);
  }
}

TEST_F(ActivityPageTest, TheRememberedProfileComesBackThroughItsFile) {
  setProfiles({profile("alpha"), profile(" beta "), profile("gamma")});
  auto& p = open();
  EXPECT_EQ(p.selectedProfileName(), "alpha");  // no file: the first
  // Waits for the first choice to reach the file, so that finding beta there later shows a write
  // caused by the click.
  ASSERT_TRUE(test::runUntil([&] { return rememberedFile().find("alpha") != std::string::npos; }));

  p.tab(" beta ")->clicked();
  EXPECT_EQ(p.selectedProfileName(), " beta ");
  EXPECT_TRUE(p.tab(" beta ")->selected());
  EXPECT_FALSE(p.tab("alpha")->selected());
  ASSERT_TRUE(test::runUntil([&] { return rememberedFile().find("beta") != std::string::npos; }));
  frames.frame();
  // Two reveals have been asked for by now, after opening on one profile and clicking another. The
  // frame just run gives a reveal that waits for one its turn.
  EXPECT_EQ(reveals, std::vector<int>({ActivityPage::kRevealMs, ActivityPage::kRevealMs}));

  // Stored trimmed, found again by its trimmed name.
  closePage();
  auto& again = open();
  EXPECT_EQ(again.selectedProfileName(), " beta ");

  // A remembered name that is gone: the first by name order.
  closePage();
  setProfiles({profile("zeta"), profile("delta")});
  auto& other = open();
  EXPECT_EQ(other.selectedProfileName(), "delta");
}

TEST_F(ActivityPageTest, SelectionFollowsTheListAndEmptiesWithIt) {
  setProfiles({profile("alpha"), profile("beta")});
  // Gives alpha something to show, because the view is expected to be visible once the selection
  // falls back to it.
  controller.liveConsoles["alpha"] = "hello from alpha\n";
  auto& p = open();
  p.tab("beta")->clicked();
  EXPECT_EQ(p.selectedProfileName(), "beta");
  setProfiles({profile("alpha")});
  controller.notify();
  EXPECT_EQ(p.selectedProfileName(), "alpha");
  EXPECT_EQ(tabNames(), std::vector<std::string>{"alpha"});
  EXPECT_TRUE(p.view().get_visible());

  setProfiles({});
  controller.notify();
  // No selection is an empty optional, not an empty name. The stream's buffer must go with it, or
  // alpha's text would stay behind under "No profile available".
  EXPECT_EQ(p.selectedProfileName(), std::nullopt);
  EXPECT_TRUE(p.stream().buffer().empty());
  EXPECT_TRUE(p.tabs().empty());
  EXPECT_TRUE(p.noProfileText().get_visible());
  EXPECT_EQ(p.noProfileText().get_text(), "No profile available");
  EXPECT_TRUE(p.consoleEmpty().get_visible());
  EXPECT_EQ(p.consoleEmpty().titleText().get_text(), "No profile available");
  EXPECT_EQ(p.consoleEmpty().messageText().get_text(),
            "Create or discover a tunnel profile before opening its live log.");
  EXPECT_FALSE(p.clearViewButton().enabled());
}

TEST_F(ActivityPageTest, TabsShowPresenceStreamingAndCatchingUp) {
  setProfiles({profile("alpha", S::ready, true), profile("beta", S::ready, true, true), profile("gamma")});
  auto& p = open();
  EXPECT_EQ(p.consoleEmpty().titleText().get_text(), "Waiting for alpha");
  EXPECT_EQ(p.consoleEmpty().messageText().get_text(),
            "New Serena tool calls, results, and runtime events for this profile will stream here automatically.");
  struct Expect {
    const char* name;
    const char* status;
    const char* glyph;
  };
  auto check = [&](std::initializer_list<Expect> expected) {
    for (const auto& e : expected) {
      auto* tab = p.tab(e.name);
      ASSERT_NE(tab, nullptr) << e.name;
      EXPECT_EQ(tab->status().get_text(), e.status) << e.name;
      EXPECT_EQ(tab->glyphName(), e.glyph) << e.name;
    }
  };
  check({{"alpha", "Connected", "cable"}, {"beta", "AI Active", "sparkles"}, {"gamma", "Offline", "power-off"}});
  EXPECT_EQ(p.tab("alpha")->activity().labelText().get_text(), "Last --:--:--");

  // Keeps the tab pointers, to show below that streaming changes the tabs in place and doesn't
  // rebuild them.
  auto tabs = p.tabs();
  std::string words;
  for (int i = 0; i < 10; ++i) words += "w" + std::to_string(i) + " ";
  controller.liveConsoles["alpha"] = words + "\n";
  controller.notify();
  // One flush interval moves the words into the queue. No frame runs, so they stay there and the
  // selected tab reads as streaming; beta, not selected, keeps its plain presence.
  clock.advance(std::chrono::milliseconds(ConsoleStream::kSmoothFlushMs));
  ASSERT_GT(p.stream().queueLength(), 0u);
  check({{"alpha", "Connected · streaming", "equalizer"}, {"beta", "AI Active", "sparkles"}});
  EXPECT_TRUE(p.tab("alpha")->status().get_style_context()->has_class("hb-primary-text"));
  EXPECT_EQ(p.tabs(), tabs);

  std::string many;
  // Enough words to leave at least 1000 queued after one frame, where the status changes from
  // streaming to catching up. The expected text is built from the length read at that very moment.
  for (int i = 0; i < 1300; ++i) many += "x" + std::to_string(i) + " ";
  controller.liveConsoles["alpha"] += many + "\n";
  controller.notify();
  clock.advance(std::chrono::milliseconds(ConsoleStream::kSmoothFlushMs));
  clock.advance(std::chrono::milliseconds(120));
  frames.frame();
  std::size_t queued = p.stream().queueLength();
  ASSERT_GE(queued, 1000u);
  EXPECT_EQ(p.tab("alpha")->status().get_text(), "Connected · catching up " + compactConsoleBacklog(queued));
  EXPECT_EQ(p.tab("beta")->status().get_text(), "AI Active");

  drain();
  check({{"alpha", "Connected", "cable"}});
  EXPECT_TRUE(p.view().get_visible());
  EXPECT_FALSE(p.consoleEmpty().get_visible());
  p.clearViewButton().button().clicked();
  EXPECT_TRUE(p.stream().buffer().empty());
  EXPECT_EQ(p.consoleEmpty().titleText().get_text(), "Waiting for alpha");
}

TEST_F(ActivityPageTest, TabsTellAssistiveTechnologyTheirPresenceAndLastActivity) {
  // POSIX zone strings count westwards, so ICT-7 is seven hours ahead of UTC. 02:00 UTC is 09:00
  // there, and beta's activity one minute earlier reads 08:59:00.
  test::ScopedTimeZone zone("ICT-7");
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(2);
  clock.setWallTime(now);
  auto active = profile("beta", S::ready, true, true).copyWith({.lastAiActivityAt = now - std::chrono::minutes(1)});
  setProfiles({profile("alpha", S::ready, true), active, profile("gamma")});
  auto& p = open();
  auto description = [&](const char* name) { return std::string(p.tab(name)->get_accessible()->get_description()); };
  EXPECT_EQ(p.tab("beta")->get_accessible()->get_name(), "beta");
  EXPECT_EQ(description("alpha"), "Connected, Last --:--:--");
  EXPECT_EQ(description("beta"), "AI Active, Last 08:59:00");
  EXPECT_EQ(description("gamma"), "Offline, Last --:--:--");
  EXPECT_EQ(test::unreadableLabels(p), std::vector<std::string>{});

  // Changed in place, on the same tab, streaming included.
  auto* alpha = p.tab("alpha");
  setProfiles({profile("alpha", S::stopped), active, profile("gamma")});
  controller.notify();
  test::pump(5);
  ASSERT_EQ(p.tab("alpha"), alpha);
  EXPECT_EQ(description("alpha"), "Offline, Last --:--:--");
  setProfiles({profile("alpha", S::ready, true), active, profile("gamma")});
  // Six words are flushed to the queue and never drained, so the description has to carry the
  // streaming suffix too.
  controller.liveConsoles["alpha"] = "one two three four five six\n";
  controller.notify();
  clock.advance(std::chrono::milliseconds(ConsoleStream::kSmoothFlushMs));
  ASSERT_GT(p.stream().queueLength(), 0u);
  EXPECT_EQ(description("alpha"), "Connected · streaming, Last --:--:--");
}

TEST_F(ActivityPageTest, AnUnchangedNotificationKeepsEveryWidgetFocusAndScroll) {
  std::vector<TunnelProfile> many;
  for (int i = 0; i < 20; ++i) many.push_back(profile("profile-" + std::to_string(100 + i)));
  setProfiles(many);
  auto& p = open(900);
  auto adjustment = p.tabStrip().get_hadjustment();
  // With 20 profiles in 900 pixels the strip must overflow; otherwise it couldn't be scrolled away
  // from its start, and the check of its position would prove nothing.
  ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size());
  adjustment->set_value(300);
  p.search().grab_focus();
  Gtk::Widget* focused = stage->window().get_focus();
  int widgets = test::countWidgets(*holder);
  auto tabs = p.tabs();
  controller.notify();
  controller.notify();
  EXPECT_EQ(test::countWidgets(*holder), widgets);
  EXPECT_EQ(p.tabs(), tabs);
  EXPECT_EQ(stage->window().get_focus(), focused);
  EXPECT_DOUBLE_EQ(adjustment->get_value(), 300);
}

TEST_F(ActivityPageTest, Screenshots) {
  setProfiles({profile("serena-api", S::ready, true, true), profile("docs-site", S::ready, true),
               profile("analytics", S::attention), profile("billing")});
  controller.liveConsoles["docs-site"] =
      "[10:01:02] INFO tunnel connected\n[10:01:03] tool call find_symbol name=Parser\n[10:01:04] result ok 12 "
      "matches\n";
  for (const char* language : {"en", "th"}) {
    AppLocalizations::install(AppLocalizations(language));
    for (auto preference : {ThemePreference::light, ThemePreference::dark}) {
      root->theme().setPreference(preference);
      auto& p = open(1240, 760);
      // Only docs-site has console text. It is drained first so the picture shows finished lines
      // and not a half-streamed one.
      p.tab("docs-site")->clicked();
      drain();
      frames.frame();
      std::string name = std::string("activity_page_") + language + "_" +
                         (preference == ThemePreference::dark ? "dark" : "light");
      test::saveScreenshot(stage->capture(), name);
      EXPECT_EQ(test::describe(test::toolkitColouredPixels(*stage)), "") << name;
      EXPECT_EQ(test::unknownGlyphs(p.header().titleLabel()), 0);
      closePage();
    }
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
