// The action wrapper, the queries and the user operations over the scripted
// services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "fakes/controller/scripted_services.h"
#include "support/loop.h"
#include "support/project_fixtures.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using test::ScriptedControllerServices;
using ::testing::ElementsAre;

// Builds a project whose name and paths follow from the id: "p1" gives "Project p1" and
// "/work/p1", the latter both as project path and as working directory. Status texts below quote
// that name. An empty credential means that no runtime key is linked.
ProjectProfile project(const std::string& id, const std::string& profile, const std::string& credential = "") {
  return ProjectProfile(ProjectProfile::Fields{id, "Project " + id, "/work/" + id, false, "serena", "", "",
                                               "tunnel-client", profile, "run --profile {profile}", "/work/" + id, true,
                                               true, 2, "OpenAI", "ChatGPT", credential});
}

RuntimeCredential credential(const std::string& id) {
  return RuntimeCredential(id, "OpenAI", "Key " + id, "sk-...", false, true);
}

// The message is what the controller quotes when a recovery leaves the runtime failed.
ProjectRuntime runtime(ManagedProcessState serena, ManagedProcessState tunnelState, const std::string& message = "") {
  return ProjectRuntime(
      ProjectRuntime::Fields{serena, tunnelState, std::nullopt, std::nullopt, 0, message, std::nullopt});
}

// Holds one controller over scripted services, with a log of the service calls and a count of
// notifications. A test calls publish() first, because the other helpers use the controller that
// publish() creates.
class ActionsTest : public ::testing::Test {
 protected:
  ActionsTest() : services(clock) {}

  // Makes the given projects and profiles the standing answers of the store and of discovery, then
  // refreshes the controller from them. The log and the counter are cleared last, so a test sees
  // just what it causes itself. A second call replaces the lists but keeps the controller, along
  // with its status text.
  AppController& publish(std::vector<ProjectProfile> projects, std::vector<TunnelProfile> profiles) {
    services.store->loads.setFallback(projects);
    TunnelObserverResult observed;
    observed.profiles = std::move(profiles);
    services.profiles->discoveries.setFallback(observed);
    // Created once per test. Adding the listener again on a later publish() would count each
    // notification twice.
    if (!controller) {
      controller = std::make_unique<AppController>(services.bundle());
      listening = controller->addListener([this] { ++notifications; });
    }
    // The refresh must be finished before the log is cleared, or its own load and discovery calls
    // would show up in the test's expectations.
    test::await(controller->refreshRuntime(Notify::no));
    services.log.clear();
    notifications = 0;
    return *controller;
  }
  // Replaces the credential list and reads it into the controller without notifying, so the
  // counter stays as it was. The log is cleared again because the refresh calls the credential
  // service.
  void credentials(std::vector<RuntimeCredential> list) {
    services.credentials->lists.setFallback(std::move(list));
    test::await(controller->refreshCredentials(Notify::no));
    services.log.clear();
  }
  // Hands a runtime state straight to the controller's handler, after initialize() has finished.
  // The queries can be checked as soon as this returns, with no wait for an event to travel from
  // the supervisor.
  void event(const std::string& id, ProjectRuntime value) {
    test::await(controller->initialize());
    controller->_handleRuntimeEvent(ProjectRuntimeEvent(id, std::move(value)));
  }
  // Returns the logged calls that begin with the prefix, in call order. "supervisor." selects a
  // whole service, "profiles.start" one operation with its arguments.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : services.log.calls()) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }

  // The order of these members matters. The services are built on the clock and the controller on
  // the services, so each must be declared after what it uses; destruction then runs the other way
  // round, with the subscription going before the controller.
  VirtualClock clock;
  ScriptedControllerServices services;
  std::unique_ptr<AppController> controller;
  Subscription listening;
  int notifications = 0;
};

