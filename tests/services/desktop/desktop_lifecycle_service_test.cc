// The window and tray lifecycle against in-memory plug-ins: failing and
// held calls, exit hooks that fail or never end, clicks during the exit.

#include "services/desktop/desktop_lifecycle_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/async/completion.h"
#include "core/async/delay.h"
#include "fakes/fake_tray.h"
#include "fakes/fake_window_control.h"
#include "host/later.h"
#include "host/notifications.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeTray;
using test::FakeWindowControl;
using test::PluginCallLog;

// The in-process notification facility; only its set-up matters here.
class RecordingNotifications final : public host::Notifications {
 public:
  // The window and tray fakes are built on this same log, so the order of calls across the three
  // plug-ins can be read from one list.
  explicit RecordingNotifications(PluginCallLog log) : _log(std::move(log)) {}
  void initialize(const std::string& appName, host::Reply<void> reply) override {
    _log->push_back("notifications.initialize(" + appName + ")");
    host::replyLater(std::move(reply), host::HostResult<void>::success());
  }
  void show(const std::string&, const std::string&, host::Reply<uint32_t> reply) override {
    host::replyLater(std::move(reply), host::HostResult<uint32_t>::success(1));
  }
  void close(uint32_t, host::Reply<void> reply) override {
    host::replyLater(std::move(reply), host::HostResult<void>::success());
  }

 private:
  PluginCallLog _log;
};

// Whether want appears in log in this order (other entries may lie between).
::testing::AssertionResult inOrder(const std::vector<std::string>& log, const std::vector<std::string>& want) {
  // at is the index of the next wanted entry, and a log entry can only match that one, so a single
  // pass finds want as a subsequence. With the log a, x, b and want a, b, at goes 0, 1, 1, 2 and
  // ends equal to want.size().
  std::size_t at = 0;
  for (const auto& entry : log) {
    if (at < want.size() && entry == want[at]) ++at;
  }
  if (at == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& entry : log) all += entry + "\n";
  // want[at] is in range here because at stopped short of want.size(). It names the first entry
  // that was not found after the ones before it.
  return ::testing::AssertionFailure() << "missing or out of order: " << want[at] << "\nlog:\n" << all;
}

// Counts whole-entry matches. Tests use it where a call must come once or not at all, which
// inOrder cannot tell because it skips over extra entries.
int countOf(const std::vector<std::string>& log, const std::string& entry) {
  int n = 0;
  for (const auto& e : log) n += e == entry ? 1 : 0;
  return n;
}

class DesktopLifecycleTest : public ::testing::Test {
 protected:
  // Wires a new service to the fakes that window and tray point at now, so a test that loops over
  // cases replaces the fakes first and calls this afterwards. The former service is destroyed only
  // when the new one is assigned. With withTray false the service gets a null tray, while the fake
  // stays there to be asked about calls.
  void build(bool withTray = true) {
    DesktopLifecycleService::Options options;
    // The expected icon path in the first test follows from this one: the file name is dropped and
    // assets/app_icon.png is added to the directory.
    options.executablePath = fixedExecutablePath("/opt/harbright/harbright-launcher");
    options.firstFrame = [this](bool hidden) { log->push_back(hidden ? "firstFrame(hidden)" : "firstFrame(shown)"); };
    // Time passes for the service only when a test advances this clock, so a wait of 20 seconds
    // takes no real time.
    options.clock = &clock;
    options.quitApplication = [this] { log->push_back("quit"); };
    auto notifications = std::make_shared<NotificationService>(std::make_shared<RecordingNotifications>(log));
    service = std::make_unique<DesktopLifecycleService>(notifications, window, withTray ? tray : nullptr,
                                                        std::move(options));
    // Visibility reports go into the plug-in log, so a test can check that a report comes after
    // the window call it belongs to.
    service->onVisibilityChanged = [this](bool visible) {
      log->push_back(visible ? "visible(true)" : "visible(false)");
    };
  }

