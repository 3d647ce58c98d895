// The tool flows over the scripted services: what is stopped before the tunnel
// client is replaced or removed and started again afterwards, the uninstall
// reports, the start-up tool check, the one-go install and the numbered scans.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "fakes/controller/scripted_services.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "support/loop.h"

namespace harbright {

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of ToolUninstallReport and not in the file-scope namespace below. A failed comparison then
// prints the report's copy text instead of raw bytes.
void PrintTo(const ToolUninstallReport& report, std::ostream* out) { *out << report.copyText(); }

namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using test::ScriptedControllerServices;
using test::ScriptedToolSetup;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The fields are given by position, so a new or moved member of Fields shifts the values here. The
// id also forms the name, "p1" giving "Project p1", which is why busy messages below read "Project
// Project p1 is busy".
ProjectProfile project(const std::string& id, const std::string& profile, const std::string& credential = "",
                       const std::string& url = "") {
  return ProjectProfile(ProjectProfile::Fields{id, "Project " + id, "/work/" + id, false, "serena", "", url,
                                               "tunnel-client", profile, "run --profile {profile}", "/work/" + id,
                                               false, true, 2, "OpenAI", "ChatGPT", credential});
}

// State and pid are set independently, because either one makes a profile count as running: "solo"
// below is stopped but has pid 44 and is still stopped and restarted.
TunnelProfile tunnel(const std::string& name, TunnelProfileState state = TunnelProfileState::stopped,
                     std::optional<pid_t> pid = std::nullopt, const std::string& url = "") {
  TunnelProfile::Fields fields;
  fields.name = name;
  fields.path = "/profiles/" + name + ".yaml";
  fields.state = state;
  fields.pid = pid;
  fields.mcpServerUrl = url;
  return TunnelProfile(fields);
}

// What a profile stop answers when it did not act: the profile is still ready and its last message
// tells why. The controller has to treat this returned value as a failure, since no exception is
// thrown.
TunnelProfile stillReady(const std::string& name) {
  TunnelProfile::Fields fields;
  fields.name = name;
  fields.state = TunnelProfileState::ready;
  fields.lastMessage = TunnelProfileService::kUnidentifiedOwnerMessage;
  return TunnelProfile(fields);
}

ProjectRuntime running() {
  return ProjectRuntime(ProjectRuntime::Fields{ManagedProcessState::running, ManagedProcessState::running, std::nullopt,
                                               4242, 0, "Running", std::nullopt});
}

// The message has no effect on which tools count as installed; tests use it as a tag to tell which
// of several scans ended up stored.
EnvironmentStatus environment(bool uv, bool serena, bool tunnelClient, const std::string& message = "") {
  auto tool = [](const std::string& name, bool installed) {
    return ToolStatus(ToolStatus::Fields{name, installed, "", "", "", false, "", ""});
  };
  return EnvironmentStatus(EnvironmentStatus::Fields{tool("uv", uv), tool("Serena", serena),
                                                     tool("tunnel-client", tunnelClient), false, 0, message});
}

// Runs a real controller on scripted services and a virtual clock. A test calls start, queues
// one-off answers, runs a flow through drive and then reads the call log and the recorded
// statuses. Nothing waits for real time, so delays can be checked to the millisecond.
class ToolFlowsTest : public ::testing::Test {
 protected:
  ToolFlowsTest() : services(std::make_unique<ScriptedControllerServices>(clock)) {}

  ScriptedToolSetup& tools() { return *services->environment->tools; }
  // New services for a controller not yet built.
  void fresh() {
    // Teardown goes from the user to the used: the subscription before the controller it listens
    // to, and the controller before the services it was built from. The clock is kept, so virtual
    // time runs on across the cases of one test.
    listening = Subscription();
    controller.reset();
    services = std::make_unique<ScriptedControllerServices>(clock);
  }