// The wrapper: its marks while the action runs, its label, its notifications
// and the text left afterwards.
TEST_F(ActionsTest, TheWrapperMarksShowsAndClears) {
  // One run of the wrapper: what goes in, what shows while the action is held open, and the status
  // text once it has ended.
  struct Case {
    std::optional<std::string> profileName;
    AppController::BusyMark mark;
    std::exception_ptr failure;
    bool busyWhileRunning;
    bool keyBusyWhileRunning;
    std::string statusWhileRunning;
    int notificationsWhileRunning;
    std::string statusAfter;
  };
  // The "Bad state: " prefix belongs to the expected text: the status afterwards must be the whole
  // message, not a shortened one.
  const std::exception_ptr twice = std::make_exception_ptr(StateError("Bad state: second stays"));
  constexpr auto global = AppController::BusyMark::global;
  constexpr auto profileOnly = AppController::BusyMark::profileOnly;
  // " Alpha " must mark the key "alpha", so names are compared trimmed and without regard to case.
  // A global mark with a name sets both marks. With profileOnly and a missing or empty name there
  // is nothing to mark, so the action runs without showing its label and "before" stays. A failure
  // replaces the label with its message.
  const Case cases[] = {
      {std::nullopt, global, nullptr, true, false, "Label", 1, "Label"},
      {" Alpha ", profileOnly, nullptr, false, true, "Label", 1, "Label"},
      {" Alpha ", global, nullptr, true, true, "Label", 1, "Label"},
      {std::nullopt, profileOnly, nullptr, false, false, "before", 0, "before"},
      {"", profileOnly, nullptr, false, false, "before", 0, "before"},
      {std::nullopt, global, twice, true, false, "Label", 1, "Bad state: second stays"},
      {" Alpha ", profileOnly, std::make_exception_ptr(AppError("plain")), false, true, "Label", 1, "plain"},
  };
  for (const auto& c : cases) {
    publish({project("p1", "alpha")}, {test::tunnelRecord("alpha")});
    // Leaves "before" as the status, because the controller is shared by all rows and the silent
    // ones need a known text to keep. This run notifies too, hence the reset after it.
    test::await(controller->_run(
        "before", [] { return completedTask(); }, std::nullopt, AppController::BusyMark::global));
    notifications = 0;
    // Keeps the action open until the test ends it, so the marks can be read in between. The
    // lambda's copy and this object refer to the same completion.
    Completion<void> gate;
    Task<void> run = controller->_run(
        "Label", [gate] { return gate.task(); }, c.profileName, c.mark);
    EXPECT_EQ(controller->busy(), c.busyWhileRunning);
    // Asked with "ALPHA" although the action was given " Alpha ": both must come down to the same
    // key.
    EXPECT_EQ(controller->isProjectBusy(project("p1", "ALPHA")), c.keyBusyWhileRunning);
    EXPECT_EQ(controller->isProfileBusy(test::tunnelRecord("alpha")), c.keyBusyWhileRunning);
    EXPECT_EQ(controller->statusMessage(), c.statusWhileRunning);
    EXPECT_EQ(notifications, c.notificationsWhileRunning);
    // Either kind of mark must rule out starting all projects. Rows without a mark pass whatever
    // the answer is.
    EXPECT_FALSE(controller->canStartAllProjects() && (c.busyWhileRunning || c.keyBusyWhileRunning));
    if (c.failure) {
      gate.fail(c.failure);
    } else {
      gate.complete();
    }
    test::await(run);  // never fails
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->isProfileBusy(test::tunnelRecord("alpha")));
    EXPECT_EQ(controller->statusMessage(), c.statusAfter);
    // The end of the action notifies once more in every row: 1 + 1 = 2 for a labelled action, 0 +
    // 1 = 1 for a silent one.
    EXPECT_EQ(notifications, c.notificationsWhileRunning + 1);
  }
}

// Marks are counts: an inner or overlapping action on the same key or the
// global mark does not clear the other's.
TEST_F(ActionsTest, OverlappingMarksSurviveEachOther) {
  publish({project("p1", "alpha")}, {test::tunnelRecord("alpha")});
  Completion<void> outer;
  Completion<void> inner;
  // Both actions take the global mark and, since "alpha" and "ALPHA" are one key, the same profile
  // mark. Each count stands at 2 once the second has started.
  Task<void> first = controller->_run(
      "Save project", [outer] { return outer.task(); }, "alpha", AppController::BusyMark::global);
  Task<void> second = controller->_run(
      "Save project", [inner] { return inner.task(); }, "ALPHA", AppController::BusyMark::global);
  // The later action ends first and takes each count from 2 to 1. With plain flags both marks
  // would be gone here, and starting all projects would be offered while the first save is still
  // running.
  inner.complete();
  test::await(second);
  EXPECT_TRUE(controller->busy());
  EXPECT_TRUE(controller->isProfileBusy(test::tunnelRecord("alpha")));
  EXPECT_FALSE(controller->canStartAllProjects());
  outer.complete();
  test::await(first);
  EXPECT_FALSE(controller->busy());
  EXPECT_FALSE(controller->isProfileBusy(test::tunnelRecord("alpha")));
}

