/*
 * Drives a process supervisor against fake tunnel and Serena programs that run as real child
 * processes and take their behaviour from scenario files. The fixture writes those files, builds
 * the supervisor on a virtual clock and collects each runtime it publishes; tests then compare
 * published messages, the project's log and the processes themselves. Process and socket work
 * takes real time while delays, graces and back-offs take virtual time, so helpers pump the loop
 * and move the clock together. A scenario change has to be saved before the launch or probe that
 * should see it. Later tests call monitor passes by hand to count failed checks one at a time.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/http/http_client.h"
#include "core/process/process.h"
#include "core/process/process_table.h"
#include "core/text/json.h"
#include "fakes/fake_programs.h"
#include "fakes/healthy_tunnel.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/supervisor/process_supervisor.h"
#include "support/loop.h"
#include "support/loopback_http_server.h"
#include "support/ports.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::milliseconds;

const std::string kTunnel = test::fakeProgram("tunnel-client");
const std::string kSerena = test::fakeProgram("serena");
// Stored as the runtime key of "cred-1". Tests look for this exact text in logs and messages to
// show that it does not leak there.
const std::string kSecret = "sk-test-0123456789abcdef";
const std::string kMiddleDot = "\xC2\xB7";

// Has to give the same digest as the fake tunnel writes into its run record, so a test can tell
// that the right key arrived without the key being recorded. The multiplication wraps modulo 2^64,
// which unsigned arithmetic defines. The result is 16 zero-padded digits, so the buffer holds 17
// bytes with the terminator.
std::string fnv1a(const std::string& value) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : value) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// A file that does not exist yet counts as no lines. Tests can thus assert that nothing was
// launched without first checking that a record was ever written.
std::vector<Json> jsonLines(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(g_file_test(path.c_str(), G_FILE_TEST_EXISTS) ? test::readFile(path) : "");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Opens the session records and the probe to the tests.
class InspectableSupervisor : public ProcessSupervisor {
 public:
  using ProcessSupervisor::ProcessSupervisor;
  using ProcessSupervisor::_existingSession;
  using ProcessSupervisor::_monitor;
  using ProcessSupervisor::_probeSerenaHttp;
  using ProcessSupervisor::ManagedChild;
};

// Holds one temporary directory, two tunnel profiles and one supervisor per test. What the
// supervisor launches outlives it, so the fixture notes the pids it publishes and ends them
// itself.
class ProcessSupervisorTest : public ::testing::Test {
 protected:
  ProcessSupervisorTest()
      : tunnelEnv("FAKE_TUNNEL_CLIENT_SCENARIO", dir.file("tunnel.json").c_str()),
        serenaEnv("FAKE_SERENA_SCENARIO", dir.file("serena.json").c_str()),
        paths(dir.file("data")),
        credentials(paths, storage, clock) {
    // The second folder's path begins with the first one's. Matching a process to a project by
    // path prefix would confuse the two, which several tests would notice.
    g_mkdir_with_parents(projectDir().c_str(), 0700);
    g_mkdir_with_parents((projectDir() + "-sibling").c_str(), 0700);
    // The id after the prefix is the RuntimeCredentialId that project() puts into its profiles.
    // Clearing the storage later makes launches fail for want of a key.
    storage.entries[std::string(CredentialService::secretKeyPrefix) + "cred-1"] = kSecret;
    // The profile list must hold a string before addProfile() runs, because that reads the text
    // and appends to it.
    tunnelScenario = {{"profilesList", {{"stdout", ""}}}, {"run", {{"recordFile", dir.file("runs.jsonl")}}}};
    addProfile(alpha);
    addProfile(other);
    serenaScenario = {{"startup", {{"recordFile", dir.file("serena-runs.jsonl")}}}};
    saveScenarios();
    makeSupervisor();
  }

  // A supervisor as the next run of the program makes it.
  void makeSupervisor() {
    ProcessSupervisor::Options options;
    options.clock = &clock;
    // Points the lookup at the fake, so a tunnel client installed on the machine plays no part in
    // the tests.
    options.observer.locateTunnelClient = [] { return std::optional<std::string>(kTunnel); };
    supervisor = std::make_unique<InspectableSupervisor>(guard, ProjectStore(paths), credentials, options);
    // Runtimes are kept in the order they are delivered. Their pids go into a set that survives
    // events.clear(), so a process from an earlier phase of a test is still ended at the end.
    subscription = supervisor->events().listen([this](const ProjectRuntimeEvent& event) {
      events.push_back(event.runtime());
      if (event.runtime().serenaPid()) started.insert(*event.runtime().serenaPid());
      if (event.runtime().tunnelPid()) started.insert(*event.runtime().tunnelPid());
    });
  }

  ~ProcessSupervisorTest() override {
    // Cancelled first, so that no late event reaches the lists while the fixture is being torn
    // down. The supervisor goes next, before its children are killed, or it could react to their
    // exits.
    subscription.cancel();
    supervisor.reset();
    for (int pid : started) kill(pid, SIGKILL);
    for (auto& child : children) {
      // Processes launched by the test are children of this program, so the loop runs until each
      // has been seen to end, for at most five seconds apiece.
      child->sendSignal(SIGKILL);
      (void)test::runUntil([&] { return !child->running(); }, 5000);
    }
  }

  std::string projectDir() const { return dir.file("app"); }

  // Gives the profile a free port, writes its configuration file and appends a "name, tab, path"
  // line to the list that the fake client prints. It changes the scenario in memory only;
  // saveScenarios() must follow.
  void addProfile(const std::string& name) {
    int port = test::freeLoopbackPort();
    ports[name] = port;
    std::string path = dir.file(name + ".yaml");
    test::writeFile(path, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
    tunnelScenario["profilesList"]["stdout"] = tunnelScenario["profilesList"]["stdout"].get<std::string>() + name +
                                               "\t" + path + "\n";
  }

  // Also called while the fakes are running: route() changes an answer this way and expects a
  // tunnel already started to give the new one.
  void saveScenarios() {
    test::writeFile(dir.file("tunnel.json"), json::dump(tunnelScenario));
    test::writeFile(dir.file("serena.json"), json::dump(serenaScenario));
  }

  // Port 0 leaves the Serena URL empty, which suits a delegated project. The folder is quoted in
  // the arguments so that splitting them is tested too. All profiles made here share the id "p-1",
  // so two projects in one test need the id changed through JSON.
  ProjectProfile project(bool separate, int serenaPort = 0, std::string name = "Alpha", bool autoRestart = false) {
    std::string url = serenaPort ? "http://127.0.0.1:" + std::to_string(serenaPort) + "/mcp" : "";
    Json json = {{"Id", "p-1"},
                 {"Name", name},
                 {"ProjectPath", projectDir()},
                 {"LaunchSerenaSeparately", separate},
                 {"SerenaExecutable", kSerena},
                 {"SerenaArguments", "start-mcp-server --transport streamable-http --project \"" + projectDir() +
                                         "\" --host 127.0.0.1 --port " + std::to_string(serenaPort)},
                 {"SerenaMcpUrl", url},
                 {"TunnelExecutable", kTunnel},
                 {"TunnelProfile", alpha},
                 {"TunnelArguments", "run --profile {profile}"},
                 {"StartupDelaySeconds", 0},
                 {"AutoRestart", autoRestart},
                 {"RuntimeCredentialId", "cred-1"}};
    return ProjectProfile::fromJson(json);
  }

  // Pumps the loop and moves virtual time until the task ends.
  template <typename T>
  void drive(const Task<T>& task, int limitMs = 60000) {
    // The limit counts loop time. The default of 60000 allows 12000 rounds of 5 ms, during which
    // the virtual clock moves by up to 120 s.
    for (int waited = 0; !task.done() && waited < limitMs; waited += 5) {
      test::runFor(5);
      // Virtual time runs at twice real time: fast, yet a child that is
      // signalled still ends well inside a grace period on a busy machine.
      clock.advance(milliseconds(10));
    }
    // A fatal assertion leaves only this helper, not the test that called it, so the caller
    // continues after a timeout.
    ASSERT_TRUE(task.done());
    task.result();
    test::runFor(5);  // event deliveries
  }

  // Killed and reaped: a zombie the loop has not reaped yet is still listed,
  // and the next pass would find it there.
  bool reaped(int pid) {
    return test::runUntil([&] { return !proc::listed(pid); }, 5000);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& runtime : events) out.push_back(runtime.lastMessage());
    return out;
  }
  // Asks a fresh store for the path, so the file is found by the same naming rule as the
  // supervisor's. A log not yet written reads as empty text.
  std::string log(const ProjectProfile& profile) const {
    std::string path = ProjectStore(paths).getLogFile(profile);
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) ? test::readFile(path) : "";
  }

  // A process this test starts itself (a decoy or a tunnel to adopt).
  int launch(const std::string& program, std::vector<std::string> args) {
    CommandSpec spec{program, std::move(args), std::nullopt, {}, {}};
    children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    return children.back()->pid();
  }

  // The folder is not quoted here, unlike in project(), so it must not contain spaces when the
  // text is split again.
  std::string serenaArgsFor(const std::string& folder, int port) {
    return "start-mcp-server --transport streamable-http --project " + folder + " --host 127.0.0.1 --port " +
           std::to_string(port);
  }

  // Declared before the members built from its paths, and for the same reason destroyed after
  // them.
  test::TempDir dir;
  // Tunnels are found by profile name machine-wide (pgrep), so suites running
  // side by side must not share names.
  const std::string alpha = "alpha-" + std::to_string(getpid());
  const std::string other = "other-" + std::to_string(getpid());
  test::ScopedEnv tunnelEnv;
  test::ScopedEnv serenaEnv;
  test::ScopedEnv noKey{"CONTROL_PLANE_API_KEY", nullptr};
  // The supervisor and the credential service hold on to this clock, so it stands before both and
  // is destroyed after them.
  VirtualClock clock;
  AppPaths paths;
  test::InMemorySecretStorage storage;
  CredentialService credentials;
  OwnershipGuardService guard;
  Json tunnelScenario;
  Json serenaScenario;
  std::map<std::string, int> ports;
  // Stands after the guard, credentials and clock it was given, so it would be destroyed before
  // them even without the explicit reset.
  std::unique_ptr<InspectableSupervisor> supervisor;
  Subscription subscription;
  std::vector<ProjectRuntime> events;
  std::set<int> started;
  std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(ProcessSupervisorTest, DelegatedStartLaunchesTheTunnelWithTheKeyOnlyInItsEnvironment) {
  // Same program, different profile. The stop at the end must tell the two apart by profile and
  // leave this one running.
  int decoy = launch(kTunnel, {"run", "--profile", other});
  // Waiting here puts the decoy's run record first in the file, which the index used below depends
  // on.
  ASSERT_TRUE(test::waitForListener(ports[other]));
  ProjectProfile profile = project(false);
  drive(supervisor->start(profile));

  ASSERT_GE(events.size(), 3u);
  const ProjectRuntime& last = events.back();
  ASSERT_TRUE(last.tunnelPid());
  const int pid = *last.tunnelPid();
  // The first message appears although no Serena is launched: in delegated mode the tunnel's
  // profile is in charge of it, so its state is running while its pid stays empty.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Serena MCP delegated to tunnel-client profile", "Starting tunnel-client",
                            "Running - Tunnel PID " + std::to_string(pid) + ", MCP managed by tunnel profile"}));
  EXPECT_EQ(last.serenaState(), ManagedProcessState::running);
  EXPECT_EQ(last.tunnelState(), ManagedProcessState::running);
  EXPECT_FALSE(last.serenaPid());
  EXPECT_TRUE(last.startedAt());

  // A published pid does not mean that the program is already listening. The record is read only
  // once the port accepts connections.
  ASSERT_TRUE(test::waitForListener(ports[alpha]));
  auto runs = jsonLines(dir.file("runs.jsonl"));
  ASSERT_EQ(runs.size(), 2u);  // the decoy, then ours
  EXPECT_EQ(runs[1]["argv"], Json::array({kTunnel, "run", "--profile", alpha}));
  EXPECT_EQ(runs[1]["cwd"], projectDir());
  // The key shows up as a digest in the record of the environment, while the recorded argument
  // list above holds nothing but the profile.
  EXPECT_EQ(runs[1]["apiKeyDigest"], fnv1a(kSecret));

  std::string text = log(profile);
  EXPECT_NE(text.find("[TUNNEL] [hidden detached] > " + kTunnel + " run --profile " + alpha + " " + kMiddleDot +
                      " PID " + std::to_string(pid) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("[MANAGER] Starting tunnel-client\n"), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  for (const auto& runtime : events) EXPECT_EQ(runtime.lastMessage().find(kSecret), std::string::npos);

  drive(supervisor->stop(profile));
  EXPECT_EQ(events.back().lastMessage(), "Stopped by user");
  EXPECT_EQ(events.back().tunnelState(), ManagedProcessState::stopped);
  EXPECT_FALSE(events.back().tunnelPid());
  EXPECT_FALSE(events.back().startedAt());
  // Polled rather than checked once, as the process may need a moment to disappear after the
  // signal.
  EXPECT_TRUE(test::runUntil([&] { return !processExists(pid); }, 5000));
  EXPECT_TRUE(processExists(decoy));  // another profile's tunnel survives
}

TEST_F(ProcessSupervisorTest, TwoStartsInOneTurnLaunchOneTunnelAndARunningProjectIsAlreadyRunning) {
  ProjectProfile profile = project(false);
  // No loop turn lies between the two calls, so the second meets the first still in progress. It
  // ends at once with false instead of waiting and launching a second tunnel.
  Task<bool> first = supervisor->start(profile);
  Task<bool> second = supervisor->start(profile);
  ASSERT_TRUE(second.done());  // dropped while the first runs
  EXPECT_FALSE(second.result());
  drive(first);
  ASSERT_TRUE(test::waitForListener(ports[alpha]));
  EXPECT_EQ(jsonLines(dir.file("runs.jsonl")).size(), 1u);

  // Once it runs, a start only confirms it.
  clock.advance(std::chrono::seconds(30));  // past the launch grace, so the health is probed
  drive(supervisor->start(profile));
  EXPECT_EQ(events.back().lastMessage(), "Already running");
  // The count is unchanged, so confirming a running project did not launch anything.
  EXPECT_EQ(jsonLines(dir.file("runs.jsonl")).size(), 1u);
}

TEST_F(ProcessSupervisorTest, ARunningTunnelIsAdoptedOnTheNextStartAndStoppedByIdentity) {
  // Launched by the test, so the supervisor holds no child handle for it. Adoption and the later
  // stop both have to work from what the process shows of itself.
  int tunnel = launch(kTunnel, {"run", "--profile", alpha});
  ASSERT_TRUE(test::waitForListener(ports[alpha]));
  ProjectProfile profile = project(false);
  drive(supervisor->start(profile));
  // The adoption is the only message: neither "Starting tunnel-client" nor the delegation notice
  // is published when a matching tunnel already runs.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Adopted existing tunnel profile " + alpha + " " + kMiddleDot +
                                                  " PID " + std::to_string(tunnel)}));
  EXPECT_EQ(events.back().tunnelPid(), tunnel);
  EXPECT_EQ(jsonLines(dir.file("runs.jsonl")).size(), 1u);  // only the one we started
  EXPECT_NE(log(profile).find("[MANAGER] Adopted existing tunnel profile " + alpha + " " + kMiddleDot + " PID " +
                              std::to_string(tunnel) + "\n"),
            std::string::npos);

  drive(supervisor->stop(profile));
  // Only the handle held by the test can tell that the adopted process really ended, as the
  // supervisor did not launch it.
  EXPECT_TRUE(test::runUntil([&] { return !children[0]->running(); }, 5000));
  EXPECT_EQ(events.back().lastMessage(), "Stopped by user");
}

TEST_F(ProcessSupervisorTest, SeparateSerenaIsStartedFollowedAndStoppedBeforeTheStopIsPublished) {
  int port = test::freeLoopbackPort();
  int siblingPort = test::freeLoopbackPort();
  // Output with CR, CRLF and invalid UTF-8 on both streams.
  serenaScenario["startup"]["stdoutHex"] = "6f6e650d74776f0d0a74687265650a";  // one\rtwo\r\nthree\n
  serenaScenario["startup"]["stderrHex"] = "6261642dff0d0a";                  // bad-\xff\r\n
  saveScenarios();
  // Serves the folder whose path extends the project's own. Started first, it is there to be
  // mistaken both when the project starts and when it stops.
  int sibling = launch(kSerena,
                       ProcessSupervisor::_splitArguments(serenaArgsFor(projectDir() + "-sibling", siblingPort)));
  ASSERT_TRUE(test::waitForListener(siblingPort));

  ProjectProfile profile = project(true, port);
  drive(supervisor->start(profile));
  const ProjectRuntime& last = events.back();
  ASSERT_TRUE(last.serenaPid());
  ASSERT_TRUE(last.tunnelPid());
  const int serena = *last.serenaPid();
  EXPECT_EQ(last.lastMessage(),
            "Running - Tunnel PID " + std::to_string(*last.tunnelPid()) + ", Serena PID " + std::to_string(serena));
  EXPECT_EQ(messages().front(), "Starting Serena MCP");
  EXPECT_EQ(events.front().serenaState(), ManagedProcessState::starting);
  auto serenaRuns = jsonLines(dir.file("serena-runs.jsonl"));
  ASSERT_EQ(serenaRuns.size(), 2u);
  // Index 0 is the program, 4 is "--project" and 5 its value. The quotes from the settings must be
  // gone and the path must be in one piece.
  EXPECT_EQ(serenaRuns[1]["argv"][5], projectDir());  // the quoted folder is one argument
  EXPECT_EQ(serenaRuns[1]["cwd"], projectDir());

  // Output reaches the log some time after it was written, so the test waits for the stderr line
  // before taking a copy of the text.
  ASSERT_TRUE(test::runUntil([&] { return log(profile).find("[SERENA-ERR] bad-") != std::string::npos; }, 5000));
  std::string text = log(profile);
  EXPECT_NE(text.find("[SERENA] > " + kSerena + " start-mcp-server --transport streamable-http --project " +
                      projectDir() + " --host 127.0.0.1 --port " + std::to_string(port) + "\n"),
            std::string::npos);
  // A lone CR, a CRLF and an LF each end a line, so "one\rtwo\r\nthree\n" makes three entries. The
  // invalid byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8.
  for (const char* line : {"[SERENA] one\n", "[SERENA] two\n", "[SERENA] three\n", "[SERENA-ERR] bad-\xEF\xBF\xBD\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }

  events.clear();
  drive(supervisor->stop(profile));
  // Serena's exit is published before the stop itself. An end by signal is reported as the negated
  // signal number, here 15 for SIGTERM, and counts as failed even though the user asked for it.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Serena exited (-15)", "Stopped by user"}));
  EXPECT_EQ(events.front().serenaState(), ManagedProcessState::failed);
  EXPECT_NE(log(profile).find("[SERENA] [process exited with code -15]\n"), std::string::npos);
  // Checked without polling: Serena has to be gone by the time the stop is complete.
  EXPECT_FALSE(processExists(serena));
  EXPECT_TRUE(processExists(sibling));  // a sibling folder's Serena survives
}

// Serena's output goes to files of its own, never to a pipe into us: a
// Serena that writes a line per request keeps serving after the supervisor
// is gone, and the next supervisor adopts it and follows its new lines.
TEST_F(ProcessSupervisorTest, ASerenaWeStartedOutlivesTheSupervisorAndTheNextOneFollowsIt) {
  // Makes the fake write a line for each request, so its output keeps growing while no supervisor
  // is there. With a pipe to a vanished reader those writes would fail.
  serenaScenario["requestLines"] = true;
  saveScenarios();
  const int port = test::freeLoopbackPort();
  ProjectProfile profile = project(true, port);
  drive(supervisor->start(profile));
  ASSERT_TRUE(events.back().serenaPid());
  const int serena = *events.back().serenaPid();
  // The entries 1 and 2 in this directory are links to whatever the process has open as stdout and
  // stderr, which shows directly that they are files and not pipes.
  const std::string fds = "/proc/" + std::to_string(serena) + "/fd/";
  const std::string stdoutFile = ProjectStore(paths).getSerenaOutputFile(profile, "stdout");
  auto target = [](const std::string& link) {
    gchar* text = g_file_read_link(link.c_str(), nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  };
  // The link names a resolved path, while the temporary directory may be reached through symbolic
  // links. Both sides must be in resolved form to compare equal; a path that cannot be resolved is
  // used unchanged.
  auto real = [](const std::string& path) {
    gchar* text = realpath(path.c_str(), nullptr);
    std::string out = text ? text : path;
    free(text);
    return out;
  };
  EXPECT_EQ(target(fds + "1"), real(stdoutFile));
  EXPECT_EQ(target(fds + "2"), real(ProjectStore(paths).getSerenaOutputFile(profile, "stderr")));
  // A process whose session id equals its own pid leads its session, so it does not belong to the
  // session of the program that started it.
  EXPECT_EQ(getsid(serena), serena);
  // The endpoint wait's request.
  ASSERT_TRUE(test::runUntil([&] { return log(profile).find("[SERENA] request GET /\n") != std::string::npos; }));
  EXPECT_NE(log(profile).find("[SERENA-ERR] served /\n"), std::string::npos);

  // Asks the server not to keep the connection open, so each request stands alone and none is left
  // behind for the next.
  auto request = [&](const std::string& path) {
    HttpRequest get;
    get.url = "http://127.0.0.1:" + std::to_string(port) + path;
    get.headers = {{"connection", "close"}};
    return test::await(httpRequest(get)).status;
  };
  // Gone as the program goes at exit: nothing ends Serena or reads its files.
  subscription.cancel();
  supervisor.reset();
  for (const char* path : {"/while-away-1", "/while-away-2"}) EXPECT_EQ(request(path), 200) << path;
  EXPECT_TRUE(processExists(serena));
  // The lines written in the meantime must be in the file before the next supervisor starts
  // following it. Otherwise they could arrive as new output and the last check on the log would
  // fail.
  ASSERT_TRUE(test::runUntil(
      [&] { return test::readFile(stdoutFile).find("request GET /while-away-2\n") != std::string::npos; }));

  makeSupervisor();
  events.clear();
  drive(supervisor->start(profile));
  // The same pid as before means that the running Serena was adopted rather than replaced.
  EXPECT_EQ(events.back().serenaPid(), serena);
  EXPECT_EQ(events.back().serenaState(), ManagedProcessState::running);
  EXPECT_EQ(request("/after-adoption"), 200);
  ASSERT_TRUE(
      test::runUntil([&] { return log(profile).find("[SERENA] request GET /after-adoption\n") != std::string::npos; }));
  EXPECT_TRUE(
      test::runUntil([&] { return log(profile).find("[SERENA-ERR] served /after-adoption\n") != std::string::npos; }));
  EXPECT_EQ(log(profile).find("while-away"), std::string::npos);  // written while nobody followed

  drive(supervisor->stop(profile));
  // This supervisor did not launch the process, so the test polls until it has gone.
  EXPECT_TRUE(test::runUntil([&] { return !processExists(serena); }, 10000));
}

TEST_F(ProcessSupervisorTest, ASerenaThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
  int port = test::freeLoopbackPort();
  // The process survives the first, polite signal. drive() moves the virtual clock through the
  // grace period, and the code -9 in the log shows that SIGKILL ended it.
  serenaScenario["ignoreSigterm"] = true;
  saveScenarios();
  ProjectProfile profile = project(true, port);
  drive(supervisor->start(profile));
  ASSERT_TRUE(events.back().serenaPid());
  const int serena = *events.back().serenaPid();
  drive(supervisor->stop(profile));
  EXPECT_FALSE(processExists(serena));
  EXPECT_NE(log(profile).find("[SERENA] [process exited with code -9]\n"), std::string::npos);
  EXPECT_EQ(events.back().lastMessage(), "Stopped by user");
}

TEST_F(ProcessSupervisorTest, EndpointOutcomes) {
  struct Case {
    std::string name;
    Json startup;
    Json endpoints;
    bool up;
  };
  // Any HTTP answer counts as reachable, even 404, because the question is whether the server
  // responds. A server that does not bind its port fails the start.
  const std::vector<Case> cases = {
      {"not found counts as up", Json::object(), {{"/", {{"status", 404}, {"body", "no"}}}}, true},
      {"never binds", {{"neverBind", true}}, Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = test::freeLoopbackPort();
    serenaScenario = {{"startup", c.startup}, {"endpoints", c.endpoints}};
    // The scenario was replaced as a whole just above, so the record file has to be put back.
    serenaScenario["startup"]["recordFile"] = dir.file("serena-runs.jsonl");
    saveScenarios();
    ProjectProfile profile = project(true, port);
    events.clear();
    drive(supervisor->start(profile));
    const ProjectRuntime& last = events.back();
    if (c.up) {
      EXPECT_EQ(last.tunnelState(), ManagedProcessState::running);
    } else {
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
      const std::string prefix = "Bad state: Serena Streamable HTTP did not become reachable at " + url + ": ";
      // A search limited to position 0 tests for a prefix. The text after it gives the underlying
      // cause, which varies, so only its presence is checked.
      EXPECT_EQ(last.lastMessage().rfind(prefix, 0), 0u) << last.lastMessage();
      EXPECT_GT(last.lastMessage().size(), prefix.size());
      EXPECT_EQ(last.tunnelState(), ManagedProcessState::failed);
      EXPECT_EQ(last.serenaState(), ManagedProcessState::running);  // its child is known and left running
      EXPECT_NE(log(profile).find("[ERROR] " + prefix), std::string::npos);
    }
    // Both cases use the same project id and supervisor, so the session has to be stopped before
    // the next case starts with another port.
    drive(supervisor->stop(profile));
  }
}

TEST_F(ProcessSupervisorTest, FailedStartsPublishTheirText) {
  struct Case {
    ProjectProfile profile;
    std::string message;
    bool serenaFailed;
  };
  serenaScenario["startup"]["neverBind"] = true;  // a child that stays until it is stopped
  saveScenarios();
  // Taken through JSON so that a single field can be replaced while the rest stays a usable
  // profile.
  Json badUrl = project(true, test::freeLoopbackPort()).toJson();
  badUrl["SerenaMcpUrl"] = "ftp://127.0.0.1/mcp";
  Json noKey = project(false).toJson();
  noKey["RuntimeCredentialId"] = "missing";
  // A name of one space is refused just like an empty one. The last column is Serena's state: with
  // a blank name and a separate Serena it fails along with the tunnel, while in the other three
  // cases only the tunnel does.
  const std::vector<Case> cases = {
      {project(true, 1, " "), "Bad state: Project name is required.", true},
      {project(false, 0, ""), "Bad state: Project name is required.", false},
      {ProjectProfile::fromJson(badUrl), "Bad state: Invalid Serena MCP URL: ftp://127.0.0.1/mcp", false},
      {ProjectProfile::fromJson(noKey), "Bad state: The selected runtime credential could not be read.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    events.clear();
    drive(supervisor->start(c.profile));
    const ProjectRuntime& last = events.back();
    EXPECT_EQ(last.lastMessage(), c.message);
    EXPECT_EQ(last.tunnelState(), ManagedProcessState::failed);
    // Comparing two booleans checks both directions: failed where it should be, and not failed
    // where it should not.
    EXPECT_EQ(last.serenaState() == ManagedProcessState::failed, c.serenaFailed);
    EXPECT_NE(log(c.profile).find("[ERROR] " + c.message + "\n"), std::string::npos);
    drive(supervisor->stop(c.profile));
  }
  // The record file was not even created, so none of these starts got as far as running a tunnel.
  EXPECT_TRUE(jsonLines(dir.file("runs.jsonl")).empty());
}

TEST_F(ProcessSupervisorTest, SerenaExitsArePublishedWithTheirCodes) {
  // A project that was never started is not stopped.
  drive(supervisor->stop(project(false)));
  // Without a session there is nothing to stop, and no "Stopped by user" appears for a project the
  // user never started.
  EXPECT_TRUE(events.empty());

  int port = test::freeLoopbackPort();
  ProjectProfile profile = project(true, port);
  drive(supervisor->start(profile));
  ASSERT_TRUE(events.back().serenaPid());
  // Killed from outside by SIGTERM: failed.
  kill(*events.back().serenaPid(), SIGTERM);
  ASSERT_TRUE(test::runUntil([&] { return events.back().lastMessage() == "Serena exited (-15)"; }, 5000));
  EXPECT_EQ(events.back().serenaState(), ManagedProcessState::failed);
  EXPECT_FALSE(events.back().serenaPid());

  // Ending by itself with 0: stopped.
  serenaScenario["startup"]["exitAfterMs"] = 300;
  serenaScenario["startup"]["exitCode"] = 0;
  saveScenarios();
  drive(supervisor->restart(profile));
  // Looks through all runtimes and not just the last, since the start still under way can publish
  // more after the exit.
  auto exitedWithZero = [&] {
    for (const auto& runtime : events) {
      if (runtime.lastMessage() == "Serena exited (0)") return true;
    }
    return false;
  };
  ASSERT_TRUE(test::runUntil(exitedWithZero, 5000));
  // Later runtimes of a pipeline still running may keep the message.
  auto first = std::find_if(events.begin(), events.end(),
                            [](const ProjectRuntime& runtime) { return runtime.lastMessage() == "Serena exited (0)"; });
  ASSERT_NE(first, events.end());
  EXPECT_EQ(first->serenaState(), ManagedProcessState::stopped);
  drive(supervisor->stop(profile));
}

TEST_F(ProcessSupervisorTest, ASerenaExitQueuesARecoveryUnlessTheChildWasReplaced) {
  int port = test::freeLoopbackPort();
  ProjectProfile profile = project(true, port, "Alpha", /*autoRestart=*/true);
  drive(supervisor->start(profile));
  auto session = supervisor->_existingSession(profile.id());
  ASSERT_TRUE(session && session->serenaProcess);

  // A child that is no longer the session's publishes nothing when it exits.
  auto replaced = session->serenaProcess;
  // An empty record takes the child's place, so the exit handler finds that the process ending is
  // not the one the session holds. Its exit is still logged but neither published nor recovered.
  session->serenaProcess = std::make_shared<InspectableSupervisor::ManagedChild>();
  events.clear();
  kill(replaced->pid, SIGTERM);
  ASSERT_TRUE(test::runUntil([&] { return !replaced->process->running(); }, 5000));
  // Gives a wrongly published event time to arrive before the list is checked for being empty.
  test::runFor(50);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(session->recoveryQueued);
  EXPECT_NE(log(profile).find("[SERENA] [process exited with code -15]\n"), std::string::npos);

  // The session's own child: its exit is published and, being witnessed,
  // recovered 1 s later without further confirmation.
  session->serenaProcess.reset();
  drive(supervisor->restart(profile));
  ASSERT_TRUE(session->serenaProcess);
  const int child = session->serenaProcess->pid;
  events.clear();
  kill(child, SIGTERM);
  ASSERT_TRUE(test::runUntil([&] { return session->recoveryQueued && !events.empty(); }, 5000));
  EXPECT_EQ(messages().front(), "Serena exited (-15)");
  // The recovery waits its second on the virtual clock alone, however long
  // the machine takes to run the real steps around it.
  clock.advance(milliseconds(990));
  test::runFor(50);
  EXPECT_EQ(messages().size(), 1u) << "the recovery began before its second";
  clock.advance(milliseconds(10));
  ASSERT_TRUE(test::runUntil([&] { return messages().size() > 1; }, 10000));
  EXPECT_EQ(messages()[1], "Serena confirmed unavailable; restarting project runtime (attempt 1)");
  // From here the clock moves 25 ms for each 5 ms of loop time, so the waits inside the recovery
  // pass quickly. The bound keeps a stuck recovery from hanging the test.
  for (int waited = 0; session->recoveryQueued && waited < 30000; waited += 5) {
    test::runFor(5);
    clock.advance(milliseconds(25));
  }
  EXPECT_FALSE(session->recoveryQueued);
  const ProjectRuntime last = events.back();
  EXPECT_EQ(last.serenaState(), ManagedProcessState::running);
  EXPECT_EQ(last.tunnelState(), ManagedProcessState::running);
  EXPECT_EQ(last.restartCount(), 1);
  ASSERT_TRUE(last.serenaPid());
  // A new pid shows that Serena was launched again; the restart count of 1 shows that it took a
  // single attempt.
  EXPECT_NE(*last.serenaPid(), child);
  EXPECT_TRUE(processExists(*last.serenaPid()));
  drive(supervisor->stop(profile));
}

