// Provisioning over the scripted services and the virtual clock: the stage
// reports, the record, the project it replaces and the failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "core/storage/path_text.h"
#include "fakes/controller/scripted_services.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "support/loop.h"
#include "support/project_fixtures.h"

namespace harbright {

// Readable failures.
void PrintTo(ProvisionStage stage, std::ostream* os) { *os << provisionStageLabel(stage); }
// gtest finds PrintTo by argument-dependent lookup, so both overloads stand in the namespace of
// their types and not in the file's inner one.
void PrintTo(const ProvisionProgress& p, std::ostream* os) {
  // Indexed by the enum's value, so the order must follow the declaration of ProvisionStageState;
  // a state added there needs an entry here.
  static const char* const states[] = {"pending", "running", "passed", "warning", "failed"};
  *os << "(" << provisionStageLabel(p.stage()) << ", " << states[static_cast<int>(p.state())] << ", \"" << p.message()
      << "\")";
}

namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using test::ScriptedControllerServices;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using State = ProvisionStageState;
using Stage = ProvisionStage;

// The port in this URL is the one the tests expect to find again as --port 40123 in Serena's
// arguments.
constexpr const char kUrl[] = "http://127.0.0.1:40123/mcp";

// The generated name shows up in messages: id s1 gives "Saved s1".
ProjectProfile saved(const std::string& id, const std::string& profile, const std::string& folder) {
  return test::projectRecord(id, "Saved " + id, folder, profile);
}

// Just the Serena entry takes the path. The flag after a tool's name is true for any non-empty
// path, so a path of two spaces is still passed on as present.
EnvironmentStatus scanWithSerena(const std::string& path) {
  auto tool = [](const std::string& name, const std::string& at) {
    return ToolStatus(ToolStatus::Fields{name, !at.empty(), at, "", "", false, "", ""});
  };
  return EnvironmentStatus(EnvironmentStatus::Fields{tool("uv", ""), tool("Serena Agent", path),
                                                     tool("tunnel-client", ""), false, 0, "scanned"});
}

ProvisionProgress progress(Stage stage, State state, const std::string& message) {
  return ProvisionProgress(stage, state, message);
}

// The report that opens a stage; its text is built from the stage's label.
ProvisionProgress running(Stage stage) {
  return progress(stage, State::running, "Running " + std::string(provisionStageLabel(stage)) + "...");
}

// A test calls build() with the saved projects and the observed profiles, queues answers on the
// scripted services and runs provision(). It then compares the reports, the call log and the saved
// list. Tests with several cases call fresh() before each one, so that no answer, session or
// report carries over.
class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest() { fresh(); }

  // New services for a new controller.
  void fresh() {
    // The old controller goes first, because it works with the services that are replaced on the
    // next line.
    controller.reset();
    owned = std::make_unique<ScriptedControllerServices>(clock);
    services = owned.get();
    // The profile that init writes.
    services->profiles->ensures.setFallback(test::tunnelRecord("alpha-mcp", TunnelProfileState::stopped, "", kUrl));
    // Both lists are cleared together, since they are read by the same index.
    reports.clear();
    statusAtReport.clear();
  }

  // Builds the controller, publishing a snapshot when asked.
  AppController& build(std::vector<ProjectProfile> projects, std::vector<TunnelProfile> observed, bool publish = true,
                       std::optional<std::string> tunnelClient = "/opt/bin/tunnel-client") {
    // The answers are set before the controller exists, so the refresh below already sees them.
    services->store->loads.setFallback(std::move(projects));
    TunnelObserverResult result;
    result.profiles = std::move(observed);
    result.executable = std::move(tunnelClient);
    services->profiles->discoveries.setFallback(result);
    controller = std::make_unique<AppController>(services->bundle());
    // Without this refresh the controller has no snapshot and does not know the path of the tunnel
    // client, whatever the discovery would report.
    if (publish) test::await(controller->refreshRuntime(Notify::no));
    // Forgets the calls of the setup, so the tests can count and index the calls of the flow
    // alone.
    services->log.clear();
    return *controller;
  }

