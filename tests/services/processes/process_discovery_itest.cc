// Discovery and identity-checked termination against real processes: the
// fake tunnel-client and Serena programs, found through /proc.

#include "services/processes/process_discovery_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>

#include "core/process/process.h"
#include "fakes/fake_programs.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;

// Owns the fake programs of one test and the virtual clock that the discovery service waits on.
// Processes run in real time while the termination grace passes only when a test advances the
// clock, so both sides of the limit can be checked without sleeping.
class ProcessDiscoveryTest : public ::testing::Test {
 protected:
  ~ProcessDiscoveryTest() override {
    // End what this test started, and only that.
    for (const auto& launched : started) {
      // A test may already have ended this process and its pid may be in use again, so the start
      // time has to match before the signal is sent.
      if (processStartTime(launched.pid) == launched.startTime) kill(launched.pid, SIGKILL);
    }
    // Waiting comes after all signals, so the processes end side by side. It also happens while
    // the temporary directory they work in still exists.
    for (const auto& launched : started) test::runUntil([&] { return !processExists(launched.pid); }, 5000);
  }

  // Both fakes get the same scenario file under their own variable names. Each launch is recorded
  // at once, so the destructor ends it even if the test stops early.
  LaunchedProcess startFake(const std::string& program, const std::vector<std::string>& args) {
    auto launched = DetachedProcessLauncher::start(
        test::fakeProgram(program), args,
        std::map<std::string, std::string>{{"FAKE_TUNNEL_CLIENT_SCENARIO", scenarioPath},
                                           {"FAKE_SERENA_SCENARIO", scenarioPath}},
        dir.path());
    started.push_back(launched);
    return launched;
  }

  // A profile file with the health address, listed by the fake's profiles list.
  LaunchedProcess startTunnelClient(const std::string& profile, int healthPort, bool ignoreSigterm = false) {
    std::string file = dir.file(profile + ".yaml");
    test::writeFile(file, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(healthPort) + "\n");
    // Rows accumulate as name, tab, path, so a second tunnel does not drop the first from the
    // list.
    profilesListed += profile + "\t" + file + "\n";
    scenario["profilesList"]["stdout"] = profilesListed;
    scenario["ignoreSigterm"] = ignoreSigterm;
    // The scenario has to be on disk before the program that reads it is started.
    test::writeScenario(scenarioPath, scenario);
    auto launched = startFake("tunnel-client", {"run", "--profile", profile});
    // Lookups by port need a listening socket, so the helper returns only after the port answers
    // or the wait has failed.
    EXPECT_TRUE(test::waitForListener(healthPort));
    return launched;
  }

  // The subcommand, the transport and the project path are what the service looks for in a Serena
  // command line.
  LaunchedProcess startSerena(const std::string& projectPath, int port) {
    auto launched = startFake("serena", {"start-mcp-server", "--transport", "streamable-http", "--host", "127.0.0.1",
                                         "--port", std::to_string(port), "--context", "chatgpt", "--project",
                                         projectPath, "--open-web-dashboard", "false"});
    EXPECT_TRUE(test::waitForListener(port));
    return launched;
  }

  // Pumps the loop until the termination waits on the virtual clock.
  void waitForTheGrace() {
    // Advancing before the timer exists would not count towards it, so tests call this before they
    // move the clock.
    ASSERT_TRUE(test::runUntil([&] { return clock.pendingTimers() == 1; }));
  }

  test::TempDir dir;
  // Initialised from dir, which therefore has to be declared first; the same holds for clock and
  // discovery below.
  std::string scenarioPath = dir.file("scenario.json");
  nlohmann::json scenario = nlohmann::json::object();
  std::string profilesListed;
  VirtualClock clock;
  ProcessDiscoveryService discovery{clock};
  std::vector<LaunchedProcess> started;
};

