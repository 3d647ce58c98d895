// The controller over the real services, with the fake outside programs on
// PATH and a scratch HOME and data directory.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "controllers/app_controller.h"
#include "core/text/json.h"
#include "fakes/controller/scripted_services.h"
#include "fakes/fake_programs.h"
#include "fakes/in_memory_secret_storage.h"
#include "support/loop.h"

namespace harbright {
namespace {

using std::chrono::milliseconds;

class AppControllerRealServicesTest : public ::testing::Test {
 protected:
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
    healthPort = test::freeLoopbackPort();
    std::string profileFile = dir.file(profile + ".yaml");
    test::writeFile(profileFile, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(healthPort) + "\n");
    Json tunnel = {{"profilesList", {{"stdout", profile + "\t" + profileFile + "\n"}}},
                   {"callLog", dir.file("calls.log")}};
    test::writeFile(dir.file("tunnel.json"), json::dump(tunnel));
    test::writeFile(dir.file("serena.json"), "{}");
  }

  ~AppControllerRealServicesTest() override {
    if (controller) {
      auto done = controller->shutdown();
      (void)test::runUntil([&] { return done.done(); }, 5000);
    }
    for (const auto& line : calls()) {
      // "<ms> <pid> tunnel-client run --profile <name>": end our own tunnels.
      auto first = line.find(' ');
      auto second = line.find(' ', first + 1);
      if (line.find(" run --profile ") != std::string::npos) {
        kill(std::stoi(line.substr(first + 1, second - first - 1)), SIGKILL);
      }
    }
  }

  void writeProjects(const std::string& text) { test::writeFile(dir.file("config/HarbrightDesktop/projects.json"), text); }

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
    return done();
  }

  std::vector<std::string> calls() const {
    std::string path = dir.file("calls.log");
    std::vector<std::string> out;
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return out;
    std::istringstream in(test::readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool ran(const std::string& what) const {
    for (const auto& line : calls()) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  }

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
  const std::string profile = "ctl-" + std::to_string(getpid());
  int healthPort = 0;
  VirtualClock clock;
  test::CallLog log{clock};
  std::shared_ptr<test::ScriptedLifecycle> lifecycle;
  std::shared_ptr<test::InMemorySecretStorage> storage = std::make_shared<test::InMemorySecretStorage>();
  std::unique_ptr<AppController> controller;
};

TEST_F(AppControllerRealServicesTest, AnAutoStartProjectComesUp) {
  writeProjects(projectsJson(true));
  startController();
  EXPECT_EQ(controller->statusMessage(), "Loading manager state in background...");
  ASSERT_TRUE(driveUntil([&] { return controller->statusMessage() == "Manager state refreshed"; }));
  ASSERT_TRUE(controller->snapshot());
  ASSERT_EQ(controller->snapshot()->projects().size(), 1u);
  ASSERT_EQ(controller->snapshot()->tunnelProfiles().size(), 1u);
  EXPECT_EQ(controller->snapshot()->tunnelProfiles()[0].name(), profile);

  ASSERT_TRUE(driveUntil([&] { return ran("run --profile " + profile); })) << test::readFile(dir.file("calls.log"));
  ASSERT_TRUE(driveUntil([&] {
    return controller->runtimeFor(controller->snapshot()->projects()[0]).tunnelState() == ManagedProcessState::running;
  }));
  EXPECT_TRUE(test::waitForListener(healthPort));
}

TEST_F(AppControllerRealServicesTest, AnInvalidProjectsFileGivesTheFailureLineAndNoAutomaticStart) {
  writeProjects("[{\"Id\": ");
  startController();
  ASSERT_TRUE(driveUntil([&] { return controller->statusMessage() != "Loading manager state in background..."; }));
  EXPECT_TRUE(controller->statusMessage().starts_with("Manager state refresh failed: ")) << controller->statusMessage();
  EXPECT_NE(controller->statusMessage().find("projects.json"), std::string::npos) << controller->statusMessage();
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
  std::string yaml = "tunnel_id: tun-1\nhealth:\n  listen_addr: 127.0.0.1:" + std::to_string(healthPort) +
                     "\nmcp:\n  command: \"serena start-mcp-server --project \\\"" + folder +
                     "\\\"\"\n  server_urls:\n    url: http://127.0.0.1:" + std::to_string(mcpPort) + "/mcp\n";
  test::writeFile(dir.file(profile + ".yaml"), yaml);
  startController();
  ASSERT_TRUE(driveUntil([&] { return controller->statusMessage() == "Manager state refreshed"; }))
      << controller->statusMessage();
  ASSERT_TRUE(controller->snapshot());
  ASSERT_EQ(controller->snapshot()->projects().size(), 1u);
  const ProjectProfile imported = controller->snapshot()->projects()[0];
  EXPECT_EQ(imported.name(), "app");
  EXPECT_EQ(imported.tunnelProfile(), profile);
  EXPECT_TRUE(imported.launchSerenaSeparately());
  EXPECT_EQ(imported.serenaMcpUrl(), "http://127.0.0.1:" + std::to_string(mcpPort) + "/mcp");
  EXPECT_EQ(imported.serenaArguments(), standardSerenaArguments(mcpPort, folder));
  EXPECT_TRUE(imported.autoStart());
  Json stored = json::parse(test::readFile(dir.file("config/HarbrightDesktop/projects.json")));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["TunnelProfile"], profile);

  ASSERT_TRUE(driveUntil([&] { return ran("run --profile " + profile); }))
      << controller->runtimeFor(imported).lastMessage() << "\n"
      << test::readFile(dir.file("calls.log"));
  ASSERT_TRUE(driveUntil([&] { return controller->runtimeFor(imported).tunnelState() == ManagedProcessState::running; }))
      << controller->runtimeFor(imported).lastMessage();
  EXPECT_EQ(controller->runtimeFor(imported).serenaState(), ManagedProcessState::running);
}

}  // namespace
}  // namespace harbright