  // The health port is fixed here and comes back as health=18500 in the logged call to
  // ensureProfile.
  ProvisionRequest request(const std::string& folder = "/work/app", const std::string& profile = "alpha-mcp") {
    ProvisionRequest r;
    r.credentialId = "cred-1";
    r.healthPort = 18500;
    // The status line is taken at the moment of the report, so statusAtReport[i] belongs to
    // reports[i]. The callback reads controller, which must exist while the flow runs.
    r.onProgress = [this](const ProvisionProgress& p) {
      reports.push_back(p);
      statusAtReport.push_back(controller->statusMessage());
    };
    r.profileName = profile;
    r.languages = std::vector<std::string>{"python"};
    r.projectName = "App";
    r.projectPath = folder;
    r.tunnelId = "tunnel_abc";
    return r;
  }

  // Runs the flow to its end on the virtual clock.
  bool provision(ProvisionRequest r) {
    Task<bool> flow = controller->provisionProject(std::move(r));
    // Work that is ready runs before the time moves, so a wait begins at the right moment. At most
    // 200 steps of 50 ms are made, which is 10 s of virtual time; a wait of 500 ms takes ten of
    // them.
    for (int i = 0; i < 200 && !flow.done(); ++i) {
      drainMainContext();
      if (!flow.done()) clock.advance(50ms);
    }
    return test::await(flow);
  }

  // Keeps the order of the log. The break adds a call once even if two prefixes fit it, and a
  // prefix that fits nothing leaves no trace, so listing a call that should not happen checks its
  // absence.
  std::vector<std::string> calls(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& call : services->log.calls()) {
      for (const auto& prefix : prefixes) {
        if (call.starts_with(prefix)) {
          out.push_back(call);
          break;
        }
      }
    }
    return out;
  }
  // The record the registration saved.
  std::optional<ProjectProfile> registered() const {
    // The last saved list is the one that counts. The name is compared exactly, so a replaced
    // record is found only if it took over the requested spelling of the profile.
    if (services->store->saved.empty()) return std::nullopt;
    for (const auto& project : services->store->saved.back()) {
      if (project.tunnelProfile() == "alpha-mcp") return project;
    }
    return std::nullopt;
  }
  // Leaves out the running reports, so each stage that ended appears once, whatever its result.
  std::vector<Stage> reportedStages() const {
    std::vector<Stage> out;
    for (const auto& report : reports) {
      if (report.state() != State::running) out.push_back(report.stage());
    }
    return out;
  }

  // Declared first because the scripted services are built on it; it keeps running across fresh(),
  // so times are compared as differences.
  VirtualClock clock;
  std::unique_ptr<ScriptedControllerServices> owned;
  // Points to the same object as owned and does not own it; fresh() sets both.
  ScriptedControllerServices* services = nullptr;
  std::unique_ptr<AppController> controller;
  std::vector<ProvisionProgress> reports;
  std::vector<std::string> statusAtReport;
};