TEST_F(ProcessSupervisorTest, AChildGoneBeforeTheTunnelFailsTheStart) {
  serenaScenario["startup"]["exitAfterMs"] = 0;
  saveScenarios();
  Json json = project(true, test::freeLoopbackPort()).toJson();
  // With the clock running at twice real time under drive(), six virtual seconds are about three
  // real ones, ample for a child that exits at once.
  json["StartupDelaySeconds"] = 6;  // the child is gone well before
  ProjectProfile profile = ProjectProfile::fromJson(json);
  drive(supervisor->start(profile));
  EXPECT_EQ(events.back().lastMessage(), "Bad state: Serena exited before tunnel startup.");
  EXPECT_EQ(events.back().tunnelState(), ManagedProcessState::failed);
  // Both are failed here, unlike an endpoint that is merely unreachable, where the living child
  // stays marked as running.
  EXPECT_EQ(events.back().serenaState(), ManagedProcessState::failed);
}

TEST_F(ProcessSupervisorTest, AServerThatAcceptsButNeverAnswersFailsTheProbe) {
  int port = test::freeLoopbackPort();
  serenaScenario["startup"]["acceptNoAnswer"] = true;
  saveScenarios();
  launch(kSerena, ProcessSupervisor::_splitArguments(serenaArgsFor(projectDir(), port)));
  ASSERT_TRUE(test::waitForListener(port));
  // The port is open and takes connections, so a mere connection test would pass. The probe has to
  // insist on an HTTP answer and fail without one.
  auto probe = supervisor->_probeSerenaHttp("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_THROW(test::await(probe, 10000), AppError);
}

TEST_F(ProcessSupervisorTest, ABlockedAdminPortIsMovedBeforeTheLaunch) {
  const int blocked = ports[alpha];
  // This test program holds the tunnel's own port, so the client could not bind it as configured.
  // The port and address go into the structure in network byte order.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(blocked));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 4), 0);

  ProjectProfile profile = project(false);
  drive(supervisor->start(profile));
  // Released only after the start has finished, so that the port was taken throughout the launch.
  close(holder);
  EXPECT_EQ(events.back().tunnelState(), ManagedProcessState::running);
  const std::string text = log(profile);
  const std::string prefix = "[RECOVERY] Automatically repaired tunnel Admin/Health port " + std::to_string(blocked) +
                             " -> ";
  auto at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  // Searched from the position of the repair entry onwards, so an earlier mention of the profile
  // cannot satisfy it.
  EXPECT_NE(text.find(" for " + alpha + "; Serena MCP URL unchanged\n", at), std::string::npos);
  // The old port no longer occurs in the profile's file: the repair is written there, where the
  // tunnel client reads its address.
  EXPECT_EQ(test::readFile(dir.file(alpha + ".yaml")).find(":" + std::to_string(blocked)), std::string::npos);
  drive(supervisor->stop(profile));
}

TEST_F(ProcessSupervisorTest, AKilledTunnelIsConfirmedOverThreePassesThenRestartedAloneKeepingSerena) {
  int port = test::freeLoopbackPort();
  ProjectProfile profile = project(true, port, "Alpha", /*autoRestart=*/true);
  drive(supervisor->start(profile));
  ASSERT_TRUE(events.back().serenaPid() && events.back().tunnelPid());
  const int serena = *events.back().serenaPid();
  const int tunnel = *events.back().tunnelPid();
  ASSERT_TRUE(test::waitForListener(ports[alpha]));
  // Probed ready once: the observer then keeps it ready through one failed
  // probe, which the stop must not take for a tunnel that still answers.
  clock.advance(ProcessSupervisor::kTunnelStartupGrace);
  // This pass sees the tunnel alive and past its grace, which sets the observer's memory described
  // above before the process is killed.
  drive(supervisor->_monitor());
  kill(tunnel, SIGKILL);
  ASSERT_TRUE(reaped(tunnel));
  events.clear();

  const std::string once = "[HEALTH] Tunnel process identity check failed once; confirming before recovery\n";
  const std::string confirmed = "[RECOVERY] Tunnel process identity failed 3 consecutive checks for PID " +
                                std::to_string(tunnel) + "; recovery is now allowed\n";
  // Two failed checks are reported but not acted upon. The log has the first warning, and nothing
  // is published for the user yet.
  drive(supervisor->_monitor());
  drive(supervisor->_monitor());
  EXPECT_TRUE(events.empty());
  EXPECT_NE(log(profile).find(once), std::string::npos);
  EXPECT_EQ(log(profile).find(confirmed), std::string::npos);

  // The third failure in a row confirms the loss, and the same pass goes straight on to the
  // recovery.
  drive(supervisor->_monitor());
  EXPECT_NE(log(profile).find(confirmed), std::string::npos);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(messages().front(), "Tunnel confirmed unavailable; restarting tunnel only (attempt 1)");
  // The first runtime published already keeps the two apart: the tunnel is restarting while Serena
  // remains running with its old pid.
  EXPECT_EQ(events.front().tunnelState(), ManagedProcessState::restarting);
  EXPECT_EQ(events.front().serenaState(), ManagedProcessState::running);
  const ProjectRuntime last = events.back();
  ASSERT_TRUE(last.tunnelPid());
  EXPECT_NE(*last.tunnelPid(), tunnel);
  EXPECT_EQ(last.lastMessage(), "Tunnel recovered without restarting Serena " + kMiddleDot + " Tunnel PID " +
                                    std::to_string(*last.tunnelPid()) + " " + kMiddleDot + " Serena PID " +
                                    std::to_string(serena));
  EXPECT_EQ(last.tunnelState(), ManagedProcessState::running);
  EXPECT_EQ(last.restartCount(), 1);
  EXPECT_EQ(last.serenaPid(), serena);
  EXPECT_TRUE(processExists(serena));
  // The recovery worked at the first try. A dead tunnel still believed to be ready would have made
  // the stop step, and with it the attempt, fail.
  EXPECT_EQ(log(profile).find("Recovery attempt failed"), std::string::npos);
  EXPECT_TRUE(test::waitForListener(ports[alpha]));
  drive(supervisor->stop(profile));
}

// Another profile's tunnel that comes to listen on the health address of a
// project whose own tunnel died is not the project's tunnel: it is neither
// adopted nor signalled, and after three failed identity checks the project's
// own tunnel starts on a repaired health port.
TEST_F(ProcessSupervisorTest, AStrangerOnTheHealthAddressIsNotTakenForTheProjectsTunnel) {
  int port = test::freeLoopbackPort();
  ProjectProfile profile = project(true, port, "Alpha", /*autoRestart=*/true);
  drive(supervisor->start(profile));
  ASSERT_TRUE(events.back().serenaPid() && events.back().tunnelPid());
  const int serena = *events.back().serenaPid();
  const int tunnel = *events.back().tunnelPid();
  const int healthPort = ports[alpha];
  ASSERT_TRUE(test::waitForListener(healthPort));
  kill(tunnel, SIGKILL);
  ASSERT_TRUE(reaped(tunnel));
  // The old port must be free before the other tunnel can take it, or the decoy could fail to
  // bind.
  ASSERT_TRUE(test::runUntil([&] { return !test::acceptsConnections(healthPort); }, 5000));
  // Rewrites the other profile so that its tunnel listens exactly where this project's health
  // checks are sent.
  test::writeFile(dir.file(other + ".yaml"), "health:\n  listen_addr: 127.0.0.1:" + std::to_string(healthPort) + "\n");
  const int decoy = launch(kTunnel, {"run", "--profile", other});
  ASSERT_TRUE(test::waitForListener(healthPort));
  events.clear();

  for (int pass = 0; pass < 2; ++pass) drive(supervisor->_monitor());
  // The address answers, but the process behind it runs another profile, so its pid must not show
  // up in a published runtime.
  for (const auto& runtime : events) EXPECT_NE(runtime.tunnelPid(), decoy);
  EXPECT_EQ(log(profile).find("Re-adopted canonical tunnel PID"), std::string::npos) << log(profile);
  EXPECT_NE(log(profile).find("[HEALTH] Tunnel process identity check failed once; confirming before recovery\n"),
            std::string::npos);

  drive(supervisor->_monitor());
  EXPECT_NE(log(profile).find("[RECOVERY] Tunnel process identity failed 3 consecutive checks for PID " +
                              std::to_string(tunnel) + "; recovery is now allowed\n"),
            std::string::npos);
  // The decoy still occupies the port, so the new tunnel cannot use it and the profile gets
  // another one first.
  EXPECT_NE(log(profile).find("[RECOVERY] Automatically repaired tunnel Admin/Health port " +
                              std::to_string(healthPort) + " -> "),
            std::string::npos)
      << log(profile);
  ASSERT_FALSE(events.empty());
  const ProjectRuntime last = events.back();
  EXPECT_EQ(last.tunnelState(), ManagedProcessState::running);
  ASSERT_TRUE(last.tunnelPid());
  EXPECT_NE(*last.tunnelPid(), decoy);
  EXPECT_NE(*last.tunnelPid(), tunnel);
  EXPECT_EQ(last.serenaPid(), serena);
  for (const auto& runtime : events) EXPECT_NE(runtime.tunnelPid(), decoy);
  EXPECT_TRUE(processExists(decoy));  // never signalled
  drive(supervisor->stop(profile));
  // Stopping the project ends its own new tunnel only; the stranger survives the stop as it did
  // the recovery.
  EXPECT_TRUE(processExists(decoy));
}

TEST_F(ProcessSupervisorTest, FailedRecoveriesBackOffAndAFailedTunnelOnlyRecoveryIsPublished) {
  int port = test::freeLoopbackPort();
  ProjectProfile profile = project(true, port, "Alpha", /*autoRestart=*/true);
  drive(supervisor->start(profile));
  ASSERT_TRUE(events.back().tunnelPid());
  const int tunnel = *events.back().tunnelPid();
  kill(tunnel, SIGKILL);
  ASSERT_TRUE(reaped(tunnel));
  storage.entries.clear();  // the runtime key is gone: every launch fails
  events.clear();

  const std::string marker = "[RECOVERY] Recovery attempt failed; backing off ";
  std::vector<std::pair<double, std::string>> failures;
  // Counts failures from the log. Starting each search one character further on finds the next
  // occurrence, and the loop below compares the count with what it has noted so far.
  auto count = [&] {
    std::string text = log(profile);
    std::size_t n = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
    return n;
  };
  const auto begin = clock.monotonicNow();
  // Ends after five failures or 300 virtual seconds, whichever comes first. The waits between five
  // failures add up to 15 + 30 + 45 + 60 = 150 s, which leaves room for the confirming passes.
  while (failures.size() < 5 && clock.monotonicNow() - begin < std::chrono::seconds(300)) {
    clock.advance(std::chrono::seconds(5));
    // Wall-clock steps either way neither shorten nor stretch a back-off.
    clock.setWallTime(clock.wallNow() + std::chrono::hours(failures.size() % 2 ? 2 : -1));
    drive(supervisor->_monitor());
    if (count() > failures.size()) {
      std::string text = log(profile);
      auto at = text.rfind(marker);
      // Keeps the virtual time of the failure and the rest of its log line after the marker,
      // beginning with the number of seconds.
      failures.emplace_back(std::chrono::duration<double>(clock.monotonicNow() - begin).count(),
                            text.substr(at + marker.size(), text.find('\n', at) - at - marker.size()));
    }
  }
  ASSERT_EQ(failures.size(), 5u);
  // The delay grows by 15 s with each failure in a row and stops at 60, so the fifth is 60 and not
  // 75.
  const int delays[] = {15, 30, 45, 60, 60};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const std::string expected = std::to_string(delays[i]) + "s before retry (" + std::to_string(i + 1) +
                                 " consecutive failure(s)): ";
    EXPECT_EQ(failures[i].second.substr(0, expected.size()), expected) << failures[i].second;
    EXPECT_NE(failures[i].second.find("credential could not be read"), std::string::npos);
    if (i > 0) {
      const double gap = failures[i].first - failures[i - 1].first;
      // The gap must cover the delay announced by the previous failure. A retry can only begin
      // with a pass, and those are 5 s apart plus what drive() adds, hence the upper margin of 6
      // s.
      EXPECT_GE(gap, delays[i - 1]) << i;
      EXPECT_LT(gap, delays[i - 1] + 6) << i;
    }
  }
  // The card shows the failure rather than "restarting" through the back-offs.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().tunnelState(), ManagedProcessState::failed);
  EXPECT_NE(events.back().lastMessage().find("credential could not be read"), std::string::npos);
  drive(supervisor->stop(profile));
}

