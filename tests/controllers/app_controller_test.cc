/*
 * Runs AppController against scripted services on a virtual clock and checks what it calls,
 * publishes and leaves behind. A test usually scripts its service answers first, because
 * construction already reads preferences and the cached status, then builds or starts the
 * controller and moves the clock forward. The shared log stamps calls with the virtual
 * millisecond, so both the order and the delays of the three start-up chains can be compared.
 * Chain A runs at time zero, chain B loads projects and profiles from 650 ms, and chain C does
 * slower upkeep from 750 ms. Further tests hold or fail single answers to cover shutdown, retries,
 * coalesced notifications and console text limits.
 */
#include "controllers/app_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "fakes/controller/scripted_services.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using test::ScriptedControllerServices;
using ::testing::ElementsAre;

// The profile text is passed on untouched, so a test can hand the controller a padded or empty
// name and see how it is normalised.
ProjectProfile project(const std::string& id, const std::string& profile, bool autoStart = true) {
  return ProjectProfile(ProjectProfile::Fields{id, id, "/work/" + id, false, "serena", "", "", "tunnel-client", profile,
                                               "run --profile {profile}", "/work/" + id, autoStart, true, 2, "OpenAI",
                                               "ChatGPT", ""});
}

TunnelProfile tunnel(const std::string& name, const std::string& console = "") {
  TunnelProfile::Fields fields;
  fields.name = name;
  fields.path = "/profiles/" + name + ".yaml";
  fields.consoleText = console;
  return TunnelProfile(fields);
}

// The executable set here is what the snapshot later reports as its tunnelClientPath.
TunnelObserverResult observed(std::vector<std::string> names) {
  TunnelObserverResult result;
  for (const auto& name : names) result.profiles.push_back(tunnel(name));
  result.executable = "/usr/bin/tunnel-client";
  return result;
}

class AppControllerTest : public ::testing::Test {
 protected:
  AppControllerTest() : services(clock) {}

  // Creates the controller without initializing it, so that construction and pre-start behaviour
  // can be examined. Script anything the constructor reads before this call.
  AppController& build() {
    controller = std::make_unique<AppController>(services.bundle());
    listening = controller->addListener([this] { ++notifications; });
    return *controller;
  }
  // Returns once initialize completes, which happens at time zero; the steps of chains B and C are
  // still waiting on the clock, and a test must advance it to see them.
  AppController& start() {
    build();
    test::await(controller->initialize());
    return *controller;
  }
  void advance(std::chrono::milliseconds by) { clock.advance(by); }
  // The log from the first entry at or after `ms` on, calls only.
  std::vector<std::string> callsAt(int ms) const {
    std::vector<std::string> out;
    for (const auto& entry : services.log.entries()) {
      // An entry has the form "650 store.load": the number before the first space is the time and
      // the rest is the call. Only an exact match counts, so callsAt(649) leaves out an entry
      // stamped 650.
      if (std::stoi(entry.substr(0, entry.find(' '))) == ms) out.push_back(entry.substr(entry.find(' ') + 1));
    }
    return out;
  }
  // Tray updates are dropped by prefix so that the exact sequences compared with ElementsAre do
  // not depend on when or how often the tray is told.
  std::vector<std::string> withoutTray(std::vector<std::string> calls) const {
    std::erase_if(calls,
                  [](const std::string& c) { return c.starts_with("lifecycle.updateProcessActionAvailability"); });
    return calls;
  }

  // The declaration order matters. The services are constructed with the clock, so it must come
  // first, and destruction in reverse releases the subscription, then the controller, then the
  // services it was built on.
  VirtualClock clock;
  ScriptedControllerServices services;
  std::unique_ptr<AppController> controller;
  Subscription listening;
  int notifications = 0;
};

// Construction makes three reads and nothing more. Ten seconds later the log still has three
// entries, so no timer or listener came to life before initialize.
TEST_F(AppControllerTest, ConstructionReadsPreferencesAndCacheAndStartsNothing) {
  services.preferences->theme = ThemePreference::dark;
  services.preferences->language = AppLanguage::thai;
  services.environment->cached = test::scriptedEnvironmentStatus("cached");
  auto& c = build();
  EXPECT_THAT(services.log.calls(),
              ElementsAre("preferences.loadTheme", "preferences.loadLanguage", "environment.loadCachedStatusSync"));
  EXPECT_EQ(c.themePreference(), ThemePreference::dark);
  EXPECT_EQ(c.language(), AppLanguage::thai);
  ASSERT_TRUE(c.environmentStatus());
  EXPECT_EQ(c.environmentStatus()->message(), "cached");
  EXPECT_EQ(c.statusMessage(), "Initializing manager...");
  // This is the version shown until a package version has been read; it also remains when that
  // read fails.
  EXPECT_EQ(c.appVersion(), "0.1.0.65");
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(services.profiles->console.listenerCount(), 0u);
  advance(10s);
  EXPECT_EQ(services.log.entries().size(), 3u);
}

