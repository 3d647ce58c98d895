// Presence notices through the real services: the fake tunnel client serves
// a profile whose /readyz changes between two refreshes, and the notice
// reaches the fake notify-send with the exact title and body.

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "controllers/app_controller.h"
#include "core/process/process.h"
#include "core/text/json.h"
#include "fakes/fake_programs.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/desktop/notification_service.h"
#include "support/loop.h"
#include "support/ports.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// The tray does nothing here; notices go to a real notification service.
class NoticeLifecycle : public ControllerLifecycle {
 public:
  // The service is held by reference, so it must outlive this object; the fixture declares
  // notifications before controller, and members are destroyed in reverse order.
  explicit NoticeLifecycle(NotificationService& notifications) : _notifications(notifications) {}
  void setTrayActions(std::function<Task<void>()>, std::function<Task<void>()>) override {}
  Task<void> updateProcessActionAvailability(bool, bool) override { return completedTask(); }
  // The one override that does work: it passes the notice on with its kind and returns the
  // service's own task, so a caller that awaits it waits for the service.
  Task<void> showNotification(std::string title, std::string body, NotificationKind kind) override {
    return _notifications.show(std::move(title), std::move(body), kind);
  }
  Task<void> exitApplication() override { return completedTask(); }

 private:
  NotificationService& _notifications;
};

class PresenceNoticeItest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir exists before the variables that point into
  // it. PATH lists the fakes' directory first, so a program looked up by name is found there
  // before /usr/bin.
  PresenceNoticeItest()
      : home("HOME", dir.path().c_str()),
        config("XDG_CONFIG_HOME", dir.file("config").c_str()),
        data("XDG_DATA_HOME", dir.file("share").c_str()),
        path("PATH", (std::string(HARBRIGHT_FAKES_BIN_DIR) + ":/usr/bin:/bin").c_str()),
        scenario("FAKE_TUNNEL_CLIENT_SCENARIO", dir.file("tunnel.json").c_str()),
        desktop("FAKE_DESKTOP_COMMANDS_SCENARIO", dir.file("desktop.json").c_str()) {
    g_mkdir_with_parents(dir.file("config/HarbrightDesktop").c_str(), 0700);
    // The port is picked first because the profile's YAML names it, and profileFile must be set
    // before answerReadyz() puts it into the scenario.
    port = test::freeLoopbackPort();
    profileFile = dir.file(profile + ".yaml");
    test::writeFile(profileFile, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
    answerReadyz(200, "ready");
    // notifySendRuns() reads its results from this log path.
    test::writeFile(dir.file("desktop.json"), json::dump(Json{{"log", dir.file("desktop.jsonl")}}));

    NotificationService::Options options;
    options.notifySendProgram = test::fakeProgram("desktop/notify-send");
    options.gdbusProgram = test::fakeProgram("desktop/gdbus");
    options.clock = &noticeClock;  // the closing of a notice never comes
    notifications = std::make_unique<NotificationService>(nullptr, options);
    RealServiceHosts hosts;
    hosts.secrets = std::make_shared<test::InMemorySecretStorage>();
    controller = std::make_unique<AppController>(
        realControllerServices(std::make_shared<NoticeLifecycle>(*notifications), std::move(hosts)));

    // The test starts the tunnel client itself, so the controller meets a profile that is already
    // being served.
    CommandSpec spec{test::fakeProgram("tunnel-client"), {"run", "--profile", profile}, std::nullopt, {}, {}};
    tunnel = ChildProcess::start(spec, nullptr, nullptr, nullptr);
    // Without this wait the first refresh could run before the port listens and would not see a
    // ready profile. EXPECT is used because gtest's ASSERT macros return, which a constructor does
    // not allow.
    EXPECT_TRUE(test::runUntil([&] { return test::acceptsConnections(port); }));
  }

  // The controller shuts down while its services still exist. The client is then killed and waited
  // for, so it has ended before dir, the first member and so the last destroyed, goes away.
  ~PresenceNoticeItest() override {
    test::await(controller->shutdown());
    tunnel->sendSignal(SIGKILL);
    (void)test::runUntil([&] { return !tunnel->running(); });
  }

  // Rewrites the whole scenario, repeating the same profile list so that just the /readyz answer
  // differs. The test calls it while the client is running and relies on the new answer being
  // served without a restart.
  void answerReadyz(int status, const std::string& body) {
    Json routes = {{"/readyz", {{"status", status}, {"body", body}}}};
    Json tunnelScenario = {{"profilesList", {{"stdout", profile + "\t" + profileFile + "\n"}}},
                           {"endpoints", {{"*", routes}}}};
    test::writeFile(dir.file("tunnel.json"), json::dump(tunnelScenario));
  }

  // Each log line is one JSON object naming the program and its arguments. Lines of other programs
  // are skipped, and a log that does not exist yet counts as no runs, which is the state after the
  // first refresh.
  std::vector<std::vector<std::string>> notifySendRuns() const {
    std::vector<std::vector<std::string>> out;
    if (!g_file_test(dir.file("desktop.jsonl").c_str(), G_FILE_TEST_EXISTS)) return out;
    std::istringstream lines(test::readFile(dir.file("desktop.jsonl")));
    for (std::string line; std::getline(lines, line);) {
      Json run = Json::parse(line);
      if (run["program"] == "notify-send") out.push_back(run["args"].get<std::vector<std::string>>());
    }
    return out;
  }

  test::TempDir dir;
  test::ScopedEnv home;
  test::ScopedEnv config;
  test::ScopedEnv data;
  test::ScopedEnv path;
  test::ScopedEnv scenario;
  test::ScopedEnv desktop;
  test::ScopedEnv noKey{"CONTROL_PLANE_API_KEY", nullptr};
  test::ScopedEnv noPlatform{"ORLIMO_PLATFORM_API_URL", nullptr};
  // The process id keeps the profile name distinct between test runs going on at the same time.
  const std::string profile = "presence-" + std::to_string(getpid());
  std::string profileFile;
  int port = 0;
  VirtualClock noticeClock;
  std::unique_ptr<NotificationService> notifications;
  std::unique_ptr<AppController> controller;
  std::unique_ptr<ChildProcess> tunnel;
};

