// The tunnel observer with its own Serena log reader, against the logs a
// running fake Serena writes for its project.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "fakes/fake_programs.h"
#include "services/tunnel/serena_log_reader.h"
#include "services/tunnel/tunnel_observer_service.h"
#include "support/loop.h"
#include "support/serena_log_fixture.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;

class TunnelObserverSerenaTest : public ::testing::Test {
 protected:
  TunnelObserverSerenaTest()
      : home(dir.file("home")), logs(home), _home("HOME", home.c_str()), _profile("USERPROFILE", nullptr) {}
  ~TunnelObserverSerenaTest() override {
    for (auto& child : children) {
      child->sendSignal(SIGKILL);
      (void)test::runUntil([&] { return !child->running(); }, 5000);
    }
  }

  // A fake Serena server for `project` that logs the given lines.
  void startSerena(const std::string& project, const Json& lines) {
    test::writeScenario(dir.file("serena.json"), {{"logLines", lines}});
    int port = test::freeLoopbackPort();
    CommandSpec spec{test::fakeProgram("serena"),
                     {"start-mcp-server", "--project", project, "--transport", "streamable-http", "--host", "127.0.0.1",
                      "--port", std::to_string(port)},
                     std::nullopt,
                     {{"FAKE_SERENA_SCENARIO", dir.file("serena.json")}},
                     {}};
    children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    ASSERT_TRUE(test::waitForListener(port));
  }

  TunnelProfile profile(const std::string& project) {
    // No health address: the probe reports attention without a request and
    // keeps the last activity it finds in Serena's log.
    return TunnelProfile::fromFile("Alpha", dir.file("alpha.yaml"), "", "", "", "", project, "");
  }

  test::TempDir dir;
  std::string home;
  test::SerenaLogFixture logs;
  test::ScopedEnv _home;
  test::ScopedEnv _profile;
  std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(TunnelObserverSerenaTest, ObserverReadsTheLogOfTheProjectsRunningSerena) {
  const std::string project = dir.file("work/app");
  const std::string result = "INFO  {now} [Thread-2] serena.tools.tools_base:_log_tool_application:215 - Result: " +
                             std::string(40, 'r');
  // Built first: it counts what is written from its start on.
  TunnelObserverService observer;
  startSerena(
      project,
      Json::array({"INFO  {now} [Thread-2] serena.task_executor:_run:40 - Scheduling task-1:FindSymbolTool", result}));
  TunnelProfile alpha = profile(project);

  TunnelProfile probed = await(observer.probeHealth(alpha));
  EXPECT_EQ(probed.state(), TunnelProfileState::attention);
  ASSERT_TRUE(probed.lastAiActivityAt());
  EXPECT_LE(std::chrono::abs(*probed.lastAiActivityAt() - std::chrono::system_clock::now()), std::chrono::minutes(1));

  ASSERT_TRUE(await(observer.primeSerenaLiveTail(alpha)));
  std::string delta = await(observer.readSerenaLiveDelta(alpha));
  EXPECT_NE(delta.find("Activating app at " + project + "\n"), std::string::npos);
  EXPECT_NE(delta.find("Scheduling task-1:FindSymbolTool\n"), std::string::npos);
  EXPECT_EQ(await(observer.readSerenaLiveDelta(alpha)), "");

  // The result line was written after the observer began: its 40 letters
  // are 10 tokens.  Lines stamped before a second observer began are not
  // that observer's.
  auto tokens = await(observer.estimateSessionTokensByProfile({alpha}));
  EXPECT_EQ(tokens, (std::map<std::string, int64_t>{{"alpha", 10}}));
  EXPECT_EQ(estimateMcpPayloadTokens(std::string(40, 'r')), 10);
}

TEST_F(TunnelObserverSerenaTest, DisposeAbandonsTheReadersWorkInFlight) {
  std::string path = logs.writeLog("2024-05-01", "1", std::nullopt,
                                   test::SerenaLogFixture::activation(std::chrono::system_clock::now(), "/src/app"));
  auto observer = std::make_unique<TunnelObserverService>();
  TunnelProfile alpha = profile("/src/app");
  EXPECT_EQ(await(observer->estimateSessionTokensByProfile({alpha})).at("alpha"), 0);
  std::string growth;
  while (growth.size() < 3 * SerenaLogReader::kChunkBytes) {
    growth += test::SerenaLogFixture::toolResult(std::chrono::system_clock::now(), "payload");
  }
  logs.append(path, growth);
  Task<std::map<std::string, int64_t>> estimate = observer->estimateSessionTokensByProfile({alpha});
  ASSERT_FALSE(estimate.done());
  observer->dispose();
  ASSERT_TRUE(test::runUntil([&] { return estimate.done(); }));
  EXPECT_TRUE(isCancellation(estimate.error()));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
