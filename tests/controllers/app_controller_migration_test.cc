// The start-up migration and the lifecycle-tools reload, run by chain B on
// the virtual clock over the scripted svc->

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "fakes/controller/scripted_services.h"
#include "services/supervisor/process_supervisor.h"
#include "support/logged_warnings.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using test::ScriptedControllerServices;
using ::testing::ElementsAre;

// Checks how the controller's start-up matches observed tunnel profiles to saved projects, and how
// it then restarts running projects to reload their lifecycle tools. The free functions build
// projects and profiles; observe makes them the scripted services' answers, and migrate builds the
// controller and moves the virtual clock through the first refresh. Tests that need the reload or
// the automatic start then advance the clock further. Outcomes are read from the project lists
// saved to the store, the ordered call log and the status line. Answers must be scripted before
// migrate, because it runs the pass at once.
ProjectProfile project(const std::string& id, const std::string& profile, const std::string& folder,
                       const std::string& url = "") {
  // The values are given by position, so a field added or moved in ProjectProfile::Fields must be
  // matched here. The id also serves as the name, and the folder is passed twice.
  return ProjectProfile(ProjectProfile::Fields{id, id, folder, false, "serena", "", url, "tunnel-client", profile,
                                               "run --profile {profile}", folder, true, true, 2, "OpenAI", "ChatGPT",
                                               ""});
}

// Tests fill this by position and leave off the tail, so a new field belongs at the end. The
// defaults describe a stopped profile that has a tunnel id.
struct ProfileSpec {
  std::string name;
  std::string folder;
  std::string url;
  std::string tunnelId = "tun-1";
  TunnelProfileState state = TunnelProfileState::stopped;
};

TunnelProfile tunnel(const ProfileSpec& spec) {
  TunnelProfile::Fields fields;
  fields.name = spec.name;
  fields.path = "/profiles/" + spec.name + ".yaml";
  fields.projectPath = spec.folder;
  fields.mcpServerUrl = spec.url;
  fields.tunnelId = spec.tunnelId;
  fields.state = spec.state;
  // The port of this address comes back as health=18080 in the expected ensureProfile calls.
  fields.healthAddress = "127.0.0.1:18080";
  // The padding is deliberate: the import test expects the project's client to be "Codex" without
  // the spaces.
  fields.aiClientName = " Codex ";
  return TunnelProfile(fields);
}

// The scripted answer of ensureProfile. It carries just a name and a URL, and the migration takes
// the project's new URL from it.
TunnelProfile initialised(const std::string& name, const std::string& url) {
  TunnelProfile::Fields fields;
  fields.name = name;
  fields.mcpServerUrl = url;
  return TunnelProfile(fields);
}

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() {
    // The space in the name exercises the quoting of the arguments, and the folder is really
    // created because a profile whose folder is missing is not imported.
    folder = dir.file("My App");
    g_mkdir_with_parents(folder.c_str(), 0700);
  }

  void observe(std::vector<ProjectProfile> projects, std::vector<ProfileSpec> profiles) {
    // Set as a fallback, as is the discovery below, so that repeated refreshes keep getting the
    // same state. A saved list therefore does not come back from a later load.
    svc->store->loads.setFallback(std::move(projects));
    TunnelObserverResult observed;
    for (const auto& spec : profiles) observed.profiles.push_back(tunnel(spec));
    observed.executable = "/opt/bin/tunnel-client";
    svc->profiles->discoveries.setFallback(observed);
  }
  // Through chain B's first refresh and the migration.
  void migrate() {
    controller = std::make_unique<AppController>(svc->bundle());
    test::await(controller->initialize());
    clock.advance(650ms);
    test::runFor(1);
  }
  // Filters the shared log by the start of each entry and keeps the order. A prefix such as
  // "discovery." selects a whole service.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : svc->log.calls()) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }
  // Needs at least one save, since back() on an empty vector is undefined; callers check for that
  // first.
  const std::vector<ProjectProfile>& lastSaved() const { return svc->store->saved.back(); }

  test::TempDir dir;
  std::string folder;
  // Lets one test run several scenarios. The controller goes first because it uses the services,
  // and the new services bring an empty log, while the clock keeps its time.
  void fresh() {
    controller.reset();
    svc = std::make_unique<ScriptedControllerServices>(clock);
  }

  // Declared before the services, which are constructed with it, and before the controller, which
  // is thus destroyed first.
  VirtualClock clock;
  std::unique_ptr<ScriptedControllerServices> svc = std::make_unique<ScriptedControllerServices>(clock);
  std::unique_ptr<AppController> controller;
};