TEST_F(ProcessSupervisorTest, TheMonitorTimerRecoversAKilledTunnel) {
  int port = test::freeLoopbackPort();
  ProjectProfile profile = project(true, port, "Alpha", /*autoRestart=*/true);
  drive(supervisor->start(profile));
  supervisor->startMonitoring();
  supervisor->startMonitoring();  // a second call adds no timer
  ASSERT_TRUE(events.back().tunnelPid() && events.back().serenaPid());
  const int serena = *events.back().serenaPid();
  const int tunnel = *events.back().tunnelPid();
  kill(tunnel, SIGKILL);
  // The events were not cleared, so the last one may still show the old tunnel as running. Only a
  // different pid proves a recovery.
  auto recovered = [&] {
    return !events.empty() && events.back().tunnelState() == ManagedProcessState::running &&
           events.back().tunnelPid() && *events.back().tunnelPid() != tunnel;
  };
  // Each 5 ms of loop time moves the clock by 50 ms, so 20 s of waiting cover up to 200 virtual
  // seconds. No pass is called by hand; the timer has to do it.
  for (int waited = 0; !recovered() && waited < 20000; waited += 5) {
    test::runFor(5);
    clock.advance(milliseconds(50));
  }
  ASSERT_TRUE(recovered());
  EXPECT_EQ(events.back().serenaPid(), serena);
  EXPECT_TRUE(test::waitForListener(ports[alpha]));
  drive(supervisor->stop(profile));
}