// Walks through one undisturbed start. Chain B acts at 650 and 2150 ms, chain C at 750, 4000 and
// 4900 ms, and the advances below add up to exactly those times.
TEST_F(AppControllerTest, StartUpTimeline) {
  // The three profiles cover a match with a discovered tunnel, a name needing trimming and
  // lower-casing, and an empty one. The synchronize call below therefore lists "alpha beta" for
  // the projects: " Beta " is normalised and p3 adds nothing.
  services.store->loads.setFallback({project("p1", "alpha"), project("p2", " Beta "), project("p3", "")});
  services.profiles->discoveries.setFallback(observed({"alpha", "gamma"}));
  services.version->reads.answer(PackageVersion{"1.4.2", "88"});
  build();
  // The constructor's reads are also stamped 0, so they are cleared before callsAt(0) is compared.
  services.log.clear();
  test::await(controller->initialize());
  EXPECT_EQ(controller->statusMessage(), "Loading manager state in background...");

  // Chain A runs at once; initialize itself completes without waiting.
  EXPECT_THAT(
      withoutTray(callsAt(0)),
      ElementsAre("supervisor.startMonitoring", "lifecycle.setTrayActions", "version.read", "identity.getOrCreate",
                  "tokenUsage.bindCached installation-1", "tokenUsage.refreshFromServer", "tokenUsage.syncNow"));
  EXPECT_EQ(controller->appVersion(), "1.4.2.88");
  EXPECT_EQ(controller->installationId(), "installation-1");

  // One millisecond short of the delay, to show that chain B starts at 650 ms and not earlier.
  advance(649ms);
  EXPECT_TRUE(callsAt(649).empty());
  advance(1ms);
  // The estimate pairs each discovered profile with the directory of the project that uses it.
  // Alpha belongs to p1 and gets /work/p1, while gamma has no project and is sent with nothing
  // after the @.
  EXPECT_THAT(
      withoutTray(callsAt(650)),
      ElementsAre("environment.ensureSerenaLifecycleToolsIfInstalled", "store.load", "profiles.discover",
                  "profiles.estimateSessionTokensByProfile alpha@/work/p1 gamma@", "tokenUsage.recordSessionUsage",
                  "profiles.synchronizeAutoRestartProfiles alpha gamma | alpha beta", "profiles.startMonitoring"));
  EXPECT_EQ(controller->statusMessage(), "Manager state refreshed");
  ASSERT_TRUE(controller->snapshot());
  EXPECT_EQ(controller->snapshot()->projects().size(), 3u);
  EXPECT_EQ(controller->snapshot()->dataDirectory(), "/data/HarbrightDesktop");
  EXPECT_EQ(controller->snapshot()->tunnelClientPath(), "/usr/bin/tunnel-client");

  advance(100ms);
  EXPECT_THAT(callsAt(750), ElementsAre("credentials.list", "startup.repairIfEnabled"));
  // 750 + 1400 = 2150 ms, which is 1500 ms after the refresh at 650 ms. The automatic start
  // receives p3 as well, although its profile is empty.
  advance(1400ms);
  EXPECT_THAT(callsAt(2150),
              ElementsAre("environment.isSerenaLifecycleRuntimeRefreshRequired", "supervisor.autoStart p1 p2 p3"));
  advance(1850ms);
  EXPECT_THAT(callsAt(4000),
              ElementsAre("environment.scan noUpdateCheck", "environment.ensureSerenaLifecycleToolsIfInstalled",
                          "environment.isSerenaLifecycleRuntimeRefreshRequired"));
  ASSERT_TRUE(controller->environmentStatus());
  EXPECT_EQ(controller->environmentStatus()->message(), "scanned");
  advance(900ms);
  EXPECT_THAT(callsAt(4900), ElementsAre("credentials.list"));
  // Then only the refresh schedule runs: every 30 s with the window shown.
  advance(60s);
  // The clock now stands at 64900 ms. The three discoveries are the first refresh at 650 ms and
  // the ticks at 30000 and 60000 ms, so the schedule counts from the start and not from the first
  // refresh.
  EXPECT_EQ(services.log.count("profiles.discover"), 3u);
  EXPECT_EQ(services.log.matching("profiles.discover").back().substr(0, 6), "60000 ");
  // The one timer left is the periodic refresh; the start-up chains have left none behind.
  EXPECT_EQ(clock.pendingTimers(), 1u);
}