  // Runs a start-up to its end. It also finishes while the tray's setIcon or isAvailable call is
  // held, which later tests rely on, but not while the window's prepare call is held. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void start(bool hidden = false) {
    Task<void> initialized = service->initialize(hidden);
    drainMainContext();
    ASSERT_TRUE(initialized.done());
    initialized.result();
  }

  // The order of these members matters: the fakes take the log in their initialisers, so it comes
  // first. The service comes last and is therefore destroyed first, while the clock it points to
  // and the fakes still exist.
  PluginCallLog log = test::newPluginCallLog();
  std::shared_ptr<FakeWindowControl> window = std::make_shared<FakeWindowControl>(log);
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(log);
  VirtualClock clock;
  std::unique_ptr<DesktopLifecycleService> service;
};

TEST_F(DesktopLifecycleTest, ShownAndHiddenStartsRunTheirStepsInOrder) {
  for (bool hidden : {false, true}) {
    // Only the entries go. The log object stays the same, since the fixture's lambdas and the new
    // fakes write to it.
    log->clear();
    window = std::make_shared<FakeWindowControl>(log);
    tray = std::make_shared<FakeTray>(log);
    build();
    start(hidden);
    std::vector<std::string> ready = {"window.setPreventClose(true)"};
    if (hidden) {
      ready.insert(ready.end(), {"window.hide", "visible(false)"});
    } else {
      ready.insert(ready.end(), {"window.show", "window.focus", "visible(true)"});
    }
    // The part both starts share. The listeners are in place before the window is prepared, and
    // the window is prepared before its first frame.
    std::vector<std::string> head = {"window.ensureInitialized", "window.addListener", "tray.addListener",
                                     "window.prepare", hidden ? "firstFrame(hidden)" : "firstFrame(shown)"};
    std::vector<std::string> steps = head;
    steps.insert(steps.end(), ready.begin(), ready.end());
    EXPECT_TRUE(inOrder(*log, steps)) << "hidden=" << hidden;
    // Checked apart from the steps above: the tray set-up and the ready step both follow the first
    // frame, but their order relative to each other is left open.
    EXPECT_TRUE(inOrder(*log, {head.back(), "tray.setIcon", "tray.setMenu", "notifications.initialize(Harbright)"}));
    if (hidden) {
      EXPECT_EQ(window->count("show"), 0) << "nothing is shown by a hidden start";
      EXPECT_FALSE(window->visible);
    } else {
      EXPECT_TRUE(window->visible);
    }
    EXPECT_TRUE(window->preventClose);

    const auto& options = window->prepared;
    // An ASSERT, because the lines below dereference these optional values.
    ASSERT_TRUE(options.size && options.minimumSize && options.backgroundColor && options.skipTaskbar && options.title);
    EXPECT_EQ(options.size->width, 1320);
    EXPECT_EQ(options.size->height, 820);
    EXPECT_TRUE(options.center);
    EXPECT_EQ(options.minimumSize->width, 900);
    EXPECT_EQ(options.minimumSize->height, 620);
    // With no negative channel, a sum of 0 means that alpha, red, green and blue are 0 one by one,
    // which is a fully transparent background.
    EXPECT_EQ(options.backgroundColor->alpha + options.backgroundColor->red + options.backgroundColor->green +
                  options.backgroundColor->blue,
              0);
    EXPECT_FALSE(*options.skipTaskbar);
    EXPECT_EQ(*options.title, "Harbright");

    EXPECT_EQ(tray->icon, "/opt/harbright/assets/app_icon.png");
    ASSERT_EQ(tray->menus.size(), 1u);
    struct Row {
      const char* key;
      host::TrayMenuItemType type;
      const char* label;
      bool disabled;
    };
    using host::TrayMenuItemType;
    // The project entries start disabled because no flags have been set yet. Other tests reach
    // them by position, 3 for start_all and 4 for stop_all, so a new entry above them means
    // changing those tests too.
    const Row rows[] = {
        {"show_window", TrayMenuItemType::normal, "Open Harbright", false},
        {"hide_window", TrayMenuItemType::normal, "Hide to tray", false},
        {"", TrayMenuItemType::separator, "", true},
        {"start_all", TrayMenuItemType::normal, "Start all projects", true},
        {"stop_all", TrayMenuItemType::normal, "Stop all projects", true},
        {"", TrayMenuItemType::separator, "", true},
        {"exit_app", TrayMenuItemType::normal, "Exit application", false},
    };
    const auto& menu = tray->menus.front();
    // The sizes must agree before the loop, which uses the menu's index to read rows.
    ASSERT_EQ(menu.size(), std::size(rows));
    for (std::size_t i = 0; i < menu.size(); ++i) {
      EXPECT_EQ(menu[i].key, rows[i].key) << i;
      EXPECT_EQ(menu[i].type, rows[i].type) << i;
      EXPECT_EQ(menu[i].label, rows[i].label) << i;
      EXPECT_EQ(menu[i].disabled, rows[i].disabled) << i;
    }
    // Destroying the service without an exit must also take its listener off the window, or the
    // window would keep calling an object that is gone.
    service.reset();
    EXPECT_EQ(window->listeners, 0);
  }
}