TEST(StandardSerenaArgumentsTest, QuotesTheFolderSoItStaysOneArgument) {
  EXPECT_EQ(standardSerenaArguments(9121, "/srv/my app"),
            "start-mcp-server --transport streamable-http --host 127.0.0.1 --port 9121 --context chatgpt --project "
            "\"/srv/my app\" --open-web-dashboard false --log-level INFO");
  // The folder is /srv/a"b\c: the quote gets a backslash before it, and the backslash becomes a
  // slash.
  const std::string quoted = standardSerenaArguments(80, "/srv/a\"b\\c");
  EXPECT_NE(quoted.find("--project \"/srv/a\\\"b/c\" "), std::string::npos) << quoted;
  // Passes the text through the supervisor's own splitter, so the quoting is checked against the
  // code that has to undo it.
  std::vector<std::string> split = ProcessSupervisor::_splitArguments(quoted);
  auto project = std::find(split.begin(), split.end(), "--project");
  ASSERT_NE(project, split.end());
  EXPECT_EQ(*(project + 1), "/srv/a\"b/c");
  // The next option directly after the folder shows that the folder did not break into several
  // arguments.
  EXPECT_EQ(*(project + 2), "--open-web-dashboard");
}

TEST(ImportedProjectTest, Fields) {
  TunnelProfile profile = tunnel({"Alpha", "/srv/app/", ""});
  // The path is stored with its slashes as given, but the name ignores them: "/srv/app//" gives
  // "app". With no executable found, the plain name tunnel-client is used.
  ProjectProfile imported = importedProjectForTunnelProfile(
      profile, "/srv/app//", std::nullopt, {RuntimeCredential("c1", "OpenAI", "K", "sk", false, true)}, "id-1");
  EXPECT_EQ(imported.id(), "id-1");
  EXPECT_EQ(imported.name(), "app");
  EXPECT_EQ(imported.projectPath(), "/srv/app//");
  EXPECT_EQ(imported.workingDirectory(), "/srv/app//");
  // The import alone leaves this off. In a full pass, the profile's HTTP URL is what leads the
  // migration to turn it on.
  EXPECT_FALSE(imported.launchSerenaSeparately());
  EXPECT_EQ(imported.tunnelExecutable(), "tunnel-client");
  EXPECT_EQ(imported.tunnelProfile(), "Alpha");
  EXPECT_EQ(imported.tunnelArguments(), "run --profile {profile}");
  EXPECT_TRUE(imported.autoStart());
  EXPECT_TRUE(imported.autoRestart());
  EXPECT_EQ(imported.startupDelaySeconds(), 2);
  EXPECT_EQ(imported.aiClient(), "Codex");
  EXPECT_EQ(imported.runtimeCredentialId(), "c1");
  // A path of nothing but slashes has no last part to use, so the name falls back to that of the
  // profile.
  EXPECT_EQ(importedProjectForTunnelProfile(profile, "///", "/opt/tc", {}, "x").name(), "Alpha");
  EXPECT_EQ(importedProjectForTunnelProfile(profile, "///", "/opt/tc", {}, "x").tunnelExecutable(), "/opt/tc");
}

// A project counts if its runtime is running or its observed profile is. Here b counts through its
// profile and d through its runtime, though d names no profile; a has neither, and c has a stopped
// runtime and a profile that merely needs attention.
TEST(LifecycleSelectionTest, RunningRuntimesOrRunningProfilesInProjectOrder) {
  auto runtime = [](ManagedProcessState state) {
    return ProjectRuntime(ProjectRuntime::Fields{state, state, std::nullopt, std::nullopt, 0, "", std::nullopt});
  };
  std::vector<ProjectProfile> projects = {project("a", "pa", "/a"), project("b", "pb", "/b"), project("c", "pc", "/c"),
                                          project("d", "", "/d")};
  // "PB " must match the project's "pb", so the comparison ignores case and outer spaces.
  std::vector<TunnelProfile> observed = {tunnel({"PB ", "", "", "", TunnelProfileState::ready}),
                                         tunnel({"pc", "", "", "", TunnelProfileState::attention})};
  std::map<std::string, ProjectRuntime> runtimes = {{"c", runtime(ManagedProcessState::stopped)},
                                                    {"d", runtime(ManagedProcessState::running)}};
  std::vector<std::string> ids;
  for (const auto& p : selectManagedProjectsForLifecycleRuntimeRefresh(observed, projects, runtimes))
    ids.push_back(p.id());
  EXPECT_THAT(ids, ElementsAre("b", "d"));
}