// Ten seconds is long enough for every chain to finish and too short for the 30 s refresh, so a
// doubled count could only come from the second initialize. The two credential reads are chain C's
// own, at 750 and 4900 ms.
TEST_F(AppControllerTest, SecondInitializeAddsNothing) {
  start();
  test::await(controller->initialize());
  advance(10s);
  EXPECT_EQ(services.log.count("supervisor.startMonitoring"), 1u);
  EXPECT_EQ(services.log.count("version.read"), 1u);
  EXPECT_EQ(services.log.count("store.load"), 1u);
  EXPECT_EQ(services.log.count("credentials.list"), 2u);
  EXPECT_EQ(services.supervisor->runtimeEvents.listenerCount(), 1u);
  EXPECT_EQ(services.profiles->console.listenerCount(), 1u);
}

// At 300 ms chains B and C are both still in their first delay. Shutdown must end those waits and
// drop both event subscriptions, after which only the two disposals are logged, profiles before
// supervisor.
TEST_F(AppControllerTest, ShutdownInTheFirst650MsStopsEveryChain) {
  start();
  advance(300ms);
  services.log.clear();
  test::await(controller->shutdown());
  advance(20s);
  EXPECT_THAT(services.log.calls(), ElementsAre("profiles.dispose", "supervisor.dispose"));
  EXPECT_EQ(controller->statusMessage(), "Loading manager state in background...");
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(services.supervisor->runtimeEvents.listenerCount(), 0u);
  EXPECT_EQ(services.profiles->console.listenerCount(), 0u);
}

TEST_F(AppControllerTest, ShutdownBetweenChainSteps) {
  // Chain B is waiting for its automatic start, chain C for its scan.
  start();
  advance(1000ms);
  test::await(controller->shutdown());
  // Clearing after shutdown removes the disposal calls, so that anything logged from here on would
  // be a chain step that outlived it.
  services.log.clear();
  advance(20s);
  EXPECT_TRUE(services.log.entries().empty());
}

TEST_F(AppControllerTest, InitializeAfterShutdownDoesNothing) {
  build();
  // Shutting down a controller that was never initialized completes normally and is final: a later
  // initialize succeeds as a task but starts nothing.
  test::await(controller->shutdown());
  services.log.clear();
  test::await(controller->initialize());
  advance(10s);
  EXPECT_TRUE(services.log.entries().empty());
  EXPECT_FALSE(controller->started());
  EXPECT_THROW(test::await(controller->refreshRuntime()), StateError);
  // Refusals come as failed tasks, never as throws at the call.
  auto picked = controller->pickDirectory();
  EXPECT_TRUE(picked.failed());
}

// Disposal has to wait for a refresh in progress, because that refresh is still using the
// services. The held load stops the refresh in its first steps while shutdown is requested.
TEST_F(AppControllerTest, ShutdownWaitsForTheRunningRefreshAndPublishesNothingAfter) {
  start();
  auto held = services.store->loads.hold();
  advance(650ms);
  auto shutdown = controller->shutdown();
  EXPECT_FALSE(shutdown.done());
  EXPECT_EQ(services.log.count("profiles.dispose"), 0u);
  // The projects arrive after shutdown has begun, so the refresh ends without a snapshot and never
  // reaches synchronizing or monitoring.
  held.complete({project("p1", "alpha")});
  advance(1ms);
  test::await(shutdown);
  EXPECT_FALSE(controller->snapshot());
  EXPECT_EQ(services.log.count("profiles.synchronizeAutoRestartProfiles"), 0u);
  EXPECT_EQ(services.log.count("profiles.startMonitoring"), 0u);
  EXPECT_THAT(services.log.matching("profiles.dispose").size(), 1u);
}

// The wait for a running refresh is limited to 5000 ms from the shutdown call: not done after 4999
// ms, done one millisecond later, even though the load has never answered.
TEST_F(AppControllerTest, AHangingRefreshHoldsShutdownForFiveSecondsOnly) {
  start();
  auto held = services.store->loads.hold();
  advance(650ms);
  auto shutdown = controller->shutdown();
  advance(4999ms);
  EXPECT_FALSE(shutdown.done());
  EXPECT_EQ(services.log.count("profiles.dispose"), 0u);
  advance(1ms);
  test::await(shutdown);
  // The log still contains the start-up calls, so only the presence of both disposals is checked
  // here.
  EXPECT_THAT(services.log.calls(), ::testing::IsSupersetOf({"profiles.dispose", "supervisor.dispose"}));
  // The late answer publishes nothing.
  held.complete({project("p1", "alpha")});
  advance(1ms);
  EXPECT_FALSE(controller->snapshot());
}