  // A started controller past its start-up chains, showing the projects and
  // profiles; `active` projects run with a supervisor session.
  void start(std::vector<ProjectProfile> projects, std::vector<TunnelProfile> profiles,
             const std::vector<std::string>& active = {}) {
    // Projects and profiles are fallbacks and not one-off answers, because start-up loads them and
    // the refresh at the end of a flow loads them again.
    services->store->loads.setFallback(projects);
    TunnelObserverResult observed;
    observed.profiles = std::move(profiles);
    services->profiles->discoveries.setFallback(observed);
    // The start-up scan fails, so the cached status stays stored.
    services->environment->scans.failWith(StateError("start-up scan"));
    controller = std::make_unique<AppController>(services->bundle());
    listening = controller->addListener([this] { statuses.push_back(controller->statusMessage()); });
    test::await(controller->initialize());
    // Eighty steps of 100 ms carry virtual time 8 s forward. Draining before each step lets work
    // that is ready set its next timer before the clock moves; one jump of 8 s could pass chains
    // whose later timers did not exist yet.
    for (int i = 0; i < 80; ++i) {
      drainMainContext();
      clock.advance(100ms);
    }
    drainMainContext();
    // The event tells the controller that the project runs, and the session makes the scripted
    // supervisor agree. With only one of them the two sides would disagree about what there is to
    // stop.
    for (const auto& id : active) {
      controller->_handleRuntimeEvent(ProjectRuntimeEvent(id, running()));
      services->supervisor->sessions.insert_or_assign(id, running());
    }
    // Past the coalesced notification of those events.
    for (int i = 0; i < 3; ++i) {
      drainMainContext();
      clock.advance(100ms);
    }
    drainMainContext();
    // Cleared last, so that flow(), at() and statuses hold nothing but what the test itself sets
    // off.
    services->log.clear();
    statuses.clear();
  }

  // Runs a flow to its end while moving the clock for it. At most 400 steps of 10 ms, 4 s in all,
  // are given, far more than the 250 and 300 ms waits of the flows. The final await hands back the
  // result or rethrows the task's error.
  template <typename T>
  T drive(const Task<T>& task) {
    for (int i = 0; i < 400 && !task.done(); ++i) {
      drainMainContext();
      clock.advance(10ms);
    }
    return test::await(task);
  }

  // The calls of the flows, in order, without the refresh's own.
  std::vector<std::string> flow() const {
    std::vector<std::string> out;
    for (const auto& call : services->log.calls()) {
      // "supervisor.st" and "profiles.st" each cover both start and stop. No call can begin with
      // two of these prefixes, so none is listed twice.
      for (const char* prefix : {"supervisor.st", "profiles.st", "environment.", "store.load"}) {
        if (call.starts_with(prefix)) out.push_back(call);
      }
    }
    return out;
  }
  // The virtual time of the first call that starts with prefix.
  long at(const std::string& prefix) const {
    // A matching entry begins with its time, and std::stol reads that number and stops at the text
    // after it. A call that was not made gives -1, so a difference of two times means something
    // only when both calls were made.
    auto found = services->log.matching(prefix);
    return found.empty() ? -1 : std::stol(found.front());
  }