TEST_F(ActionsTest, AfterShutdownAnEndingActionSaysNothing) {
  publish({project("p1", "alpha")}, {test::tunnelRecord("alpha")});
  Completion<void> gate;
  Task<void> run = controller->_run(
      "Label", [gate] { return gate.task(); }, "alpha", AppController::BusyMark::global);
  // Shutdown finishes while the action is still open; if it waited for running actions, this line
  // would never return, as the gate is opened further down.
  test::await(controller->shutdown());
  // The counter and the text are taken after shutdown, so a later difference could come from the
  // ending action alone.
  notifications = 0;
  const std::string before = controller->statusMessage();
  gate.fail(std::make_exception_ptr(AppError("late")));
  test::await(run);
  EXPECT_EQ(controller->statusMessage(), before);
  EXPECT_EQ(notifications, 0);
  // The mark is still released, even though neither the failure text nor a notification goes out.
  EXPECT_FALSE(controller->busy());
}

TEST_F(ActionsTest, QueriesOverManagedAndDiscoveredProjects) {
  // Discovered under the name "Beta", while the project id further down carries "beta": the id
  // uses the lower-case key and the profile keeps its own spelling.
  TunnelProfile ready = test::tunnelRecord("Beta", TunnelProfileState::ready);
  TunnelProfile stopped = test::tunnelRecord("gamma");
  publish({project("p1", "alpha"), project("p2", " ")}, {test::tunnelRecord("alpha"), ready, stopped});
  const ProjectProfile managed = project("p1", "alpha");
  // A managed project whose profile name is blank, to check the lookup that must not match.
  const ProjectProfile blank = project("p2", " ");
  const ProjectProfile beta = project("discovered-profile:beta", "Beta");
  const ProjectProfile gamma = project("discovered-profile:gamma", "gamma");
  EXPECT_TRUE(controller->isManagedProject(managed));
  EXPECT_FALSE(controller->isDiscoveredProject(managed));
  EXPECT_TRUE(controller->isDiscoveredProject(beta));
  EXPECT_FALSE(controller->isManagedProject(beta));
  ASSERT_TRUE(controller->observedProfileForProject(beta));
  EXPECT_EQ(controller->observedProfileForProject(beta)->name(), "Beta");
  EXPECT_FALSE(controller->observedProfileForProject(blank));  // a blank key matches nothing

  // Managed: by the runtime.  Discovered: by the observed profile.
  EXPECT_TRUE(controller->canStartProject(managed));
  // No runtime has been reported for p1 yet, which counts as stopped.
  EXPECT_FALSE(controller->canStopProject(managed));
  EXPECT_TRUE(controller->canRemoveProject(managed));
  // Removal takes an entry out of the project file by id, and a discovered project has no entry
  // there.
  EXPECT_FALSE(controller->canRemoveProject(beta));
  EXPECT_FALSE(controller->canStartProject(beta));
  EXPECT_TRUE(controller->canStopProject(beta));
  EXPECT_TRUE(controller->canRestartProject(beta));
  EXPECT_TRUE(controller->canStartProject(gamma));
  EXPECT_FALSE(controller->canRestartProject(gamma));
  EXPECT_TRUE(controller->canEditProject(gamma));
  EXPECT_TRUE(controller->canStartAllProjects());
  // False although Beta is ready: stopping all looks at the managed projects, and a running tunnel
  // that was merely discovered does not count.
  EXPECT_FALSE(controller->canStopAllProjects());

  // A half-started runtime already counts as running for start, stop, edit and remove. Restart
  // alone waits until the tunnel has left the starting state.
  event("p1", runtime(ManagedProcessState::running, ManagedProcessState::starting));
  EXPECT_FALSE(controller->canStartProject(managed));
  EXPECT_TRUE(controller->canStopProject(managed));
  EXPECT_FALSE(controller->canRestartProject(managed));  // still starting
  EXPECT_FALSE(controller->canEditProject(managed));
  EXPECT_FALSE(controller->canRemoveProject(managed));
  EXPECT_TRUE(controller->canStopAllProjects());

  // The index follows the next publish.
  publish({project("p3", "gamma")}, {stopped});
  EXPECT_FALSE(controller->isManagedProject(managed));
  // The id decides. The profile "x" differs from the published "gamma", and the project is managed
  // all the same.
  EXPECT_TRUE(controller->isManagedProject(project("p3", "x")));
}

