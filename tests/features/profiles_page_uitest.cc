/*
 * Tests the profiles page by itself in a plain box on an offscreen stage, using the context of a
 * HarbrightApp that the fixture keeps alive. Tests put profiles into the fake controller, open the
 * page at a chosen width, and then click its buttons or notify it of a new snapshot. Width decides
 * between a list with a detail pane and a column of expandable cards, so the helpers let the idle
 * layout choice finish before anything is read. Dialogs are replaced by recorders that append to a
 * list of strings, and console text moves only as the tests advance the clock and the frames. The
 * last test uses a real X11 window, because it needs a real pointer to hover with.
 */
#include "features/profiles/profiles_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "support/accessible_texts.h"
#include "support/loop.h"
#include "support/manual_frame_scheduler.h"
#include "support/project_fixtures.h"
#include "support/time_zone.h"
#include "support/ui_harness.h"
#include "utils/console_stream_pacing.h"
#include "widgets/presence_status_style.h"

// From gdk/gdkx.h, whose X11 macros collide with GoogleTest's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;
using P = TunnelPresenceState;
using S = TunnelProfileState;

// The defaults describe a stopped, idle profile with a health address and no process. Designated
// initializers must follow the order of these members, so a new member's place matters to the
// calls that name several.
struct ProfileSpec {
  std::string name;
  S state = S::stopped;
  std::optional<pid_t> pid{};
  std::string health = "127.0.0.1:8931";
  std::string tunnelId = "tun-1";
  bool isBusy = false;
  // Sets both the connected and the active flag. A profile that is connected but not active needs
  // copyWith afterwards.
  bool active = false;
  std::string yaml = "profile: x\n";
};

// Path and project path are derived from the name, so two specs with the same name give profiles
// with the same path. The message says "Healthy" in every state.
TunnelProfile profileOf(const ProfileSpec& spec) {
  TunnelProfile::Fields f;
  f.name = spec.name;
  f.path = "/home/u/.config/tunnel-client/profiles/" + spec.name + ".yaml";
  f.rawYaml = spec.yaml;
  f.healthAddress = spec.health;
  f.projectPath = "/srv/" + spec.name;
  f.tunnelId = spec.tunnelId;
  f.state = spec.state;
  f.pid = spec.pid;
  f.isBusy = spec.isBusy;
  f.isAiConnected = spec.active;
  f.isAiActive = spec.active;
  f.lastMessage = "Healthy";
  return TunnelProfile(f);
}

// profile-0, profile-1, ...
std::vector<TunnelProfile> numberedProfiles(std::size_t count) {
  std::vector<TunnelProfile> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(profileOf({.name = "profile-" + std::to_string(i)}));
  return out;
}

class ProfilesPageTest : public ::testing::Test {
 protected:
  // The app is built for its context and theme; the page under test is not the one inside its
  // shell but a separate one made by open.
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    root = std::make_unique<HarbrightApp>(controller, std::move(options));
    // As the shell reports it with this section open.
    controller.setUiMode(true, false, true);
  }
  void TearDown() override {
    // Teardown runs from the outside in: the stage shows the box, the box owns the page, and the
    // page uses the context that belongs to root. Resetting root first would leave the page with a
    // dead context.
    stage.reset();
    page = nullptr;
    holder.reset();
    root.reset();
    AppLocalizations::install(std::nullopt);
  }

  // Only replaces the snapshot. A page that is already open learns of it at the next
  // controller.notify(), while one opened later reads it from the start.
  void setProfiles(std::vector<TunnelProfile> profiles, std::optional<std::string> error = std::nullopt) {
    controller.snap = ManagerSnapshot(
        ManagerSnapshot::Fields{.tunnelProfiles = std::move(profiles), .discoveryError = std::move(error)});
  }

  // Each recorder writes one string with a prefix for the dialog and finishes without awaiting
  // anything, so the page sees the dialog as closed at once. They capture the fixture, which
  // outlives the page.
  ProfilesPage::Options recorders() {
    ProfilesPage::Options options;
    options.newMcpProject = [this](UiContext&) -> Task<void> {
      opened.push_back("new");
      co_return;
    };
    options.profileYaml = [this](UiContext&, TunnelProfile p) -> Task<void> {
      opened.push_back("yaml:" + p.name());
      co_return;
    };
    options.profileConfig = [this](UiContext&, TunnelProfile p) -> Task<void> {
      opened.push_back("config:" + p.name());
      co_return;
    };
    options.output = [this](UiContext&, std::string body, std::string title) -> Task<void> {
      opened.push_back("output:" + title + "|" + body);
      co_return;
    };
    // Frames come only from frames.frame(), so a test decides how far the console's queue has
    // drained.
    options.frames = &frames;
    return options;
  }

  // Call closePage before opening a second time: assigning holder destroys the old box, which the
  // old stage would still be showing. The returned reference is good until then.
  ProfilesPage& open(int width, int height = 820) {
    holder = std::make_unique<Gtk::Box>();
    // The box owns the managed page once it is packed, so the raw pointer in the fixture must
    // never be deleted.
    page = Gtk::make_managed<ProfilesPage>(root->context(), recorders());
    page->show();
    holder->pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
    holder->show();
    stage = std::make_unique<OffscreenStage>(*holder, width, height);
    settle();
    return *page;
  }
  // Lets the allocation and its idle layout choice run.
  void settle() {
    // The first capture gives the page its width, the pump runs the idle handler that picks a
    // layout for that width, and the second capture allocates the widgets this has built. Reading
    // after only one capture could find the old layout.
    stage->capture();
    test::pump(20);
    stage->capture();
  }
  // Scrolled to its end, and the batch that brings.
  void scrollToEnd(Gtk::ScrolledWindow& scroller) {
    auto adjustment = scroller.get_vadjustment();
    // The upper bound less one page is the largest value a GTK adjustment takes. With 1000 px of
    // content in a 300 px view that is 700.
    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
    settle();
  }
  void closePage() {
    // The stage goes before the box it shows, as in TearDown. Destroying the box destroys the
    // page, so the pointer is cleared after it.
    stage.reset();
    holder.reset();
    page = nullptr;
  }

  // Controller, clock and frames are declared before the objects that use them and so are
  // destroyed after them.
  FakeAppController controller;
  VirtualClock clock;
  test::ManualFrameScheduler frames;
  std::unique_ptr<HarbrightApp> root;
  std::unique_ptr<Gtk::Box> holder;
  ProfilesPage* page = nullptr;
  std::unique_ptr<OffscreenStage> stage;
  std::vector<std::string> opened;
};