// Monitor passes 5 s apart on the virtual clock, each driven to its end.
class MonitorPassTest : public ProcessSupervisorTest {
 protected:
  // Each pass comes 5 s after the last and is finished before the next. drive() moves the clock as
  // well, so n passes can take somewhat more than 5n seconds.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(std::chrono::seconds(5));
      drive(supervisor->_monitor());
    }
  }
  // Requires a project that has a session; the optional is dereferenced without a check, and it is
  // empty once a project has been forgotten.
  ProjectRuntime runtimeOf(const ProjectProfile& profile) const { return *supervisor->runtimeOf(profile.id()); }
  // The added line end means that the text must reach to the end of its log line; what stands
  // before it, such as the time stamp, is ignored.
  bool logged(const ProjectProfile& profile, const std::string& line) const {
    return log(profile).find(line + "\n") != std::string::npos;
  }
  // Counts the text wherever it occurs, so a common beginning can stand for several lines that
  // differ in their numbers.
  std::size_t timesLogged(const ProjectProfile& profile, const std::string& text) const {
    const std::string all = log(profile);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // Started, then past the tunnel's start-up grace.
  ProjectProfile startedProject(int serenaPort = 0) {
    // Tests that need to know the port pass their own; 0 asks for a free one.
    if (!serenaPort) serenaPort = test::freeLoopbackPort();
    ProjectProfile profile = project(true, serenaPort, "Alpha", /*autoRestart=*/true);
    drive(supervisor->start(profile));
    // These are non-fatal checks because a fatal one can only be used in a function that returns
    // void.
    EXPECT_TRUE(events.back().serenaPid() && events.back().tunnelPid());
    EXPECT_TRUE(test::waitForListener(ports[alpha]));
    clock.advance(ProcessSupervisor::kTunnelStartupGrace);
    // Drops the runtimes of the start, so that an empty list afterwards means that the monitor
    // published nothing.
    events.clear();
    return profile;
  }
  void route(const std::string& path, int status, const std::string& body) {
    tunnelScenario["endpoints"]["*"][path] = {{"status", status}, {"body", body}};
    saveScenarios();
  }
  // The healthy answer is stamped with the virtual wall time, the same clock the supervisor uses,
  // rather than the machine's. The failing one exits with 1 and puts the given text on stderr,
  // which then appears in the log.
  void controlPlane(bool healthy, const std::string& failure = "") {
    if (healthy) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch());
      test::answerAsHealthyTunnel(tunnelScenario, now.count());
    } else {
      tunnelScenario["health"] = {{"stderr", failure}, {"exitCode", 1}};
    }
    saveScenarios();
  }
  // Fits only the first recovery after the events were cleared, as the expected message says
  // attempt 1. Serena must keep both its pid and its process.
  void expectTunnelOnlyRestart(int serena, int oldTunnel) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(messages().front(), "Tunnel confirmed unavailable; restarting tunnel only (attempt 1)");
    const ProjectRuntime last = events.back();
    EXPECT_EQ(last.tunnelState(), ManagedProcessState::running);
    ASSERT_TRUE(last.tunnelPid());
    EXPECT_NE(*last.tunnelPid(), oldTunnel);
    EXPECT_EQ(last.serenaPid(), serena);
    EXPECT_TRUE(processExists(serena));
  }
};