TEST_F(ActionsTest, ProjectOperationsRunThroughTheSupervisorAndSayDrops) {
  publish({project("p1", "alpha")}, {test::tunnelRecord("alpha")});
  ProjectProfile p1 = project("p1", "alpha");
  test::await(controller->startProject(p1));
  EXPECT_THAT(calls("supervisor."), ElementsAre("supervisor.start p1"));
  // On success the wrapper adds no text of its own, so the label remains as the status.
  EXPECT_EQ(controller->statusMessage(), "Start project Project p1");

  // An operation, the script that makes the supervisor turn it down, and the text that must tell
  // the user so.
  struct Case {
    std::function<Task<void>()> operation;
    std::function<void()> drop;
    std::string text;
  };
  const Case cases[] = {
      {[&] { return controller->startProject(p1); }, [&] { services.supervisor->starts.answer(false); },
       "Project Project p1 is busy with another operation; nothing was started."},
      {[&] { return controller->restartProject(p1); }, [&] { services.supervisor->restarts.answer(false); },
       "Project Project p1 is busy with another operation; nothing was restarted."},
      {[&] { return controller->stopProject(p1); },
       [&] {
         services.supervisor->stops.answer(false);
         // A refused stop has two meanings, told apart by the session: with one, the project is
         // busy; without one, there was nothing to stop.
         services.supervisor->sessions.insert_or_assign("p1", ProjectRuntime::initial());
       },
       "Project Project p1 is busy with another operation; nothing was stopped."},
  };
  event("p1", runtime(ManagedProcessState::running, ManagedProcessState::running));
  for (const auto& c : cases) {
    // A start needs a stopped project, while restart and stop need a running one. The expected
    // text tells which row this is.
    const bool start = c.text.ends_with("nothing was started.");
    event("p1",
          start ? ProjectRuntime::initial() : runtime(ManagedProcessState::running, ManagedProcessState::running));
    // Scripted right before the operation, because an answer() serves a single call.
    c.drop();
    test::await(c.operation());
    EXPECT_EQ(controller->statusMessage(), c.text);
  }
  // A stop without a session had nothing to stop.
  services.supervisor->sessions.clear();
  // The same refusal as in the last row, but without a session, so the plain label stays and no
  // busy text appears.
  services.supervisor->stops.answer(false);
  test::await(controller->stopProject(p1));
  EXPECT_EQ(controller->statusMessage(), "Stop project Project p1");
}

TEST_F(ActionsTest, ADiscoveredProjectRunsTheProfileOperation) {
  publish({}, {test::tunnelRecord("beta")});
  // With a single credential stored and none linked, that one is used, which is why "only" appears
  // in the logged start.
  credentials({credential("only")});
  test::await(controller->startProject(project("discovered-profile:beta", "beta")));
  EXPECT_THAT(calls("profiles.start"), ElementsAre("profiles.start beta only"));
  EXPECT_EQ(controller->statusMessage(), "Start requested for beta");
  // A discovered project has no supervisor session, so its start must go to the profile service.
  EXPECT_TRUE(calls("supervisor.").empty());
}