TEST_F(AppControllerTest, ThemeAndLanguageReachTheViewsAtOnceAndAreStored) {
  build();
  int notified = 0;
  auto subscription = controller->addListener([&] { ++notified; });
  // With the save held open, the new theme must already be readable while the returned task is
  // unfinished. Views therefore do not wait for storage.
  auto held = services.preferences->saves.hold();
  auto theme = controller->setThemePreference(ThemePreference::dark);
  EXPECT_EQ(controller->themePreference(), ThemePreference::dark);
  EXPECT_FALSE(theme.done());
  held.complete();
  test::await(theme);
  test::await(controller->setLanguage(AppLanguage::thai));
  EXPECT_EQ(controller->language(), AppLanguage::thai);
  EXPECT_EQ(services.preferences->theme, ThemePreference::dark);
  EXPECT_EQ(services.preferences->language, AppLanguage::thai);
  EXPECT_GE(notified, 1);
  // A failed save keeps the choice for this run and reports the failure.
  services.preferences->saves.failWith(AppError("Read-only."));
  // The save failure goes into the status message; the task itself still completes without an
  // error.
  test::await(controller->setLanguage(AppLanguage::english));
  EXPECT_EQ(controller->language(), AppLanguage::english);
  EXPECT_EQ(controller->statusMessage(), "Language changed for this session, but could not be saved: Read-only.");
  test::await(controller->shutdown());
  // After shutdown the setter is ignored without failing, so the language stays English.
  test::await(controller->setLanguage(AppLanguage::thai));
  EXPECT_EQ(controller->language(), AppLanguage::english);
}

// A failing profile disposal must not keep the supervisor from being disposed. Shutdown first goes
// through both, releases timers and listeners, and only then reports the failure to its caller.
TEST_F(AppControllerTest, ThrowingDisposalsStillDisposeBothInOrder) {
  start();
  services.profiles->disposeThrows = true;
  services.supervisor->disposals.failWith(StateError("The supervisor could not be disposed."));
  services.log.clear();
  EXPECT_THROW(test::await(controller->shutdown()), StateError);
  EXPECT_THAT(services.log.calls(), ElementsAre("profiles.dispose", "supervisor.dispose"));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(services.supervisor->runtimeEvents.listenerCount(), 0u);
  EXPECT_EQ(services.profiles->console.listenerCount(), 0u);
  // A second call joins the first.
  EXPECT_THROW(test::await(controller->shutdown()), StateError);
  EXPECT_EQ(services.log.count("profiles.dispose"), 1u);
}