TEST_F(ProvisioningTest, TheStagesReportInTheirOrderAndTheRecordIsSaved) {
  // The scan result is in place before the controller is built, and the record below takes its
  // Serena path from it.
  services->environment->cached = scanWithSerena("/home/u/.local/bin/serena");
  build({}, {});
  // These texts come back unchanged as the passed messages of their stages, except the doctor's
  // output, which is replaced by a fixed sentence.
  services->environment->preparations.answer("Serena project created for App");
  services->profiles->validations.answer("{\"ok\": true}");
  services->profiles->readyContracts.answer("Tunnel is ready and has reached the control plane.");

  EXPECT_TRUE(provision(request()));

  EXPECT_THAT(
      reports,
      ElementsAre(
          running(Stage::prepareSerena),
          progress(Stage::prepareSerena, State::passed, "Serena project created for App"),
          running(Stage::initializeProfile),
          progress(Stage::initializeProfile, State::passed, "Profile alpha-mcp is ready for validation."),
          running(Stage::startTunnel),
          progress(Stage::startTunnel, State::passed, "Serena HTTP and tunnel runtime started."),
          running(Stage::validateProfile), progress(Stage::validateProfile, State::passed, "Doctor checks passed."),
          running(Stage::verifyControlPlane),
          progress(Stage::verifyControlPlane, State::passed, "Tunnel is ready and has reached the control plane."),
          running(Stage::registerProject),
          progress(Stage::registerProject, State::passed, "Managed project registered.")));
  // The status line while each stage ran.
  EXPECT_EQ(statusAtReport[0], "Provision MCP project");
  // Each stage reports twice, so index 2 is the opening of the second stage: the status line still
  // shows the result of the first. Index 11 is the last report, made after the save but before the
  // closing message.
  EXPECT_EQ(statusAtReport[2], "Serena project created for App");
  EXPECT_EQ(statusAtReport[11], "Saved project 'App'");
  EXPECT_EQ(controller->statusMessage(), "App provisioned and connected successfully");
  // The global mark and the profile's key must both be released at the end.
  EXPECT_FALSE(controller->busy());
  EXPECT_FALSE(controller->isProfileBusy(test::tunnelRecord("alpha-mcp")));

  // "profiles.stop" is among the prefixes but not among the expected calls: no profile was
  // observed, so nothing is stopped and init runs with force=0.
  EXPECT_THAT(calls({"environment.prepareSerenaProject", "profiles.stop", "profiles.ensureProfile", "supervisor.start",
                     "profiles.validateForProvisioning", "profiles.verifyReadyContract", "store.update",
                     "supervisor.updateProfile"}),
              ElementsAre("environment.prepareSerenaProject App /work/app overwrite [ python ]",
                          "profiles.ensureProfile alpha-mcp force=0 health=18500 folder=/work/app tunnel=tunnel_abc",
                          ::testing::StartsWith("supervisor.start "),
                          "profiles.validateForProvisioning alpha-mcp cred-1", "profiles.verifyReadyContract alpha-mcp",
                          "store.update", ::testing::StartsWith("supervisor.updateProfile ")));
  // The second discovery comes 500 ms after the start.
  std::vector<std::string> timeline = services->log.matching("supervisor.start");
  // Entries from matching() begin with the virtual time in milliseconds and a space, which the ms
  // lambda cuts out. The clock moves in steps of 50 ms, so a wait of 500 ms can be measured
  // exactly.
  std::vector<std::string> discoveries = services->log.matching("profiles.discover");
  ASSERT_EQ(timeline.size(), 1u);
  ASSERT_GE(discoveries.size(), 2u);
  auto ms = [](const std::string& entry) { return std::stol(entry.substr(0, entry.find(' '))); };
  EXPECT_EQ(ms(discoveries[1]) - ms(timeline[0]), 500);

  std::optional<ProjectProfile> record = registered();
  ASSERT_TRUE(record);
  // A reference into record, which stays alive to the end of the test.
  const ProjectProfile::Fields& f = record->fields();
  EXPECT_EQ(f.name, "App");
  EXPECT_EQ(f.projectPath, "/work/app");
  EXPECT_TRUE(f.launchSerenaSeparately);
  EXPECT_EQ(f.serenaExecutable, "/home/u/.local/bin/serena");
  EXPECT_EQ(f.serenaArguments,
            "start-mcp-server --transport streamable-http --host 127.0.0.1 --port 40123 --context chatgpt "
            "--project \"/work/app\" --open-web-dashboard false --log-level INFO");
  EXPECT_EQ(f.serenaMcpUrl, kUrl);
  EXPECT_EQ(f.tunnelExecutable, "/opt/bin/tunnel-client");
  EXPECT_EQ(f.tunnelProfile, "alpha-mcp");
  EXPECT_EQ(f.tunnelArguments, "run --profile {profile}");
  EXPECT_EQ(f.workingDirectory, "/work/app");
  EXPECT_TRUE(f.autoStart);
  EXPECT_TRUE(f.autoRestart);
  EXPECT_EQ(f.startupDelaySeconds, 2);
  EXPECT_EQ(f.aiPlatform, "OpenAI");
  EXPECT_EQ(f.aiClient, "ChatGPT");
  EXPECT_EQ(f.runtimeCredentialId, "cred-1");
  // No saved project was replaced, so the id is a new one.
  EXPECT_EQ(f.id.size(), 36u);
  // The session was started under the same id that was saved later; a different id would cut the
  // saved project off from its running processes.
  EXPECT_THAT(calls({"supervisor.start "}), ElementsAre("supervisor.start " + f.id));
}