TEST_F(ProfilesPageTest, HeaderBannerAndEmptyStates) {
  auto& p = open(1200);
  EXPECT_EQ(p.header().titleLabel().get_text(), "Tunnel Profiles");
  EXPECT_EQ(p.header().subtitleLabel().get_text(),
            "Live health, AI presence, safe process control, profile configuration, YAML, and runtime console.");
  EXPECT_EQ(p.banner().label().get_text(),
            "Exclusive app ownership verified. Profile writes and runtime actions are enabled.");
  EXPECT_EQ(p.banner().badge().labelText().get_text(), "Control enabled");
  EXPECT_TRUE(p.banner().badge().fields().highlighted);
  EXPECT_TRUE(p.emptyCard().get_visible());
  EXPECT_EQ(p.emptyPanel().titleText().get_text(), "No tunnel profiles detected");
  EXPECT_EQ(p.emptyPanel().messageText().get_text(), "Install or locate tunnel-client, then refresh profiles.");
  EXPECT_EQ(p.emptyPanel().fields().icon, "hub");
  EXPECT_EQ(p.detail(), nullptr);

  EXPECT_EQ(p.newMcpProjectButton().labelText().get_text(), "New MCP project");
  EXPECT_TRUE(p.newMcpProjectButton().fields().filled);
  EXPECT_EQ(p.refreshButton().labelText().get_text(), "Refresh profiles");
  EXPECT_EQ(p.refreshButton().fields().icon, "refresh");
  p.newMcpProjectButton().button().clicked();
  p.refreshButton().button().clicked();
  // Only the first of the two clicks opens a dialog; the refresh goes straight to the controller.
  EXPECT_EQ(opened, std::vector<std::string>{"new"});
  EXPECT_EQ(controller.callCount("refreshRuntime"), 1u);

  // The error takes the place of the hint about installing. Its tags must come out literally: a
  // label that parsed them as markup would return the text without them.
  setProfiles({}, "tunnel-client <b>not</b> found");
  controller.isBusy = true;
  controller.notify();
  EXPECT_EQ(p.emptyPanel().messageText().get_text(), "tunnel-client <b>not</b> found");
  EXPECT_FALSE(p.newMcpProjectButton().enabled());
  EXPECT_FALSE(p.refreshButton().enabled());
}

TEST_F(ProfilesPageTest, TheLayoutSwitchesAtTheBreakpointAfterTheAllocation) {
  setProfiles({profileOf({.name = "alpha"}), profileOf({.name = "beta"})});
  // The page's own width, not the window's.
  int around = 1200 - open(1200).get_allocated_width();
  // What is left in around is the space the surroundings take from the page. If a window of 1200
  // gave the page 1160, it would be 40, and a page of 980 would need a window of 1020.
  closePage();
  struct Case {
    int width;
    bool wide;
  } cases[] = {{980, true}, {979, false}, {1400, true}, {700, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto& p = open(c.width + around);
    ASSERT_EQ(p.get_allocated_width(), c.width);
    ASSERT_EQ(p.wide(), c.wide);
    // Exactly one of the two layouts exists at a time: list and detail when wide, compact when
    // not. The accessors of the other return null, so test for that before using them.
    EXPECT_EQ(p.detail() != nullptr, c.wide);
    EXPECT_EQ(p.list() != nullptr, c.wide);
    EXPECT_EQ(p.compact() != nullptr, !c.wide);
    if (c.wide) {
      EXPECT_EQ(p.list()->get_allocated_width(), ProfilesPage::kListWidth);
      EXPECT_EQ(p.list()->rows().size(), 2u);
      EXPECT_EQ(p.detail()->project().get_allocated_width(), ProfilesPage::kInfoWidth);
    } else {
      ASSERT_EQ(p.compact()->cards().size(), 2u);
      EXPECT_FALSE(p.compact()->cards()[0]->tile().get_expanded());
      EXPECT_EQ(p.compact()->cards()[0]->actions().openFile(), nullptr);
    }
    closePage();
  }

  // Narrowing an open page drops the detail with its console; widening
  // brings them back.
  auto& p = open(1200);
  ASSERT_NE(p.detail(), nullptr);
  // Only the stage is replaced. The box and its page live on, so the same page object has to
  // change its layout when it gets 900 px.
  stage.reset();
  stage = std::make_unique<OffscreenStage>(*holder, 900, 820);
  settle();
  EXPECT_FALSE(p.wide());
  EXPECT_EQ(p.detail(), nullptr);
  ASSERT_NE(p.compact(), nullptr);
}

TEST_F(ProfilesPageTest, TheSelectionFallsBackToTheFirstProfile) {
  setProfiles({profileOf({.name = "alpha"}), profileOf({.name = "beta"}), profileOf({.name = "gamma"})});
  auto& p = open(1200);
  EXPECT_EQ(p.selectedName(), "alpha");
  auto rows = p.list()->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0]->selected());
  rows[1]->clicked();
  EXPECT_EQ(p.selectedName(), "beta");
  EXPECT_EQ(p.detail()->title().get_text(), "beta");
  EXPECT_TRUE(p.list()->rows()[1]->selected());
  EXPECT_FALSE(p.list()->rows()[0]->selected());
  EXPECT_EQ(p.detail()->console().profile().name(), "beta");

  // Only the letter case changes: no longer the same name.
  setProfiles({profileOf({.name = "alpha"}), profileOf({.name = "Beta"}), profileOf({.name = "gamma"})});
  // The selection is kept by name and compared exactly, so "beta" finds no match in "Beta" and
  // falls back to the first profile.
  controller.notify();
  EXPECT_EQ(p.selectedName(), "alpha");
  // Fetched again because a changed set of profiles may have replaced the row widgets; the
  // pointers taken earlier must not be used.
  rows = p.list()->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]->title().get_text(), "Beta");
  rows[2]->clicked();
  // The selected gamma is gone, and alpha, selected before it, is still there but second. The
  // fallback takes the first profile in the new list, delta, and not an earlier choice.
  setProfiles({profileOf({.name = "delta"}), profileOf({.name = "alpha"})});
  controller.notify();
  EXPECT_EQ(p.selectedName(), "delta");
  EXPECT_EQ(p.detail()->title().get_text(), "delta");
  EXPECT_EQ(p.list()->rows().size(), 2u);

  setProfiles({});
  controller.notify();
  EXPECT_TRUE(p.emptyCard().get_visible());
  EXPECT_EQ(p.detail(), nullptr);
}