// The first refresh sets the ready baseline without a notice, the second sees the change, the
// third sees none. Notify::no is passed each time and the notice still comes, so that argument
// does not silence presence changes.
TEST_F(PresenceNoticeItest, AReadinessChangeGivesOneDesktopNotice) {
  test::await(controller->refreshRuntime(Notify::no));
  ASSERT_TRUE(controller->snapshot());
  ASSERT_EQ(controller->snapshot()->tunnelProfiles().size(), 1u);
  EXPECT_EQ(controller->snapshot()->tunnelProfiles()[0].presenceState(), TunnelPresenceState::ready);
  EXPECT_TRUE(notifySendRuns().empty());

  answerReadyz(503, "control plane unavailable");
  test::await(controller->refreshRuntime(Notify::no));
  // A reference into the current snapshot, so it is read only before the next refresh, which may
  // replace that snapshot.
  const TunnelProfile& seen = controller->snapshot()->tunnelProfiles()[0];
  EXPECT_EQ(seen.presenceState(), TunnelPresenceState::attention);
  auto runs = notifySendRuns();
  ASSERT_EQ(runs.size(), 1u);
  // Title and body are taken from the end of the argument list, so options before them do not
  // matter; with fewer than two arguments size() - 2 would wrap round.
  ASSERT_GE(runs[0].size(), 2u);
  // The kind's glyph (warning), then the title; the body is the detail.
  EXPECT_EQ(runs[0][runs[0].size() - 2], "\xE2\x9A\xA0\xEF\xB8\x8F " + profile + " \xC2\xB7 Attention");
  EXPECT_EQ(runs[0].back(), "readyz returned 503 control plane unavailable");
  EXPECT_EQ(runs[0].back(), seen.presenceDetail());

  // Unchanged: nothing more.
  test::await(controller->refreshRuntime(Notify::no));
  // The log accumulates over the test, so a count still at one means that the third refresh sent
  // nothing.
  EXPECT_EQ(notifySendRuns().size(), 1u);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