TEST_F(ProcessDiscoveryTest, AnotherProfileHoldingTheHealthPortIsNeverTakenForIt) {
  int port = test::freeLoopbackPort();
  // Tunnels are found by name machine-wide: suites side by side must not share it.
  const std::string other = "other-" + std::to_string(getpid());
  std::string shouted = other;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int pid = startTunnelClient(other, port).pid;
  const std::string address = "127.0.0.1:" + std::to_string(port);

  EXPECT_TRUE(await(discovery.isTunnelClientPid(pid)));
  // The test program is a live process too, but not a tunnel client.
  EXPECT_FALSE(await(discovery.isTunnelClientPid(getpid())));
  EXPECT_EQ(await(discovery.findListeningPidByAddress(address)), pid);
  // A full address with scheme and path leads to the same listener as the bare host and port.
  EXPECT_EQ(await(discovery.findTunnelPidByAddress("http://" + address + "/healthz")), pid);
  // With a name such as other-42 this asks for " Other-42 ": blanks around the name and its case
  // do not matter.
  EXPECT_EQ(await(discovery.findTunnelPidForProfile(address, " O" + other.substr(1) + " ")), pid);
  // A tunnel does listen on this port, but under another profile, so the port alone must not be
  // enough.
  EXPECT_EQ(await(discovery.findTunnelPidForProfile(address, "serena-local")), std::nullopt);
  EXPECT_EQ(await(discovery.findTunnelPidForProfile(address, "  ")), std::nullopt);
  EXPECT_EQ(await(discovery.findTunnelPidByProfileName(" " + shouted + " ")), pid);
  EXPECT_EQ(await(discovery.findTunnelPidByProfileName("serena-local")), std::nullopt);
  EXPECT_TRUE(await(discovery.isTunnelClientPidForProfile(pid, other)));

  // settle turns the thrown error into a value whose text can be compared.
  auto stop = await(settle(discovery.terminateTreeForProfile(pid, "serena-local")));
  EXPECT_EQ(stop.errorText(),
            "Bad state: PID " + std::to_string(pid) + " is not the tunnel-client process for profile serena-local.");
  // No timer means the refusal came before the grace period began; the process and its listener
  // are then checked to be untouched.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(processExists(pid));
  EXPECT_TRUE(test::acceptsConnections(port));
}

TEST_F(ProcessDiscoveryTest, OneThatIgnoresSigtermIsKilledWhenTheGraceEnds) {
  int port = test::freeLoopbackPort();
  int pid = startTunnelClient("stubborn", port, /*ignoreSigterm=*/true).pid;

  // The task is kept and not awaited yet, because it waits on a clock that only this test moves.
  // The capital letter shows that the profile is compared without regard to case.
  auto ending = discovery.terminateTreeForProfile(pid, "Stubborn");
  waitForTheGrace();
  // One millisecond short of the 700 the process gets to end by itself: it must still run and the
  // task must still be waiting.
  clock.advance(std::chrono::milliseconds(699));
  EXPECT_TRUE(processExists(pid));
  EXPECT_FALSE(ending.done());
  clock.advance(std::chrono::milliseconds(1));
  await(ending);
  // The kill takes effect in real time, so the end of the process is polled for and not expected
  // at once.
  EXPECT_TRUE(test::runUntil([&] { return !processExists(pid); }, 5000));
}

TEST_F(ProcessDiscoveryTest, AProcessThatHonoursSigtermEndsWithinTheGrace) {
  int port = test::freeLoopbackPort();
  int pid = startTunnelClient("polite", port).pid;
  auto ending = discovery.terminateTreeForProfile(pid, "polite");
  waitForTheGrace();
  // The clock has not moved yet, so it is SIGTERM and not the later kill that ends the process.
  EXPECT_TRUE(test::runUntil([&] { return !processExists(pid); }, 5000));
  // A wait that is still pending gets its full time here; without it the await below could not
  // finish.
  clock.advance(std::chrono::milliseconds(700));
  await(ending);
}