TEST_F(MonitorPassTest, ReadinessFailuresAreHeldWhileLiveThenAHardFailureRestartsTheTunnelAlone) {
  ProjectProfile profile = startedProject();
  const int serena = *runtimeOf(profile).serenaPid();
  const int tunnel = *runtimeOf(profile).tunnelPid();
  route("/readyz", 503, "down");
  const std::string degraded = "[HEALTH] Local tunnel readiness degraded (";
  // The first failure is logged and the second and third are not, so the warning appears once. The
  // next three passes add only the line for the fourth.
  passes(3);
  EXPECT_TRUE(logged(profile, degraded + "1/6): readyz returned 503 down"));
  EXPECT_EQ(timesLogged(profile, degraded), 1u);
  passes(3);
  EXPECT_TRUE(logged(profile, degraded + "4/6): readyz returned 503 down"));
  EXPECT_EQ(timesLogged(profile, degraded), 2u);
  // Six readiness failures would reach the limit, but a live /healthz shows that the daemon still
  // works, so the restart is withheld.
  EXPECT_TRUE(logged(profile,
                     "[HEALTH] Tunnel /readyz remains degraded (6) but /healthz is live; holding recovery to "
                     "avoid restarting a healthy daemon"));
  EXPECT_TRUE(events.empty());

  route("/healthz", 503, "down");
  // These are readiness failures seven and eight, and liveness failures one and two. Only the
  // first liveness failure is logged, which is why the count stays at one.
  passes(2);
  EXPECT_TRUE(logged(profile, "[HEALTH] Tunnel daemon liveness failed (1/3) after 7 readiness failures"));
  EXPECT_EQ(timesLogged(profile, "Tunnel daemon liveness failed"), 1u);
  EXPECT_TRUE(events.empty());
  // The ninth readiness failure is the third liveness failure in a row, and only the two together
  // allow the restart.
  passes(1);
  EXPECT_TRUE(logged(profile, "[HEALTH] Tunnel daemon liveness failed (3/3) after 9 readiness failures"));
  EXPECT_TRUE(logged(profile,
                     "[RECOVERY] Hard tunnel failure confirmed: process identity still matched, /readyz "
                     "failed 9 times and /healthz failed 3 consecutive times"));
  expectTunnelOnlyRestart(serena, tunnel);
  drive(supervisor->stop(profile));
}