TEST_F(ActionsTest, TheCredentialOfAProfileStartOrRestart) {
  // A linked id wins, even when it is not in the list. A blank link counts as none, and then a
  // sole credential is taken. With two there is no telling which is meant, so the result is empty,
  // as it is for an empty list.
  EXPECT_EQ(profileRunCredentialId(std::string("linked"), {credential("a"), credential("b")}), "linked");
  EXPECT_EQ(profileRunCredentialId(std::string(" "), {credential("a")}), "a");
  EXPECT_EQ(profileRunCredentialId(std::nullopt, {credential("a"), credential("b")}), std::nullopt);
  EXPECT_EQ(profileRunCredentialId(std::nullopt, {}), std::nullopt);

  // alpha gets its key from the linked project p1. beta has no project and, with two credentials
  // stored, no default either.
  publish({project("p1", "alpha", "linked-key")},
          {test::tunnelRecord("alpha"), test::tunnelRecord("beta", TunnelProfileState::ready)});
  credentials({credential("a"), credential("b")});
  test::await(controller->startProfile(test::tunnelRecord("alpha")));
  EXPECT_THAT(calls("profiles.start"), ElementsAre("profiles.start alpha linked-key"));
  test::await(controller->restartProfile(test::tunnelRecord("beta", TunnelProfileState::ready)));
  EXPECT_EQ(controller->statusMessage(),
            "Runtime API Key is required before restarting beta. Add or select the project Runtime API Key in "
            "Environment/Project settings.");
  test::await(controller->startProfile(test::tunnelRecord("beta")));
  EXPECT_EQ(controller->statusMessage(),
            "Runtime API Key is required before starting beta. Add or select the project Runtime API Key in "
            "Environment/Project settings.");
  // The key is checked before the service is called. Otherwise a restart could stop a running
  // tunnel and then have no key to start it again.
  EXPECT_THAT(calls("profiles.restart"), ElementsAre());
}

// A stop that finds the tunnel still running under an unknown owner is not a
// stop: stop, restart and apply-now say so and start nothing.
TEST_F(ActionsTest, AnUnidentifiedStopIsNeverReportedAsDone) {
  // The service returns normally here, so the failure has to be read from the record: still ready,
  // with the unidentified owner as its message.
  const TunnelProfile stillReady = test::tunnelRecord("beta", TunnelProfileState::ready,
                                                      TunnelProfileService::kUnidentifiedOwnerMessage);
  const std::string why = std::string(": ") + TunnelProfileService::kUnidentifiedOwnerMessage;
  publish({project("p1", "beta", "key")}, {test::tunnelRecord("beta", TunnelProfileState::ready)});

  services.profiles->stops.answer(stillReady);
  test::await(controller->stopProfile(test::tunnelRecord("beta", TunnelProfileState::ready)));
  EXPECT_EQ(controller->statusMessage(), "Could not stop beta" + why);

  services.profiles->restarts.answer(stillReady);
  test::await(controller->restartProfile(test::tunnelRecord("beta", TunnelProfileState::ready)));
  EXPECT_EQ(controller->statusMessage(), "Could not restart beta" + why);
  // A ready state is no proof of a restart. This message shows that the old tunnel was never
  // stopped, so the result is reported as a failure.
  services.profiles->restarts.answer(
      test::tunnelRecord("beta", TunnelProfileState::ready, "Start skipped: tunnel is already ready"));
  test::await(controller->restartProfile(test::tunnelRecord("beta", TunnelProfileState::ready)));
  EXPECT_EQ(controller->statusMessage(), "Could not restart beta: Start skipped: tunnel is already ready");

  // Here the stop is the first half of saving and applying. The text names gamma, the name being
  // saved, although the tunnel that would not stop is beta.
  services.profiles->stops.answer(stillReady);
  test::await(controller->saveProfileConfiguration(true, std::nullopt, {"127.0.0.1:18081", "", "", "gamma"},
                                                   test::tunnelRecord("beta", TunnelProfileState::ready), "/work/p1"));
  EXPECT_EQ(controller->statusMessage(), "Could not apply gamma" + why);
  // A start after the failed stop would run a second tunnel beside the one that is still up.
  EXPECT_TRUE(calls("profiles.start").empty());
}