TEST_F(DesktopLifecycleTest, AShowBeforeTheReadyStepIsHeldAndTheReadyStepShows) {
  build();
  // Stops the start-up inside prepare, before the first frame, so that the show request below
  // arrives while the ready step is still to come.
  window->holding = {"prepare"};
  Task<void> initialized = service->initialize(true);
  drainMainContext();
  Task<void> shown = service->showWindow();  // a second start during start-up
  drainMainContext();
  // The request is accepted but waits: showing the window now would put it on screen before it is
  // prepared.
  EXPECT_FALSE(shown.done());
  EXPECT_EQ(window->count("show"), 0);
  window->release("prepare");
  drainMainContext();
  ASSERT_TRUE(initialized.done());
  ASSERT_TRUE(shown.done());
  // The first frame still follows the hidden start, but the ready step follows the later request
  // to show.
  EXPECT_TRUE(inOrder(
      *log, {"firstFrame(hidden)", "window.setPreventClose(true)", "window.show", "window.focus", "visible(true)"}));
  // The request and the ready step share one show call. There is no hide and no report of a hidden
  // window in between, so listeners see a single change.
  EXPECT_EQ(window->count("show"), 1);
  EXPECT_EQ(window->count("hide"), 0);
  EXPECT_EQ(countOf(*log, "visible(false)"), 0);
}

TEST_F(DesktopLifecycleTest, AFailedPreparationStillLetsTheWindowAppear) {
  build();
  // Both calls are still logged when they fail, so window.prepare in the list below shows that the
  // failed ensureInitialized did not end the start-up.
  window->failing = {"prepare", "ensureInitialized"};
  start(false);
  EXPECT_TRUE(inOrder(*log, {"window.prepare", "firstFrame(shown)", "window.setPreventClose(true)", "window.show",
                             "window.focus", "visible(true)"}));
}

TEST_F(DesktopLifecycleTest, CloseHidesToTheTrayAndMinimisesWithoutOne) {
  struct Case {
    const char* name;
    bool withTray;
    bool available;
    // Keeps the tray's answer back until after the close, so the service has to choose without it.
    // It minimises, because a window hidden with no tray host would leave the user nothing to
    // click.
    bool answerHeld;
    const char* expected;
  };
  const Case cases[] = {
      {"tray host present", true, true, false, "window.hide"},
      {"no tray host", true, false, false, "window.minimize"},
      {"no tray plug-in", false, false, false, "window.minimize"},
      {"availability not yet known", true, true, true, "window.minimize"},
  };
  for (const auto& c : cases) {
    log->clear();
    window = std::make_shared<FakeWindowControl>(log);
    tray = std::make_shared<FakeTray>(log);
    tray->available = c.available;
    if (c.answerHeld) tray->holding = {"isAvailable"};
    build(c.withTray);
    start(false);
    // Drops the start-up entries, so the exact comparison below covers only what the close request
    // causes.
    log->clear();
    window->requestClose();
    drainMainContext();
    EXPECT_EQ(*log, (std::vector<std::string>{c.expected, "visible(false)"})) << c.name;
    EXPECT_FALSE(window->closed) << c.name;
    if (std::string(c.expected) == "window.minimize") {
      EXPECT_TRUE(window->visible && window->minimized) << c.name << ": iconified, not withdrawn";
    }
    // Lets the held answer arrive before the next round replaces the service and the fakes.
    tray->release("isAvailable");
    drainMainContext();
  }

  // A tray host that comes later makes close hide again; one that goes, minimise.
  tray->setAvailable(true);
  // This goes on with the service of the last case, whose held availability answer has been
  // delivered by now.
  drainMainContext();
  log->clear();
  window->requestClose();
  drainMainContext();
  EXPECT_EQ(*log, (std::vector<std::string>{"window.hide", "visible(false)"}));
  tray->setAvailable(false);
  drainMainContext();
  log->clear();
  window->requestClose();
  drainMainContext();
  EXPECT_EQ(*log, (std::vector<std::string>{"window.minimize", "visible(false)"}));
}