// The executables of the record, by what the scan and the snapshot know.
TEST_F(ProvisioningTest, TheRecordFallsBackToThePlainProgramNames) {
  struct Case {
    std::optional<std::string> serena;  // none: no scan
    // False means that no snapshot is published, so the tunnel client's path stays unknown even
    // though the case names one.
    bool snapshot;
    std::optional<std::string> tunnelClient;
    std::string expectedSerena;
    std::string expectedTunnel;
  };
  // A blank Serena path counts as none and gives "serena", but " /s/serena" is kept with its
  // leading space: the test for blank ignores spaces, while the value is stored untrimmed. In the
  // third case the missing snapshot, and in the fourth the missing executable, gives
  // "tunnel-client".
  const Case cases[] = {
      {std::nullopt, true, "/opt/tc", "serena", "/opt/tc"},
      {std::string("  "), true, "/opt/tc", "serena", "/opt/tc"},
      {std::string(" /s/serena"), false, "/opt/tc", " /s/serena", "tunnel-client"},
      {std::string("/s/serena"), true, std::nullopt, "/s/serena", "tunnel-client"},
  };
  for (const auto& c : cases) {
    fresh();
    if (c.serena) services->environment->cached = scanWithSerena(*c.serena);
    build({}, {}, c.snapshot, c.tunnelClient);
    EXPECT_TRUE(provision(request()));
    std::optional<ProjectProfile> record = registered();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->serenaExecutable(), c.expectedSerena);
    EXPECT_EQ(record->tunnelExecutable(), c.expectedTunnel);
  }
}

// The saved project that the new record replaces: it is stopped first and
// its id is kept.  A project naming the profile wins over an earlier one
// with the folder.
TEST_F(ProvisioningTest, TheProjectReplacedIsFoundByProfileNameThenByFolder) {
  // The absolute form of the empty path serves as the working directory, the base for the relative
  // folder in the table.
  const std::string cwd = absolutePath("");
  struct Case {
    std::string folder;
    std::vector<ProjectProfile> projects;
    // None means that nothing is replaced and the record is appended.
    std::optional<std::string> replacedId;
  };
  // In the second case s1 has the folder, yet s2 wins by its profile name, compared without case
  // or outer spaces. Then "/work/app/" and "/work/app//" equal "/work/app", and a relative folder
  // equals its absolute form. "/work/App" stays a different folder, and empty fields match
  // nothing.
  const Case cases[] = {
      {"/work/app", {saved("s1", "other", "/elsewhere"), saved("s2", "old-profile", "/work/app")}, "s2"},
      {"/work/app", {saved("s1", "x", "/work/app"), saved("s2", " ALPHA-mcp ", "/elsewhere")}, "s2"},
      {"/work/app/", {saved("s1", "x", "/work/app")}, "s1"},
      {"/work/app", {saved("s1", "x", "/work/app//")}, "s1"},
      {"work/app", {saved("s1", "x", cwd + "/work/app")}, "s1"},
      {"/work/App", {saved("s1", "x", "/work/app")}, std::nullopt},
      {"/work/app", {saved("s1", "", "")}, std::nullopt},
  };
  for (const auto& c : cases) {
    fresh();
    build(c.projects, {});
    EXPECT_TRUE(provision(request(c.folder))) << c.folder;
    std::optional<ProjectProfile> record = registered();
    ASSERT_TRUE(record) << c.folder;
    if (c.replacedId) {
      // Keeping the id ties the new record to the session of the old one, and the stop must be
      // sent to that id.
      EXPECT_EQ(record->id(), *c.replacedId) << c.folder;
      EXPECT_THAT(calls({"supervisor.stop"}), ElementsAre("supervisor.stop " + *c.replacedId)) << c.folder;
      // Replaced in place: the list keeps its length.
      EXPECT_EQ(services->store->saved.back().size(), c.projects.size()) << c.folder;
    } else {
      // With nothing to replace no stop is sent, and the list grows by one.
      EXPECT_TRUE(calls({"supervisor.stop"}).empty()) << c.folder;
      EXPECT_EQ(services->store->saved.back().size(), c.projects.size() + 1) << c.folder;
    }
    // The folder as given; the arguments hold its absolute form.
    EXPECT_EQ(record->projectPath(), c.folder);
    // Neither field is normalised, so a relative folder or an ending "/" is saved as it was given.
    EXPECT_EQ(record->workingDirectory(), c.folder);
    EXPECT_THAT(record->serenaArguments(), HasSubstr("--project \"" + absoluteForwardSlashes(c.folder) + "\""));
  }
}