TEST_F(ProfilesPageTest, ActionsFollowStatePidHealthAndBusyFlags) {
  struct Case {
    // Each row holds the inputs first: the profile, the two busy sources and the controller's
    // three answers. The enabled states and tooltips expected from them follow, where a null
    // tooltip means none.
    const char* name;
    ProfileSpec spec;
    bool busy = false, busyKey = false;
    bool canStart = false, canStop = false, canRestart = false;
    // Enabled: doctor/config/yaml, open UI, start, stop, restart.
    bool edit, ui, start, stop, restart;
    const char *startTip, *stopTip, *restartTip;
  };
  // A disabled start says "already running" only for a ready profile and otherwise gives the
  // longer text. A disabled stop goes by the pid: without one the tunnel is stopped, with one
  // control is unavailable. So a ready profile with pid 4242 under a busy controller shows running
  // and busyControl.
  const char* running = "Tunnel is already running.";
  const char* startBusy =
      "Start is unavailable while the profile is active, busy, or needs recovery. Use Restart for Attention.";
  const char* busyControl = "Profile is busy or process control is unavailable.";
  const char* stopped = "Tunnel is already stopped.";
  const char* readyOnly = "Restart is available for Ready or Attention profiles when they are not busy.";
  // One case a line or two, as a table reads.
  // clang-format off
  const Case cases[] = {
      {"stopped", {.name = "p", .state = S::stopped}, false, false, true, false, false,
       true, true, true, false, false, nullptr, stopped, readyOnly},
      {"ready with pid", {.name = "p", .state = S::ready, .pid = 4242}, false, false, false, true, true,
       true, true, false, true, true, running, nullptr, nullptr},
      {"ready, controller busy", {.name = "p", .state = S::ready, .pid = 4242}, true, false, false, false, false,
       false, true, false, false, false, running, busyControl, readyOnly},
      {"attention with pid", {.name = "p", .state = S::attention, .pid = 7}, false, false, false, true, true,
       true, true, false, true, true, startBusy, nullptr, nullptr},
      {"starting without pid", {.name = "p", .state = S::starting}, false, false, false, false, false,
       true, true, false, false, false, startBusy, stopped, readyOnly},
      {"unknown with pid, busy key", {.name = "p", .state = S::unknown, .pid = 9}, false, true, false, false, false,
       false, true, false, false, false, startBusy, busyControl, readyOnly},
      {"profile busy, no health", {.name = "p", .state = S::stopped, .health = "", .isBusy = true}, false, false,
       false, false, false, false, false, false, false, false, startBusy, stopped, readyOnly},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setProfiles({profileOf(c.spec)});
    controller.isBusy = c.busy;
    // The controller is shared by all cases, so the busy key of one has to be cleared before the
    // next. The key is the profile's name.
    controller.busyKeys.clear();
    if (c.busyKey) controller.busyKeys.insert("p");
    // Start, stop and restart are enabled by these answers, whereas doctor and the two edit
    // buttons follow the busy flags, and Open UI follows the health address alone.
    controller.profileAnswers["canStartProfile"]["p"] = c.canStart;
    controller.profileAnswers["canStopProfile"]["p"] = c.canStop;
    controller.profileAnswers["canRestartProfile"]["p"] = c.canRestart;
    auto& p = open(1200);
    auto& a = p.detail()->actions();
    std::vector<std::string> labels;
    for (auto* button : a.buttons()) labels.push_back(button->labelText().get_text());
    EXPECT_EQ(labels, (std::vector<std::string>{"Doctor", "Edit config", "Edit YAML", "Open file", "Open UI", "Start",
                                                "Stop", "Restart"}));
    EXPECT_EQ(a.doctor().enabled(), c.edit);
    EXPECT_EQ(a.editConfig().enabled(), c.edit);
    EXPECT_EQ(a.editYaml().enabled(), c.edit);
    EXPECT_TRUE(a.openFile()->enabled());
    EXPECT_EQ(a.openUi().enabled(), c.ui);
    EXPECT_TRUE(a.openUi().fields().external);
    EXPECT_EQ(a.start().enabled(), c.start);
    EXPECT_EQ(a.stop().enabled(), c.stop);
    EXPECT_EQ(a.restart().enabled(), c.restart);
    // Turns a null text into nullopt, so that "no tooltip" is compared as such and not as an empty
    // string.
    auto tip = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    EXPECT_EQ(a.start().fields().tooltip, tip(c.startTip));
    EXPECT_EQ(a.stop().fields().tooltip, tip(c.stopTip));
    EXPECT_EQ(a.restart().fields().tooltip, tip(c.restartTip));
    // These five never explain themselves, not even in the cases where some of them are disabled.
    for (auto* button : {&a.doctor(), &a.editConfig(), &a.editYaml(), a.openFile(), &a.openUi()}) {
      EXPECT_EQ(button->fields().tooltip, std::nullopt);
    }
    closePage();
  }

  // The compact set: the same rules, no tooltips, no Open file, "YAML".
  auto& q = open(900);
  // The controller still holds the last case, a busy profile without a health address. That is why
  // doctor and Open UI are both disabled here, and why missing tooltips on disabled buttons are
  // worth checking.
  ASSERT_NE(q.compact(), nullptr);
  auto& a = q.compact()->cards()[0]->actions();
  std::vector<std::string> labels;
  for (auto* button : a.buttons()) labels.push_back(button->labelText().get_text());
  EXPECT_EQ(labels, (std::vector<std::string>{"Doctor", "Edit config", "YAML", "Start", "Stop", "Restart", "Open UI"}));
  EXPECT_FALSE(a.doctor().enabled());
  EXPECT_FALSE(a.openUi().enabled());
  for (auto* button : a.buttons()) EXPECT_EQ(button->fields().tooltip, std::nullopt);
}