TEST_F(DesktopLifecycleTest, WhenTheTrayHostGoesAHiddenWindowComesBackMinimised) {
  struct Case {
    const char* name;
    bool startHidden;
    std::function<void()> before;  // brings the window to the state the host goes in
    // True where the window was withdrawn when the host went, since only then would the user be
    // left without a way to reach it.
    bool returns;
  };
  // The table is built once, before the loop makes its fakes. The lambdas read the window and tray
  // members when they are called, so they act on the fakes of their own round.
  const Case cases[] = {
      {"hidden by closing", false, [&] { window->requestClose(); }, true},
      {"hidden by the tray entry", false, [&] { tray->click("hide_window"); }, true},
      {"started hidden", true, [] {}, true},
      {"shown", false, [] {}, false},
      {"minimised", false, [&] { window->raiseMinimize(); }, false},
      {"hidden, then shown again", false,
       [&] {
         tray->click("hide_window");
         // The hide has to finish first, so that the show starts from a window that is really
         // hidden.
         drainMainContext();
         tray->click("show_window");
       },
       false},
  };
  for (const auto& c : cases) {
    log->clear();
    window = std::make_shared<FakeWindowControl>(log);
    tray = std::make_shared<FakeTray>(log);
    build();
    start(c.startHidden);
    c.before();
    drainMainContext();
    log->clear();
    tray->setAvailable(false);
    drainMainContext();
    if (c.returns) {
      // Iconified before it is mapped: it comes up in the task bar only.
      EXPECT_EQ(*log, (std::vector<std::string>{"window.minimize", "window.show", "visible(false)"})) << c.name;
      EXPECT_TRUE(window->visible && window->minimized) << c.name;
    } else {
      // A shown or minimised window can be reached without the tray, so losing the host must cause
      // no window call and no report.
      EXPECT_EQ(*log, std::vector<std::string>{}) << c.name;
    }
    // The host coming back leaves the window where it is.
    log->clear();
    tray->setAvailable(true);
    drainMainContext();
    EXPECT_EQ(*log, std::vector<std::string>{}) << c.name;
  }

  // The host goes while the hide is on its way.
  log->clear();
  window = std::make_shared<FakeWindowControl>(log);
  tray = std::make_shared<FakeTray>(log);
  build();
  start(false);
  // The host goes after the hide was sent but before its answer. The service must look at the tray
  // again once the hide is done, or the window would stay withdrawn with no icon to bring it back.
  window->holding = {"hide"};
  tray->click("hide_window");
  drainMainContext();
  tray->setAvailable(false);
  drainMainContext();
  // The hide call was logged when it was made, so clearing here leaves only the calls that follow
  // its answer.
  log->clear();
  window->release("hide");
  drainMainContext();
  EXPECT_EQ(*log, (std::vector<std::string>{"window.minimize", "window.show", "visible(false)"}));
  EXPECT_TRUE(window->visible && window->minimized);

  // Not while exiting: the window is about to close.
  log->clear();
  window = std::make_shared<FakeWindowControl>(log);
  tray = std::make_shared<FakeTray>(log);
  build();
  start(false);
  tray->click("hide_window");
  drainMainContext();
  // Keeps the exit hook open, so the exit is under way but the window not yet closed when the host
  // goes.
  Completion<void> hook;
  service->onExit = [&] { return hook.task(); };
  tray->click("exit_app");
  drainMainContext();
  tray->setAvailable(false);
  drainMainContext();
  EXPECT_EQ(countOf(*log, "window.minimize"), 0);
  EXPECT_FALSE(window->visible);
  hook.complete();
  drainMainContext();
  EXPECT_TRUE(window->closed);
}