TEST_F(MigrationTest, NoObservedProfileChangesNothing) {
  observe({project("p1", "alpha", folder)}, {});
  migrate();
  EXPECT_TRUE(svc->store->saved.empty());
  // Moves on to the automatic start, which still gets the saved project although no profile was
  // observed.
  clock.advance(1500ms);
  EXPECT_THAT(calls("supervisor.autoStart"), ElementsAre("supervisor.autoStart p1"));
}

TEST_F(MigrationTest, AnUnclaimedProfileIsImportedAndRunsSerenaOverHttp) {
  svc->credentials->lists.setFallback({RuntimeCredential("first", "OpenAI", "K", "sk", false, true),
                                       RuntimeCredential("second", "OpenAI", "K2", "sk", false, true)});
  // The second profile names a folder that does not exist, so one project and not two is expected.
  observe({}, {{"Alpha", folder + "/", "http://127.0.0.1:9121/mcp"}, {"Gone", dir.file("missing"), ""}});
  migrate();
  ASSERT_EQ(svc->store->saved.size(), 1u);
  ASSERT_EQ(lastSaved().size(), 1u);
  const ProjectProfile& imported = lastSaved()[0];
  EXPECT_EQ(imported.name(), "My App");
  EXPECT_EQ(imported.tunnelProfile(), "Alpha");
  EXPECT_TRUE(imported.launchSerenaSeparately());
  EXPECT_EQ(imported.serenaExecutable(), "serena");
  EXPECT_EQ(imported.serenaMcpUrl(), "http://127.0.0.1:9121/mcp");
  // The port comes from the profile's URL and the folder keeps its trailing slash.
  EXPECT_EQ(imported.serenaArguments(), standardSerenaArguments(9121, folder + "/"));
  EXPECT_EQ(imported.tunnelExecutable(), "/opt/bin/tunnel-client");
  EXPECT_EQ(imported.runtimeCredentialId(), "first");
  // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(imported.id().size(), 36u);
  EXPECT_EQ(controller->statusMessage(), "Manager state refreshed");
  // The profile already has a usable URL on a port that nobody holds, so there is no reason to set
  // it up again.
  EXPECT_TRUE(calls("profiles.ensureProfile").empty());
  clock.advance(1500ms);
  // The scripted store still answers with the empty list, so no project id follows the call
  // although one was saved.
  EXPECT_THAT(calls("supervisor.autoStart"), ElementsAre("supervisor.autoStart"));  // the fresh snapshot's list
}