// Chain A's steps depend on each other from the identity onwards. A failed version read only keeps
// the default version, a failed identity prevents all token calls, a failed binding prevents the
// history refresh, and a failed refresh prevents the sync.
TEST_F(AppControllerTest, ChainAFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedControllerServices&)> script;
    std::string version;
    std::string installationId;
    std::vector<std::string> tokenCalls;
  };
  std::vector<Case> cases = {
      {"version throws",
       [](auto& s) { s.version->throws = true; },
       "0.1.0.65",
       "installation-1",
       {"tokenUsage.bindCached installation-1", "tokenUsage.refreshFromServer", "tokenUsage.syncNow"}},
      {"version fails",
       [](auto& s) { s.version->reads.failWith(AppError("No bundle.")); },
       "0.1.0.65",
       "installation-1",
       {"tokenUsage.bindCached installation-1", "tokenUsage.refreshFromServer", "tokenUsage.syncNow"}},
      {"identity fails", [](auto& s) { s.identity->ids.failWith(AppError("Read-only.")); }, "0.1.0.65", "", {}},
      {"binding throws",
       [](auto& s) { s.tokenUsage->bindError = std::make_exception_ptr(AppError("Unreadable.")); },
       "0.1.0.65",
       "installation-1",
       {"tokenUsage.bindCached installation-1"}},
      {"history fails",
       [](auto& s) { s.tokenUsage->refreshes.failWith(AppError("Offline.")); },
       "0.1.0.65",
       "installation-1",
       {"tokenUsage.bindCached installation-1", "tokenUsage.refreshFromServer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock, services and controller, so no timers, log entries or leftover
    // scripted answers pass from one case to the next.
    VirtualClock localClock;
    ScriptedControllerServices local(localClock);
    c.script(local);
    AppController controller(local.bundle());
    test::await(controller.initialize());
    localClock.advance(10s);
    EXPECT_EQ(controller.appVersion(), c.version);
    EXPECT_EQ(controller.installationId(), c.installationId);
    std::vector<std::string> tokenCalls;
    for (const auto& call : local.log.calls()) {
      // The refresh's recording is not chain A's.
      if (call.starts_with("tokenUsage.") && call != "tokenUsage.recordSessionUsage") tokenCalls.push_back(call);
    }
    EXPECT_EQ(tokenCalls, c.tokenCalls);
    // Chain B still completes its refresh in each case, because a failure in chain A does not stop
    // it.
    EXPECT_EQ(controller.statusMessage(), "Manager state refreshed");
  }
}

// The total shown before the history arrives comes from the bound cache and the recorded session,
// 5 in both cases.
TEST_F(AppControllerTest, TokenHistoryReplacesTheSnapshotTotals) {
  services.tokenUsage->bound = test::scriptedTokens({{"alpha", 5}});
  auto history = services.tokenUsage->refreshes.hold();
  services.tokenUsage->records.answer(test::scriptedTokens({{"alpha", 5}}));
  start();
  EXPECT_EQ(controller->tokenUsageSnapshot().totalEstimatedTokens(), 5);
  advance(650ms);
  ASSERT_TRUE(controller->snapshot());
  EXPECT_EQ(controller->snapshot()->totalEstimatedTokens(), 5);
  // The history replaces the totals in the published snapshot without another refresh: 7 + 3 = 10.
  // Adding it to the earlier 5 would give 15.
  history.complete(test::scriptedTokens({{"alpha", 7}, {"beta", 3}}));
  EXPECT_EQ(controller->snapshot()->totalEstimatedTokens(), 10);
  EXPECT_EQ(controller->snapshot()->estimatedTokensForProfile("beta"), 3);
}

// Apart from the lifecycle tools, a failure in chain B ends it with a status message. The text
// depends on the error type: StateError adds "Bad state: ", ArgumentError adds "Invalid
// argument(s): ", and AppError shows its message alone.
TEST_F(AppControllerTest, ChainBFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedControllerServices&)> script;
    std::string status;
    // Tells whether the monitor call was made, not whether it worked. It is true for "monitor
    // fails", since that call is logged although it throws.
    bool monitorStarted;
  };
  std::vector<Case> cases = {
      {"lifecycle tools fail (ignored)", [](auto& s) { s.environment->ensures.failWith(AppError("uv is missing.")); },
       "Manager state refreshed", true},
      {"projects unreadable", [](auto& s) { s.store->loads.failWith(StateError("projects.json is not valid JSON.")); },
       "Manager state refresh failed: Bad state: projects.json is not valid JSON.", false},
      {"discovery fails", [](auto& s) { s.profiles->discoveries.failWith(ArgumentError("bad profile")); },
       "Manager state refresh failed: Invalid argument(s): bad profile", false},
      {"monitor fails",
       [](auto& s) { s.profiles->startMonitoringError = std::make_exception_ptr(AppError("No monitor.")); },
       "Manager state refresh failed: No monitor.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock localClock;
    ScriptedControllerServices local(localClock);
    // The fallback serves loads that have no scripted answer. A failure queued by the case's
    // script is used up first.
    local.store->loads.setFallback({project("p1", "alpha")});
    c.script(local);
    AppController controller(local.bundle());
    test::await(controller.initialize());
    localClock.advance(10s);
    EXPECT_EQ(controller.statusMessage(), c.status);
    EXPECT_EQ(local.log.count("profiles.startMonitoring"), c.monitorStarted ? 1u : 0u);
    bool succeeded = c.status == "Manager state refreshed";
    // The automatic start follows only a fully successful refresh, so a monitor failure at the
    // very end also prevents it.
    EXPECT_EQ(local.log.count("supervisor.autoStart"), succeeded ? 1u : 0u);
  }
}