TEST_F(DesktopLifecycleTest, TrayEntriesAndWindowEventsReportTheVisibility) {
  build();
  start(false);
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> expected;
  };
  // The cases share one service and run in this order, so a case starts from the window state the
  // one before it left. The second one, for example, shows the window that the first one hid.
  const Case cases[] = {
      {"hide_window", [&] { tray->click("hide_window"); }, {"window.hide", "visible(false)"}},
      {"show_window, minimised",
       [&] {
         // Set on the fake without raising a minimise event, so the service cannot know it from
         // its own records. It has to ask isMinimized, and only a true answer leads to the restore
         // call.
         window->minimized = true;
         tray->click("show_window");
       },
       {"window.show", "window.isMinimized", "window.restore", "window.focus", "visible(true)"}},
      {"show_window, not minimised",
       [&] { tray->click("show_window"); },
       {"window.show", "window.isMinimized", "window.focus", "visible(true)"}},
      {"focus", [&] { window->raiseFocus(); }, {"visible(true)"}},
      {"minimise", [&] { window->raiseMinimize(); }, {"visible(false)"}},
      {"restore", [&] { window->raiseRestore(); }, {"visible(true)"}},
      {"unknown key", [&] { tray->click("nothing"); }, {}},
  };
  for (const auto& c : cases) {
    log->clear();
    c.act();
    drainMainContext();
    EXPECT_EQ(*log, c.expected) << c.name;
  }
}

TEST_F(DesktopLifecycleTest, ProjectEntriesRunTheirHooksWithoutWaiting) {
  build();
  start(false);
  // Its task stays open during the clicks, standing for a start that takes long.
  Completion<void> never;
  int starts = 0, stops = 0;
  service->onStartAll = [&] {
    ++starts;
    return never.task();
  };
  service->onStopAll = [&]() -> Task<void> {
    ++stops;
    // This lambda is no coroutine, so the error leaves the call itself and not a task. The service
    // must catch both kinds.
    throw StateError("Stopping failed.");
  };
  tray->click("start_all");
  tray->click("start_all");
  tray->click("stop_all");
  drainMainContext();
  EXPECT_EQ(starts, 2) << "a hook that has not finished does not hold the next click";
  EXPECT_EQ(stops, 1);

  // An entry without a hook is a valid state: the click is dropped.
  service->onStartAll = nullptr;
  tray->click("start_all");
  drainMainContext();
  EXPECT_EQ(starts, 2);
  // Ends both pending start hooks before the Completion goes out of scope.
  never.complete();
}

TEST_F(DesktopLifecycleTest, TheMenuIsRebuiltOnlyWhenAFlagChanges) {
  build();
  start(false);
  ASSERT_EQ(tray->menus.size(), 1u);
  struct Step {
    bool start, stop;
    std::size_t menus;
  };
  // The start made menu 1. The first step repeats the initial flags and adds none, the second
  // changes start and makes menu 2, and the third repeats it. The last two steps change one flag
  // each and make menus 3 and 4.
  const Step steps[] = {{false, false, 1}, {true, false, 2}, {true, false, 2}, {true, true, 3}, {false, true, 4}};
  for (const auto& s : steps) {
    Task<void> updated = service->updateProcessActionAvailability(s.start, s.stop);
    drainMainContext();
    ASSERT_TRUE(updated.done());
    EXPECT_EQ(tray->menus.size(), s.menus) << s.start << s.stop;
    EXPECT_EQ(tray->menus.back()[3].disabled, !s.start);
    EXPECT_EQ(tray->menus.back()[4].disabled, !s.stop);
  }

  // A failing rebuild is swallowed and the flags keep their new values.
  tray->failing = {"setMenu"};
  // The flags go from false, true to true, true, so a rebuild is tried. The fake records the menu
  // even though the call fails, which makes it the fifth.
  Task<void> failed = service->updateProcessActionAvailability(true, true);
  drainMainContext();
  ASSERT_TRUE(failed.done());
  failed.result();
  EXPECT_EQ(tray->menus.size(), 5u);
  // The same flags again count as no change, even after a failed rebuild, so there is no sixth
  // attempt.
  Task<void> same = service->updateProcessActionAvailability(true, true);
  drainMainContext();
  EXPECT_EQ(tray->menus.size(), 5u);
}

