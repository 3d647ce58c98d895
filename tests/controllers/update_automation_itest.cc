/*
 * Runs the update automation through its phases, from the feed check over download and idle wait
 * to the hand-over that ends the application. The fixture gives it callbacks that read plain
 * fields, so a test changes a field to change what the automation sees next. Two kinds of time are
 * at work: timers move only when the virtual clock is advanced, while the fake library answers in
 * real time, so tests advance the clock and then run the loop until a phase or mark appears. A
 * test calls build() or start() before it touches the automation.
 */
#include "controllers/update_automation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "fakes/fake_programs.h"
#include "fakes/velopack/fake_velopack_control.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

constexpr const char kFeed[] = "https://updates.example/harbright";
constexpr const char kBlocked[] =
    "AI is active on at least one tunnel. Restart & Update will be available when AI activity becomes idle.";

// The real service over the fake library, notify-send's stand-in, and the
// controller's part played by plain fields; time is virtual.
class UpdateAutomationTest : public ::testing::Test {
 protected:
  // The environment variable points at desktop.json before that file exists; the body then writes
  // it, with the log path that notifySendRuns() reads back.
  UpdateAutomationTest()
      : fake(dir.path()), desktopEnv("FAKE_DESKTOP_COMMANDS_SCENARIO", dir.file("desktop.json").c_str()) {
    test::writeFile(dir.file("desktop.json"), json{{"log", dir.file("desktop.jsonl")}}.dump());
    NotificationService::Options options;
    options.notifySendProgram = test::fakeProgram("desktop/notify-send");
    options.gdbusProgram = test::fakeProgram("desktop/gdbus");
    options.clock = &clock;
    options.executablePath = fixedExecutablePath(dir.file("bin/harbright"));
    notifications = std::make_unique<NotificationService>(nullptr, options);
  }

