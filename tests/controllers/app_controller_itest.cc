// The controller over the real services, with the fake outside programs on
// PATH and a scratch HOME and data directory.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/text/json.h"
#include "fakes/controller/scripted_services.h"
#include "fakes/fake_programs.h"
#include "fakes/in_memory_secret_storage.h"
#include "support/archive_builder.h"
#include "support/loop.h"
#include "support/release_server.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::milliseconds;

// Runs an AppController on the services from realControllerServices, while fake child programs and
// a local release server play the outside world. The constructor lays out the scratch directory
// and scenario files; a test then writes its own files, builds the controller and steps it with
// driveUntil until a status line, task or log shows the awaited result. Results come from two
// sides: the controller's snapshot, status line and runtimes, and the logs kept by the child
// programs. Files and environment variables go in before the controller is built, and the
// destructor ends the processes that were started.
class AppControllerRealServicesTest : public ::testing::Test {
 protected:
  // The environment is changed in the initializer list, so it is in place before the body runs.
  // The fakes directory comes first on PATH, so a bare program name finds the fake ahead of a
  // system copy.
  AppControllerRealServicesTest()
      : home("HOME", dir.path().c_str()),
        config("XDG_CONFIG_HOME", dir.file("config").c_str()),
        data("XDG_DATA_HOME", dir.file("share").c_str()),
        path("PATH", (std::string(HARBRIGHT_FAKES_BIN_DIR) + ":/usr/bin:/bin").c_str()),
        scenario("FAKE_TUNNEL_CLIENT_SCENARIO", dir.file("tunnel.json").c_str()),
        serena("FAKE_SERENA_SCENARIO", dir.file("serena.json").c_str()),
        lifecycle(std::make_shared<test::ScriptedLifecycle>(log)) {
    g_mkdir_with_parents(dir.file("config/HarbrightDesktop").c_str(), 0700);
    g_mkdir_with_parents(dir.file("app").c_str(), 0700);
    // Chosen at run time, then written into the profile's YAML below, so a test can later look for
    // a listener on exactly this port.
    healthPort = test::freeLoopbackPort();
    std::string profileFile = dir.file(profile + ".yaml");
    test::writeFile(profileFile, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(healthPort) + "\n");
    // The profile list is one line of name, tab and file path, for example "ctl-4321", a tab, then
    // the path of ctl-4321.yaml.
    Json tunnel = {{"profilesList", {{"stdout", profile + "\t" + profileFile + "\n"}}},
                   {"callLog", dir.file("calls.log")}};
    test::writeFile(dir.file("tunnel.json"), json::dump(tunnel));
    test::writeFile(dir.file("serena.json"), "{}");
  }

  ~AppControllerRealServicesTest() override {
    // A Serena the controller started on its own outlives it on purpose.
    std::vector<int> serenas;
    // The snapshot is empty when the state never loaded, as after an invalid projects file, so
    // both the controller and its snapshot are checked before use.
    if (controller && controller->snapshot()) {
      for (const auto& project : controller->snapshot()->projects()) {
        // The pids are collected before shutdown, while the controller can still be asked for its
        // runtimes.
        if (auto pid = controller->runtimeFor(project).serenaPid()) serenas.push_back(*pid);
      }
    }
    if (controller) {
      // The wait is bounded and its outcome ignored, so a shutdown that does not finish cannot
      // keep the kills below from running.
      auto done = controller->shutdown();
      (void)test::runUntil([&] { return done.done(); }, 5000);
    }
    for (int pid : serenas) kill(pid, SIGKILL);
    for (const auto& line : calls()) {
      // "<ms> <pid> tunnel-client run --profile <name>": end our own tunnels.
      auto first = line.find(' ');
      // For "12 4321 tunnel-client run --profile x" the spaces are at 2 and 7, so the pid is the 7
      // - 2 - 1 = 4 characters from index 3: 4321.
      auto second = line.find(' ', first + 1);
      if (line.find(" run --profile ") != std::string::npos) {
        kill(std::stoi(line.substr(first + 1, second - first - 1)), SIGKILL);
      }
    }
  }

  // Takes raw text rather than a Json value, so that a test can also write a file that does not
  // parse.
  void writeProjects(const std::string& text) {
    test::writeFile(dir.file("config/HarbrightDesktop/projects.json"), text);
  }