// Relative, backslash, trailing "/" and quote-holding folders in Serena's
// arguments.
TEST_F(ProvisioningTest, TheSerenaArgumentsHoldTheAbsoluteFolder) {
  // Needed for the relative case, whose expected text depends on where the test runs.
  const std::string cwd = absolutePath("");
  struct Case {
    std::string folder;
    std::string project;
  };
  // A relative folder gets the working directory in front, a backslash becomes "/", an ending "/"
  // stays, and an inner quote gets a backslash so that the quoted argument does not end early.
  const Case cases[] = {
      {"work/app", "\"" + cwd + "/work/app\""},
      {"/work/a\\b", "\"/work/a/b\""},
      {"/work/app/", "\"/work/app/\""},
      {"/work/say \"hi\"", "\"/work/say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    fresh();
    build({}, {});
    EXPECT_TRUE(provision(request(c.folder)));
    std::optional<ProjectProfile> record = registered();
    ASSERT_TRUE(record);
    EXPECT_THAT(record->serenaArguments(),
                HasSubstr(" --port 40123 --context chatgpt --project " + c.project + " --open-web-dashboard false"));
    // Only the arguments hold the converted form; the record keeps the folder as given, backslash
    // included.
    EXPECT_EQ(record->projectPath(), c.folder);
  }
}

// An observed profile that differs only in case is the one replaced: it is
// stopped and re-initialised with force.  One whose owner cannot be
// identified is left alone and the stage fails before init.
TEST_F(ProvisioningTest, AnExistingProfileIsStoppedAndReinitialisedOrTheStageFails) {
  // "other" stands first, so the match must come from the name and not from the position.
  build({}, {test::tunnelRecord("other"), test::tunnelRecord("Alpha-MCP", TunnelProfileState::ready)});
  services->profiles->ensures.answer(test::tunnelRecord("Alpha-MCP", TunnelProfileState::stopped, "", kUrl));
  EXPECT_TRUE(provision(request()));
  // The stop uses the observed spelling and init the requested one; force=1 tells it that the
  // profile exists.
  EXPECT_THAT(calls({"profiles.stop", "profiles.ensureProfile"}),
              ElementsAre("profiles.stop Alpha-MCP",
                          "profiles.ensureProfile alpha-mcp force=1 health=18500 folder=/work/app tunnel=tunnel_abc"));
  // Index 3 is the result of the second stage, as each stage gives a running report and then its
  // result.
  EXPECT_EQ(reports[3], progress(Stage::initializeProfile, State::passed,
                                 "Existing profile Alpha-MCP was updated and is ready for validation."));

  fresh();
  build({}, {test::tunnelRecord("Alpha-MCP", TunnelProfileState::ready)});
  // The stop does not throw here: it returns the profile still ready, with the message that
  // explains why. The flow must read that answer as a failure.
  services->profiles->stops.answer(
      test::tunnelRecord("Alpha-MCP", TunnelProfileState::ready, TunnelProfileService::kUnidentifiedOwnerMessage));
  EXPECT_FALSE(provision(request()));
  const std::string failure =
      "Could not stop Alpha-MCP: Ready tunnel found, but its owning process could not be safely identified";
  // The text is the message of the stop behind "Could not stop" and the observed name.
  EXPECT_EQ(reports.back(), progress(Stage::initializeProfile, State::failed, failure));
  EXPECT_EQ(reportedStages(), (std::vector<Stage>{Stage::prepareSerena, Stage::initializeProfile}));
  // Neither init nor a start may follow, since the tunnel that could not be stopped is still in
  // use.
  EXPECT_TRUE(calls({"profiles.ensureProfile", "supervisor.start"}).empty());
  EXPECT_EQ(controller->statusMessage(), failure);
}

// A failing stage is reported failed with its text (without "Bad state: ");
// the stages after it are not reported and the result is false.
TEST_F(ProvisioningTest, AFailingStageEndsTheFlow) {
  // stage is where the scripted failure must show up, script sets it on new services, and text is
  // what the report and the status line must hold.
  struct Case {
    Stage stage;
    std::function<void(ScriptedControllerServices&)> script;
    std::string text;
  };
  // Five of the six stages appear. The start of the tunnel is left out because a runtime that
  // fails to start gives a warning there and the flow goes on. The StateError cases also check
  // that its prefix is removed from the text.
  const Case cases[] = {
      {Stage::prepareSerena,
       [](ScriptedControllerServices& s) { s.environment->preparations.failWith(StateError("Serena failed.")); },
       "Serena failed."},
      {Stage::initializeProfile,
       [](ScriptedControllerServices& s) { s.profiles->ensures.failWith(AppError("init: bad tunnel id")); },
       "init: bad tunnel id"},
      {Stage::validateProfile,
       [](ScriptedControllerServices& s) { s.profiles->validations.failWith(AppError("doctor: key rejected")); },
       "doctor: key rejected"},
      {Stage::verifyControlPlane,
       [](ScriptedControllerServices& s) {
         s.profiles->readyContracts.failWith(AppError(
             "Tunnel is locally Ready, but no successful OpenAI control-plane poll was observed within 75 seconds."));
       },
       "Tunnel is locally Ready, but no successful OpenAI control-plane poll was observed within 75 seconds."},
      {Stage::registerProject,
       [](ScriptedControllerServices& s) {
         // The failure is set on the store's update, not on its load, so the flow gets through its
         // five earlier stages first.
         s.store->updateError = std::make_exception_ptr(StateError("projects.json could not be written."));
       },
       "projects.json could not be written."},
  };
  const std::vector<Stage> order = {Stage::prepareSerena,   Stage::initializeProfile,  Stage::startTunnel,
                                    Stage::validateProfile, Stage::verifyControlPlane, Stage::registerProject};
  for (const auto& c : cases) {
    fresh();
    build({}, {});
    // Runs after build(), so the failure meets the flow and not the setup.
    c.script(*services);
    EXPECT_FALSE(provision(request())) << c.text;
    EXPECT_EQ(reports.back(), progress(c.stage, State::failed, c.text));
    // The stages up to and including the failing one. For validateProfile, at index 3, the range
    // ends at 4 and holds prepareSerena, initializeProfile, startTunnel and validateProfile.
    std::vector<Stage> expected(order.begin(), std::find(order.begin(), order.end(), c.stage) + 1);
    EXPECT_EQ(reportedStages(), expected) << c.text;
    EXPECT_EQ(controller->statusMessage(), c.text);
    // A failure must release both marks as well, or the next action on this profile would be
    // refused.
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->isProfileBusy(test::tunnelRecord("alpha-mcp")));
  }
}