TEST_F(DesktopLifecycleTest, FlagsSetBeforeTheTrayStepGoIntoItsFirstMenu) {
  build();
  // Holds the tray step at its first call. The start-up still completes, since it does not wait
  // for the tray.
  tray->holding = {"setIcon"};
  start(false);
  Task<void> updated = service->updateProcessActionAvailability(true, false);
  drainMainContext();
  EXPECT_TRUE(tray->menus.empty()) << "no menu before the icon";
  tray->release("setIcon");
  drainMainContext();
  // The first menu is built from the flags as they are at that moment, so the early update needs
  // no second menu.
  ASSERT_EQ(tray->menus.size(), 1u);
  EXPECT_FALSE(tray->menus.front()[3].disabled);
  EXPECT_TRUE(tray->menus.front()[4].disabled);
}

TEST_F(DesktopLifecycleTest, TrayFailuresEndTheTrayStepAndNotificationsAreStillSetUp) {
  struct Case {
    const char* name;
    bool withTray;
    const char* failing;
    std::size_t menus;
  };
  // A failed icon ends the tray step before the menu, so 0 menus. A failed menu still counts as 1,
  // because the fake records the attempt.
  const Case cases[] = {
      {"icon fails", true, "setIcon", 0},
      {"menu fails", true, "setMenu", 1},
      {"no tray", false, "", 0},
  };
  for (const auto& c : cases) {
    log->clear();
    window = std::make_shared<FakeWindowControl>(log);
    tray = std::make_shared<FakeTray>(log);
    tray->failing = {c.failing};
    build(c.withTray);
    start(false);
    EXPECT_EQ(tray->menus.size(), c.menus) << c.name;
    EXPECT_EQ(countOf(*log, "notifications.initialize(Harbright)"), 1) << c.name;
    EXPECT_TRUE(window->visible) << c.name;
  }
}

TEST_F(DesktopLifecycleTest, TheExitRunsOnceInOrder) {
  build();
  start(false);
  int exits = 0;
  service->onExit = [&]() -> Task<void> {
    ++exits;
    log->push_back("onExit");
    // The hook takes 3000 ms of virtual time, well within the 20000 ms after which the service
    // stops waiting for a hook.
    return delay(3000, {}, clock);
  };
  tray->click("exit_app");
  tray->click("exit_app");
  drainMainContext();
  Task<void> again = service->exitApplication();
  // Done without draining the main context: a further call during the exit returns at once and
  // does not wait for the exit that is running.
  EXPECT_TRUE(again.done());
  log->clear();
  clock.advance(std::chrono::milliseconds(3000));
  drainMainContext();
  EXPECT_EQ(exits, 1);
  // An exact list, since the order matters: the icon goes first, then the listeners, so that the
  // close is not taken for a user's request to hide. The close interception must be off before
  // close is called.
  EXPECT_EQ(*log, (std::vector<std::string>{"tray.destroy", "window.removeListener", "tray.removeListener",
                                            "window.setPreventClose(false)", "window.close"}));
  EXPECT_TRUE(window->closed);
  EXPECT_TRUE(service->exiting());
}

// Fails through its task after 10 ms instead of throwing from the call. The clock is held by
// reference across the wait, so it must outlive the coroutine; the fixture's clock does.
Task<void> failingLater(Clock& clock) {
  co_await delay(10, {}, clock);
  throw StateError("The controller could not shut down.");
}