  // The callbacks look at the fields each time they are called, so a test may flip aiActive or
  // workRunning long after this call. The feed and library are read when the service factory runs,
  // so a test that wants other values sets them beforehand.
  UpdateAutomation& build() {
    UpdateAutomation::Inputs inputs;
    inputs.started = [this] { return started; };
    inputs.aiActive = [this] { return aiActive; };
    inputs.workRunning = [this] { return workRunning; };
    // onRefresh runs before failRefresh is read, so a hook that sets failRefresh makes this very
    // refresh fail. The time is noted first, which counts failed refreshes too.
    inputs.refresh = [this]() -> Task<void> {
      refreshTimes.push_back(now());
      if (onRefresh) onRefresh();
      if (failRefresh) return Task<void>::fromError(std::make_exception_ptr(StateError("refresh failed")));
      return completedTask();
    };
    inputs.notify = [this] { ++notified; };
    inputs.setStatusMessage = [this](std::string message) { statusLine = std::move(message); };
    inputs.showNotification = [this](std::string title, std::string body, NotificationKind kind) {
      return notifications->show(std::move(title), std::move(body), kind);
    };
    inputs.exitApplication = [this]() -> Task<void> {
      exitTimes.push_back(now());
      if (failExit) return Task<void>::fromError(std::make_exception_ptr(StateError("exit failed")));
      return completedTask();
    };
    automation = std::make_unique<UpdateAutomation>(std::move(inputs), clock, [this] {
      VelopackUpdateService::Options options;
      options.libraryPath = library;
      // Answers every lookup with nothing, so variables set on the machine running the tests do
      // not reach the service this way.
      options.environment = [](const std::string&) { return std::nullopt; };
      return std::make_unique<VelopackUpdateService>(feed, options);
    });
    return *automation;
  }
  // Sets the availability state first, then asks for the timers, which are armed only if started
  // is true and the feed and library are usable.
  UpdateAutomation& start() {
    build();
    automation->_initializeUpdateAvailabilityState();
    automation->_startUpdateAutomation();
    return *automation;
  }
  long now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - origin).count();
  }
  const UpdateStatus& status() const { return automation->updateStatus(); }
  void expectStatus(UpdatePhase phase, const std::string& message, std::optional<std::string> version = std::nullopt) {
    EXPECT_EQ(status().phase(), phase);
    EXPECT_EQ(status().message(), message);
    EXPECT_EQ(status().version(), version);
  }
  bool settledIn(UpdatePhase phase) {
    return test::runUntil([&] { return status().phase() == phase; });
  }
  void await(const Task<void>& task) { test::await(task); }
  // Downloads version 2.0.0 by hand, so that it is ready.
  void makeReady() {
    fake.setScenario({{"checkCode", 0}, {"version", "2.0.0"}});
    await(automation->downloadUpdate());
    ASSERT_EQ(status().phase(), UpdatePhase::ready);
  }
  // Lets the 2 s check run to its end (the library answers in real time).
  void passInitialCheck() {
    clock.advance(2000ms);
    ASSERT_TRUE(test::runUntil([&] {
      UpdatePhase phase = status().phase();
      return phase != UpdatePhase::checking && phase != UpdatePhase::downloading;
    }));
    drainMainContext();
  }
  std::vector<json> notifySendRuns() const {
    std::vector<json> out;
    std::istringstream lines(test::readFile(dir.file("desktop.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
      json run = json::parse(line, nullptr, false);
      if (run.value("program", "") == "notify-send") out.push_back(run);
    }
    return out;
  }
  // Counts over the whole test, not since the last setScenario(): DownloadResults still finds its
  // one download after two more scenarios.
  int count(const std::string& function) const {
    auto functions = fake.functions();
    return static_cast<int>(std::count(functions.begin(), functions.end(), function));
  }

  VirtualClock clock;
  std::chrono::steady_clock::time_point origin = clock.monotonicNow();
  test::TempDir dir;
  test::FakeVelopack fake;
  test::ScopedEnv desktopEnv;
  std::unique_ptr<NotificationService> notifications;
  std::string feed = kFeed;
  std::string library = test::fakeVelopackLibrary();
  bool started = true;
  bool aiActive = false;
  bool workRunning = false;
  bool failRefresh = false;
  bool failExit = false;
  std::function<void()> onRefresh;
  int notified = 0;
  std::string statusLine;
  std::vector<long> refreshTimes;
  std::vector<long> exitTimes;
  // Declared last so that it is destroyed first, while the clock, the notification service and the
  // fields its callbacks reach still exist.
  std::unique_ptr<UpdateAutomation> automation;
};

TEST_F(UpdateAutomationTest, StartUpWithoutAUsableFeedOrLibrary) {
  struct Case {
    const char* name;
    std::string feed;
    std::string library;
    UpdatePhase phase;
    const char* message;
    const char* shownFeed;
  };
  // A feed of blanks counts as not configured and is shown as empty. In the http case the query is
  // shown as four bullets, so the key's value does not appear in the status.
  const Case cases[] = {
      {"no feed", "  ", test::fakeVelopackLibrary(), UpdatePhase::disabled, "Update feed is not configured.", ""},
      {"no library", kFeed, dir.file("missing.so"), UpdatePhase::error,
       "Velopack native library is not bundled in this build.", kFeed},
      {"http feed", "http://updates.example/feed?key=1", test::fakeVelopackLibrary(), UpdatePhase::error,
       "Update feed must use HTTPS.", "http://updates.example/feed?\u2022\u2022\u2022\u2022"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed = c.feed;
    library = c.library;
    notified = 0;
    // Replaces the automation of the case before. An unusable feed or library is reported once at
    // start and arms no timer, so the 40 minutes further on bring no library call.
    start();
    expectStatus(c.phase, c.message);
    EXPECT_EQ(status().feedUrl(), c.shownFeed);
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(automation->timersArmed());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // A manual check says so again; a download does nothing more.
    await(automation->checkForUpdates());
    expectStatus(c.phase, c.message);
    EXPECT_EQ(notified, 2);
    clock.advance(40min);
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST_F(UpdateAutomationTest, UsableFeedStartsIdleWithTheFeedAndArmsTheTimersOnlyWhenStarted) {
  feed = "https://user:pw@updates.example/feed";
  // start() sets the idle state but arms nothing while started is false; a second
  // _startUpdateAutomation() after the flag turns true arms the timers.
  started = false;
  start();
  expectStatus(UpdatePhase::idle, "");
  EXPECT_EQ(status().feedUrl(), "https://\u2022\u2022\u2022\u2022@updates.example/feed");
  EXPECT_TRUE(status().enabled());
  EXPECT_FALSE(automation->timersArmed());
  started = true;
  automation->_startUpdateAutomation();
  EXPECT_TRUE(automation->timersArmed());
  automation->stop();
  EXPECT_FALSE(automation->timersArmed());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(UpdateAutomationTest, TheTimerChecksDownloadsNotifiesAndAppliesWhenIdle) {
  fake.setScenario({{"checkCode", 0}, {"version", "2.0.0"}});
  start();
  clock.advance(1999ms);
  EXPECT_TRUE(fake.calls().empty());
  clock.advance(1ms);
  // The check begins inside advance() itself, so the phase has already moved on before the loop
  // runs.
  EXPECT_NE(status().phase(), UpdatePhase::idle);
  ASSERT_TRUE(settledIn(UpdatePhase::ready));
  expectStatus(UpdatePhase::ready, "Update 2.0.0 is ready and will install automatically when idle.", "2.0.0");
  // Announced, then the download's own try marks the idle period.
  ASSERT_TRUE(test::runUntil([&] { return automation->_idleSince().has_value(); }));
  EXPECT_EQ(count("vpkc_download_updates"), 1);
  EXPECT_TRUE(fake.allReleasedOnce());

  auto runs = notifySendRuns();
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> args = runs[0]["args"];
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "\u2b06\ufe0f Harbright update ready");
  EXPECT_EQ(args.back(), "The update is downloaded and will install automatically after a short idle period.");
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 4), ElementsAre("-a", "Harbright", "-t", "15000"));

  // Marked at 2 s; the tick at 20 s is the first 15 s later.
  clock.advance(17999ms);
  // 2000 + 17999 = 19999 ms. The 15 s were full at 17 s, but the next 5 s tick after that comes at
  // 20 s, so not even the refresh has run yet.
  EXPECT_TRUE(exitTimes.empty());
  EXPECT_TRUE(refreshTimes.empty());
  clock.advance(1ms);
  ASSERT_TRUE(test::runUntil([&] { return !exitTimes.empty(); }));
  EXPECT_THAT(refreshTimes, ElementsAre(20000));
  EXPECT_THAT(exitTimes, ElementsAre(20000));
  expectStatus(UpdatePhase::applying, "Restarting Harbright to apply the update...", "2.0.0");
  EXPECT_EQ(count("vpkc_wait_exit_then_apply_updates"), 1);
  EXPECT_TRUE(fake.allReleasedOnce());
}

TEST_F(UpdateAutomationTest, CheckResults) {
  struct Case {
    const char* name;
    json scenario;
    UpdatePhase phase;
    const char* message;
    std::optional<std::string> version;
  };
  // Code 0 is an offer, 2 none and 4 an error carrying lastError. An offer without a version is
  // still an offer: the status has no version and the message keeps an empty gap where it would
  // stand.
  const Case cases[] = {
      {"found",
       {{"checkCode", 0}, {"version", "2.1.0"}},
       UpdatePhase::available,
       "Update 2.1.0 is available.",
       "2.1.0"},
      {"found without a version",
       {{"checkCode", 0}, {"version", nullptr}},
       UpdatePhase::available,
       "Update  is available.",
       std::nullopt},
      {"none", {{"checkCode", 2}}, UpdatePhase::upToDate, "You are up to date.", std::nullopt},
      {"error",
       {{"checkCode", 4}, {"lastError", "feed is broken"}},
       UpdatePhase::error,
       "feed is broken",
       std::nullopt},
  };
  build();
  // The timers are not started, so the checks are just those the test asks for. A check alone must
  // not download, as the count at the end shows.
  automation->_initializeUpdateAvailabilityState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setScenario(c.scenario);
    await(automation->checkForUpdates());
    expectStatus(c.phase, c.message, c.version);
    EXPECT_EQ(status().feedUrl(), kFeed);
  }
  EXPECT_EQ(count("vpkc_download_updates"), 0);
}

TEST_F(UpdateAutomationTest, AReadyUpdateIsRestatedByLaterChecks) {
  aiActive = true;  // keeps the automatic apply away
  start();
  makeReady();
  struct Case {
    const char* name;
    json scenario;
    UpdatePhase phase;
    const char* message;
    const char* version;
  };
  // Order matters: the newer version comes last because it replaces the remembered 2.0.0 that the
  // earlier cases rely on. Blanks around a version are ignored, so the first case counts as the
  // same one. Even a failed check keeps the ready state instead of turning to error.
  const Case cases[] = {
      {"same version",
       {{"checkCode", 0}, {"version", " 2.0.0 "}},
       UpdatePhase::ready,
       "Update 2.0.0 is ready to install.",
       "2.0.0"},
      {"no version",
       {{"checkCode", 0}, {"version", nullptr}},
       UpdatePhase::ready,
       "Update 2.0.0 is ready to install.",
       "2.0.0"},
      {"no update", {{"checkCode", 1}}, UpdatePhase::ready, "Update 2.0.0 is ready to install.", "2.0.0"},
      {"error",
       {{"checkCode", 9}, {"lastError", "offline"}},
       UpdatePhase::ready,
       "Update 2.0.0 is ready to install.",
       "2.0.0"},
      {"newer version",
       {{"checkCode", 0}, {"version", "2.1.0"}},
       UpdatePhase::available,
       "Update 2.1.0 is available.",
       "2.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setScenario(c.scenario);
    await(automation->checkForUpdates());
    expectStatus(c.phase, c.message, std::string(c.version));
  }
  // After a newer version was found, nothing is remembered as ready.
  fake.setScenario({{"checkCode", 1}});
  await(automation->checkForUpdates());
  expectStatus(UpdatePhase::upToDate, "You are up to date.");
}

TEST_F(UpdateAutomationTest, TheTimerRestatesAReadyUpdateAndTriesToApplyIt) {
  start();
  // Set before the download so that its own try to apply finds work running and leaves no idle
  // mark; otherwise the mark seen at the end could come from that try.
  workRunning = true;
  makeReady();
  EXPECT_FALSE(automation->_idleSince());
  workRunning = false;
  // The check at 2 s restates the update and tries to apply it at once,
  // before the first 5 s tick: that try marks the idle period.
  fake.setScenario({{"checkCode", 1}});
  clock.advance(2000ms);
  // Waits for the wording, not the phase: the phase is ready already, and the download's message
  // speaks of installing when idle, so this text shows that the check has restated the update.
  ASSERT_TRUE(test::runUntil([&] { return status().message() == "Update 2.0.0 is ready to install."; }));
  ASSERT_TRUE(test::runUntil([&] { return automation->_idleSince().has_value(); }));
  EXPECT_EQ(status().version(), "2.0.0");
}

TEST_F(UpdateAutomationTest, DownloadResults) {
  build();
  automation->_initializeUpdateAvailabilityState();
  fake.setScenario({{"checkCode", 0}, {"version", "2.0.0"}, {"download", false}, {"lastError", "disk full"}});
  await(automation->downloadUpdate());
  expectStatus(UpdatePhase::error, "disk full", "2.0.0");
  fake.setScenario({{"checkCode", 1}});
  // downloadUpdate() checks the feed afresh, so the new scenario ends in up to date and the error
  // goes away.
  await(automation->downloadUpdate());
  expectStatus(UpdatePhase::upToDate, "You are up to date.");
  EXPECT_TRUE(notifySendRuns().empty());

  // While a check runs, a download does nothing.
  fake.setScenario({{"checkCode", 1}, {"checkDelayMs", 100}});
  Task<void> checking = automation->checkForUpdates();
  expectStatus(UpdatePhase::checking, "Checking for updates...");
  Task<void> download = automation->downloadUpdate();
  EXPECT_TRUE(download.done());
  await(checking);
  // The one download counted is the failed one from the start of this test.
  EXPECT_EQ(count("vpkc_download_updates"), 1);
}

TEST_F(UpdateAutomationTest, TheDownloadingMessageNamesTheVersionOffered) {
  build();
  automation->_initializeUpdateAvailabilityState();
  fake.setScenario({{"checkCode", 0}, {"version", "2.0.0"}, {"downloadDelayMs", 100}});
  await(automation->checkForUpdates());
  // Version 2.0.0 is known from the check just made, so the message can name it as soon as the
  // call returns. The 100 ms delay keeps the download from finishing before the status is read.
  Task<void> download = automation->downloadUpdate();
  expectStatus(UpdatePhase::downloading, "Downloading update 2.0.0 in background...", "2.0.0");
  await(download);
  expectStatus(UpdatePhase::ready, "Update 2.0.0 is ready and will install automatically when idle.", "2.0.0");
}

TEST_F(UpdateAutomationTest, ABlockedUpdateWaitsForFifteenUnblockedSeconds) {
  aiActive = true;
  start();
  makeReady();
  EXPECT_EQ(notifySendRuns().back()["args"].back(),
            "The update is downloaded and will install automatically after active work becomes idle.");

  // A manual apply only explains, in the status line.
  await(automation->applyReadyUpdate());
  // The reason goes to the status line only; the update itself stays ready, so a later try remains
  // possible.
  EXPECT_EQ(statusLine, kBlocked);
  EXPECT_EQ(automation->updateApplyBlockReason(), kBlocked);
  EXPECT_EQ(status().phase(), UpdatePhase::ready);

  passInitialCheck();
  EXPECT_EQ(status().phase(), UpdatePhase::ready);
  // 2 + 58 = 60 s. Twelve 5 s ticks have passed with AI active, and none may set the idle mark.
  clock.advance(58s);
  EXPECT_TRUE(exitTimes.empty());
  EXPECT_FALSE(automation->_idleSince());

  // Idle from 60 s: the tick at 65 s marks it; a busy tick at 70 s starts
  // the window again; marked at 75 s, applied at 90 s.
  aiActive = false;
  clock.advance(5s);
  ASSERT_TRUE(automation->_idleSince());
  workRunning = true;
  clock.advance(5s);
  EXPECT_FALSE(automation->_idleSince());
  workRunning = false;
  clock.advance(5s);
  EXPECT_TRUE(automation->_idleSince());
  clock.advance(10s);
  // At 85 s only 10 s have passed since the mark at 75 s, too early even for the refresh that
  // precedes an apply.
  EXPECT_TRUE(refreshTimes.empty());
  clock.advance(5s);
  ASSERT_TRUE(test::runUntil([&] { return !exitTimes.empty(); }));
  EXPECT_THAT(refreshTimes, ElementsAre(90000));
  EXPECT_THAT(exitTimes, ElementsAre(90000));
  EXPECT_EQ(automation->updateApplyBlockReason(), "");
}

TEST_F(UpdateAutomationTest, TheRefreshBeforeAnApplyCanStillStopIt) {
  start();
  makeReady();
  passInitialCheck();
  struct Case {
    const char* name;
    std::function<void()> during;
  };
  const Case cases[] = {
      {"refresh fails", [this] { failRefresh = true; }},
      {"refresh finds AI activity", [this] { aiActive = true; }},
      {"refresh finds a restart", [this] { workRunning = true; }},
      {"controller stopped", [this] { started = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts unblocked; its hook sets the flag only during the refresh, after the
    // automation has found nothing in the way. So the apply can be stopped only if the conditions
    // are tested again once the refresh is over.
    failRefresh = aiActive = workRunning = false;
    started = true;
    refreshTimes.clear();
    onRefresh = c.during;
    // At most 5 s pass until a tick marks the idle period and 15 s more until the refresh, so 25 s
    // are enough for one attempt.
    clock.advance(25s);
    EXPECT_FALSE(refreshTimes.empty());
    EXPECT_TRUE(exitTimes.empty());
    EXPECT_EQ(status().phase(), UpdatePhase::ready);
  }
  EXPECT_EQ(count("vpkc_wait_exit_then_apply_updates"), 0);
}

TEST_F(UpdateAutomationTest, FailedHandOvers) {
  struct Case {
    const char* name;
    json scenario;
    const char* message;
  };
  // One leading "Bad state: ", the prefix a StateError's text carries, is dropped for display. The
  // third case sends a library text that begins with these words itself, and there they must stay.
  const Case cases[] = {
      {"nothing pending", {{"pending", "none"}}, "Velopack could not prepare the downloaded update."},
      {"manager refused", {{"manager", "false"}, {"lastError", "locked"}}, "locked"},
      {"only the first prefix goes", {{"manager", "false"}, {"lastError", "Bad state: locked"}}, "Bad state: locked"},
      {"apply refused", {{"apply", false}, {"lastError", "no space left"}}, "no space left"},
  };
  aiActive = true;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeReady();
    aiActive = false;
    // Changed only after makeReady(), so the download succeeds and the failure falls on the
    // hand-over. Activity is off just for this manual apply and on again before the next download,
    // which keeps the automatic apply from stepping in.
    fake.setScenario(c.scenario);
    await(automation->applyReadyUpdate());
    expectStatus(UpdatePhase::error, c.message, "2.0.0");
    EXPECT_TRUE(exitTimes.empty());
    aiActive = true;
  }
  EXPECT_TRUE(fake.allReleasedOnce());
}

TEST_F(UpdateAutomationTest, OnceHandedOverTheProcessLeavesAndStaysApplying) {
  aiActive = true;
  start();
  makeReady();
  aiActive = false;
  // The exit fails after the library has taken the update. The phase must stay at applying, since
  // a return to ready would let the same update be handed over twice.
  failExit = true;
  fake.setScenario(json::object());
  await(automation->applyReadyUpdate());
  EXPECT_EQ(exitTimes.size(), 1u);
  expectStatus(UpdatePhase::applying, "Restarting Harbright to apply the update...", "2.0.0");
  // Nothing runs twice while applying.
  await(automation->applyReadyUpdate());
  await(automation->checkForUpdates());
  await(automation->downloadUpdate());
  EXPECT_EQ(exitTimes.size(), 1u);
  EXPECT_EQ(count("vpkc_wait_exit_then_apply_updates"), 1);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