TEST_F(MonitorPassTest, AnInvalidControlPlaneSessionMustBeConfirmedTwiceInARow) {
  ProjectProfile profile = startedProject();
  const int serena = *runtimeOf(profile).serenaPid();
  const int tunnel = *runtimeOf(profile).tunnelPid();
  const std::string invalid =
      "[HEALTH] Control-plane session appears invalid; confirming once before tunnel-only recovery: tunnel session "
      "expired";
  controlPlane(false, "tunnel session expired");
  passes(1);
  EXPECT_TRUE(logged(profile, invalid));

  // A healthy probe in between (30 s later while degraded) resets the count.
  passes(5);
  controlPlane(true);
  passes(1);
  EXPECT_TRUE(logged(profile, "[HEALTH] Control-plane connectivity recovered after 1 degraded probe(s)"));
  controlPlane(false, "tunnel session expired");
  // Twelve passes of 5 s reach the 60 s. The failure found then counts as a first one again, so
  // the warning appears a second time and nothing is restarted.
  passes(12);  // the next probe is 60 s after a healthy one
  EXPECT_EQ(timesLogged(profile, invalid), 2u);
  EXPECT_TRUE(events.empty());

  // Six passes make up the 30 s to the next probe, which confirms the failure without a healthy
  // answer in between.
  passes(6);
  EXPECT_TRUE(logged(profile,
                     "[RECOVERY] Control-plane session invalidation confirmed twice; restarting tunnel only "
                     "while preserving Serena: tunnel session expired"));
  expectTunnelOnlyRestart(serena, tunnel);
  drive(supervisor->stop(profile));
}