  // Returns an array holding one project. The {profile} placeholder in the arguments stays
  // unexpanded here; the tests look for the real profile name in the call log, which shows that it
  // was filled in on the way to the process.
  std::string projectsJson(bool autoStart) {
    Json project = {{"Id", "p-1"},
                    {"Name", "App"},
                    {"ProjectPath", dir.file("app")},
                    {"LaunchSerenaSeparately", false},
                    {"TunnelExecutable", test::fakeProgram("tunnel-client")},
                    {"TunnelProfile", profile},
                    {"TunnelArguments", "run --profile {profile}"},
                    {"StartupDelaySeconds", 0},
                    {"AutoStart", autoStart},
                    {"AutoRestart", false}};
    return json::dump(Json::array({project}));
  }

  // Awaiting initialize does not mean the state is loaded: the load goes on in the background, and
  // a test has to follow with driveUntil. The hosts get a pointer to the fixture's clock, so that
  // clock must outlive the controller.
  void startController() {
    RealServiceHosts hosts;
    hosts.secrets = storage;
    hosts.clock = &clock;
    controller = std::make_unique<AppController>(realControllerServices(lifecycle, std::move(hosts)));
    test::await(controller->initialize());
  }

  // Real time and virtual time together: the fakes run in real time.
  bool driveUntil(const std::function<bool()>& done, int limitMs = 30000) {
    for (int waited = 0; waited < limitMs; waited += 5) {
      if (done()) return true;
      test::runFor(5);
      clock.advance(milliseconds(10));
    }
    // The last round may have met the condition after its check at the top of the loop, so it is
    // tested once more.
    return done();
  }