// Chain B does not retry by itself, but its remaining steps are not lost: the next refresh that
// succeeds, here a manual one, starts the monitor and schedules the automatic start.
TEST_F(AppControllerTest, AfterAFailedFirstRefreshTheNextSuccessfulOneFinishesChainB) {
  services.store->loads.failWith(StateError("projects.json is not valid JSON."));
  services.store->loads.setFallback({project("p1", "alpha")});
  start();
  advance(5s);
  EXPECT_EQ(controller->statusMessage(), "Manager state refresh failed: Bad state: projects.json is not valid JSON.");
  EXPECT_FALSE(controller->snapshot());
  EXPECT_EQ(services.log.count("profiles.startMonitoring"), 0u);

  services.log.clear();
  test::await(controller->refreshRuntime());
  // No discovery is scripted, so the estimate has no arguments and the left side of the
  // synchronize call is empty. Only p1's profile appears, to the right of the bar.
  EXPECT_THAT(withoutTray(services.log.calls()),
              ElementsAre("store.load", "profiles.discover", "profiles.estimateSessionTokensByProfile",
                          "tokenUsage.recordSessionUsage", "profiles.synchronizeAutoRestartProfiles | alpha",
                          "profiles.startMonitoring"));
  EXPECT_EQ(controller->statusMessage(), "Manager state refreshed");
  // The 1500 ms delay before the automatic start runs from this successful refresh, not from the
  // start of the program.
  advance(1500ms);
  EXPECT_EQ(services.log.count("supervisor.autoStart p1"), 1u);

  // Monitoring and automatic start happen once per run; a further successful refresh must not
  // repeat them.
  test::await(controller->refreshRuntime());
  advance(5s);
  EXPECT_EQ(services.log.count("profiles.startMonitoring"), 1u);
  EXPECT_EQ(services.log.count("supervisor.autoStart"), 1u);
}

// Scripted answers are used in order, so the first ensures answer goes to chain B at 650 ms and
// the failure to chain C at 4000 ms. Only that failure reaches the status message; the others
// leave the previous values in place.
TEST_F(AppControllerTest, ChainCFailuresAreIgnoredExceptTheLifecycleTools) {
  services.credentials->lists.failWith(AppError("Keyring locked."));
  services.startup->repairs.failWith(AppError("HOME is unavailable."));
  services.environment->scans.failWith(AppError("Scan failed."));
  services.environment->ensures.answer(std::nullopt);  // chain B's check
  services.environment->ensures.failWith(StateError("The tools package is read-only."));
  services.environment->cached = test::scriptedEnvironmentStatus("cached");
  start();
  advance(4000ms);
  EXPECT_FALSE(controller->launchAtLoginEnabled());
  // The failed scan must not wipe the status that was read from the cache during construction.
  EXPECT_EQ(controller->environmentStatus()->message(), "cached");
  EXPECT_EQ(controller->statusMessage(),
            "Serena lifecycle tools could not be repaired automatically: Bad state: The tools package is read-only.");
  advance(900ms);
  // The second read at 4900 ms still happens although the first one and several steps in between
  // failed.
  EXPECT_EQ(services.log.count("credentials.list"), 2u);
}

TEST_F(AppControllerTest, LaunchAtLoginAndCredentialsAreLoaded) {
  services.startup->repairs.answer(true);
  services.credentials->lists.setFallback({RuntimeCredential("c1", "OpenAI", "Work", "sk-…abcd", false, true)});
  start();
  // Both values are loaded by chain C's first step, which comes at 750 ms.
  advance(750ms);
  EXPECT_TRUE(controller->launchAtLoginEnabled());
  ASSERT_EQ(controller->credentials().size(), 1u);
  EXPECT_EQ(controller->credentials()[0].id(), "c1");
}

// Chain C must not reload until chain B is finished, including its automatic start. The load
// completes at 5000 ms, the automatic start follows at 6500 ms, and chain C's second credential
// read comes 900 ms after that, at 7400 ms.
TEST_F(AppControllerTest, ChainCsReloadWaitsForChainB) {
  auto held = services.store->loads.hold();
  start();
  advance(5s);
  // Chain C checked the tools at 4000 ms and waits for chain B's reload.
  EXPECT_EQ(services.log.count("environment.ensureSerenaLifecycleToolsIfInstalled"), 2u);
  EXPECT_EQ(services.log.count("credentials.list"), 1u);
  held.complete({project("p1", "alpha")});
  advance(1ms);
  EXPECT_EQ(controller->statusMessage(), "Manager state refreshed");
  advance(1499ms);
  EXPECT_EQ(services.log.count("supervisor.autoStart"), 1u);
  EXPECT_EQ(services.log.count("credentials.list"), 1u);
  advance(900ms);
  EXPECT_EQ(services.log.count("credentials.list"), 2u);
}

// A failed chain B counts as finished, so chain C keeps its normal times and reads the credentials
// again at 4900 ms.
TEST_F(AppControllerTest, ChainCGoesOnWhenChainBFailed) {
  services.store->loads.failWith(AppError("Unreadable."));
  start();
  advance(4900ms);
  EXPECT_EQ(services.log.count("credentials.list"), 2u);
  EXPECT_EQ(controller->statusMessage(), "Manager state refresh failed: Unreadable.");
}