TEST_F(MonitorPassTest, SocketExhaustionPausesRecoveriesWithOneNoticePerInterval) {
  const std::string line =
      "OSError: [WinError 10055] An operation on a socket could not be performed because the "
      "system lacked sufficient buffer space or because a queue was full";
  std::string hex;
  // The scenario takes output as hex digits, so each byte becomes two. The loop reads unsigned
  // values, since a negative char would be widened to more than two digits. The message goes in
  // twice to show that one pause gives one notice.
  for (unsigned char c : line + "\n" + line + "\n") {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  serenaScenario["startup"]["stderrHex"] = hex;
  saveScenarios();
  ProjectProfile profile = startedProject();
  test::runFor(100);  // the child's output
  const std::string notice =
      "[HEALTH] Windows socket resources are temporarily exhausted; pausing all automatic recoveries for 45s to "
      "prevent a project-wide restart storm: ";
  ASSERT_TRUE(test::runUntil([&] { return timesLogged(profile, notice) > 0; }, 5000));
  EXPECT_TRUE(logged(profile, notice + line));
  EXPECT_EQ(timesLogged(profile, notice), 1u);

  const int tunnel = *runtimeOf(profile).tunnelPid();
  kill(tunnel, SIGKILL);
  ASSERT_TRUE(reaped(tunnel));
  // The pause began before the start-up grace ended: about 20 s remain.
  passes(3);
  EXPECT_FALSE(logged(profile, "[HEALTH] Tunnel process identity check failed once; confirming before recovery"));
  EXPECT_TRUE(events.empty());
  passes(4);
  EXPECT_TRUE(logged(profile, "[HEALTH] Tunnel process identity check failed once; confirming before recovery"));
  // With the pause over, these passes bring the failed checks to three in a row, and the usual
  // tunnel recovery follows.
  passes(2);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(messages().front(), "Tunnel confirmed unavailable; restarting tunnel only (attempt 1)");
  drive(supervisor->stop(profile));
}

TEST_F(MonitorPassTest, AProjectRestartedByTheUserDuringAPassIsLeftToTheNextPass) {
  ProjectProfile profile = startedProject();
  const int tunnel = *runtimeOf(profile).tunnelPid();
  kill(tunnel, SIGKILL);
  ASSERT_TRUE(reaped(tunnel));
  passes(2);                // two identity failures; the third pass would recover
  storage.entries.clear();  // the user's restart will fail to launch the tunnel

  // The pass waits in its profile discovery while the user restarts.
  supervisor->_existingSession(profile.id())->observedProfile.reset();
  const std::string listPid = dir.file("list.pid");
  // The delay keeps that listing busy for 1.5 s, and the pid file tells the test when it has
  // begun.
  tunnelScenario["profilesList"]["delayMs"] = 1500;
  tunnelScenario["profilesList"]["pidFile"] = listPid;
  saveScenarios();
  clock.advance(std::chrono::seconds(5));
  Task<void> pass = supervisor->_monitor();
  ASSERT_TRUE(test::runUntil([&] { return g_file_test(listPid.c_str(), G_FILE_TEST_EXISTS); }, 5000));
  // Affects only listings started from now on. The one the pass waits for keeps its delay, while
  // the user's restart gets its answer promptly.
  tunnelScenario["profilesList"].erase("delayMs");
  saveScenarios();
  events.clear();
  drive(supervisor->restart(profile));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().lastMessage(), "Bad state: The selected runtime credential could not be read.");
  const std::size_t afterRestart = events.size();
  drive(pass);
  // The pass resumes with findings from before the restart. It must drop them, so no further
  // runtime is published and no recovery is begun.
  EXPECT_EQ(events.size(), afterRestart);

  passes(1);  // the next pass finds the tunnel without a pid and recovers
  ASSERT_GT(events.size(), afterRestart);
  EXPECT_EQ(events[afterRestart].lastMessage(), "Tunnel confirmed unavailable; restarting tunnel only (attempt 1)");
  drive(supervisor->stop(profile));
}

// The projects of a pass are checked side by side: a project whose checks
// wait on a slow probe holds up no other project's recovery.
TEST_F(MonitorPassTest, ARecoveryDoesNotWaitForAnotherProjectsChecks) {
  // Its tunnel stays alive in this test; what makes it slow is the hanging control-plane probe set
  // up further down.
  ProjectProfile slow = startedProject();
  const int secondPort = test::freeLoopbackPort();
  Json second = project(true, secondPort, "Other", /*autoRestart=*/true).toJson();
  // Id, tunnel profile, folder and port all have to differ, or the supervisor would take the two
  // for the same project or match one's processes to the other.
  second["Id"] = "p-2";
  second["TunnelProfile"] = other;
  second["ProjectPath"] = projectDir() + "-sibling";
  second["SerenaArguments"] = serenaArgsFor(projectDir() + "-sibling", secondPort);
  ProjectProfile killed = ProjectProfile::fromJson(second);
  drive(supervisor->start(killed));
  ASSERT_TRUE(runtimeOf(killed).tunnelPid());
  const int tunnel = *runtimeOf(killed).tunnelPid();
  // The second tunnel was started after the first one's grace had passed, so it needs a grace
  // period of its own.
  clock.advance(ProcessSupervisor::kTunnelStartupGrace);
  controlPlane(true);
  kill(tunnel, SIGKILL);
  ASSERT_TRUE(reaped(tunnel));
  passes(2);  // the slow project's control plane probed; two identity failures of the other

  // The slow project's next control-plane probe never answers on its own.
  const std::string healthPid = dir.file("health.pid");
  tunnelScenario["health"] = {{"hang", true}, {"pidFile", healthPid}};
  saveScenarios();
  clock.advance(ProcessSupervisor::kControlPlaneProbeInterval);
  events.clear();
  Task<void> pass = supervisor->_monitor();
  // The pid file shows that the probe is under way, and its pid is needed to end it later.
  ASSERT_TRUE(test::runUntil([&] { return g_file_test(healthPid.c_str(), G_FILE_TEST_EXISTS); }, 10000));
  const int hung = std::stoi(test::readFile(healthPid));
  // Waits for the third identity failure of the other project to lead to a recovery. The clock
  // stands still meanwhile, so no time limit on the virtual clock can free the hanging probe.
  EXPECT_TRUE(test::runUntil(
      [&] {
        return std::any_of(events.begin(), events.end(), [](const ProjectRuntime& runtime) {
          return runtime.lastMessage() == "Tunnel confirmed unavailable; restarting tunnel only (attempt 1)";
        });
      },
      10000))
      << "the recovery waited for the other project's probe";
  // The probe still runs and the pass is unfinished, which proves that the recovery started beside
  // them and not after them.
  EXPECT_TRUE(processExists(hung));
  EXPECT_FALSE(pass.done());
  // Only now can the slow project's check end, and with it the pass.
  kill(hung, SIGKILL);
  drive(pass);
  EXPECT_EQ(runtimeOf(killed).tunnelState(), ManagedProcessState::running);
  EXPECT_NE(runtimeOf(killed).tunnelPid(), tunnel);
  drive(supervisor->stop(slow));
  drive(supervisor->stop(killed));
}