  std::vector<std::string> calls() const {
    std::string path = dir.file("calls.log");
    std::vector<std::string> out;
    // The log does not exist until a fake has written to it, so a missing file means no calls yet
    // and not an error.
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return out;
    std::istringstream in(test::readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A plain substring search over whole log lines, so the text may match anywhere, the program
  // name included.
  bool ran(const std::string& what) const {
    for (const auto& line : calls()) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first because the members below build their values from its paths; members are
  // destroyed in reverse, so the directory object also goes last.
  test::TempDir dir;
  test::ScopedEnv home;
  test::ScopedEnv config;
  test::ScopedEnv data;
  test::ScopedEnv path;
  test::ScopedEnv scenario;
  test::ScopedEnv serena;
  test::ScopedEnv noKey{"CONTROL_PLANE_API_KEY", nullptr};
  test::ScopedEnv noUpdates{"HARBRIGHT_UPDATE_URL", nullptr};
  test::ScopedEnv noPlatform{"ORLIMO_PLATFORM_API_URL", nullptr};
  // The process id makes the name differ between test processes running at the same time. The name
  // is also the YAML's file name and the text searched for in the call log.
  const std::string profile = "ctl-" + std::to_string(getpid());
  int healthPort = 0;
  // The log refers to this clock and the lifecycle to the log, so these declarations have to keep
  // their order.
  VirtualClock clock;
  test::CallLog log{clock};
  std::shared_ptr<test::ScriptedLifecycle> lifecycle;
  std::shared_ptr<test::InMemorySecretStorage> storage = std::make_shared<test::InMemorySecretStorage>();
  // Declared last, so the controller is destroyed before the clock, storage and environment it was
  // given.
  std::unique_ptr<AppController> controller;
};

// Follows one project through the whole start: background load, snapshot, launched process,
// running state and finally an open health port.
TEST_F(AppControllerRealServicesTest, AnAutoStartProjectComesUp) {
  writeProjects(projectsJson(true));
  startController();
  EXPECT_EQ(controller->statusMessage(), "Loading manager state in background...");
  ASSERT_TRUE(driveUntil([&] { return controller->statusMessage() == "Manager state refreshed"; }));
  ASSERT_TRUE(controller->snapshot());
  ASSERT_EQ(controller->snapshot()->projects().size(), 1u);
  ASSERT_EQ(controller->snapshot()->tunnelProfiles().size(), 1u);
  EXPECT_EQ(controller->snapshot()->tunnelProfiles()[0].name(), profile);

  // A logged call proves that the program was launched. The running state is awaited separately
  // below, since the controller can learn of it later than the launch.
  ASSERT_TRUE(driveUntil([&] { return ran("run --profile " + profile); })) << test::readFile(dir.file("calls.log"));
  ASSERT_TRUE(driveUntil([&] {
    return controller->runtimeFor(controller->snapshot()->projects()[0]).tunnelState() == ManagedProcessState::running;
  }));
  EXPECT_TRUE(test::waitForListener(healthPort));
}

TEST_F(AppControllerRealServicesTest, AnInvalidProjectsFileGivesTheFailureLineAndNoAutomaticStart) {
  writeProjects("[{\"Id\": ");
  startController();
  // Waits for any change of the loading line instead of the expected text, so a wrong outcome
  // shows up in the checks below and not as a timeout.
  ASSERT_TRUE(driveUntil([&] { return controller->statusMessage() != "Loading manager state in background..."; }));
  EXPECT_TRUE(controller->statusMessage().starts_with("Manager state refresh failed: ")) << controller->statusMessage();
  EXPECT_NE(controller->statusMessage().find("projects.json"), std::string::npos) << controller->statusMessage();
  // The condition is never true, so the full limit is used: 1000 / 5 = 200 rounds, which move the
  // virtual clock by 2000 ms.
  driveUntil([] { return false; }, 1000);  // past the automatic start's time
  EXPECT_FALSE(ran(" run --profile "));
  EXPECT_FALSE(controller->snapshot());
}

// A new user: no projects.json, one profile in the tunnel client's list.
// The start-up migration imports it as a project that runs Serena itself
// over HTTP, saves it, and the automatic start brings both up.
TEST_F(AppControllerRealServicesTest, AProfileOfANewUserIsImportedAndStarted) {
  const int mcpPort = test::freeLoopbackPort();
  const std::string folder = dir.file("app");
  // Replaces the short YAML from the constructor but keeps its health port. The project folder
  // appears just in the quoted --project argument of the command, and the import has to take it
  // from there.
  std::string yaml = "tunnel_id: tun-1\nhealth:\n  listen_addr: 127.0.0.1:" + std::to_string(healthPort) +
                     "\nmcp:\n  command: \"serena start-mcp-server --project \\\"" + folder +
                     "\\\"\"\n  server_urls:\n    url: http://127.0.0.1:" + std::to_string(mcpPort) + "/mcp\n";
  test::writeFile(dir.file(profile + ".yaml"), yaml);
  startController();
  ASSERT_TRUE(driveUntil([&] { return controller->statusMessage() == "Manager state refreshed"; }))
      << controller->statusMessage();
  ASSERT_TRUE(controller->snapshot());
  ASSERT_EQ(controller->snapshot()->projects().size(), 1u);
  // A copy, not a reference, because the test keeps using it while later refreshes may replace the
  // snapshot.
  const ProjectProfile imported = controller->snapshot()->projects()[0];
  EXPECT_EQ(imported.name(), "app");
  EXPECT_EQ(imported.tunnelProfile(), profile);
  EXPECT_TRUE(imported.launchSerenaSeparately());
  EXPECT_EQ(imported.serenaMcpUrl(), "http://127.0.0.1:" + std::to_string(mcpPort) + "/mcp");
  EXPECT_EQ(imported.serenaArguments(), standardSerenaArguments(mcpPort, folder));
  EXPECT_TRUE(imported.autoStart());
  // Reads the file back to show that the import reached the disk and not just the snapshot.
  Json stored = json::parse(test::readFile(dir.file("config/HarbrightDesktop/projects.json")));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["TunnelProfile"], profile);

  ASSERT_TRUE(driveUntil([&] { return ran("run --profile " + profile); }))
      << controller->runtimeFor(imported).lastMessage() << "\n"
      << test::readFile(dir.file("calls.log"));
  ASSERT_TRUE(driveUntil([&] {
    return controller->runtimeFor(imported).tunnelState() == ManagedProcessState::running;
  })) << controller->runtimeFor(imported).lastMessage();
  // No wait is needed: once the tunnel is running, its project's Serena is expected to be running
  // already.
  EXPECT_EQ(controller->runtimeFor(imported).serenaState(), ManagedProcessState::running);
}

// Reads the state letter from the process's stat line. In "4321 (fake) Z 1" the last parenthesis
// is at index 10 and the state at 12; Z gives false. A missing entry or a line cut short also
// gives false.
bool processAlive(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return false;
  // A zombie has ended.
  const std::string stat = test::readFile(path);
  // Searched from the end because the program name between the parentheses may itself contain a
  // closing one.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// An update while a standalone tunnel runs on the managed tunnel client: the
// old process ends before the binary is replaced, and the tunnel runs again
// on the new one with the same key.
TEST_F(AppControllerRealServicesTest, ATunnelClientUpdateReplacesTheBinaryUnderARunningTunnel) {
  const std::string managed = dir.file("config/HarbrightDesktop/bin/tunnel-client");
  g_mkdir_with_parents(dir.file("config/HarbrightDesktop/bin").c_str(), 0700);
  const std::string oldBytes = test::readFile(test::fakeProgram("tunnel-client"));
  test::writeFile(managed, oldBytes);
  ::chmod(managed.c_str(), 0755);
  // The added text makes the two binaries differ, so a comparison of contents tells which one is
  // installed.
  const std::string newBytes = oldBytes + "\nrelease 1.3.0\n";
  const std::string archive = dir.file("tunnel-client.zip");
  test::writeArchive(archive, {{"tunnel-client-v1.3.0-linux-amd64/tunnel-client", newBytes}});
  test::ReleaseServer server(dir.path());
  Json asset = {{"name", "tunnel-client-v1.3.0-linux-amd64.zip"},
                {"browser_download_url", server.base() + "/dl/tunnel-client.zip"},
                {"digest", "sha256:" + test::sha256OfFile(archive)}};
  server.setRoutes({{"/repos/openai/tunnel-client/releases/latest",
                     {{"body", {{"tag_name", "v1.3.0"}, {"assets", Json::array({asset})}}}}},
                    {"/dl/tunnel-client.zip", {{"bodyFile", archive}}}});
  test::ScopedEnv releases("HARBRIGHT_TEST_RELEASES_API", server.base().c_str());
  // This replaces the constructor's scenario as a whole, so the profile list and call log are
  // repeated. The destructor still needs the call log to find the tunnels it has to end.
  Json tunnel = {{"profilesList", {{"stdout", profile + "\t" + dir.file(profile + ".yaml") + "\n"}}},
                 {"callLog", dir.file("calls.log")},
                 {"runLog", dir.file("runs.log")}};
  test::writeFile(dir.file("tunnel.json"), json::dump(tunnel));
  // Parses one JSON object per tunnel run, in the order written. It is read afresh on each call,
  // so a result taken earlier does not grow.
  auto runs = [&] {
    std::vector<Json> out;
    if (!g_file_test(dir.file("runs.log").c_str(), G_FILE_TEST_EXISTS)) return out;
    std::istringstream in(test::readFile(dir.file("runs.log")));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  };
  // With no project in the list, the tunnel is started by startProfile below and not by the
  // automatic start.
  writeProjects("[]");
  startController();
  ASSERT_TRUE(driveUntil([&] { return controller->statusMessage() == "Manager state refreshed"; }));
  // Saved before the tunnel starts, so that its run has a key whose digest can be compared after
  // the update.
  Task<void> saving = controller->saveCredential("Key", "OpenAI", "sk-test-update");
  ASSERT_TRUE(driveUntil([&] { return saving.done(); }));
  ASSERT_EQ(controller->credentials().size(), 1u) << controller->statusMessage();
  // The first probe that fails only marks the profile unknown; the second
  // finds it stopped.
  Task<void> probed = controller->refreshRuntime(Notify::no);
  ASSERT_TRUE(driveUntil([&] { return probed.done(); }));
  ASSERT_EQ(controller->snapshot()->tunnelProfiles().size(), 1u);
  ASSERT_EQ(controller->snapshot()->tunnelProfiles()[0].state(), TunnelProfileState::stopped);
  Task<void> starting = controller->startProfile(controller->snapshot()->tunnelProfiles()[0]);
  // The task and the child's log line finish independently, so both are awaited before the log is
  // used.
  ASSERT_TRUE(driveUntil([&] { return starting.done() && runs().size() == 1; })) << controller->statusMessage();
  Task<void> refreshed = controller->refreshRuntime(Notify::no);
  ASSERT_TRUE(driveUntil([&] { return refreshed.done(); }));
  ASSERT_TRUE(controller->snapshot()->tunnelProfiles()[0].isReady()) << controller->statusMessage();
  // Taken before the update, because this is the process that must be gone afterwards.
  const int oldPid = runs()[0]["pid"].get<int>();

  Task<void> updating = controller->installOrUpdateTunnelClient();
  ASSERT_TRUE(driveUntil([&] { return updating.done(); }, 60000));
  // The release tag is v1.3.0, while the status line gives the version without its leading v.
  EXPECT_EQ(controller->statusMessage(), "Installed tunnel-client 1.3.0: " + managed);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binaries.
  EXPECT_TRUE(test::readFile(managed) == newBytes);
  EXPECT_FALSE(processAlive(oldPid));
  std::vector<Json> after = runs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1]["pid"], after[0]["pid"]);
  EXPECT_EQ(after[1]["args"], Json::array({"run", "--profile", profile}));
  EXPECT_EQ(after[1]["keyDigest"], after[0]["keyDigest"]);
  // Two missing digests would also compare equal, so this check is what makes the one above prove
  // that a key was passed.
  EXPECT_FALSE(after[1]["keyDigest"].is_null());
}

// uv installs, then Serena's install fails: the stored status shows uv as
// installed, and the next attempt leaves uv alone.
TEST_F(AppControllerRealServicesTest, AFailedRequiredToolsInstallKeepsWhatItInstalled) {
  g_mkdir_with_parents(dir.file("bin").c_str(), 0700);
  // Leaves the fakes directory out, so the fake uv is not found until the installer has put it
  // under the scratch HOME.
  test::ScopedEnv noFakesOnPath("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str());
  test::writeFile(
      dir.file("uv.json"),
      json::dump(Json{{"argLog", dir.file("uv.log")},
                      {"commands", {{"tool install", {{"exitCode", 1}, {"stderr", "no wheels for serena"}}}}}}));
  test::ScopedEnv uvScenario("FAKE_UV_SCENARIO", dir.file("uv.json").c_str());
  // Under set -e a failed mkdir or copy makes the script fail, instead of reporting success with
  // no uv in place.
  const std::string script = "#!/bin/sh\nset -e\nmkdir -p \"$HOME/.local/bin\"\ncp " + test::fakeProgram("uv") +
                             " \"$HOME/.local/bin/uv\"\n";
  test::writeFile(dir.file("uv-installer.sh"), script);
  test::ReleaseServer server(dir.path());
  Json installer = {{"name", "uv-installer.sh"},
                    {"browser_download_url", server.base() + "/dl/uv-installer.sh"},
                    {"digest", "sha256:" + test::sha256OfFile(dir.file("uv-installer.sh"))}};
  server.setRoutes({{"/repos/astral-sh/uv/releases/latest",
                     {{"body", {{"tag_name", "0.6.0"}, {"assets", Json::array({installer})}}}}},
                    {"/dl/uv-installer.sh", {{"bodyFile", dir.file("uv-installer.sh")}}}});
  test::ScopedEnv releases("HARBRIGHT_TEST_RELEASES_API", server.base().c_str());
  test::ScopedEnv index("HARBRIGHT_TEST_PACKAGE_INDEX", server.base().c_str());
  auto uvRuns = [&] {
    std::vector<std::string> out;
    if (!g_file_test(dir.file("uv.log").c_str(), G_FILE_TEST_EXISTS)) return out;
    std::istringstream in(test::readFile(dir.file("uv.log")));
    for (std::string line; std::getline(in, line);) {
      std::string args;
      for (const auto& arg : json::parse(line)["args"]) args += (args.empty() ? "" : " ") + arg.get<std::string>();
      out.push_back(args);
    }
    return out;
  };
  writeProjects("[]");
  // Built by hand and without initialize, so the background load does not run beside the preflight
  // and installs under test.
  RealServiceHosts hosts;
  hosts.secrets = storage;
  hosts.clock = &clock;
  controller = std::make_unique<AppController>(realControllerServices(lifecycle, std::move(hosts)));
  Task<bool> preflight = controller->runStartupToolPreflight();
  ASSERT_TRUE(driveUntil([&] { return preflight.done(); }));
  ASSERT_TRUE(preflight.result());
  // The starting point: without it, the later check that uv is installed would not show that the
  // attempt installed it.
  ASSERT_FALSE(controller->environmentStatus()->uv().installed());

  // The first round installs uv and fails at Serena; the second starts with uv present and fails
  // at the same step. Both must end in the same state.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Task<bool> installing = controller->installMissingRequiredTools();
    ASSERT_TRUE(driveUntil([&] { return installing.done(); }, 60000));
    // The result covers the whole set of tools, so it is false although uv itself was installed.
    EXPECT_FALSE(installing.result());
    EXPECT_EQ(controller->statusMessage(), "no wheels for serena");
    ASSERT_TRUE(controller->environmentStatus());
    EXPECT_TRUE(controller->environmentStatus()->uv().installed());
    EXPECT_FALSE(controller->environmentStatus()->serena().installed());
    EXPECT_EQ(controller->environmentStatus()->uv().latestVersion(), "0.6.0");
  }
  for (const auto& run : uvRuns()) EXPECT_FALSE(run.starts_with("self update")) << run;
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