  // Declaration order matters: the services are built on the clock and the controller on the
  // services. Members are destroyed in reverse, so the subscription goes before the controller and
  // the clock outlives them all.
  VirtualClock clock;
  std::unique_ptr<ScriptedControllerServices> services;
  std::unique_ptr<AppController> controller;
  Subscription listening;
  std::vector<std::string> statuses;
};

// A tunnel-client update with nothing running replaces at once and ends with
// the service's text.
TEST_F(ToolFlowsTest, AnUpdateWithNothingRunningOnlyReplaces) {
  start({project("p1", "alpha")}, {tunnel("alpha")});
  drive(controller->installOrUpdateTunnelClient());
  // The controller passes its stopping work as a step that the service calls just before it swaps
  // the executable. The step is called here too, but finds neither a session, a ready profile nor
  // a pid, so no stop or start is logged.
  EXPECT_THAT(flow(), ElementsAre("environment.installOrUpdateTunnelClient beforeReplace", "environment.beforeReplace",
                                  "environment.replaced", "environment.scan checkUpdates", "store.load"));
  // The listener adds one entry per notification, so the exact list also shows that the closing
  // scan and refresh notify nobody on their own before the result is shown.
  EXPECT_THAT(statuses, ElementsAre("Install/update tunnel-client", "Replacing tunnel-client...",
                                    "Restarting tunnels after tunnel-client update...",
                                    "Installed tunnel-client 1.3.0: /data/bin/tunnel-client"));
  EXPECT_FALSE(controller->busy());
}

// What runs is stopped before the replace, 250 ms are given, and it is all
// started again: a running project, a project whose profile is ready although
// its runtime is not (adopted elsewhere), and the standalone profiles with the
// credential of the window's rule.
TEST_F(ToolFlowsTest, AnUpdateStopsWhatRunsAndStartsItAgain) {
  const std::string url = "http://127.0.0.1:9100/mcp";
  // p1 has a session, p2 only a ready profile. gamma's address differs from p3's in letter case
  // and the final slash, yet has to match it and so get key-3. solo matches no project. delta and
  // idle are stopped without a pid and must be left alone.
  start({project("p1", "alpha", "key-1"), project("p2", "beta"), project("p3", "delta", "key-3", url + "/")},
        {tunnel("alpha", TunnelProfileState::ready, 11), tunnel("beta", TunnelProfileState::ready),
         tunnel("gamma", TunnelProfileState::ready, std::nullopt, "HTTP://127.0.0.1:9100/MCP"),
         tunnel("solo", TunnelProfileState::stopped, 44), tunnel("delta"), tunnel("idle")},
        {"p1"});
  // With a single credential listed, solo, which no project claims, is started with that one,
  // "only".
  services->credentials->lists.setFallback({RuntimeCredential("only", "OpenAI", "Only", "sk-...", false, true)});
  // The list has to be in the controller before the update starts. The log is cleared afterwards,
  // so this refresh does not show up in the flow.
  test::await(controller->refreshCredentials(Notify::no));
  services->log.clear();

  drive(controller->installOrUpdateTunnelClient());
  // Projects are stopped before profiles, and the profiles of p1 and p2 are stopped once more by
  // name. On the way back alpha and beta get no start of their own, because starting their
  // projects covers them; only gamma and solo are started as profiles.
  EXPECT_THAT(flow(),
              ElementsAre("environment.installOrUpdateTunnelClient beforeReplace", "environment.beforeReplace",
                          "supervisor.stop p1", "supervisor.stop p2", "profiles.stop alpha pid", "profiles.stop beta",
                          "profiles.stop gamma", "profiles.stop solo pid", "environment.replaced",
                          "supervisor.start p1", "supervisor.start p2", "profiles.start gamma key-3",
                          "profiles.start solo only", "environment.scan checkUpdates", "store.load"));
  // Measured from the last stop, solo's, so the wait begins only when everything has been told to
  // stop. The prefix also matches the logged "profiles.stop solo pid".
  EXPECT_EQ(at("environment.replaced") - at("profiles.stop solo"), 250);
  EXPECT_THAT(statuses,
              ElementsAre("Install/update tunnel-client", "Stopping active tunnel-client processes before update...",
                          "Restarting tunnels after tunnel-client update...",
                          "Installed tunnel-client 1.3.0: /data/bin/tunnel-client"));
}

// Restart failures leave the update in place; each entry keeps its error's
// full text, the environment is re-scanned and the snapshot refreshed first.
TEST_F(ToolFlowsTest, RestartFailuresAreCombinedAfterTheRescan) {
  start({project("p1", "alpha"), project("p2", "beta")},
        {tunnel("alpha", TunnelProfileState::ready), tunnel("beta", TunnelProfileState::ready),
         tunnel("gamma", TunnelProfileState::ready)},
        {"p1", "p2"});
  // Answers are used in call order: p1's start throws, and p2's start returns false, which the
  // controller turns into its own "busy" text. Neither may keep the remaining starts from being
  // tried.
  services->supervisor->starts.failWith(StateError("Serena exited before tunnel startup."));
  services->supervisor->starts.answer(false);
  services->profiles->starts.failWith(AppError("Runtime API Key is required for gamma; refusing OAuth fallback."));
  // Queued for the scan that follows the restarts; its tag is checked below to show that this scan
  // was stored in spite of the failures.
  services->environment->scans.answer(environment(true, true, true, "after update"));

  drive(controller->installOrUpdateTunnelClient());
  // Entries follow the restart order and are joined with "; ". A StateError brings its "Bad state:
  // " prefix along, while an AppError contributes its bare message.
  EXPECT_EQ(controller->statusMessage(),
            "tunnel-client was updated, but some tunnels could not be restarted: "
            "Project p1: Bad state: Serena exited before tunnel startup.; "
            "Project p2: Project Project p2 is busy with another operation; nothing was started.; "
            "gamma: Runtime API Key is required for gamma; refusing OAuth fallback.");
  EXPECT_EQ(controller->environmentStatus()->message(), "after update");
  EXPECT_EQ(flow().back(), "store.load");
  EXPECT_FALSE(controller->busy());
}

// The service failing before its step stops nothing; failing after it (the
// step ran, nothing was replaced) starts everything again and shows the error.
TEST_F(ToolFlowsTest, TheServiceFailingBeforeOrAfterItsStep) {
  struct Case {
    bool afterStep;
    std::vector<std::string> flow;
  };
  // With the failure before the step, the service call is the only entry. With the failure after
  // it, the stops and restarts are there but no scan and no store load, as nothing was replaced.
  // The dash in gamma's start stands where a credential would be named.
  const Case cases[] = {
      {false, {"environment.installOrUpdateTunnelClient beforeReplace"}},
      {true,
       {"environment.installOrUpdateTunnelClient beforeReplace", "environment.beforeReplace", "supervisor.stop p1",
        "profiles.stop alpha", "profiles.stop gamma", "environment.replaced", "supervisor.start p1",
        "profiles.start gamma -"}},
  };
  // Both cases share one controller, which works because the first one stops nothing and leaves p1
  // and the profiles as they were. The log therefore has to be cleared for each case.
  start({project("p1", "alpha")},
        {tunnel("alpha", TunnelProfileState::ready), tunnel("gamma", TunnelProfileState::ready)}, {"p1"});
  for (const auto& c : cases) {
    services->log.clear();
    // The conditional picks a member of the plan, and the exception is assigned to that one alone;
    // the other stays empty. Each plan serves one install.
    ScriptedToolSetup::TunnelInstallPlan plan;
    (c.afterStep ? plan.failAfterReplace : plan.failBeforeReplace) = std::make_exception_ptr(
        StateError("The downloaded archive does not match."));
    tools().tunnelPlans.push_back(std::move(plan));
    drive(controller->installOrUpdateTunnelClient());
    EXPECT_THAT(flow(), ElementsAreArray(c.flow));
    // Here the StateError is shown without its "Bad state: " prefix, unlike in the list of restart
    // failures.
    EXPECT_EQ(controller->statusMessage(), "The downloaded archive does not match.");
  }
}

// A stop that did not act is a failing stop: nothing is replaced, the others
// are started again, and the error is shown.
TEST_F(ToolFlowsTest, AFailingStopKeepsTheOldExecutable) {
  struct Case {
    bool unidentified;
    std::string status;
  };
  // Two ways in which a stop does not act: the profile service answers with a profile that is
  // still ready, or the supervisor returns false for a project that has a session. Each has its
  // own status text.
  const Case cases[] = {
      {true, std::string("Could not stop alpha: ") + TunnelProfileService::kUnidentifiedOwnerMessage},
      {false, "Project Project p1 is busy with another operation; nothing was stopped."},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no queued answer or half-stopped state from one case
    // reaches the next.
    start({project("p1", "alpha")},
          {tunnel("alpha", TunnelProfileState::ready), tunnel("gamma", TunnelProfileState::ready)}, {"p1"});
    if (c.unidentified) {
      services->profiles->stops.answer(stillReady("alpha"));
    } else {
      services->supervisor->stops.answer(false);
    }
    drive(controller->installOrUpdateTunnelClient());
    const std::vector<std::string> calls = flow();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "environment.replaced"), 0);
    // p1 is started exactly once in both cases, even when its own stop was the one that did not
    // act, and gamma comes back although it was not the cause.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "supervisor.start p1"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "profiles.start gamma -"), 1);
    EXPECT_EQ(controller->statusMessage(), c.status);
    fresh();
  }
}