// Apply-now after a rename stops the tunnel of the old name, waits 500 ms
// and starts the new one; the linked project follows the rename.
TEST_F(ActionsTest, ApplyNowAfterARenameStopsTheOldTunnel) {
  publish({project("p1", "beta", "key")}, {test::tunnelRecord("beta", TunnelProfileState::ready)});
  TunnelProfile running = test::tunnelRecord("beta", TunnelProfileState::ready);
  TunnelProfile::Fields fields;
  fields.name = "gamma";
  fields.path = "/profiles/gamma.yaml";
  fields.projectPath = "/work/renamed";
  fields.mcpServerUrl = "http://127.0.0.1:9123/mcp";
  // The saved profile as the service returns it, with a path and server URL that differ from the
  // values passed below, so the checks can tell which source the project follows.
  services.profiles->configurations.answer(TunnelProfile(fields));
  // Not awaited yet: the save pauses on the virtual clock, which moves only when the test advances
  // it. The spaces around "chosen" must be gone by the time it is used as a credential id.
  Task<void> saving = controller->saveProfileConfiguration(true, std::string(" chosen "),
                                                           {"127.0.0.1:18081", "", "", "gamma"},
                                                           running.copyWith({.pid = 4242}), "/work/renamed");
  ASSERT_TRUE(test::runUntil([&] { return !calls("profiles.stop").empty(); }));
  // The stop goes to the old name, since that is the tunnel still running.
  EXPECT_THAT(calls("profiles.stop"), ElementsAre("profiles.stop beta pid"));
  EXPECT_TRUE(calls("profiles.start").empty());
  // Checks the pause at its edge: nothing at 499 ms, the start at 500. The short run of the loop
  // gives a start that came too early the chance to show up in the log.
  clock.advance(499ms);
  test::runFor(5);
  EXPECT_TRUE(calls("profiles.start").empty());
  clock.advance(1ms);
  test::await(saving);
  EXPECT_THAT(calls("profiles.start"), ElementsAre("profiles.start gamma chosen"));
  EXPECT_EQ(controller->statusMessage(), "Profile saved and applied");
  // Name, paths, URL and credential reach the file in one write, not in several partial ones.
  ASSERT_EQ(services.store->saved.size(), 1u);
  const ProjectProfile& saved = services.store->saved[0][0];
  EXPECT_EQ(saved.tunnelProfile(), "gamma");
  EXPECT_EQ(saved.projectPath(), "/work/renamed");
  EXPECT_EQ(saved.workingDirectory(), "/work/renamed");
  // Comes from the returned profile, not from the address typed into the form.
  EXPECT_EQ(saved.serenaMcpUrl(), "http://127.0.0.1:9123/mcp");
  EXPECT_EQ(saved.runtimeCredentialId(), "chosen");
}

// The linked project is found again in the file as it is now: an edit made
// after the last (failed) refresh is kept.
TEST_F(ActionsTest, SaveProfileConfigurationKeepsAnEditMadeSinceTheSnapshot) {
  publish({project("p1", "beta"), project("p2", "other")}, {test::tunnelRecord("beta")});
  ProjectProfile edited = project("p1", "beta").copyWith({.serenaArguments = "--edited"});
  // Changes the file behind the controller's back. p0 now stands in front, so p1 moves from index
  // 0 to 1: saving by the old position would overwrite p0, and writing back the old list would
  // lose both p0 and the edit.
  services.store->loads.setFallback({project("p0", "zero"), edited, project("p2", "other")});
  test::await(controller->saveProfileConfiguration(true, std::nullopt, {"127.0.0.1:18081", "", "", "beta"},
                                                   test::tunnelRecord("beta"), "/work/p1"));
  // Without a key the apply is refused, but the save before it stands.
  EXPECT_EQ(controller->statusMessage(), "Runtime API Key is required before applying beta.");
  ASSERT_EQ(services.store->saved.size(), 1u);
  ASSERT_EQ(services.store->saved[0].size(), 3u);
  EXPECT_EQ(services.store->saved[0][0].id(), "p0");
  EXPECT_EQ(services.store->saved[0][1].serenaArguments(), "--edited");
  // The refusal comes before the stop, so a running tunnel is not taken down for an apply that
  // cannot finish.
  EXPECT_TRUE(calls("profiles.stop").empty());
}