TEST_F(DesktopLifecycleTest, AnExitHookThatFailsOrNeverEndsStillClosesTheWindow) {
  struct Case {
    const char* name;
    // The virtual time from the call of exitApplication to the first closing step. For the hook
    // that never ends, this is the service's own limit on the wait.
    int closesAfterMs;
  };
  const Case cases[] = {{"throws at once", 0}, {"fails later", 10}, {"never ends", 20000}};
  for (const auto& c : cases) {
    log->clear();
    window = std::make_shared<FakeWindowControl>(log);
    tray = std::make_shared<FakeTray>(log);
    build();
    start(false);
    Completion<void> never;
    // A std::string, so that the comparisons in the hook compare text and not pointers. The hook
    // holds its own copy.
    std::string name = c.name;
    service->onExit = [&, name]() -> Task<void> {
      if (name == "throws at once") throw StateError("No controller.");
      if (name == "fails later") return failingLater(clock);
      return never.task();
    };
    Task<void> exited = service->exitApplication();
    drainMainContext();
    if (c.closesAfterMs > 0) {
      // Stops one millisecond short, at 9 or 19999, where nothing may be torn down yet. The next
      // millisecond reaches the hook's failure or the limit.
      clock.advance(std::chrono::milliseconds(c.closesAfterMs - 1));
      EXPECT_EQ(countOf(*log, "tray.destroy"), 0) << c.name << ": not before the hook's end or its bound";
      clock.advance(std::chrono::milliseconds(1));
    }
    drainMainContext();
    ASSERT_TRUE(exited.done()) << c.name;
    exited.result();
    EXPECT_TRUE(window->closed) << c.name;
    EXPECT_TRUE(
        inOrder(*log, {"tray.destroy", "window.removeListener", "window.setPreventClose(false)", "window.close"}))
        << c.name;
    never.complete();  // the hook ends late; nothing more happens
    drainMainContext();
    EXPECT_EQ(countOf(*log, "window.close"), 1) << c.name;
  }
}

TEST_F(DesktopLifecycleTest, FailingExitStepsDoNotStopTheNextAndAFailedCloseQuits) {
  build();
  start(false);
  // Three of the closing steps fail here. The calls after each of them must still be made, or one
  // broken plug-in would keep the application open.
  tray->failing = {"destroy"};
  window->failing = {"setPreventClose", "close"};
  Task<void> exited = service->exitApplication();
  drainMainContext();
  ASSERT_TRUE(exited.done());
  // Quitting the application is the fallback for a failed close, so it comes last.
  EXPECT_TRUE(inOrder(*log, {"tray.destroy", "window.removeListener", "tray.removeListener",
                             "window.setPreventClose(false)", "window.close", "quit"}));

  // A close that works does not quit on its own.
  log->clear();
  window = std::make_shared<FakeWindowControl>(log);
  tray = std::make_shared<FakeTray>(log);
  build();
  start(false);
  Task<void> closed = service->exitApplication();
  drainMainContext();
  EXPECT_EQ(countOf(*log, "quit"), 0);
}

TEST_F(DesktopLifecycleTest, NothingDuringTheExitStartsProjectsOrTouchesTheTrayAgain) {
  build();
  start(false);
  // Holds the exit open between the hook and the closing steps, which is when a user can still
  // click.
  Completion<void> shutdown;
  int starts = 0, stops = 0;
  service->onStartAll = [&] {
    ++starts;
    return completedTask();
  };
  service->onStopAll = [&] {
    ++stops;
    return completedTask();
  };
  service->onExit = [&] { return shutdown.task(); };
  tray->click("exit_app");
  drainMainContext();
  ASSERT_TRUE(service->exiting());

  log->clear();
  // This includes a second exit_app, which must not start another exit.
  for (const char* key : {"start_all", "stop_all", "show_window", "hide_window", "exit_app"}) tray->click(key);
  window->requestClose();
  // Both flags change here, which would rebuild the menu at any other time.
  Task<void> updated = service->updateProcessActionAvailability(true, true);
  drainMainContext();
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(stops, 0);
  // The message is evaluated only when the check fails, so the first entry is not read from an
  // empty log.
  EXPECT_TRUE(log->empty()) << (*log)[0];

  shutdown.complete();
  drainMainContext();
  EXPECT_TRUE(window->closed);
  // Now the tray is destroyed as well. The fake keeps calls made after destroy in afterDestroy,
  // which must stay empty.
  Task<void> late = service->updateProcessActionAvailability(false, true);
  drainMainContext();
  EXPECT_TRUE(tray->afterDestroy.empty()) << tray->afterDestroy.front();
  // The one menu is from the start-up; neither of the two updates added another.
  EXPECT_EQ(tray->menus.size(), 1u);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