// The uninstall reports: the flow's own lines in order with the service's,
// what is stopped, and the refresh or re-scan afterwards.
TEST_F(ToolFlowsTest, UninstallReports) {
  start({project("p1", "alpha"), project("p2", "beta")},
        {tunnel("alpha", TunnelProfileState::ready), tunnel("beta", TunnelProfileState::ready),
         tunnel("gamma", TunnelProfileState::stopped, 7)},
        {"p1"});
  // p2 has no session: its tunnel is stopped through its profile alone.
  services->supervisor->stops.answer(true);
  // The second answer is for p2. False is no error there, since p2 has no session, and the report
  // accordingly has no "Stopped managed project tunnel" line for it.
  services->supervisor->stops.answer(false);
  tools().tunnelUninstallSteps = {"Resolved app/user-managed tunnel-client at /data/bin/tunnel-client."};
  tools().tunnelUninstalls.answer("Uninstalled tunnel-client. Profiles, runtime state, and API keys were kept.");
  ToolUninstallReport tunnelReport = drive(controller->uninstallTunnelClient());
  // The whole report is compared, so the order of the details counts: projects, then profiles,
  // then the service's own steps, then the refresh. gamma is listed although its state is stopped,
  // because it has pid 7.
  EXPECT_EQ(
      tunnelReport,
      ToolUninstallReport({"tunnel-client",
                           true,
                           "Uninstalled tunnel-client. Profiles, runtime state, and API keys "
                           "were kept.",
                           {"Stopped managed project tunnel: Project p1.", "Stopped observed tunnel profile: alpha.",
                            "Stopped observed tunnel profile: beta.", "Stopped observed tunnel profile: gamma.",
                            "Resolved app/user-managed tunnel-client at /data/bin/tunnel-client.",
                            "Environment and runtime status were refreshed after uninstall."}}));
  // The removal waits 300 ms after the last stop, where the update waits 250 ms.
  EXPECT_EQ(at("environment.uninstallTunnelClient") - at("profiles.stop gamma"), 300);
  EXPECT_EQ(statuses.front(), "Uninstall tunnel-client");
  EXPECT_EQ(statuses[1], "Stopping active tunnels before removing tunnel-client...");
  EXPECT_EQ(controller->statusMessage(), tunnelReport.message());

  services->log.clear();
  tools().serenaUninstallSteps = {"uv tool uninstall serena-agent completed successfully."};
  // In this setup p1 still counts as running after the first removal, so it is found and stopped
  // again. Only managed runtimes are reported here; p2 and the observed profiles get no line.
  ToolUninstallReport serenaReport = drive(controller->uninstallSerena());
  EXPECT_THAT(serenaReport.details(), ElementsAre("Stopped managed runtime: Project p1.",
                                                  "uv tool uninstall serena-agent completed successfully.",
                                                  "Environment and runtime status were refreshed after uninstall."));
  // Removing Serena waits 250 ms after the stop, less than the 300 ms for tunnel-client.
  EXPECT_EQ(at("environment.uninstallSerena") - at("supervisor.stop p1"), 250);

  services->log.clear();
  tools().uvUninstallSteps = {"Verified that uv is no longer available to the manager."};
  // Removing uv stops nothing, although p1 still counts as running, so the report begins directly
  // with the service's steps.
  ToolUninstallReport uvReport = drive(controller->uninstallUv());
  EXPECT_EQ(uvReport, ToolUninstallReport({"uv",
                                           true,
                                           "uv is no longer installed.",
                                           {"Verified that uv is no longer available to the manager.",
                                            "Environment status was re-scanned after uninstall."}}));
  // No refresh after removing uv.
  EXPECT_THAT(flow(), ElementsAre("environment.uninstallUv", "environment.scan checkUpdates"));
}

