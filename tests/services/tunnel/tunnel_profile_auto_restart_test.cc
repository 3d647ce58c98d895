/*
 * Runs the tunnel monitor on a virtual clock, so minutes of probing and back-off pass without real
 * waiting. Each test sets a scripted probe answer or restart result, registers profiles, then
 * ticks time forward in 5 s steps and compares the console lines, probe counts and restarts that
 * were recorded. A shared check counter ties these together: the health probe raises it, and every
 * recorded line or restart is stamped with its current value. Registration comes before the
 * monitor starts, because its first pass runs at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;

// Part of the expected console lines, which are compared whole, so it must match the service's
// separator byte for byte.
const std::string kDot = " \xC2\xB7 ";

// What the probes answer at one check.
struct Answer {
  // The defaults describe a dead tunnel: not ready and not live. A test that sets no script
  // therefore runs towards a restart at check 8.
  TunnelProfileState state = TunnelProfileState::stopped;
  std::string message = "Tunnel is not responding";
  // Decides what happens once readiness has failed six times: true holds recovery, false starts
  // the count of three liveness failures.
  bool live = false;
  // The first flag is false for a degraded control plane, which is merely logged. The last flag
  // marks a lost session, which leads to a restart when seen twice running.
  TunnelControlPlaneProbeResult controlPlane{true, "healthy", std::nullopt, false};
};

// One console line and the check (probe number) after which it arrived.
struct Seen {
  int check;
  std::string line;
  bool isError;
  // Lets a test compare a whole log in one assertion, so a missing, extra or reordered line fails
  // it.
  bool operator==(const Seen&) const = default;
};

// Lets the test framework print readable entries when logs differ, such as "#8 some line (error)".
// It has to stay in the namespace of Seen to be found.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "#" << seen.check << " " << seen.line << (seen.isError ? " (error)" : "");
}

// The monitor on virtual time, with scripted probes and an injected restart.
class AutoRestartMonitorTest : public ::testing::Test {
 protected:
  // Reads dir, so dir must stay declared before both variables. PATH names a directory meant not
  // to exist, which keeps programs installed on the machine out of the lookup.
  AutoRestartMonitorTest() : _home("HOME", dir.file("home").c_str()), _path("PATH", "/nonexistent") {}

  // Builds the service on first use and again after a reset. The callbacks look up script and
  // restart at each call, so a test may replace either one after the service exists.
  TunnelProfileService& service() {
    if (!_service) {
      TunnelProfileService::Options options;
      options.clock = &clock;
      options.monitorProbeHealth = [this](TunnelProfile profile) {
        probed.push_back(profile.name());
        // Counts before asking, so checks are numbered from 1. The other two probes pass the same
        // number without raising it and so see the answer of the same check. With several profiles
        // this counts probes, not passes.
        Answer answer = script(profile.name(), ++checks);
        return Task<TunnelProfile>::fromValue(profile.copyWith({.lastMessage = answer.message, .state = answer.state}));
      };
      options.monitorProbeControlPlane = [this](TunnelProfile profile) {
        ++controlPlaneProbes;
        return Task<TunnelControlPlaneProbeResult>::fromValue(script(profile.name(), checks).controlPlane);
      };
      options.monitorProbeLocalLiveness = [this](TunnelProfile profile) {
        return Task<bool>::fromValue(script(profile.name(), checks).live);
      };
      options.monitorRestart = [this](TunnelProfile profile, std::optional<std::string> credentialId) {
        // A restart without a credential is recorded as "-", which keeps it distinct from one that
        // carried an id.
        restarts.push_back({checks, credentialId.value_or("-")});
        return restart(profile);
      };
      _service = std::make_unique<TunnelProfileService>(credentials, guard, options);
      _subscription = _service->consoleEvents().listen([this](const ProfileConsoleEvent& event) {
        seen.push_back({checks, event.line, event.isError});
      });
    }
    return *_service;
  }

  // The path follows from the name, so repeated calls with one name give the same registration
  // key.
  static TunnelProfile profile(const std::string& name = "Alpha") {
    return TunnelProfile::fromFile(name, "/profiles/" + name + ".yaml", "", "127.0.0.1:1", "", "", "", "");
  }

  // Starts the monitor (its first pass runs at once) and ticks until the
  // given number of checks has run or the time is up.
  void runChecks(int count, std::chrono::seconds limit = 600s) {
    // The count is a total for the checks counter, not a number of further checks. The time limit
    // ends the loop when the monitor stops probing, so the test fails on its count and does not
    // hang.
    auto began = clock.monotonicNow();
    service().startMonitoring([](const TunnelProfile&) { return std::optional<std::string>(); });
    // Advancing the clock is not enough by itself: the main context has to be drained for the work
    // that became due to run.
    drainMainContext();
    while (checks < count && clock.monotonicNow() - began < limit) {
      clock.advance(5000ms);
      drainMainContext();
    }
  }

  test::TempDir dir;
  test::ScopedEnv _home, _path;
  VirtualClock clock;
  test::InMemorySecretStorage storage;
  CredentialService credentials{AppPaths(dir.file("config")), storage, clock};
  OwnershipGuardService guard;
  std::function<Answer(const std::string& name, int check)> script = [](const std::string&, int) { return Answer{}; };
  std::function<Task<TunnelProfile>(TunnelProfile)> restart = [](TunnelProfile p) {
    return Task<TunnelProfile>::fromValue(p.copyWith({.pid = 4242, .state = TunnelProfileState::ready}));
  };
  int checks = 0;
  int controlPlaneProbes = 0;
  std::vector<std::string> probed;
  std::vector<std::pair<int, std::string>> restarts;
  std::vector<Seen> seen;
  std::unique_ptr<TunnelProfileService> _service;
  // Declared after the service so that it is destroyed first; the clock and credentials above
  // outlive both.
  Subscription _subscription;
};

TEST_F(AutoRestartMonitorTest, TimelinesOfOneStandaloneProfile) {
  const Answer dead{};
  const Answer holding{TunnelProfileState::attention, "readyz returned 503 warming", true};
  Answer degraded{TunnelProfileState::ready, "Tunnel is ready"};
  degraded.controlPlane = {false, "poll is stale", std::nullopt, false};
  // Copied from degraded, so the two differ in the message and the session flag alone, and that
  // flag must account for the restart.
  Answer sessionLost = degraded;
  sessionLost.controlPlane = {false, "session expired", std::nullopt, true};
  const std::string hard = "[auto-restart] hard local failure confirmed after ";
  const std::string tail = " liveness failures; restarting tunnel runtime";
  const std::string notFound = "tunnel-client executable was not found.";

  // One scripted timeline. The check count is both where the run stops and what the counter must
  // read, and the expected lines are the complete log up to there.
  struct Case {
    std::string title;
    std::function<Answer(int)> answer;
    bool restartFails;
    int checks;
    std::vector<Seen> expected;
    int expectedRestarts;
  };
  // The first restart falls at check 8 because the sixth readiness failure also counts as the
  // first liveness failure: 6, 7, 8 give 1/3, 2/3, 3/3. Failed restarts keep both counters
  // running, so check 9 reports 9 and 4 and tries again without a new confirmation. The held case
  // runs to 24 to show that check 18 adds no line.
  std::vector<Case> cases = {
      {"dead profile restarted at the 8th check",
       [&](int) { return dead; },
       false,
       8,
       {{1, "[health] tunnel readiness degraded (1/6): Tunnel is not responding", false},
        {4, "[health] tunnel readiness degraded (4/6): Tunnel is not responding", false},
        {6, "[health] tunnel liveness failed (1/3); confirming before restart", false},
        {7, "[health] tunnel liveness failed (2/3); confirming before restart", false},
        {8, hard + "8 readiness and 3" + tail, false},
        {8, "[auto-restart] ready" + kDot + "PID 4242", false}},
       1},
      {"/readyz failing with /healthz live is held, never restarted",
       [&](int) { return holding; },
       false,
       24,
       {{1, "[health] tunnel readiness degraded (1/6): readyz returned 503 warming", false},
        {4, "[health] tunnel readiness degraded (4/6): readyz returned 503 warming", false},
        {6, "[health] /readyz remains degraded (6) but /healthz is live; holding recovery", false},
        {12, "[health] /readyz remains degraded (12) but /healthz is live; holding recovery", false},
        {24, "[health] /readyz remains degraded (24) but /healthz is live; holding recovery", false}},
       0},
      {"control plane degraded while ready: logged at 1, 6, 12, no restart",
       [&](int) { return degraded; },
       false,
       12,
       {{1, "[health] control-plane degraded (1); no restart while the local tunnel is ready: poll is stale", false},
        {6, "[health] control-plane degraded (6); no restart while the local tunnel is ready: poll is stale", false},
        {12, "[health] control-plane degraded (12); no restart while the local tunnel is ready: poll is stale", false}},
       0},
      {"session lost twice restarts",
       [&](int) { return sessionLost; },
       false,
       2,
       {{1, "[health] control-plane session appears invalid; confirming once before tunnel restart: session expired",
         false},
        {2, "[auto-restart] control-plane session invalidation confirmed twice; restarting tunnel runtime", false},
        {2, "[auto-restart] ready" + kDot + "PID 4242", false}},
       1},
      {"a healthy answer between two lost sessions resets the confirmation",
       [&](int check) {
         // Check 2 is healthy at 5 s, so checks 3 and 4 skip the control plane and check 5, at 20
         // s, is the next to ask it. The loss seen there counts as a first one again.
         return check == 2 ? Answer{TunnelProfileState::ready, "Tunnel is ready"} : sessionLost;
       },
       false,
       5,
       {{1, "[health] control-plane session appears invalid; confirming once before tunnel restart: session expired",
         false},
        // Healthy again at 5 s, so the next probe waits 15 s.
        {5, "[health] control-plane session appears invalid; confirming once before tunnel restart: session expired",
         false}},
       0},
      {"failed restarts back off 2, 5, 10, then 30 s",
       [&](int) { return dead; },
       true,
       12,
       {{1, "[health] tunnel readiness degraded (1/6): Tunnel is not responding", false},
        {4, "[health] tunnel readiness degraded (4/6): Tunnel is not responding", false},
        {6, "[health] tunnel liveness failed (1/3); confirming before restart", false},
        {7, "[health] tunnel liveness failed (2/3); confirming before restart", false},
        {8, hard + "8 readiness and 3" + tail, false},
        {8, "[auto-restart] failed: " + notFound + kDot + "retry in 2s", true},
        {9, hard + "9 readiness and 4" + tail, false},
        {9, "[auto-restart] failed: " + notFound + kDot + "retry in 5s", true},
        {10, hard + "10 readiness and 5" + tail, false},
        {10, "[auto-restart] failed: " + notFound + kDot + "retry in 10s", true},
        {11, hard + "11 readiness and 6" + tail, false},
        {11, "[auto-restart] failed: " + notFound + kDot + "retry in 30s", true},
        {12, hard + "12 readiness and 7" + tail, false},
        {12, "[auto-restart] failed: " + notFound + kDot + "retry in 30s", true}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The old service goes before the counters are cleared, so each case starts with no failures,
    // back-off or registrations left from the one before.
    _subscription.cancel();
    _service.reset();
    checks = controlPlaneProbes = 0;
    seen.clear();
    restarts.clear();
    script = [&](const std::string&, int check) { return c.answer(check); };
    restart = [&](TunnelProfile p) {
      // The failure travels inside the task and is not thrown here; its text reappears after
      // "failed: " in the expected line.
      if (c.restartFails) return Task<TunnelProfile>::fromError(std::make_exception_ptr(AppError(notFound)));
      return Task<TunnelProfile>::fromValue(p.copyWith({.pid = 4242, .state = TunnelProfileState::ready}));
    };
    service().synchronizeAutoRestartProfiles({profile()});
    // The clock keeps running from case to case, so elapsed time is measured from here and not
    // from zero.
    auto began = clock.monotonicNow();
    runChecks(c.checks);
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(static_cast<int>(restarts.size()), c.expectedRestarts);
    if (c.restartFails) {
      // 7 ticks to the first restart, then on the ticks after 2, 5, 10 and 30 s.
      EXPECT_EQ(clock.monotonicNow() - began, std::chrono::seconds(35 + 5 + 5 + 10 + 30));
    }
  }
}

TEST_F(AutoRestartMonitorTest, AHealthyControlPlaneIsProbedEveryFifteenSecondsAnUnhealthyOneEveryFive) {
  script = [](const std::string&, int check) {
    Answer ready{TunnelProfileState::ready, "Tunnel is ready"};
    // Check 4 falls at 15 s, (4 - 1) * 5, exactly when the control plane is due again after the
    // healthy answer at 0 s.
    if (check == 4) ready.controlPlane = {false, "poll is stale", std::nullopt, false};
    return ready;
  };
  service().synchronizeAutoRestartProfiles({profile()});
  // Checks at 0, 5, ... 45 s: probes at 0, 15 (unhealthy), 20 (healthy), 35.
  runChecks(10);
  EXPECT_EQ(controlPlaneProbes, 4);
}

TEST_F(AutoRestartMonitorTest, AUserStopDisarmsAlsoDuringAMonitorRestart) {
  // Holds the restart open until the test completes it, which makes room for a user stop while it
  // is in progress.
  Completion<TunnelProfile> pending;
  restart = [&](TunnelProfile) { return pending.task(); };
  // The credential comes from this resolver; the one given when monitoring starts has no answer
  // and must not erase it.
  service().synchronizeAutoRestartProfiles({profile()}, [](const TunnelProfile&) { return std::string("cred-1"); });
  runChecks(8);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].second, "cred-1");
  // The restart runs; the registration is not checked meanwhile.
  clock.advance(5000ms);
  drainMainContext();
  EXPECT_EQ(checks, 8);
  service()._disarmAutoRestart(profile());
  std::size_t lines = seen.size();
  // The restart succeeds after the stop, so a late success must neither report nor arm the profile
  // again.
  pending.complete(profile().copyWith({.pid = 7, .state = TunnelProfileState::ready}));
  drainMainContext();
  EXPECT_EQ(seen.size(), lines);  // no outcome line for a profile the user stopped
  for (int tick = 0; tick < 20; ++tick) clock.advance(5000ms);
  drainMainContext();
  EXPECT_EQ(checks, 8);
  EXPECT_EQ(restarts.size(), 1u);
  EXPECT_FALSE(service().isAutoRestartRegistered(profile().path()));
  // Still observed: stays disarmed; a start would arm it again.
  service().synchronizeAutoRestartProfiles({profile()});
  EXPECT_FALSE(service().isAutoRestartRegistered(profile().path()));
  service()._armAutoRestart(profile(), std::nullopt);
  EXPECT_TRUE(service().isAutoRestartRegistered(profile().path()));
}

TEST_F(AutoRestartMonitorTest, AProfileClaimedByAProjectIsLeftAloneEvenWithinAPass) {
  TunnelProfile alpha = profile("Alpha");
  TunnelProfile beta = profile("beta");
  script = [&](const std::string& name, int) {
    // While Alpha is checked, a refresh hands beta to a project.
    if (name == "Alpha")
      service().synchronizeAutoRestartProfiles({alpha, beta}, std::nullopt, std::set<std::string>{"  BETA "});
    return Answer{};
  };
  service().synchronizeAutoRestartProfiles({alpha, beta});
  runChecks(10);
  EXPECT_FALSE(service().isAutoRestartRegistered(beta.path()));
  // Beta was registered when the first pass began, so a single probe of it would mean that the
  // pass worked from a stale list.
  for (const auto& name : probed) EXPECT_EQ(name, "Alpha");
  // Alpha still answers as dead at checks 9 and 10, but a successful restart starts the failure
  // counts afresh, so no second one follows.
  EXPECT_EQ(restarts.size(), 1u);  // Alpha alone, at its 8th check
}

TEST_F(AutoRestartMonitorTest, SynchronisingKeepsTheArmedCredentialWhenTheResolverHasNoAnswer) {
  // Armed before synchronising, which here brings no resolver, so the restart can have the id from
  // this call alone.
  service()._armAutoRestart(profile(), std::string("cred-armed"));
  service().synchronizeAutoRestartProfiles({profile()});
  runChecks(8);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].second, "cred-armed");
}

TEST_F(AutoRestartMonitorTest, NothingRunsAfterDispose) {
  service().synchronizeAutoRestartProfiles({profile()});
  runChecks(2);
  Task<void> disposing = service().dispose();
  drainMainContext();
  // Disposal has to finish without the clock moving, so it may not wait for the next tick.
  EXPECT_TRUE(disposing.done());
  std::size_t lines = seen.size();
  for (int tick = 0; tick < 10; ++tick) clock.advance(5000ms);
  drainMainContext();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(seen.size(), lines);
  // Silence alone could hide a timer that fires and does nothing; this shows that none is left
  // scheduled.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