// The exit of our own child outweighs what its endpoint answered a moment
// before: the recovery it queues goes ahead a second later, and still finds
// another Serena of the project that answers on the port by then.
TEST_F(MonitorPassTest, AWitnessedSerenaExitRightAfterASuccessfulProbeIsRecoveredASecondLater) {
  // The first round leaves the port silent after the exit; in the second another Serena for the
  // same folder answers there before the delay is over.
  for (bool anotherAnswers : {false, true}) {
    SCOPED_TRACE(anotherAnswers);
    const int port = test::freeLoopbackPort();
    ProjectProfile profile = startedProject(port);
    auto session = supervisor->_existingSession(profile.id());
    // One pass records a successful probe. The assertions after it make sure that the answer is
    // still fresh when the child is killed, as the test would otherwise prove nothing.
    passes(1);
    ASSERT_TRUE(session->serenaEndpointOkAt);
    ASSERT_LT(clock.monotonicNow() - *session->serenaEndpointOkAt, ProcessSupervisor::kSerenaEndpointFreshness);
    ASSERT_TRUE(events.empty());
    const int serena = *runtimeOf(profile).serenaPid();
    kill(serena, SIGKILL);
    ASSERT_TRUE(test::runUntil([&] { return session->recoveryQueued; }, 5000));
    int another = 0;
    if (anotherAnswers) {
      // Started by the test on the port the killed child has left, with the project's own folder,
      // so it can pass for the project's Serena.
      another = launch(kSerena, ProcessSupervisor::_splitArguments(serenaArgsFor(projectDir(), port)));
      ASSERT_TRUE(test::waitForListener(port));
    }
    const std::string restarting = "Serena confirmed unavailable; restarting project runtime (attempt 1)";
    auto restarted = [&] {
      const auto published = messages();
      return std::find(published.begin(), published.end(), restarting) != published.end();
    };
    // Moves the clock by exactly the delay, so the queued recovery is the only thing that becomes
    // due.
    clock.advance(milliseconds(ProcessSupervisor::kSerenaExitRecoveryDelayMs));
    if (anotherAnswers) {
      // The recovery runs and ends by taking over the Serena it finds, without announcing a
      // restart.
      ASSERT_TRUE(test::runUntil([&] { return !session->recoveryQueued; }, 10000));
      EXPECT_FALSE(restarted());
      EXPECT_EQ(runtimeOf(profile).serenaPid(), another);
      EXPECT_EQ(runtimeOf(profile).serenaState(), ManagedProcessState::running);
    } else {
      // No more virtual time than the second: no monitor pass confirms it.
      ASSERT_TRUE(test::runUntil(restarted, 10000));
      // The restart has been seen, so time may move again to carry the rest of the recovery
      // through.
      for (int waited = 0; session->recoveryQueued && waited < 30000; waited += 5) {
        test::runFor(5);
        clock.advance(milliseconds(10));
      }
      EXPECT_EQ(runtimeOf(profile).serenaState(), ManagedProcessState::running);
      ASSERT_TRUE(runtimeOf(profile).serenaPid());
      EXPECT_NE(*runtimeOf(profile).serenaPid(), serena);
    }
    drive(supervisor->stop(profile));
  }
}

TEST_F(MonitorPassTest, ALiveSerenaWithABlockedEndpointIsHeldFor90sThenRestarted) {
  ProjectProfile profile = startedProject();
  const int serena = *runtimeOf(profile).serenaPid();
  // A stopped process is alive and its socket accepts, but nothing answers:
  // as a long MCP tool call blocking the server.
  ASSERT_EQ(kill(serena, SIGSTOP), 0);
  const std::string held =
      "[HEALTH] Serena process is alive but its HTTP endpoint is temporarily unresponsive; holding recovery for up to "
      "90s because an active MCP tool can block the endpoint";
  const std::string expired = "[RECOVERY] Serena process remained alive but its HTTP endpoint was unresponsive for ";
  // The first failed probe starts the hold and announces its limit once; the later passes do not
  // repeat the line.
  passes(1);
  EXPECT_TRUE(logged(profile, held));
  // 40 s and the 5 s of the pass make 45 s since the hold began, about half of the limit, so
  // nothing happens yet.
  clock.advance(std::chrono::seconds(40));
  passes(1);
  EXPECT_EQ(timesLogged(profile, held), 1u);
  EXPECT_EQ(timesLogged(profile, expired), 0u);
  EXPECT_TRUE(events.empty());

  // Another 45 s bring the total to 90 s, the point at which the hold runs out.
  clock.advance(std::chrono::seconds(40));
  passes(1);
  const std::string all = log(profile);
  const auto at = all.find(expired);
  ASSERT_NE(at, std::string::npos);
  // Cuts out the remainder of the line, which begins with the measured seconds, for example "90s;
  // live-process grace expired". The text is compared from the first "s", and the number is read
  // separately because it may be a little above 90.
  const std::string rest = all.substr(at + expired.size(), all.find('\n', at) - at - expired.size());
  EXPECT_EQ(rest.substr(rest.find('s')), "s; live-process grace expired and recovery is now allowed");
  EXPECT_GE(std::stoi(rest), 90);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(messages().front(), "Serena confirmed unavailable; restarting project runtime (attempt 1)");
  EXPECT_EQ(events.back().serenaState(), ManagedProcessState::running);
  ASSERT_TRUE(events.back().serenaPid());
  EXPECT_NE(*events.back().serenaPid(), serena);
  // A stopped process does not act on SIGTERM until it is continued, so it takes SIGKILL to end
  // it.
  EXPECT_FALSE(processExists(serena));
  drive(supervisor->stop(profile));
}

// Something answers ready on this project's health address, but no tunnel
// client owns it: nothing proves the tunnel is this project's.  Stop and
// restart end nothing, say so, and leave the runtime showing it running.
TEST_F(ProcessSupervisorTest, ATunnelWhoseOwnerCannotBeIdentifiedIsNotStopped) {
  test::LoopbackServer ready;
  ready.on("/readyz", [](SoupServerMessage* message) {
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, "ready", 5);
  });
  // Points the project's profile at a server inside this test program. It answers as ready, but
  // its owner is the test itself and no tunnel client.
  test::writeFile(dir.file(alpha + ".yaml"),
                  "health:\n  listen_addr: 127.0.0.1:" + std::to_string(ready.port()) + "\n");
  ProjectProfile profile = project(false);
  drive(supervisor->start(profile));
  ASSERT_EQ(events.back().tunnelState(), ManagedProcessState::running);
  // Taken after the start as a baseline: neither the failed stop nor the failed restart may add a
  // launch.
  const std::size_t runs = jsonLines(dir.file("runs.jsonl")).size();

  const std::string expected = "Could not stop Alpha: " + std::string(ProcessSupervisor::kUnidentifiedTunnelOwner);
  for (bool restart : {false, true}) {
    Task<bool> operation = restart ? supervisor->restart(profile) : supervisor->stop(profile);
    // The operation is expected to fail, so the loop is pumped here instead of through drive(),
    // which goes on to take the task's result.
    for (int waited = 0; !operation.done() && waited < 60000; waited += 5) {
      test::runFor(5);
      clock.advance(milliseconds(10));
    }
    ASSERT_TRUE(operation.failed()) << restart;
    EXPECT_EQ(errorText(operation.error()), expected);
    test::runFor(5);
    EXPECT_EQ(events.back().tunnelState(), ManagedProcessState::running) << restart;
    // The runtime carries the reason as its message but stays running, since nothing was ended.
    EXPECT_EQ(events.back().lastMessage(), ProcessSupervisor::kUnidentifiedTunnelOwner);
  }
  EXPECT_EQ(log(profile).find("Stopped by user"), std::string::npos);
  EXPECT_EQ(jsonLines(dir.file("runs.jsonl")).size(), runs);

  // A forgotten project has no session and publishes nothing more.
  const std::size_t published = events.size();
  supervisor->forget(profile.id());
  EXPECT_FALSE(supervisor->runtimeOf(profile.id()));
  Task<bool> stop = supervisor->stop(profile);
  drive(stop);
  // After forget() the stop finds no session. It ends with false instead of failing as before, and
  // publishes nothing.
  EXPECT_FALSE(stop.result());
  EXPECT_EQ(events.size(), published);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