// alpha is ready but p1 has no session. A ready tunnel alone is not a Serena runtime, so the
// Serena removal has nothing to stop and says so in its first line.
TEST_F(ToolFlowsTest, UninstallsWithNothingRunningAndFailedOnes) {
  start({project("p1", "alpha")}, {tunnel("alpha", TunnelProfileState::ready)});
  tools().serenaUninstallSteps = {"Serena Agent was already uninstalled."};
  EXPECT_THAT(
      drive(controller->uninstallSerena()).details(),
      ElementsAre("No active managed Serena runtime needed to be stopped.", "Serena Agent was already uninstalled.",
                  "Environment and runtime status were refreshed after uninstall."));

  // The steps before a failure stay; the last line carries the error.
  tools().uvUninstallSteps = {"uv tool list confirms that serena-agent is not installed."};
  // The step scripted above is reported before this error is thrown, which is how a partly done
  // removal looks. An uninstall does not throw to its caller: the error comes back as a report
  // with success false.
  tools().uvUninstalls.failWith(StateError("Serena Agent is still installed as a uv tool."));
  ToolUninstallReport failed = drive(controller->uninstallUv());
  // The error text appears twice, bare as the message and with a lead-in as the last detail. There
  // is no line about a re-scan after a failure.
  EXPECT_EQ(failed, ToolUninstallReport({"uv",
                                         false,
                                         "Serena Agent is still installed as a uv tool.",
                                         {"uv tool list confirms that serena-agent is not installed.",
                                          "Uninstall stopped with an error: Serena Agent is still installed as a uv "
                                          "tool."}}));
  EXPECT_EQ(controller->statusMessage(), "Serena Agent is still installed as a uv tool.");
  EXPECT_FALSE(controller->busy());

  // An unidentified tunnel ends the removal before anything is removed.
  services->log.clear();
  // alpha being ready makes p1 worth a stop. The supervisor's false is accepted because there is
  // no session, and the flow goes on to alpha's profile, whose answer ends it.
  services->supervisor->stops.answer(false);  // no session: nothing of ours ran
  services->profiles->stops.answer(stillReady("alpha"));
  ToolUninstallReport stopped = drive(controller->uninstallTunnelClient());
  const std::string why = std::string("Could not stop alpha: ") + TunnelProfileService::kUnidentifiedOwnerMessage;
  // The only detail is the error: p1's stop did nothing, so it is not reported as stopped.
  EXPECT_EQ(stopped, ToolUninstallReport({"tunnel-client", false, why, {"Uninstall stopped with an error: " + why}}));
  // The service's uninstall is never called, and nothing is started again either, unlike after a
  // failed update.
  EXPECT_THAT(flow(), ElementsAre("supervisor.stop p1", "profiles.stop alpha"));
}