TEST_F(ActionsTest, AnUpstreamFailureIsRecoveredThroughTheLinkedProject) {
  // The attention state together with this message says that the tunnel runs but the server behind
  // it does not answer. Restarting the tunnel would not help, so the linked project's runtime is
  // restarted.
  TunnelProfile failing = test::tunnelRecord("beta", TunnelProfileState::attention, "Upstream MCP request failed");
  publish({project("p1", "beta")}, {failing});
  test::await(controller->restartProfile(failing));
  EXPECT_THAT(calls("supervisor.restart"), ElementsAre("supervisor.restart p1"));
  EXPECT_TRUE(calls("profiles.restart").empty());
  EXPECT_EQ(controller->statusMessage(), "Recovered beta by restarting Project p1 runtime");

  // The supervisor accepts the restart, yet its session shows a failure. The outcome must
  // therefore be taken from the session, whose message becomes the reason in the status.
  services.supervisor->sessions.insert_or_assign(
      "p1", runtime(ManagedProcessState::failed, ManagedProcessState::failed, "Serena exited before tunnel startup."));
  test::await(controller->restartProfile(failing));
  EXPECT_EQ(controller->statusMessage(), "Could not recover beta: Serena exited before tunnel startup.");
}

TEST_F(ActionsTest, SaveAndRemoveProjectChangeTheFileById) {
  publish({project("p1", "alpha"), project("p2", "beta")}, {});
  services.store->loads.setFallback({project("p1", "alpha"), project("p2", "beta")});
  // Same id with another path: the entry is replaced in its place and p2 is kept.
  ProjectProfile renamed = project("p1", "alpha").copyWith({.projectPath = "/elsewhere"});
  test::await(controller->saveProject(renamed));
  EXPECT_EQ(controller->statusMessage(), "Saved project 'Project p1'");
  ASSERT_EQ(services.store->saved.back().size(), 2u);
  EXPECT_EQ(services.store->saved.back()[0].projectPath(), "/elsewhere");
  EXPECT_EQ(services.store->saved.back()[1].id(), "p2");
  // The supervisor is told of the new profile too, so that it does not go on with the old path.
  EXPECT_THAT(calls("supervisor."), ElementsAre("supervisor.updateProfile p1"));

  // An id that is not in the file is added at the end.
  test::await(controller->saveProject(project("p3", "gamma")));
  EXPECT_EQ(services.store->saved.back().back().id(), "p3");

  // Gives p2 a leftover session in a failed state, which does not prevent removal but must be
  // forgotten with the project.
  services.supervisor->sessions.insert_or_assign("p2",
                                                 runtime(ManagedProcessState::failed, ManagedProcessState::failed));
  test::await(controller->removeProject(project("p2", "beta")));
  EXPECT_EQ(controller->statusMessage(), "Removed project 'Project p2'");
  // One entry, not two: the scripted store keeps loading p1 and p2 whatever has been saved, so p3
  // is not in the list that p2 is removed from.
  ASSERT_EQ(services.store->saved.back().size(), 1u);
  EXPECT_EQ(services.store->saved.back()[0].id(), "p1");
  EXPECT_FALSE(services.supervisor->runtimeOf("p2"));
  EXPECT_EQ(calls("supervisor.forget"), std::vector<std::string>{"supervisor.forget p2"});
}