// A refresh requested while another is running joins it, so both tasks complete from a single
// load.
TEST_F(AppControllerTest, RefreshIsSingleFlight) {
  auto held = services.store->loads.hold();
  build();
  auto first = controller->refreshRuntime();
  auto second = controller->refreshRuntime(Notify::no);
  held.complete({project("p1", "alpha")});
  test::await(first);
  test::await(second);
  EXPECT_EQ(services.log.count("store.load"), 1u);
  // Not started: nobody is notified.
  EXPECT_EQ(notifications, 0);
}

// The 200 ms window opens with the first event and later ones do not extend it. The events fall at
// 0 to 135 ms, the loop ends at 150 ms, and the notification comes at 200 ms; restarting the
// window each time would delay it to 335 ms.
TEST_F(AppControllerTest, RuntimeEventsAreCoalescedInto200Ms) {
  start();
  advance(10s);
  notifications = 0;
  for (int i = 0; i < 10; ++i) {
    services.supervisor->runtimeEvents.emit(ProjectRuntimeEvent("p1", ProjectRuntime::initial()));
    advance(15ms);
  }
  EXPECT_EQ(notifications, 0);
  advance(50ms);
  EXPECT_EQ(notifications, 1);
  advance(1s);
  EXPECT_EQ(notifications, 1);
}

// Console text is stored whether or not a page shows it; only the notification depends on a live
// page. Stored text is looked up by the exact profile name, so "alpha" does not find the lines of
// "Alpha".
TEST_F(AppControllerTest, ConsoleEventsNotifyOnlyWithALivePage) {
  start();
  advance(10s);
  notifications = 0;
  services.profiles->console.emit(ProfileConsoleEvent{"Alpha", "[run] started", false});
  advance(1s);
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(controller->profileLiveConsole(tunnel("Alpha")), "[run] started\n");
  EXPECT_EQ(controller->profileLiveConsole(tunnel("alpha")), "");

  controller->setUiMode(true, false, true);
  services.profiles->console.emit(ProfileConsoleEvent{"Alpha", "[run] ready", false});
  services.profiles->console.emit(ProfileConsoleEvent{"Alpha", "[run] polling", false});
  advance(199ms);
  EXPECT_EQ(notifications, 0);
  advance(1ms);
  EXPECT_EQ(notifications, 1);
  // The refresh 250 ms after the page became live notifies too.
  advance(50ms);
  EXPECT_EQ(notifications, 2);
  // With the second argument set in place of the third, console events still notify. The check
  // comes after 200 ms, so a refresh due 250 ms after a mode change cannot account for the third
  // notification.
  controller->setUiMode(true, true, false);
  services.profiles->console.emit(ProfileConsoleEvent{"Alpha", "[run] again", false});
  advance(200ms);
  EXPECT_EQ(notifications, 3);
}

TEST_F(AppControllerTest, AfterShutdownHandlersAndTrayCallbacksDoNothing) {
  start();
  advance(10s);
  ASSERT_TRUE(services.lifecycle->startAll);
  // Nothing to start: the guard leaves it alone.
  test::await(services.lifecycle->startAll());
  EXPECT_EQ(services.log.count("supervisor.startAll"), 0u);
  test::await(controller->shutdown());
  notifications = 0;
  // The handlers are called directly because shutdown has removed the subscriptions, and an
  // emitted event would no longer reach them. Their own check must stop the notification and keep
  // the late line out of the console text.
  controller->_handleRuntimeEvent(ProjectRuntimeEvent("p1", ProjectRuntime::initial()));
  controller->_handleConsoleEvent(ProfileConsoleEvent{"Alpha", "late", false});
  test::await(services.lifecycle->startAll());
  test::await(services.lifecycle->stopAll());
  advance(1s);
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(controller->profileLiveConsole(tunnel("Alpha")), "");
}

// The profile's stored text comes first, then the live lines. A break is inserted between them
// only if both exist, so "a" and "b\n" give "a\nb\n", while "a" alone comes back unchanged.
TEST_F(AppControllerTest, ProfileConsoleForms) {
  start();
  controller->_handleConsoleEvent(ProfileConsoleEvent{"b", "b", false});
  EXPECT_EQ(controller->profileConsole(tunnel("b", "a")), "a\nb\n");
  EXPECT_EQ(controller->profileConsole(tunnel("b", "")), "b\n");
  EXPECT_EQ(controller->profileConsole(tunnel("none", "a")), "a");
  EXPECT_EQ(controller->profileConsole(tunnel("none", "")), "");
}

// The console limits count UTF-16 units and not bytes: the astral character used below takes four
// bytes but two units.
std::size_t units(const std::string& text) { return text::utf16Length(text); }