// While an action runs, the installs and uninstalls do nothing.
TEST_F(ToolFlowsTest, NothingWhileBusy) {
  start({project("p1", "alpha")}, {tunnel("alpha")});
  // Holding the answer keeps the uv install unfinished until held.complete, so the controller
  // stays busy for as long as the test needs.
  Completion<std::string> held = tools().uvInstalls.hold();
  Task<void> installing = controller->installOrUpdateUv();
  // Checked before the loop is drained: the flag has to be set as soon as the action is called, or
  // a second action could slip in.
  ASSERT_TRUE(controller->busy());
  services->log.clear();
  statuses.clear();
  // The refusal is a report with success false and no details. It goes only to the caller; the
  // empty statuses below show that no notification is sent.
  EXPECT_EQ(drive(controller->uninstallTunnelClient()),
            ToolUninstallReport(
                {"tunnel-client", false, "Another action is still running; try again when it has finished.", {}}));
  drive(controller->installOrUpdateSerena());
  drive(controller->installOrUpdateTunnelClient());
  drive(controller->refreshEnvironmentWithUpdates());
  EXPECT_FALSE(drive(controller->installMissingRequiredTools()));
  EXPECT_THAT(flow(), IsEmpty());
  EXPECT_THAT(statuses, IsEmpty());
  // Ends the first action. The single scan logged afterwards is its own, which also shows that the
  // refused calls were dropped and not queued for later.
  held.complete("uv 0.5.0");
  drive(installing);
  EXPECT_EQ(controller->statusMessage(), "uv 0.5.0");
  EXPECT_THAT(flow(), ElementsAre("environment.scan checkUpdates"));
}