TEST_F(ActionsTest, SettingsAndCredentials) {
  publish({}, {});
  services.startup->reads.answer(true);
  test::await(controller->setStartupEnabled(true));
  EXPECT_EQ(controller->statusMessage(), "Launch at login enabled");
  EXPECT_TRUE(controller->launchAtLoginEnabled());
  test::await(controller->setStartupEnabled(false));
  EXPECT_EQ(controller->statusMessage(), "Launch at login disabled");

  test::await(controller->saveCredential("Key", "OpenAI", "sk-secret"));
  // The status names the provider and the label, and leaves the secret out.
  EXPECT_EQ(controller->statusMessage(), "Saved OpenAI runtime API key 'Key' in system secure storage");
  test::await(controller->deleteCredential(credential("k1")));
  EXPECT_EQ(controller->statusMessage(), "Removed runtime credential 'Key k1'");
  EXPECT_EQ(calls("credentials.delete"), std::vector<std::string>{"credentials.delete k1"});

  // Holds the update open, so the state during the save can be checked before the service answers.
  auto languages = services.environment->languageUpdates.hold();
  notifications = 0;
  const std::string before = controller->statusMessage();
  Task<bool> saving = controller->saveProjectLanguages(std::vector<std::string>{"python"}, "App", "/work/app");
  EXPECT_EQ(notifications, 0);  // no label, no mark
  EXPECT_EQ(controller->statusMessage(), before);
  EXPECT_FALSE(controller->busy());
  languages.complete("Serena languages updated.");
  EXPECT_TRUE(test::await(saving));
  // The text comes from the service as it is; the controller adds nothing.
  EXPECT_EQ(controller->statusMessage(), "Serena languages updated.");
  services.environment->languageReads.answer(std::vector<std::string>{"go"});
  EXPECT_THAT(test::await(controller->loadProjectLanguages("/work/app")), ElementsAre("go"));
  // The scripted answer was used up by the load above, so this one gets the default and yields an
  // empty list.
  EXPECT_TRUE(test::await(controller->loadProjectLanguages("/work/app")).empty());

  test::await(controller->refreshAll());
  EXPECT_EQ(controller->statusMessage(), "Manager state refreshed");
}

TEST_F(ActionsTest, ThemeAndLanguageSavesThatFailKeepTheChoice) {
  publish({}, {});
  // Choosing the preference that is already set does nothing: no notification and no write.
  test::await(controller->setThemePreference(ThemePreference::system));
  EXPECT_EQ(notifications, 0);
  EXPECT_TRUE(calls("preferences.").empty());

  // Fails the next save alone, so the change to light further down goes through.
  services.preferences->saves.failWith(AppError("Disk full."));
  test::await(controller->setThemePreference(ThemePreference::dark));
  // The choice is kept in memory even though it was not stored, and the status says that it lasts
  // for this session.
  EXPECT_EQ(controller->themePreference(), ThemePreference::dark);
  EXPECT_EQ(controller->statusMessage(), "Appearance changed for this session, but could not be saved: Disk full.");
  EXPECT_EQ(notifications, 2);
  test::await(controller->setThemePreference(ThemePreference::light));
  EXPECT_EQ(controller->statusMessage(), "Appearance set to Light");

  services.preferences->saves.failWith(AppError("Disk full."));
  test::await(controller->setLanguage(AppLanguage::thai));
  EXPECT_EQ(controller->language(), AppLanguage::thai);
  EXPECT_EQ(controller->statusMessage(), "Language changed for this session, but could not be saved: Disk full.");
  test::await(controller->setLanguage(AppLanguage::chinese));
  EXPECT_EQ(controller->statusMessage(), "Language set to \u4e2d\u6587");
}

TEST_F(ActionsTest, OutsideLinksOpenWithoutTheWrapper) {
  publish({}, {});
  // These calls go straight to the shell service: no label, no busy mark, no notification.
  test::await(controller->openChatGptApps());
  test::await(controller->openTunnels());
  test::await(controller->openRuntimeKeys());
  test::await(controller->openTunnelClientWebsite());
  test::await(controller->openSerenaDocs());
  test::await(controller->openUvDocs());
  EXPECT_THAT(calls("shell."),
              ElementsAre("shell.open https://chatgpt.com/#settings/Connectors",
                          "shell.open https://platform.openai.com/settings/organization/tunnels",
                          "shell.open https://platform.openai.com/settings/organization/api-keys",
                          "shell.open https://github.com/openai/tunnel-client",
                          "shell.open https://github.com/oraios/serena/blob/main/docs/02-usage/010_installation.md",
                          "shell.open https://docs.astral.sh/uv/getting-started/installation/"));
  EXPECT_EQ(notifications, 0);
  // Without the wrapper nothing turns a failure into status text, so the exception reaches the
  // caller, who has to handle it.
  services.shell->opens.failWith(AppError("No opener."));
  EXPECT_THROW(test::await(controller->openUvDocs()), AppError);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