TEST_F(ProfilesPageTest, ActionsCallTheControllerAndOpenTheDialogs) {
  setProfiles({profileOf({.name = "alpha", .state = S::ready, .pid = 12})});
  // Unlike profileAnswers, these are given by call name alone, with no profile. Start is left out,
  // since the profile is ready and already has a process.
  controller.answers["canStopProfile"] = true;
  controller.answers["canRestartProfile"] = true;
  auto& p = open(1200);
  auto& a = p.detail()->actions();
  a.editConfig().button().clicked();
  a.editYaml().button().clicked();
  a.openFile()->button().clicked();
  a.openUi().button().clicked();
  a.stop().button().clicked();
  a.restart().button().clicked();
  EXPECT_EQ(opened, (std::vector<std::string>{"config:alpha", "yaml:alpha"}));
  for (const char* call : {"openProfileFile", "openProfileUi", "stopProfile", "restartProfile"}) {
    EXPECT_EQ(controller.callCount(call), 1u) << call;
  }

  // The doctor's text in the output dialog; a failed doctor shows the status line.
  a.doctor().button().clicked();
  // The doctor call stays pending until it is completed here; only then does the page open the
  // output dialog with the text. An assertion on complete makes sure that a call was in fact
  // waiting.
  ASSERT_TRUE(controller.complete("doctorProfile", std::string("All checks passed")));
  EXPECT_EQ(opened.back(), "output:Doctor · alpha|All checks passed");
  controller.status = "Doctor failed for alpha: exit 2";
  a.doctor().button().clicked();
  // An empty result stands for a failed doctor, so the dialog body is taken from the controller's
  // status line, which has to be set before this call completes.
  ASSERT_TRUE(controller.complete("doctorProfile", std::string()));
  EXPECT_EQ(opened.back(), "output:Doctor · alpha|Doctor failed for alpha: exit 2");

  // A page left meanwhile opens nothing.
  std::size_t before = opened.size();
  p.detail()->actions().doctor().button().clicked();
  closePage();
  // The answer arrives after the page has been destroyed. The completion must still be accepted,
  // but the rest of the click's work may neither touch the page nor open a dialog.
  ASSERT_TRUE(controller.complete("doctorProfile", std::string("late")));
  EXPECT_EQ(opened.size(), before);
}