// One go: each missing tool in turn, each decision on the latest scan, then a
// stored scan with the update check and a refresh.
TEST_F(ToolFlowsTest, InstallMissingRequiredTools) {
  // One row is one run: the status stored beforehand, the answers of its scans in order, the calls
  // expected, the final status text and the returned value.
  struct Case {
    std::optional<EnvironmentStatus> stored;
    std::vector<EnvironmentStatus> scans;
    std::exception_ptr uvFailure;
    std::vector<std::string> flow;
    std::string status;
    bool result;
    // Comes last with a default, so that rows without a Serena failure can leave it out.
    std::exception_ptr serenaFailure = nullptr;
  };
  // Without a stored status the first row scans before deciding; the others decide on the stored
  // one. Row two installs Serena but still scans it as missing, so the result is false. Row three
  // installs nothing and is false only because of the closing scan. In row five Serena's failure
  // stops the run after uv went in. tunnel-client is installed here without a beforeReplace step.
  const Case cases[] = {
      {std::nullopt,
       {environment(false, false, false), environment(true, false, false), environment(true, true, false),
        environment(true, true, true)},
       nullptr,
       {"environment.scan checkUpdates", "environment.installOrUpdateUv", "environment.scan noUpdateCheck",
        "environment.installOrUpdateSerena", "environment.scan noUpdateCheck",
        "environment.installOrUpdateTunnelClient", "environment.scan checkUpdates", "store.load"},
       "Required tools are installed and ready.",
       true},
      {environment(true, false, true),
       {environment(true, false, true), environment(true, false, true)},
       nullptr,
       {"environment.installOrUpdateSerena", "environment.scan noUpdateCheck", "environment.scan checkUpdates",
        "store.load"},
       "Serena installed",
       false},
      {environment(true, true, true),
       {environment(true, false, true)},
       nullptr,
       {"environment.scan checkUpdates", "store.load"},
       "Required tool installation is incomplete.",
       false},
      // A failure re-scans, so what did install is not asked for again.
      {environment(false, true, true),
       {environment(false, true, true)},
       std::make_exception_ptr(StateError("uv installation failed.")),
       {"environment.installOrUpdateUv", "environment.scan noUpdateCheck"},
       "uv installation failed.",
       false},
      {environment(false, false, true),
       {environment(true, false, true), environment(true, false, true)},
       nullptr,
       {"environment.installOrUpdateUv", "environment.scan noUpdateCheck", "environment.installOrUpdateSerena",
        "environment.scan noUpdateCheck"},
       "Serena installation failed.",
       false,
       std::make_exception_ptr(StateError("Serena installation failed."))},
  };
  for (const auto& c : cases) {
    // Set before the controller is built, so that it starts with this status; the failing start-up
    // scan then leaves it in place.
    services->environment->cached = c.stored;
    start({project("p1", "alpha")}, {tunnel("alpha")});
    // Queued only after start, because the start-up chains would otherwise use up the first
    // answers.
    for (const auto& scan : c.scans) services->environment->scans.answer(scan);
    if (c.uvFailure) tools().uvInstalls.fail(c.uvFailure);
    if (c.serenaFailure) tools().serenaInstalls.fail(c.serenaFailure);
    EXPECT_EQ(drive(controller->installMissingRequiredTools()), c.result);
    EXPECT_THAT(flow(), ElementsAreArray(c.flow));
    EXPECT_EQ(controller->statusMessage(), c.status);
    // The stored status is the last scan's.
    if (!c.scans.empty()) {
      // The expected value is the last queued scan, so this fails if a flow makes fewer scans than
      // scripted or does not store the last one.
      EXPECT_EQ(controller->environmentStatus(), c.scans.back());
    }
    fresh();
  }
}

// The preflight answers true when a required tool is missing or the scan failed, and false when
// all are there. It runs at most one scan, and none at all if the stored status is already
// complete.
TEST_F(ToolFlowsTest, StartupPreflightAndTheEnvironmentRefresh) {
  struct Case {
    std::optional<EnvironmentStatus> stored;
    std::exception_ptr scanFailure;
    EnvironmentStatus scanned;
    bool result;
    int scans;
    std::string status;
  };
  // Row three shows that the fresh scan is reported on and not the stored status: Serena was
  // missing and is now there, but tunnel-client is gone, so the answer is true. In row four the
  // failed scan alone makes it true.
  const Case cases[] = {
      {environment(true, true, true), nullptr, environment(true, true, true), false, 0, ""},
      {std::nullopt, nullptr, environment(true, true, true), false, 1, ""},
      {environment(true, false, true), nullptr, environment(true, true, false), true, 1, ""},
      {std::nullopt, std::make_exception_ptr(StateError("probe broke")), environment(true, true, true), true, 1,
       "Required tool scan failed: Bad state: probe broke"},
  };
  for (const auto& c : cases) {
    services->environment->cached = c.stored;
    start({}, {});
    // Kept because an empty status in the table means that the preflight must leave the text as it
    // was.
    const std::string before = controller->statusMessage();
    if (c.scanFailure) {
      services->environment->scans.fail(c.scanFailure);
    } else {
      services->environment->scans.answer(c.scanned);
    }
    EXPECT_EQ(drive(controller->runStartupToolPreflight()), c.result);
    EXPECT_EQ(services->log.count("environment.scan checkUpdates"), static_cast<std::size_t>(c.scans));
    EXPECT_EQ(controller->statusMessage(), c.status.empty() ? before : c.status);
    if (!c.scanFailure && c.scans) {
      EXPECT_EQ(*controller->environmentStatus(), c.scanned);
    }
    // Once per run.
    EXPECT_FALSE(drive(controller->runStartupToolPreflight()));
    // The shorter prefix counts scans of both kinds. The second preflight must add none, and it
    // answers false even where the first one answered true.
    EXPECT_EQ(services->log.count("environment.scan"), static_cast<std::size_t>(c.scans));
    fresh();
  }

  start({}, {});
  services->environment->scans.answer(environment(true, true, true, "with updates"));
  statuses.clear();
  drive(controller->refreshEnvironmentWithUpdates());
  EXPECT_EQ(controller->environmentStatus()->message(), "with updates");
  EXPECT_EQ(statuses.size(), 1u);
  // A failed refresh changes only the status text. The stored environment keeps the result of the
  // last scan that worked, here the one tagged "with updates".
  services->environment->scans.failWith(StateError("offline"));
  drive(controller->refreshEnvironmentWithUpdates());
  EXPECT_EQ(controller->statusMessage(), "Environment/version check failed: Bad state: offline");
  EXPECT_EQ(controller->environmentStatus()->message(), "with updates");
}