TEST_F(MigrationTest, TheMigrationCasesAsATable) {
  const std::string url = "http://127.0.0.1:9200/mcp";
  // This project already has the values that the migration would write, so its case expects no
  // save at all.
  const ProjectProfile http = project("p1", "alpha", folder, url)
                                  .copyWith({.launchSerenaSeparately = true,
                                             .serenaArguments = standardSerenaArguments(9200, folder),
                                             .serenaExecutable = "serena"});
  struct Case {
    std::string name;
    std::vector<ProjectProfile> projects;
    std::vector<ProfileSpec> profiles;
    // Ports that the scripted profile service reports as taken; in the cases below 9200 is the
    // port of the project's URL.
    std::set<int> held;
    bool saved;
    std::string tunnelProfile;  // of the first saved project
    std::string savedUrl;
    std::vector<std::string> ensures;
  };
  // The first case links by URL, ignoring letter case and the final slash, yet keeps the project's
  // own spelling. A tunnel id of one space counts as none, so that profile cannot be set up again
  // and stays on its held port.
  const Case cases[] = {
      {"relinked by URL, kept though the folder is missing",
       {project("p1", "", dir.file("missing"), "HTTP://127.0.0.1:9200/mcp/")},
       {{"Beta", "", url}},
       {},
       true,
       "Beta",
       "HTTP://127.0.0.1:9200/mcp/",
       {}},
      {"already running Serena itself with the same values", {http}, {{"alpha", "", url}}, {}, false, "", "", {}},
      {"a held port with a tunnel id moves to a new port",
       {project("p1", "alpha", folder, url)},
       {{"alpha", "", url}},
       {9200},
       true,
       "alpha",
       "http://127.0.0.1:9301/mcp",
       {"profiles.ensureProfile alpha force=1 health=18080 folder=" + folder + " tunnel=tun-1"}},
      {"a held port without tunnel id stays",
       {project("p1", "alpha", folder, url)},
       {{"alpha", "", url, " "}},
       {9200},
       true,
       "alpha",
       url,
       {}},
      {"no MCP URL but a tunnel id: set up for HTTP",
       {project("p1", "alpha", folder)},
       {{"alpha", "", ""}},
       {},
       true,
       "alpha",
       "http://127.0.0.1:9301/mcp",
       {"profiles.ensureProfile alpha force=1 health=18080 folder=" + folder + " tunnel=tun-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    svc->profiles->heldPorts = c.held;
    // Set for each case, but used just where ensureProfile is called. Port 9301 in a saved URL
    // therefore shows that its answer was taken.
    svc->profiles->ensures.setFallback(initialised("alpha", "http://127.0.0.1:9301/mcp"));
    observe(c.projects, c.profiles);
    migrate();
    EXPECT_EQ(!svc->store->saved.empty(), c.saved);
    EXPECT_EQ(calls("profiles.ensureProfile"), c.ensures);
    // A missing save has already been reported above; the second condition keeps lastSaved from
    // reading an empty list.
    if (c.saved && !svc->store->saved.empty()) {
      EXPECT_EQ(lastSaved()[0].tunnelProfile(), c.tunnelProfile);
      EXPECT_EQ(lastSaved()[0].serenaMcpUrl(), c.savedUrl);
    }
    EXPECT_EQ(controller->statusMessage(), "Manager state refreshed");
    controller.reset();
  }
}

// The profile must be stopped before it gets a new port, and the pause gives the old process time
// to let go.
TEST_F(MigrationTest, ARunningProfileIsStoppedThenReinitialised250MsLater) {
  const std::string url = "http://127.0.0.1:9200/mcp";
  svc->profiles->heldPorts = {9200};
  svc->profiles->ensures.setFallback(initialised("alpha", "http://127.0.0.1:9301/mcp"));
  observe({project("p1", "alpha", folder, url)}, {{"alpha", "", url, "tun-1", TunnelProfileState::ready}});
  migrate();
  EXPECT_THAT(calls("profiles.stop"), ElementsAre("profiles.stop alpha"));  // given without its pid
  EXPECT_TRUE(calls("profiles.ensureProfile").empty());
  // One millisecond short of the pause, so together with the next step this fixes the delay at 249
  // + 1 = 250 ms.
  clock.advance(249ms);
  EXPECT_TRUE(calls("profiles.ensureProfile").empty());
  clock.advance(1ms);
  test::runFor(1);
  EXPECT_EQ(calls("profiles.ensureProfile").size(), 1u);
  ASSERT_EQ(svc->store->saved.size(), 1u);
  EXPECT_EQ(lastSaved()[0].serenaMcpUrl(), "http://127.0.0.1:9301/mcp");
  // The arguments must follow the URL to the new port, or Serena would listen where the tunnel
  // does not look.
  EXPECT_EQ(lastSaved()[0].serenaArguments(), standardSerenaArguments(9301, folder));
}

// The project's own Serena on the port, or a tunnel that still runs under an
// unknown owner: nothing is moved.
TEST_F(MigrationTest, NothingMovesUnderTheProjectsOwnSerenaOrAnUnidentifiedTunnel) {
  const std::string url = "http://127.0.0.1:9200/mcp";
  svc->profiles->heldPorts = {9200};
  // A pid found for the project's URL and folder means that the held port is held by the project
  // itself, so there is nothing to avoid.
  svc->processDiscovery->serenaPids.answer(4242);
  observe({project("p1", "alpha", folder, url)}, {{"alpha", "", url, "tun-1", TunnelProfileState::ready}});
  migrate();
  EXPECT_THAT(calls("discovery."), ElementsAre("discovery.findSerenaPidForProject " + url + " " + folder));
  EXPECT_TRUE(calls("profiles.stop").empty());
  EXPECT_TRUE(calls("profiles.ensureProfile").empty());
  ASSERT_EQ(svc->store->saved.size(), 1u);  // still made an HTTP project on its port
  EXPECT_EQ(lastSaved()[0].serenaMcpUrl(), url);

  fresh();
  svc->profiles->heldPorts = {9200};
  // Stands for a stop that did not work: the profile comes back still ready, with the message for
  // an unidentified owner.
  TunnelProfile stillReady = tunnel({"alpha", "", url, "tun-1", TunnelProfileState::ready})
                                 .copyWith({.lastMessage = TunnelProfileService::kUnidentifiedOwnerMessage});
  svc->profiles->stops.answer(stillReady);
  observe({project("p1", "alpha", folder, url)}, {{"alpha", "", url, "tun-1", TunnelProfileState::ready}});
  migrate();
  // Well past the 250 ms pause, so a set-up that was merely delayed would have appeared in the log
  // by now.
  clock.advance(1s);
  EXPECT_THAT(calls("profiles.stop"), ElementsAre("profiles.stop alpha"));
  EXPECT_TRUE(calls("profiles.ensureProfile").empty());
  // In contrast to the first half, even the change to an HTTP project is not saved.
  EXPECT_TRUE(svc->store->saved.empty());
}

// A failure in mid-pass first saves what the pass changed before it.
TEST_F(MigrationTest, AFailureInMidPassKeepsEarlierChanges) {
  std::string other = dir.file("other");
  g_mkdir_with_parents(other.c_str(), 0700);
  // The profile beta has a tunnel id but no URL, so p2 needs ensureProfile, and that is where the
  // pass breaks off.
  svc->profiles->ensures.failWith(AppError("init failed."));
  observe({project("p2", "beta", other)}, {{"Alpha", folder, "http://127.0.0.1:9121/mcp"}, {"beta", "", ""}});
  migrate();
  EXPECT_EQ(controller->statusMessage(), "Manager state refresh failed: init failed.");
  ASSERT_EQ(svc->store->saved.size(), 1u);
  ASSERT_EQ(lastSaved().size(), 2u);
  // The saved list keeps the existing project first and adds the import behind it. p2 is stored as
  // it was, since its own change failed.
  EXPECT_EQ(lastSaved()[0].id(), "p2");
  EXPECT_FALSE(lastSaved()[0].launchSerenaSeparately());
  EXPECT_EQ(lastSaved()[1].tunnelProfile(), "Alpha");
  // Passes the time at which the automatic start would run; after a failed migration it must not.
  clock.advance(2s);
  EXPECT_TRUE(calls("supervisor.autoStart").empty());
}

// A migration that times out leaves its failure in the status line through
// chain C's steps, its reload included, and in the log; a user's action then
// replaces it.
TEST_F(MigrationTest, ATimedOutMigrationStaysInTheStatusLineUntilTheUserActs) {
  const std::string failure = "Manager state refresh failed: tunnel-client init timed out.";
  svc->profiles->ensures.failWith(TimeoutError("tunnel-client init timed out."));
  // Without this the reload would be skipped, and the test could not show that it leaves the
  // failure text alone.
  svc->environment->refreshRequired.answer(true);
  observe({project("p1", "alpha", folder)}, {{"alpha", "", ""}});
  // Created before the migration so that the warning is captured when it is logged.
  test::LoggedWarnings warnings;
  migrate();
  EXPECT_EQ(controller->statusMessage(), failure);
  EXPECT_THAT(warnings.messages(), ElementsAre(failure));
  // Checks after each step and not just at the end, so a line that was replaced and later restored
  // would be noticed. The steps add up to 5900 ms.
  for (auto step : {750ms, 3250ms, 1000ms, 900ms}) {
    clock.advance(step);
    EXPECT_EQ(controller->statusMessage(), failure);
  }
  EXPECT_EQ(calls("environment.markSerenaLifecycleRuntimeRefreshed").size(), 1u) << "chain C's reload ran";
  EXPECT_TRUE(calls("supervisor.autoStart").empty());

  // Changing the theme has nothing to do with the migration; it serves as an example of a user
  // action that sets the line anew.
  test::await(controller->setThemePreference(ThemePreference::dark));
  EXPECT_NE(controller->statusMessage(), failure);
}

TEST_F(MigrationTest, TheReloadRestartsRunningProjectsThenMarks) {
  svc->environment->refreshRequired.answer(true);
  // One profile is ready and the other still starting; both count as running for the reload.
  observe({project("p1", "alpha", folder), project("p2", "beta", folder)},
          {{"alpha", "", "", "", TunnelProfileState::ready}, {"beta", "", "", "", TunnelProfileState::starting}});
  migrate();
  // Keeps the first restart open, which shows that the projects are restarted one after another:
  // p2 must wait until p1 has answered.
  auto first = svc->supervisor->restarts.hold();
  clock.advance(1500ms);
  EXPECT_THAT(calls("supervisor.restart"), ElementsAre("supervisor.restart p1"));
  first.complete(false);  // dropped: busy
  test::runFor(1);
  EXPECT_THAT(calls("supervisor.restart"), ElementsAre("supervisor.restart p1", "supervisor.restart p2"));
  // The others went on; the marker waits for a reload that reaches them all.
  EXPECT_TRUE(calls("environment.markSerenaLifecycleRuntimeRefreshed").empty());
  EXPECT_EQ(controller->statusMessage(), "Manager state refreshed");
  // A refused restart is no failure, so the automatic start still takes place, once.
  EXPECT_EQ(calls("supervisor.autoStart").size(), 1u);
}

TEST_F(MigrationTest, TheReloadWithNothingRunningMarksAtOnce) {
  svc->environment->refreshRequired.answer(true);
  // With no observed profile and no running runtime the selection is empty, so the reload is
  // complete without a restart and may set its marker.
  observe({project("p1", "alpha", folder)}, {});
  migrate();
  clock.advance(1500ms);
  EXPECT_TRUE(calls("supervisor.restart").empty());
  EXPECT_EQ(calls("environment.markSerenaLifecycleRuntimeRefreshed").size(), 1u);
  EXPECT_EQ(controller->statusMessage(), "Serena lifecycle tools reloaded for active managed projects");
}

TEST_F(MigrationTest, ShutdownInMidReloadRestartsNoMoreAndDoesNotMark) {
  svc->environment->refreshRequired.answer(true);
  observe({project("p1", "alpha", folder), project("p2", "beta", folder)},
          {{"alpha", "", "", "", TunnelProfileState::ready}, {"beta", "", "", "", TunnelProfileState::ready}});
  migrate();
  auto first = svc->supervisor->restarts.hold();
  clock.advance(1500ms);
  // Shutdown begins while p1's restart is still open. The restart then reports success, and even
  // so p2 must not follow.
  Task<void> stopping = controller->shutdown();
  // Completed before shutdown is awaited, so that a shutdown waiting for the open restart can
  // finish.
  first.complete(true);
  test::await(stopping);
  test::runFor(1);
  EXPECT_THAT(calls("supervisor.restart"), ElementsAre("supervisor.restart p1"));
  EXPECT_TRUE(calls("environment.markSerenaLifecycleRuntimeRefreshed").empty());
}

TEST_F(MigrationTest, AFailedRestartFailsTheReload) {
  svc->environment->refreshRequired.answer(true);
  // An error, unlike the false of a busy project, ends the reload: its text reaches the status
  // line and the marker stays unset, so the reload remains due.
  svc->supervisor->restarts.failWith(AppError("Could not stop p1: gone"));
  observe({project("p1", "alpha", folder)}, {{"alpha", "", "", "", TunnelProfileState::ready}});
  migrate();
  clock.advance(1500ms);
  EXPECT_EQ(controller->statusMessage(), "Manager state refresh failed: Could not stop p1: gone");
  EXPECT_TRUE(calls("environment.markSerenaLifecycleRuntimeRefreshed").empty());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