TEST_F(ProfilesPageTest, DetailTextsInfoRowsAndChips) {
  // POSIX zone strings count westwards, so ICT-7 is seven hours ahead of UTC. 05:00 UTC on 1 March
  // is noon here, and 42 seconds earlier is 11:59:18.
  test::ScopedTimeZone zone("ICT-7");
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(5);
  clock.setWallTime(now);
  // The tunnel id is two spaces and not empty, which shows that a blank value is replaced by the
  // dash as well.
  auto active = profileOf({.name = "alpha", .state = S::ready, .pid = 4242, .tunnelId = "  ", .active = true});
  active = active.copyWith({.lastAiActivityAt = now - std::chrono::seconds(42)});
  setProfiles({active, profileOf({.name = "beta <i>", .health = ""})});
  auto& p = open(1200);
  auto& d = *p.detail();
  EXPECT_EQ(d.badge().labelText().get_text(), "AI Active");
  EXPECT_TRUE(d.badge().fields().highlighted);
  EXPECT_EQ(d.chip().labelText().get_text(), "Last 11:59:18");
  EXPECT_EQ(d.chip().ageText().get_text(), "42s ago");
  EXPECT_TRUE(d.chip().ageText().get_visible());
  EXPECT_EQ(d.chip().get_tooltip_text(), "Last AI activity: 01/03/2026 11:59:18");
  EXPECT_EQ(d.project().labelText().get_text(), "PROJECT");
  EXPECT_EQ(d.project().valueText().get_text(), "/srv/alpha");
  EXPECT_EQ(d.health().labelText().get_text(), "HEALTH");
  EXPECT_EQ(d.tunnelId().labelText().get_text(), "TUNNEL ID");
  EXPECT_EQ(d.tunnelId().valueText().get_text(), "—");
  EXPECT_EQ(d.pid().valueText().get_text(), "4242");
  auto rows = p.list()->rows();
  EXPECT_TRUE(rows[0]->sparkles().get_visible());
  EXPECT_FALSE(rows[1]->sparkles().get_visible());
  // A name with a tag in it has to appear as typed and must not be read as markup.
  EXPECT_EQ(rows[1]->title().get_text(), "beta <i>");
  EXPECT_EQ(rows[0]->chip().labelText().get_text(), "Last 11:59:18");
  EXPECT_FALSE(rows[0]->chip().ageText().get_visible());  // compact: never the age
  EXPECT_EQ(rows[1]->chip().labelText().get_text(), "Last --:--:--");
  EXPECT_EQ(rows[1]->chip().get_tooltip_text(), "No AI activity has been detected yet.");

  // Selecting beta changes what the detail shows, so it is asked for again below and the reference
  // d is no longer used.
  rows[1]->clicked();
  EXPECT_EQ(p.detail()->pid().valueText().get_text(), "—");
  EXPECT_EQ(p.detail()->chip().ageText().get_text(), "No activity yet");
  EXPECT_EQ(p.detail()->badge().labelText().get_text(), "Offline");
}

TEST_F(ProfilesPageTest, RowsTellAssistiveTechnologyTheirPresenceAndLastActivity) {
  test::ScopedTimeZone zone("ICT-7");
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(5);
  clock.setWallTime(now);
  auto active = profileOf({.name = "alpha", .state = S::ready, .pid = 4242, .active = true});
  active = active.copyWith({.lastAiActivityAt = now - std::chrono::seconds(42)});
  auto connected = profileOf({.name = "beta", .state = S::ready, .pid = 4243});
  // Sets connected without active, which the spec's single flag cannot express, so that all three
  // presences differ.
  connected = connected.copyWith({.isAiConnected = true});
  setProfiles({active, connected, profileOf({.name = "gamma"})});
  auto& p = open(1200);
  auto rows = p.list()->rows();
  ASSERT_EQ(rows.size(), 3u);
  auto description = [](Gtk::Widget& row) { return std::string(row.get_accessible()->get_description()); };
  EXPECT_EQ(rows[0]->get_accessible()->get_name(), "alpha");
  EXPECT_EQ(description(*rows[0]), "AI Active, Last 11:59:18");
  EXPECT_EQ(description(*rows[1]), "Connected, Last --:--:--");
  EXPECT_EQ(description(*rows[2]), "Offline, Last --:--:--");
  // Nothing the page draws is hidden from assistive technology, at either layout.
  EXPECT_EQ(test::unreadableLabels(p), std::vector<std::string>{});

  // Changed in place, on the same row.
  setProfiles({active.copyWith({.isAiActive = false}), connected, profileOf({.name = "gamma"})});
  controller.notify();
  test::pump(5);
  // The same row pointers show that the description was updated on the existing widgets; assistive
  // technology keeps the objects it already knows.
  ASSERT_EQ(p.list()->rows(), rows);
  EXPECT_EQ(description(*rows[0]), "Connected, Last 11:59:18");

  // In the interface's language; the time label is English in every one.
  AppLocalizations::install(AppLocalizations("th"));
  test::pump(5);
  // The expected word comes from the translation itself. The assertion below it makes sure that
  // the word really differs from English, as otherwise an untranslated row would pass.
  std::string thai = localizedPresenceStatus(AppLocalizations("th"), P::offline);
  ASSERT_NE(thai, "Offline");
  EXPECT_EQ(description(*p.list()->rows()[2]), thai + ", Last --:--:--");
  // The page is closed before the language is reset, and the next one is opened in English. The
  // snapshot still has alpha connected but no longer active, which is the wording the card has to
  // give.
  closePage();
  AppLocalizations::install(std::nullopt);
  auto& compact = open(900);
  ASSERT_NE(compact.compact(), nullptr);
  auto& tile = compact.compact()->cards()[0]->tile();
  EXPECT_EQ(tile.get_accessible()->get_name(), "alpha");
  // A card also reads out the age, which the list rows leave out.
  EXPECT_EQ(description(tile), "AI client connected \u00b7 last activity 11:59:18, Last 11:59:18, 42s ago");
  EXPECT_EQ(test::unreadableLabels(compact), std::vector<std::string>{});
}

// With many profiles the list builds a batch of rows, the selected
// profile's among them, and the next batch once scrolled near its end.
TEST_F(ProfilesPageTest, ManyProfilesGetRowsAsTheListIsScrolled) {
  const std::size_t batch = ProfilesPage::ProfileList::kRowsAtOnce;
  // Two full batches and a short one, so that both a complete step and the remainder are
  // exercised. If a batch were 40, there would be 85 profiles.
  std::vector<TunnelProfile> many = numberedProfiles(2 * batch + 5);
  setProfiles(many);
  auto& p = open(1200, 700);
  ASSERT_EQ(p.list()->rows().size(), batch);
  EXPECT_EQ(p.list()->rows().back()->profileName(), "profile-" + std::to_string(batch - 1));

  // Selected beyond the batch: its row is there.
  p.select("profile-" + std::to_string(batch + 2));
  settle();
  // Profiles are numbered from zero, so showing number batch + 2 takes batch + 3 rows. The list is
  // extended up to the selected row and no further.
  ASSERT_EQ(p.list()->rows().size(), batch + 3);
  EXPECT_TRUE(p.list()->rows().back()->selected());

  // The next step ends at a multiple of the batch and does not add a full batch to the rows
  // already there. With a batch of 40 the counts run 40, 43, 80, 85.
  for (std::size_t expected : {2 * batch, 2 * batch + 5}) {
    scrollToEnd(p.list()->scroller());
    EXPECT_EQ(p.list()->rows().size(), expected);
  }
}