// The same status with update information on every tool.
EnvironmentStatus checked(EnvironmentStatus status, const std::string& updateMessage) {
  // Works on a copy of the fields. The loop's pointers refer into that copy, so each tool is
  // rewritten in place, and a new status is built from it at the end.
  auto fields = status.fields();
  for (ToolStatus* tool : {&fields.uv, &fields.serena, &fields.tunnelClient}) {
    auto toolFields = tool->fields();
    toolFields.latestVersion = "9.9.9";
    toolFields.updateMessage = updateMessage;
    *tool = ToolStatus(toolFields);
  }
  return EnvironmentStatus(fields);
}

// A slow scan with the update check that ends after a quick one without it
// leaves the quick one's tools stored with the slow one's update information,
// and still answers its own caller; a later scan without a check keeps that
// information.
TEST_F(ToolFlowsTest, ASlowCheckEndingLastKeepsTheNewerToolsAndAddsItsUpdateInformation) {
  // Two scans overlap: the slow one starts first and ends last. By start order the quick one is
  // newer, so its view of the tools has to win.
  start({}, {});
  Completion<EnvironmentStatus> slow = services->environment->scans.hold();
  Task<void> refreshing = controller->refreshEnvironmentWithUpdates();
  services->environment->scans.answer(environment(true, true, true, "quick"));
  drive(controller->scanEnvironment());
  EXPECT_EQ(controller->environmentStatus()->message(), "quick");
  // The slow scan reports every tool as missing, so storing it whole would show up in the
  // comparison below. Only its latest version and update message may be taken over.
  slow.complete(checked(environment(false, false, false, "slow"), "Update check unavailable: timed out."));
  drive(refreshing);
  EXPECT_EQ(*controller->environmentStatus(),
            checked(environment(true, true, true, "quick"), "Update check unavailable: timed out."));

  // This scan is the newest and carries no update information. Its tools replace the stored ones,
  // tunnel-client now missing, while the earlier update text stays.
  services->environment->scans.answer(environment(true, true, false, "plain"));
  drive(controller->scanEnvironment());
  EXPECT_EQ(*controller->environmentStatus(),
            checked(environment(true, true, false, "plain"), "Update check unavailable: timed out."));

  // The preflight stores through the same numbered step and answers from its
  // own scan.
  fresh();
  start({}, {});
  Completion<EnvironmentStatus> preflightScan = services->environment->scans.hold();
  Task<bool> preflight = controller->runStartupToolPreflight();
  services->environment->scans.answer(environment(true, true, true, "quick"));
  drive(controller->scanEnvironment({.notify = Notify::no}));
  // The preflight's own scan lacks uv, so it answers true, although the stored status, taken from
  // the quicker scan, has all three tools installed.
  preflightScan.complete(checked(environment(false, true, true, "slow"), "Latest stable: 9.9.9"));
  EXPECT_TRUE(drive(preflight));
  EXPECT_EQ(*controller->environmentStatus(), checked(environment(true, true, true, "quick"), "Latest stable: 9.9.9"));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