// Text of up to 400000 units is kept whole; one unit more cuts it to the newest 300000. The 3999
// filler lines give 399900 units, so a last line of 99 units plus its break lands exactly on the
// limit and one of 100 units passes it.
TEST_F(AppControllerTest, ConsoleBounds) {
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string astral49, astral50;
  for (int i = 0; i < 49; ++i) astral49 += astral;
  astral50 = astral49 + astral;
  struct Case {
    const char* name;
    std::string last;  // after 399900 units of ASCII lines
    std::size_t expectedUnits;
  };
  std::vector<Case> cases = {
      {"exactly at the limit", std::string(99, 'y'), 400000},
      {"one past the limit", std::string(100, 'y'), 300000},
      {"astral, exactly at the limit", astral49 + "y", 400000},
      {"astral, one past the limit", astral50, 300000},
  };
  const std::string line99(99, 'x');  // 100 units with its break
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock localClock;
    ScriptedControllerServices local(localClock);
    AppController controller(local.bundle());
    test::await(controller.initialize());
    for (int i = 0; i < 3999; ++i) controller._handleConsoleEvent(ProfileConsoleEvent{"p", line99, false});
    controller._handleConsoleEvent(ProfileConsoleEvent{"p", c.last, false});
    const std::string& live = controller.profileLiveConsole(tunnel("p"));
    EXPECT_EQ(units(live), c.expectedUnits);
    EXPECT_TRUE(text::isValidUtf8(live));
    // The cut removes text from the front, so the line just added must survive it complete.
    EXPECT_TRUE(live.ends_with(c.last + "\n"));
  }
}

// The 4041st line brings the text to 400059 units. Keeping 300000 means 3030 whole lines, or
// 299970 units, plus 30 more: a break and 29 units of two-unit characters. The cut thus falls
// inside a character, which has to be dropped entirely.
TEST_F(AppControllerTest, ConsoleCutNeverSplitsACharacter) {
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  for (int shift : {0, 1}) {
    SCOPED_TRACE(shift);
    VirtualClock localClock;
    ScriptedControllerServices local(localClock);
    AppController controller(local.bundle());
    test::await(controller.initialize());
    // Lines of 49 astral characters and a break: 99 units.  A one-unit line
    // first moves where the cut falls.
    std::string line;
    for (int i = 0; i < 49; ++i) line += astral;
    // An empty line is stored as its break alone, which is one unit.
    if (shift) controller._handleConsoleEvent(ProfileConsoleEvent{"p", "", false});
    for (int i = 0; i < 4100; ++i) controller._handleConsoleEvent(ProfileConsoleEvent{"p", line, false});
    const std::string& live = controller.profileLiveConsole(tunnel("p"));
    EXPECT_TRUE(text::isValidUtf8(live));
    EXPECT_LE(units(live), 400000u);
    // The lower bound is one below 300000 because dropping a half-cut character leaves 299999
    // units.
    EXPECT_GE(units(live), 299999u);
    // The text begins on a whole character.
    EXPECT_TRUE(live.starts_with(astral) || live.starts_with("\n"));
  }
}

TEST_F(AppControllerTest, ConsoleLinesAreDecodedLeniently) {
  start();
  // The explicit length of 8 carries the zero byte into the string, where a plain literal would
  // end at it. The zero byte is dropped, while the lone \xC3 and the unfinished \xF0\x9F each
  // become one U+FFFD.
  controller->_handleConsoleEvent(ProfileConsoleEvent{"p", std::string("a\0b\xC3(c\xF0\x9F", 8), false});
  EXPECT_EQ(controller->profileLiveConsole(tunnel("p")), "ab\xEF\xBF\xBD(c\xEF\xBF\xBD\n");
}

TEST_F(AppControllerTest, TrayAvailabilityIsPassedOn) {
  start();
  EXPECT_GE(services.log.count("lifecycle.updateProcessActionAvailability 00"), 1u);
  // The log counts by leading text, so this rules out any tray update whose first digit is 1.
  EXPECT_EQ(services.log.count("lifecycle.updateProcessActionAvailability 1"), 0u);
}

TEST_F(AppControllerTest, PickDirectoryForwardsToTheFolderChooser) {
  build();
  services.filePicker->picks.answer(std::string("/home/me/project"));
  EXPECT_EQ(test::await(controller->pickDirectory()), std::optional<std::string>("/home/me/project"));
  // The single scripted answer is used up, so the chooser now returns no folder; that is passed on
  // as an empty result and not as a failure.
  EXPECT_EQ(test::await(controller->pickDirectory()), std::nullopt);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