// A list taller than a batch of rows gets batches until it fills its view,
// and no more until it is scrolled.
TEST_F(ProfilesPageTest, ATallListGetsTheRowsThatFillIt) {
  const std::size_t batch = ProfilesPage::ProfileList::kRowsAtOnce;
  setProfiles(numberedProfiles(5 * batch));
  auto& p = open(1200, 1800);
  auto adjustment = p.list()->scroller().get_vadjustment();
  // Each batch needs its own layout before the next is asked for; a loaded
  // machine may take more turns than one settle gives.
  std::size_t rows = 0;
  // Goes on until a settle adds no rows. Starting from zero makes the first turn run, and the
  // limit of 20 keeps a list that grows without end from hanging the test.
  for (int turn = 0; turn < 20 && p.list()->rows().size() != rows; ++turn) {
    rows = p.list()->rows().size();
    settle();
  }
  // Fails if the rows were still growing when the turns ran out.
  EXPECT_EQ(p.list()->rows().size(), rows);
  EXPECT_GT(rows, batch);
  EXPECT_LT(rows, 5 * batch);
  // No selection beyond the first batch and no scrolling is involved, so the count has to be a
  // whole number of batches.
  EXPECT_EQ(rows % batch, 0u);
  // The rows reach past the view, so the list can be scrolled and ask for its next batch that way.
  EXPECT_GT(adjustment->get_upper(), adjustment->get_page_size());
}

// Narrow, the cards come a batch at a time too, in the profiles' order;
// an expanded card stays expanded as the next batch comes.
TEST_F(ProfilesPageTest, ManyProfilesGetCompactCardsAsThePageIsScrolled) {
  const std::size_t batch = ProfilesPage::CompactProfiles::kCardsAtOnce;
  std::vector<TunnelProfile> many = numberedProfiles(2 * batch + 5);
  setProfiles(many);
  auto& p = open(900, 700);
  ASSERT_NE(p.compact(), nullptr);
  ASSERT_EQ(p.compact()->cards().size(), batch);
  // Expanded before any further batch is built, so that a rebuild of the existing cards would show
  // as a collapsed one at the end.
  p.compact()->cards().front()->tile().set_expanded(true);

  for (std::size_t expected : {2 * batch, 2 * batch + 5}) {
    // The compact layout is itself the scrolled window, whereas the list has one inside it.
    scrollToEnd(*p.compact());
    ASSERT_EQ(p.compact()->cards().size(), expected);
    EXPECT_EQ(p.compact()->cards().back()->title().get_text(), "profile-" + std::to_string(expected - 1));
  }
  EXPECT_TRUE(p.compact()->cards().front()->tile().get_expanded());

  // Fewer profiles: the cards of the ones gone go with them.
  setProfiles({many.begin(), many.begin() + 3});
  controller.notify();
  settle();
  EXPECT_EQ(p.compact()->cards().size(), 3u);
}

TEST_F(ProfilesPageTest, AnUnchangedNotificationKeepsEveryWidgetFocusAndScroll) {
  std::vector<TunnelProfile> many;
  for (int i = 0; i < 30; ++i) many.push_back(profileOf({.name = "profile-" + std::to_string(i)}));
  setProfiles(many);
  auto& p = open(1200, 700);
  auto adjustment = p.list()->scroller().get_vadjustment();
  adjustment->set_value(120);
  // The focus is placed on a button in the detail and the scroll position in the list, so a
  // rebuild on either side would lose one of them.
  p.detail()->actions().openFile()->button().grab_focus();
  Gtk::Widget* focused = stage->window().get_focus();
  ASSERT_NE(focused, nullptr);
  // The count catches widgets that are added or dropped, and the row pointers below catch those
  // replaced one for one.
  int widgets = test::countWidgets(*holder);
  auto rows = p.list()->rows();
  controller.notify();
  controller.notify();
  EXPECT_EQ(test::countWidgets(*holder), widgets);
  EXPECT_EQ(p.list()->rows(), rows);
  EXPECT_EQ(stage->window().get_focus(), focused);
  EXPECT_DOUBLE_EQ(adjustment->get_value(), 120);

  // One presence changes: the rows stay, the row shows it.
  many[3] = profileOf({.name = "profile-3", .state = S::ready, .pid = 5});
  // Only the fourth profile differs. The rows fetched before the notification stay valid, because
  // the names and their order are the same.
  setProfiles(many);
  controller.notify();
  EXPECT_EQ(p.list()->rows(), rows);
  EXPECT_EQ(rows[3]->presenceLabel().get_text(), "Ready");
  EXPECT_EQ(test::countWidgets(*holder), widgets);

  // A busy key alone changes the signature.
  auto before = p.signature();
  controller.busyKeys.insert("profile-0");
  controller.notify();
  // The signature covers the busy keys. Without them this notification would look unchanged, and
  // the doctor button of profile-0, which is selected by default, would stay enabled.
  EXPECT_NE(p.signature(), before);
  EXPECT_FALSE(p.detail()->actions().doctor().enabled());
}