TEST_F(ProcessDiscoveryTest, ASerenaForAnotherProjectSurvivesATerminateForThisOne) {
  int port = test::freeLoopbackPort();
  // One path is the beginning of the other, so a plain text search for app would also find app2.
  const std::string app = dir.file("app"), app2 = dir.file("app2");
  int pid = startSerena(app2, port).pid;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";

  EXPECT_EQ(await(discovery.findSerenaPidForProject(url, app)), std::nullopt);
  EXPECT_EQ(await(discovery.findSerenaPidForProject(" " + url + " ", app2)), pid);
  // Without a scheme in front, "localhost" is itself read as the scheme and no port results, so
  // nothing is found even for the right project.
  EXPECT_EQ(await(discovery.findSerenaPidForProject("localhost:" + std::to_string(port) + "/mcp", app2)), std::nullopt);
  EXPECT_FALSE(await(discovery.isSerenaPidForProject(pid, app)));
  // An empty project path matches no process; otherwise it would fit every command line.
  EXPECT_FALSE(await(discovery.isSerenaPidForProject(pid, "")));
  EXPECT_TRUE(await(discovery.isSerenaPidForProject(pid, app2)));

  auto refused = await(settle(discovery.terminateSerenaTreeForProject(pid, app)));
  EXPECT_EQ(refused.errorText(),
            "Bad state: PID " + std::to_string(pid) + " is not the Serena process for " + app + ".");
  EXPECT_TRUE(processExists(pid));

  // The same pid is accepted once the right project is named, so the refusal above came from the
  // project alone.
  auto ending = discovery.terminateSerenaTreeForProject(pid, app2);
  waitForTheGrace();
  clock.advance(std::chrono::milliseconds(700));
  await(ending);
  EXPECT_TRUE(test::runUntil([&] { return !processExists(pid); }, 5000));
}

TEST_F(ProcessDiscoveryTest, ALaunchedProgramIsEndedOnlyWhileItsPidIsStillThatLaunch) {
  int port = test::freeLoopbackPort();
  auto launched = startTunnelClient("custom", port, /*ignoreSigterm=*/true);
  // The value is dereferenced below, so the test stops here if the start time could not be read.
  ASSERT_TRUE(launched.startTime);

  // Another start time: the pid belongs to someone else now.
  await(discovery.terminateOwnedTree(LaunchedProcess{launched.pid, *launched.startTime + 1}));
  // A launch without a start time cannot be proved to be ours, so it is left alone.
  await(discovery.terminateOwnedTree(LaunchedProcess{launched.pid, std::nullopt}));
  // Both calls returned without an error and without starting a grace period: a pid that is no
  // longer ours counts as nothing to do, unlike the refusal by profile, which throws.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(processExists(launched.pid));

  auto ending = discovery.terminateOwnedTree(launched);
  waitForTheGrace();
  clock.advance(std::chrono::milliseconds(700));
  await(ending);
  EXPECT_TRUE(test::runUntil([&] { return !processExists(launched.pid); }, 5000));
}

TEST_F(ProcessDiscoveryTest, ProcessFactsOfATunnelClient) {
  int port = test::freeLoopbackPort();
  int pid = startTunnelClient("facts", port).pid;
  EXPECT_TRUE(await(discovery.pidExists(pid)));
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so neither may
  // be taken for an existing pid.
  EXPECT_FALSE(await(discovery.pidExists(0)));
  EXPECT_FALSE(await(discovery.pidExists(-1)));
  // The arguments are joined with single blanks, program path first; the profile is later read
  // from this text.
  EXPECT_EQ(await(discovery._commandLine(pid)), test::fakeProgram("tunnel-client") + " run --profile facts");
  EXPECT_EQ(await(discovery._findUnixListeningPids(port)), std::vector<int>{pid});
  EXPECT_TRUE(await(discovery._findUnixListeningPids(test::freeLoopbackPort())).empty());
}

// Nothing is started for the facts: without any program on PATH they are
// still found.
TEST_F(ProcessDiscoveryTest, FactsNeedNoOutsideProgram) {
  int port = test::freeLoopbackPort();
  // The search by name covers the whole machine, so the pid keeps test programs that run side by
  // side apart.
  const std::string bare = "bare-" + std::to_string(getpid());
  int pid = startTunnelClient(bare, port).pid;
  // PATH is changed only after the launch, so the restriction applies to the lookups and not to
  // the fake program.
  test::ScopedEnv path("PATH", dir.path().c_str());
  EXPECT_TRUE(await(discovery.pidExists(pid)));
  EXPECT_EQ(await(discovery.findTunnelPidByAddress("127.0.0.1:" + std::to_string(port))), pid);
  EXPECT_EQ(await(discovery.findTunnelPidByProfileName(bare)), pid);
  EXPECT_EQ(await(discovery.findTunnelPidByProfileName("x")), std::nullopt);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