// Before any stage: a store that cannot be read, and a project whose stop
// the supervisor dropped because it is busy.
TEST_F(ProvisioningTest, StepOneFailuresEndTheFlowBeforeAnyReport) {
  build({}, {});
  // Set after build(), whose refresh should still find a readable store.
  services->store->loads.failWith(StateError("projects.json is not valid JSON."));
  EXPECT_FALSE(provision(request()));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(controller->statusMessage(), "projects.json is not valid JSON.");

  fresh();
  build({saved("s1", "alpha-mcp", "/work/app")}, {});
  // With a session present, a stop that is refused means that something is still running, so the
  // flow may not go on and replace the project.
  services->supervisor->sessions.emplace(
      "s1", test::runtimeIn(ManagedProcessState::running, ManagedProcessState::running, ""));
  // False is the supervisor's answer for a stop that it dropped.
  services->supervisor->stops.answer(false);
  EXPECT_FALSE(provision(request()));
  // The stop comes before the first stage, so there is no report and the status line alone carries
  // the reason.
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(controller->statusMessage(), "Project Saved s1 is busy with another operation; nothing was stopped.");
  EXPECT_TRUE(calls({"environment.prepareSerenaProject"}).empty());

  // Without a session there was nothing to stop: the flow goes on.
  fresh();
  build({saved("s1", "alpha-mcp", "/work/app")}, {});
  // The same refusal as above; the missing session is the only difference.
  services->supervisor->stops.answer(false);
  EXPECT_TRUE(provision(request()));
  EXPECT_EQ(registered()->id(), "s1");
}