// The page 1063 px wide, as in a window of 1320: the heading is whole and
// the live status has the rest of the row.
TEST_F(ProfilesPageTest, TheConsoleHeadingIsWholeBesideTheLiveStatus) {
  setProfiles({profileOf({.name = "alpha", .state = S::ready, .pid = 3})});
  auto& p = open(1063);
  auto& console = p.detail()->console();
  stage->capture();
  EXPECT_EQ(console.title().get_text(), "PROCESS CONSOLE");
  EXPECT_FALSE(console.title().get_layout()->is_ellipsized());
  // Not being ellipsized is not enough, as a label can also be cut off at its edge. The drawn text
  // therefore has to fit the width the label was given.
  EXPECT_LE(console.title().get_layout()->get_pixel_logical_extents().get_width(),
            console.title().get_allocated_width());
  EXPECT_FALSE(console.status().get_layout()->is_ellipsized()) << console.status().get_allocated_width();
  test::saveScreenshot(stage->capture(), "profiles-console-heading-1063");
}

TEST_F(ProfilesPageTest, TheConsoleStreamsLiveTextWithoutTouchingThePage) {
  setProfiles({profileOf({.name = "alpha", .state = S::ready, .pid = 3})});
  auto& p = open(1200);
  auto& console = p.detail()->console();
  EXPECT_EQ(console.title().get_text(), "PROCESS CONSOLE");
  EXPECT_EQ(console.status().get_text(), "LIVE · synced with selected profile");
  EXPECT_TRUE(console.status().get_style_context()->has_class("hb-live-text"));
  EXPECT_TRUE(console.placeholder().get_visible());
  EXPECT_EQ(console.placeholder().get_text(), "Waiting for runtime output...");
  EXPECT_EQ(console.clear().get_tooltip_text(), "Clear console view");
  EXPECT_FALSE(console.followLive().get_visible());
  EXPECT_EQ(console.stream().inset(), 14);

  // Signature, rows and title changes are recorded before any output arrives. Console text may
  // come many times a second, and rebuilding the page for each piece would disturb the selection,
  // focus and scroll.
  auto signature = p.signature();
  auto rows = p.list()->rows();
  int titleSets = 0;
  // Counts notifications of the title's text, so even setting the same text again would be noticed
  // if the label signals it. The connection is cut before the counter goes out of scope.
  auto connection = p.detail()->title().property_label().signal_changed().connect([&] { ++titleSets; });
  std::string words;
  for (int i = 0; i < 10; ++i) words += "word" + std::to_string(i) + " ";
  controller.liveConsoles["alpha"] = words + "\n";
  controller.notify();
  // New text is taken up only after this delay; before it the queue would still be empty.
  clock.advance(std::chrono::milliseconds(ConsoleStream::kSmoothFlushMs));
  EXPECT_GT(console.stream().queueLength(), 0u);
  EXPECT_EQ(console.status().get_text(), "STREAMING · alpha");
  EXPECT_TRUE(console.status().get_style_context()->has_class("hb-primary-text"));
  EXPECT_EQ(p.signature(), signature);
  EXPECT_EQ(p.list()->rows(), rows);
  EXPECT_EQ(titleSets, 0);
  connection.disconnect();

  // A long backlog catches up.
  std::string many;
  for (int i = 0; i < 400; ++i) many += "w" + std::to_string(i) + " ";
  controller.liveConsoles["alpha"] += many + "\n";
  controller.notify();
  // 400 words arrive at once and at least 80 must still be waiting, enough for the status to turn
  // from streaming to catching up.
  clock.advance(std::chrono::milliseconds(ConsoleStream::kSmoothFlushMs));
  std::size_t queued = console.stream().queueLength();
  ASSERT_GE(queued, 80u);
  // The status follows the queue at the next tick.
  clock.advance(std::chrono::milliseconds(120));
  frames.frame();
  // Read again because the frame has taken words off the queue, and the status names the number
  // left after it.
  queued = console.stream().queueLength();
  ASSERT_GE(queued, 80u);
  EXPECT_EQ(console.status().get_text(), "CATCHING UP · " + compactConsoleBacklog(queued) + " queued · alpha");

  // Drained, the placeholder is gone and the status is live again.
  for (int i = 0; i < 400 && console.stream().queueLength() > 0; ++i) {
    // Clock and frame have to move together, as in the tick above. The limit of 400 turns makes a
    // queue that does not drain fail the next check instead of looping for ever.
    clock.advance(std::chrono::milliseconds(120));
    frames.frame();
  }
  EXPECT_EQ(console.stream().queueLength(), 0u);
  EXPECT_FALSE(console.placeholder().get_visible());
  EXPECT_EQ(console.status().get_text(), "LIVE · synced with selected profile");

  // Scrolled away from the tail: Follow live shows and resumes.
  console.stream().handleScroll(0, 2000, 200);
  EXPECT_TRUE(console.followLive().get_visible());
  console.followLive().clicked();
  EXPECT_FALSE(console.followLive().get_visible());
  // Clearing empties the view, so the placeholder returns although the runtime has already written
  // output.
  console.clear().clicked();
  EXPECT_TRUE(console.placeholder().get_visible());
}