// Warnings do not stop the flow: a prepare text that begins "WARNING:", a
// start the supervisor dropped, a runtime that failed to start.
TEST_F(ProvisioningTest, WarningsAreReportedAndTheFlowGoesOn) {
  build({}, {});
  // Leading spaces and lower case still count as a warning, and the text is reported and shown
  // unchanged.
  services->environment->preparations.answer("  warning: Serena health check failed");
  // Holds the flow in its second stage. Three reports have then arrived, and the status line still
  // shows the warning, before later stages write over it.
  Completion<TunnelObserverResult> held = services->profiles->discoveries.hold();
  Task<bool> flow = controller->provisionProject(request());
  ASSERT_TRUE(test::runUntil([&] { return reports.size() >= 3; }));
  EXPECT_EQ(reports[1], progress(Stage::prepareSerena, State::warning, "  warning: Serena health check failed"));
  EXPECT_EQ(controller->statusMessage(), "  warning: Serena health check failed");
  held.complete(TunnelObserverResult{});
  // At most 100 steps of 50 ms, or 5 s of virtual time, which leaves room for the 500 ms wait
  // after the start.
  for (int i = 0; i < 100 && !flow.done(); ++i) {
    drainMainContext();
    clock.advance(50ms);
  }
  EXPECT_TRUE(test::await(flow));

  struct Case {
    bool accepted;
    // The session the flow finds after the start; none means that the supervisor has no entry for
    // the project.
    std::optional<ProjectRuntime> after;
    std::string text;
  };
  const std::string warning = "WARNING: Serena HTTP and tunnel runtime did not start: ";
  // A dropped start names the project by its new name, App, not by the saved one. A failure of
  // either process is enough for a warning: in the second case Serena failed, in the third just
  // the tunnel. "Bad state: " is cut from the message, and when both run the plain success text is
  // used.
  const Case cases[] = {
      {false, std::nullopt, warning + "Project App is busy with another operation; nothing was started."},
      {true,
       test::runtimeIn(ManagedProcessState::failed, ManagedProcessState::stopped,
                       "Bad state: Serena exited with code 1"),
       warning + "Serena exited with code 1"},
      {true, test::runtimeIn(ManagedProcessState::running, ManagedProcessState::failed, "Tunnel exited"),
       warning + "Tunnel exited"},
      {true, test::runtimeIn(ManagedProcessState::running, ManagedProcessState::running, "Running"),
       "Serena HTTP and tunnel runtime started."},
  };
  for (const auto& c : cases) {
    fresh();
    // The saved project gives the flow the known id s1. A new project would get an id the test
    // cannot foresee, and the session set below would not be found.
    build({saved("s1", "alpha-mcp", "/work/app")}, {});
    services->supervisor->starts.answer(c.accepted);
    if (c.after) services->supervisor->sessions.emplace("s1", *c.after);
    EXPECT_TRUE(provision(request())) << c.text;
    // Six stages with two reports each: a warning neither ends the flow nor adds a report.
    ASSERT_EQ(reports.size(), 12u);
    // Index 5 is the result of the third stage. The expected state is derived from the text, so
    // the three warning texts and the success text each bring their own.
    EXPECT_EQ(reports[5], progress(Stage::startTunnel, provisionCompletionState(c.text), c.text));
    EXPECT_EQ(reports[11].state(), State::passed);
  }
}

// While an action holds the global mark or the profile's key, a second
// provisioning answers false at once and reports nothing.
TEST_F(ProvisioningTest, ASecondProvisioningWhileBusyAnswersFalse) {
  build({}, {});
  // Keeps the first flow inside its first stage, with the global mark set, until the test lets it
  // fail.
  Completion<std::string> held = services->environment->preparations.hold();
  Task<bool> first = controller->provisionProject(request());
  ASSERT_TRUE(test::runUntil([&] { return reports.size() == 1; }));
  // Folder and profile both differ from the first request, so the refusal can come only from the
  // global mark.
  Task<bool> second = controller->provisionProject(request("/work/other", "beta-mcp"));
  // The task is finished without the loop having run: the refusal is immediate and not queued.
  ASSERT_TRUE(second.done());
  EXPECT_FALSE(second.result());
  EXPECT_EQ(reports.size(), 1u);
  // Failing the held step is a quick way to end the first flow and release its marks; the test
  // goes on only after that.
  held.fail(std::make_exception_ptr(AppError("stopped here")));
  EXPECT_FALSE(test::await(first));

  // The profile's key alone.
  reports.clear();
  Completion<void> gate;
  // The key differs from "alpha-mcp" in case and by a leading space and must still block it. With
  // profileOnly the global mark stays clear, so the refusal below comes from the key.
  Task<void> keyed = controller->_run(
      "Stop alpha-mcp", [gate] { return gate.task(); }, std::string(" Alpha-MCP"),
      AppController::BusyMark::profileOnly);
  Task<bool> third = controller->provisionProject(request());
  ASSERT_TRUE(third.done());
  EXPECT_FALSE(third.result());
  EXPECT_TRUE(reports.empty());
  gate.complete();
  test::await(keyed);
  // Once the action has ended its key is free again, and the same request goes through.
  EXPECT_TRUE(provision(request()));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