// The list lies on its card: below its last row and around each row the
// ground is the card's colour, in both brightnesses.
TEST_F(ProfilesPageTest, TheListsGroundIsTheCardBelowAndBetweenItsRows) {
  setProfiles({profileOf({.name = "serena-api", .state = S::ready, .pid = 4242, .active = true}),
               profileOf({.name = "docs-site"}), profileOf({.name = "analytics", .state = S::attention})});
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    // The theme is set before the page is opened, so the pixels below come from a page drawn in
    // that brightness.
    root->theme().setPreference(brightness == Brightness::dark ? ThemePreference::dark : ThemePreference::light);
    auto& p = open(1240, 820);
    ASSERT_NE(p.list(), nullptr);
    const ThemeColor& card = ThemePalette::of(brightness).card;
    const test::Rgb cardColour{card.r, card.g, card.b};
    auto rows = p.list()->rows();
    ASSERT_EQ(rows.size(), 3u);
    Gtk::Widget& last = *rows.back()->get_parent();  // its list row
    const int middle = last.get_allocated_width() / 2;
    // The point lies 40 px below the bottom edge of the last row, in the part of the list that no
    // row covers. Three rows leave that much room at this height.
    EXPECT_EQ(stage->pixelIn(last, middle, last.get_allocated_height() + 40), cardColour);
    for (ProfilesPage::ProfileRow* row : rows) {
      // The list row's edge, outside the row's own rounded box.
      Gtk::Widget& listRow = *row->get_parent();
      EXPECT_EQ(stage->pixelIn(listRow, 0, listRow.get_allocated_height() / 2), cardColour) << row->profileName();
    }
    closePage();
  }
}

TEST_F(ProfilesPageTest, ThaiTextsAndScreenshots) {
  auto active = profileOf({.name = "serena-api", .state = S::ready, .pid = 4242, .active = true});
  // The time is taken from the virtual clock, so the age in the screenshots is three minutes on
  // every run.
  active = active.copyWith({.lastAiActivityAt = clock.wallNow() - std::chrono::minutes(3)});
  setProfiles({active, profileOf({.name = "docs-site", .state = S::stopped}),
               profileOf({.name = "analytics", .state = S::attention, .pid = 77})});
  controller.liveConsoles["serena-api"] = "[10:01:02] INFO tunnel connected\n[10:01:03] tool call find_symbol\n";
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    root->theme().setPreference(brightness == Brightness::dark ? ThemePreference::dark : ThemePreference::light);
    auto& p = open(1240, 820);
    // Drains the console before the picture is taken; otherwise the capture could show the log
    // text half written. The loop is bounded in case the queue does not empty.
    for (int i = 0; i < 200 && p.detail()->console().stream().queueLength() > 0; ++i) {
      clock.advance(std::chrono::milliseconds(120));
      frames.frame();
    }
    std::string suffix = brightness == Brightness::dark ? "dark" : "light";
    test::saveScreenshot(stage->capture(), "profiles_page_" + suffix);
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(*stage)), "") << suffix;
    closePage();
    // The narrow layout is opened from the same profiles and theme, so each brightness gives one
    // picture for each layout.
    open(900, 820);
    test::saveScreenshot(stage->capture(), "profiles_page_compact_" + suffix);
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(*stage)), "") << "compact " << suffix;
    closePage();
  }
  AppLocalizations::install(AppLocalizations("th"));
  root->theme().setPreference(ThemePreference::light);
  auto& p = open(1240, 820);
  // Checks that the title is no longer the English one, and the lines after it that the font in
  // use can draw the Thai characters.
  EXPECT_NE(p.header().titleLabel().get_text(), "Tunnel Profiles");
  EXPECT_EQ(test::unknownGlyphs(p.header().titleLabel()), 0);
  EXPECT_EQ(test::unknownGlyphs(p.banner().label()), 0);
  EXPECT_EQ(p.detail()->chip().labelText().get_text().substr(0, 5), "Last ");  // fixed English
  test::saveScreenshot(stage->capture(), "profiles_page_thai");
}

// Tooltips of disabled actions show on hover, in a real window.
class ProfilesPagePointerTest : public ProfilesPageTest {};

TEST_F(ProfilesPagePointerTest, DisabledActionsShowTheirTooltipsOnHover) {
  setProfiles({profileOf({.name = "alpha", .state = S::stopped})});
  // Uses a window of its own in place of open, since tooltips on hover need a mapped window and a
  // real pointer. At 1200 px the page takes the wide layout, which is the one whose actions carry
  // tooltips.
  auto window = std::make_unique<Gtk::Window>();
  window->set_default_size(1200, 800);
  auto* shown = Gtk::make_managed<ProfilesPage>(root->context(), recorders());
  window->add(*shown);
  window->show_all();
  // The detail is built by an idle turn after the allocation, so being mapped alone is not enough
  // before its buttons are used.
  ASSERT_TRUE(test::runUntil([&] { return window->get_mapped() && shown->detail(); }));
  test::pump(100);
  // xdotool addresses windows by their X11 id, so this test needs an X11 display and that tool
  // installed.
  std::string xid = std::to_string(gdk_x11_window_get_xid(window->get_window()->gobj()));
  auto xdotool = [&](const std::string& args) {
    std::string command = "xdotool windowactivate --sync " + xid + " " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  auto& a = shown->detail()->actions();
  struct Case {
    AppActionButton* button;
    const char* text;
  } cases[] = {{&a.stop(), "Tunnel is already stopped."},
               {&a.restart(), "Restart is available for Ready or Attention profiles when they are not busy."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(c.button->enabled());
    // Moves the pointer to a corner and waits for the tooltip to go, so that the text left from
    // the first button is not taken for the second one's.
    xdotool("mousemove --window " + xid + " 2 2");
    ASSERT_TRUE(test::runUntil([&] { return !test::shownTooltip(); }, 5000));
    ASSERT_TRUE(test::hoverUntilTooltip(*window, *c.button, c.text)) << test::shownTooltip().value_or("no tooltip");
  }
  // The window owns the page, which uses root's context, so it has to go before TearDown resets
  // root.
  window.reset();
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
