/*
 * Integration tests for starting, stopping, restarting, monitoring and disposing tunnel profiles,
 * run against real child processes but a virtual clock. The fixture writes a scenario file that
 * steers the fake client, then reads back what the client logged and what the service sent to its
 * console. Two kinds of time are mixed: process work needs the real event loop to be pumped, while
 * the service's timers move when a test advances the clock. A newly launched client must therefore
 * be listening before virtual time moves on, or probes would run out while it is still starting.
 */
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/process/process.h"
#include "core/text/json.h"
#include "fakes/fake_programs.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono_literals;
using test::await;

// Separator used in the expected console lines and messages, spelled as UTF-8 bytes so that
// comparisons do not depend on the source encoding.
const std::string kDot = " \xC2\xB7 ";

// Gives the lowercase hex digest, the form compared with keyDigest in the run log. GLib allocates
// the text, so it is copied before being freed; the length -1 means the input ends at its first
// NUL.
std::string sha256(const std::string& value) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, value.c_str(), -1);
  std::string out = digest;
  g_free(digest);
  return out;
}

// A file that does not exist yet yields an empty vector, so callers can poll a log before the
// first process has written to it.
std::vector<Json> jsonLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Holds a loopback port bound (not listening), as another program would.
class PortHolder {
 public:
  // Close-on-exec keeps child processes from inheriting the socket; an inherited copy would keep
  // the port taken after this object is gone.
  explicit PortHolder(int port) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind fails while something else has the port, and the constructor does not report that,
    // so callers must check bound.
    bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PortHolder() { ::close(_fd); }
  bool bound = false;

 private:
  int _fd;
};

// A scratch home whose ~/.local/bin holds the fake tunnel client, profiles
// with names of their own (other suites run fakes at the same time), and the
// service on a virtual clock.  Every tunnel client a test starts, directly
// or through the service, is ended afterwards.
class TunnelProfileRunTest : public ::testing::Test {
 protected:
  // The environment guards are built from paths under dir, so dir has to be declared before them.
  // The scenario file they point to is written in the body, before a test can start a client.
  TunnelProfileRunTest()
      : _home("HOME", dir.file("home").c_str()),
        _config("XDG_CONFIG_HOME", dir.file("config").c_str()),
        _path("PATH", "/usr/bin:/bin"),
        _key("CONTROL_PLANE_API_KEY", nullptr),
        _scenarioEnv("FAKE_TUNNEL_CLIENT_SCENARIO", dir.file("scenario.json").c_str()) {
    std::string bin = dir.file("home") + "/.local/bin";
    g_mkdir_with_parents(bin.c_str(), 0755);
    g_mkdir_with_parents(dir.file("profiles").c_str(), 0755);
    g_mkdir_with_parents(dir.file("project").c_str(), 0755);
    EXPECT_EQ(::symlink(test::fakeProgram("tunnel-client").c_str(), (bin + "/tunnel-client").c_str()), 0);
    executable = bin + "/tunnel-client";
    static std::atomic<int> counter{0};
    // The process id separates test binaries running at the same time and the counter separates
    // tests within one, for example run-4242-0 and then run-4242-1.
    name = "run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    scenario = {{"profilesDir", dir.file("profiles")},
                {"runLog", dir.file("runs.log")},
                {"requestLog", dir.file("requests.log")},
                {"profilesList", {{"stdout", ""}}}};
    save();
    port = test::freeLoopbackPort();
  }

  ~TunnelProfileRunTest() override {
    // Children held here are killed and waited for first. The log is read afterwards for clients
    // the service launched, which the fixture has no handle for.
    for (auto& child : _children) {
      child->sendSignal(SIGKILL);
      (void)test::runUntil([&] { return !child->running(); }, 5000);
    }
    for (const Json& run : jsonLines(dir.file("runs.log"))) {
      int pid = run["pid"].get<int>();
      bool ours = false;
      // The log also lists the clients from runFake. They have already ended, so their pids are
      // skipped: the system may have given such a number to another process.
      for (auto& child : _children) ours = ours || child->pid() == pid;
      if (!ours && processExists(pid)) ::kill(pid, SIGKILL);
    }
  }

  void save() { test::writeScenario(dir.file("scenario.json"), scenario); }
  // Sets the reply for this profile's readiness path and rewrites the whole scenario file. The
  // tests call it before a client is started.
  void answerReadyz(const Json& route) {
    scenario["endpoints"][name]["/readyz"] = route;
    save();
  }

  std::string profileFile(const std::string& profileName) { return dir.file("profiles/" + profileName + ".yaml"); }

  TunnelProfile writeProfile(const std::string& extraYaml = "", const std::string& projectPath = "") {
    // The YAML and the returned object carry the same address, so file and profile agree at the
    // start. extraYaml follows the indented health block and must therefore begin at top level.
    std::string yaml = "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n" + extraYaml;
    test::writeFile(profileFile(name), yaml);
    return TunnelProfile::fromFile(name, profileFile(name), yaml, "127.0.0.1:" + std::to_string(port), "",
                                   "http://127.0.0.1:9/mcp", projectPath, "tun_1");
  }

  // A tunnel client of this test's own, serving the profile's port.
  ChildProcess& runFake(const std::string& profileName) {
    // Uses the same arguments as a launch by the service, but goes round it, so no console line
    // appears and the service learns no pid from it.
    CommandSpec spec{executable, {"run", "--profile", profileName}, std::nullopt, {}, {}};
    _children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    // This run adds a line to the run log, which awaitLaunchedListener must count apart from the
    // service's launches.
    ++_ownRuns;
    EXPECT_TRUE(test::waitForListener(port));
    // The reference stays valid when later children are added, because the vector moves the owning
    // pointers and not the processes they own.
    return *_children.back();
  }

  TunnelProfileService& service() {
    // Created on first use, so a test can prepare credentials and the scenario beforehand.
    // Listening begins in the same step, before a caller can trigger a console line.
    if (!_service) {
      TunnelProfileService::Options options;
      options.clock = &clock;
      _service = std::make_unique<TunnelProfileService>(credentials, guard, options);
      _subscription = _service->consoleEvents().listen([this](const ProfileConsoleEvent& e) { console.push_back(e); });
    }
    return *_service;
  }

  // Pumps the loop and moves virtual time on whenever the task waits for it;
  // beforeAdvance runs before each step.
  template <typename T>
  Settled<T> drive(const Task<T>& task, const std::function<void()>& beforeAdvance = {}) {
    // The limit of 2000 steps of 100 ms allows 200 virtual seconds. The 30000 ms below is real
    // time, for work such as process starts that no virtual timer covers.
    for (int step = 0; step < 2000; ++step) {
      if (!test::runUntil([&] { return task.done() || clock.pendingTimers() > 0; }, 30000)) break;
      if (task.done()) break;
      // The task is waiting on a timer here and time stands still, so the hook can change the
      // outside world before the service's next move.
      if (beforeAdvance) beforeAdvance();
      // Small steps make elapsed time exact to 100 ms, which the tests that compare clock readings
      // rely on.
      clock.advance(100ms);
    }
    test::runFor(20);  // console lines arrive in a later turn
    Settled<T> out;
    if (!task.done()) {
      // A task that hangs comes back as an ordinary error, so the caller's ok() assertion fails
      // with a readable text.
      out.error = std::make_exception_ptr(TimeoutError("did not finish"));
      return out;
    }
    try {
      // A void task has no value to store, but result() is still called so that its exception is
      // caught below.
      if constexpr (std::is_void_v<T>) {
        task.result();
      } else {
        out.value.emplace(task.result());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  }

  // Also checks that every event belongs to this profile and is not an error. Tests that read
  // console directly bypass both checks.
  std::vector<std::string> consoleLines() const {
    std::vector<std::string> lines;
    for (const auto& event : console) {
      EXPECT_EQ(event.profileName, name);
      EXPECT_FALSE(event.isError);
      lines.push_back(event.line);
    }
    return lines;
  }

  // Once the service has launched a tunnel client, waits until it serves the
  // port its profile file names now, so that probes on virtual time find it.
  void awaitLaunchedListener() {
    test::runFor(1);  // console lines come in a later turn
    std::size_t launches = 0;
    // rfind with position 0 tests for a prefix, and each match adds one to the count.
    for (const auto& event : console) launches += event.line.rfind("[detached runtime] ", 0) == 0;
    // Without a new launch there is nothing to wait for, so the hook is cheap to run before every
    // clock step.
    if (launches <= _awaitedLaunches) return;
    _awaitedLaunches = launches;
    // The log holds both kinds of run: with one runFake client and one launch by the service, two
    // lines are needed.
    EXPECT_TRUE(test::runUntil([&] { return jsonLines(dir.file("runs.log")).size() >= _ownRuns + launches; }, 10000));
    // The file is read again because the service may have moved the port, which would leave the
    // fixture's port out of date.
    std::string yaml = test::readFile(profileFile(name));
    std::size_t at = yaml.find("127.0.0.1:");
    if (at == std::string::npos) return;
    // The searched text is 10 characters long, so the number starts at at + 10; stoi stops at the
    // line end.
    EXPECT_TRUE(test::waitForListener(std::stoi(yaml.substr(at + 10)), 10000));
  }

  // Whole lines are compared, so requests for other paths or other profiles do not count.
  int readyzRequests() {
    std::ifstream in(dir.file("requests.log"));
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == name + " /readyz";
    return count;
  }

  // Declaration order matters from here on: later members use earlier ones while being built, and
  // destruction runs in reverse.
  test::TempDir dir;
  test::ScopedEnv _home, _config, _path, _key, _scenarioEnv;
  std::string executable, name;
  int port = 0;
  nlohmann::json scenario;
  VirtualClock clock;
  test::InMemorySecretStorage storage;
  CredentialService credentials{AppPaths(dir.file("config/HarbrightDesktop")), storage, clock};
  OwnershipGuardService guard;
  std::vector<ProfileConsoleEvent> console;
  std::vector<std::unique_ptr<ChildProcess>> _children;
  // Number of runFake calls, and so of run log lines that do not come from the service.
  std::size_t _ownRuns = 0;
  // Launch lines already waited for; it keeps awaitLaunchedListener from waiting twice for the
  // same launch.
  std::size_t _awaitedLaunches = 0;
  // Declared after the clock, credentials and guard it is given, so it is destroyed before them.
  // The subscription comes later still and ends first.
  std::unique_ptr<TunnelProfileService> _service;
  Subscription _subscription;
};

// The client already answers as ready, so start must adopt it without a second launch and still
// register the profile for automatic restart.
TEST_F(TunnelProfileRunTest, StartOfAReadyProfileIsSkippedAndArmsIt) {
  TunnelProfile profile = writeProfile();
  runFake(name);
  Settled<TunnelProfile> started = drive(service().start(profile));
  ASSERT_TRUE(started.ok()) << started.errorText();
  EXPECT_EQ(started.value->state(), TunnelProfileState::ready);
  EXPECT_EQ(started.value->lastMessage(), "Start skipped: tunnel is already ready");
  EXPECT_EQ(jsonLines(dir.file("runs.log")).size(), 1u);  // only the test's own
  EXPECT_TRUE(consoleLines().empty());
  EXPECT_TRUE(service().isAutoRestartRegistered(profile.path()));
  EXPECT_EQ(profile.lastMessage(), "Not checked");  // the caller's copy is untouched
}

TEST_F(TunnelProfileRunTest, StartLaunchesDetachedWithTheKeyAndReportsReadyOnTheThirdProbe) {
  Task<RuntimeCredential> saving = credentials.save("OpenAI", "Main", "sk-proj-run-secret-77");
  RuntimeCredential saved = await(saving);
  // Two refusals and then a success, so readiness can be reported no earlier than the third
  // request.
  answerReadyz({{"sequence", Json::array({{{"status", 503}, {"body", "warming"}},
                                          {{"status", 503}, {"body", "warming"}},
                                          {{"status", 200}, {"body", "ready"}}})}});
  TunnelProfile profile = writeProfile("", dir.file("project"));

  Task<TunnelProfile> task = service().start(profile, saved.id());
  // Reading the clock after the call loses nothing, since virtual time first moves inside drive.
  auto began = clock.monotonicNow();
  Settled<TunnelProfile> started = drive(task, [&] { awaitLaunchedListener(); });
  ASSERT_TRUE(started.ok()) << started.errorText();
  // 1500 ms is exactly 15 clock steps.
  EXPECT_EQ(clock.monotonicNow() - began, 1500ms);  // nothing ran before, so no pause before the launch
  // A check made before the launch leaves no trace in this count, because nothing was listening
  // then.
  EXPECT_EQ(readyzRequests(), 3);

  std::vector<Json> runs = jsonLines(dir.file("runs.log"));
  ASSERT_EQ(runs.size(), 1u);
  int pid = runs[0]["pid"].get<int>();
  EXPECT_EQ(runs[0]["args"], Json::array({"run", "--profile", name}));
  EXPECT_EQ(runs[0]["cwd"], dir.file("project"));
  // The log carries a digest of the key, so the match proves which key the process received
  // without the key appearing in the log.
  EXPECT_EQ(runs[0]["keyDigest"], sha256("sk-proj-run-secret-77"));

  EXPECT_EQ(started.value->state(), TunnelProfileState::ready);
  EXPECT_EQ(started.value->lastMessage(), "Ready" + kDot + "detached PID " + std::to_string(pid));
  EXPECT_EQ(started.value->pid(), pid);
  EXPECT_FALSE(started.value->isBusy());
  EXPECT_EQ(consoleLines(), std::vector<std::string>({"[detached runtime] > " + executable + " run --profile " + name +
                                                      kDot + "PID " + std::to_string(pid)}));
  EXPECT_TRUE(service().isAutoRestartRegistered(profile.path()));
}

// Running out of probes is a normal result with state attention, not an error, and the client is
// left alive to finish warming up. The fixture's destructor ends it through the run log.
TEST_F(TunnelProfileRunTest, StartThatNeverBecomesReadyLeavesTheProcessRunning) {
  answerReadyz({{"status", 503}, {"body", "warming"}});
  TunnelProfile profile = writeProfile("", dir.file("missing-project"));
  Task<TunnelProfile> task = service().start(profile);
  auto began = clock.monotonicNow();
  Settled<TunnelProfile> started = drive(task, [&] { awaitLaunchedListener(); });
  ASSERT_TRUE(started.ok()) << started.errorText();
  // All 60 clock steps pass before start gives up, against 15 in the test where the third probe
  // succeeds.
  EXPECT_EQ(clock.monotonicNow() - began, 6000ms);
  EXPECT_EQ(started.value->state(), TunnelProfileState::attention);
  EXPECT_EQ(started.value->lastMessage(), "Detached tunnel started but is not ready yet");
  std::vector<Json> runs = jsonLines(dir.file("runs.log"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(processExists(runs[0]["pid"].get<int>()));
  EXPECT_EQ(runs[0]["cwd"], std::string(g_get_tmp_dir()));  // the project folder is missing
  // No credential was passed and the fixture's environment supplies none, so the client reports no
  // key.
  EXPECT_TRUE(runs[0]["keyDigest"].is_null());
}

TEST_F(TunnelProfileRunTest, KeyRefusalComesAfterTheUnhealthyProcessWasReplaced) {
  answerReadyz({{"status", 503}, {"body", "stuck"}});
  // The added YAML makes the profile refer to a key from the environment, which is what the
  // refusal below depends on.
  TunnelProfile written = writeProfile("control_plane:\n  api_key: env:CONTROL_PLANE_API_KEY\n");
  ChildProcess& stuck = runFake(name);
  TunnelProfile profile = written.copyWith({.pid = stuck.pid()});

  // An id made of blanks counts as no credential. The old process is ended before this is found
  // out, so the failed start leaves no tunnel running, yet the profile stays armed.
  Settled<TunnelProfile> started = drive(service().start(profile, std::string("  ")));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.errorText(), "Runtime API Key is required for " + name + "; refusing OAuth fallback.");
  EXPECT_FALSE(stuck.running());
  EXPECT_EQ(consoleLines(),
            std::vector<std::string>({"[recovery] replacing unhealthy tunnel PID " + std::to_string(stuck.pid()) +
                                      kDot + "verified profile " + name}));
  EXPECT_EQ(jsonLines(dir.file("runs.log")).size(), 1u);  // nothing launched
  EXPECT_TRUE(service().isAutoRestartRegistered(profile.path()));
}

TEST_F(TunnelProfileRunTest, AnAdminPortHeldByAnotherProgramIsMovedBeforeTheLaunch) {
  TunnelProfile profile = writeProfile();
  // The port is bound without listening: connections to it are refused, so no tunnel seems to be
  // there, yet the client could not bind it either.
  PortHolder holder(port);
  ASSERT_TRUE(holder.bound);
  Settled<TunnelProfile> started = drive(service().start(profile), [&] { awaitLaunchedListener(); });
  ASSERT_TRUE(started.ok()) << started.errorText();
  std::vector<std::string> lines = consoleLines();
  ASSERT_EQ(lines.size(), 2u);
  std::string prefix = "[recovery] automatically moved Admin/Health port " + std::to_string(port) + " -> ";
  ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
  // Cuts out the new port between the prefix and the semicolon. It is not known in advance, so the
  // full line is rebuilt from it and compared.
  std::string moved = lines[0].substr(prefix.size(), lines[0].find(';') - prefix.size());
  EXPECT_EQ(lines[0], prefix + moved + "; Serena MCP URL unchanged");
  // The prefix with its trailing space is 19 characters long.
  EXPECT_EQ(lines[1].substr(0, 19), "[detached runtime] ");
  // The returned profile must carry the new health address, while the MCP address is left as it
  // was.
  EXPECT_EQ(started.value->healthAddress(), "127.0.0.1:" + moved);
  EXPECT_EQ(started.value->mcpServerUrl(), "http://127.0.0.1:9/mcp");
}

TEST_F(TunnelProfileRunTest, StopEndsTheVerifiedProcessOnlyAndDisarms) {
  // No process and no answer: nothing is ended, no line, disarmed all the same.
  TunnelProfile profile = writeProfile();
  service().synchronizeAutoRestartProfiles({profile});
  ASSERT_TRUE(service().isAutoRestartRegistered(profile.path()));
  Settled<TunnelProfile> idle = drive(service().stop(profile));
  ASSERT_TRUE(idle.ok()) << idle.errorText();
  EXPECT_EQ(idle.value->lastMessage(), "Tunnel is already stopped");
  EXPECT_TRUE(consoleLines().empty());
  EXPECT_FALSE(service().isAutoRestartRegistered(profile.path()));
  service().synchronizeAutoRestartProfiles({profile});
  EXPECT_FALSE(service().isAutoRestartRegistered(profile.path()));  // stays disarmed while observed

  // A stored pid of an unrelated program is ignored: the fake is found by its
  // address and ended; the other program survives.
  CommandSpec sleeper{"sleep", {"60"}, std::nullopt, {}, {}};
  // Kept in _children so the destructor ends it, but not counted in _ownRuns, because sleep writes
  // nothing to the run log.
  _children.push_back(ChildProcess::start(sleeper, nullptr, nullptr, nullptr));
  ChildProcess& unrelated = *_children.back();
  ChildProcess& tunnel = runFake(name);
  // Passes a stale busy flag along with the wrong pid; the result must have cleared both.
  Settled<TunnelProfile> stopped = drive(service().stop(profile.copyWith({.isBusy = true, .pid = unrelated.pid()})));
  ASSERT_TRUE(stopped.ok()) << stopped.errorText();
  EXPECT_EQ(stopped.value->state(), TunnelProfileState::stopped);
  EXPECT_EQ(stopped.value->lastMessage(), "Tunnel stopped");
  EXPECT_FALSE(stopped.value->pid().has_value());
  EXPECT_FALSE(stopped.value->isBusy());
  EXPECT_FALSE(tunnel.running());
  EXPECT_TRUE(unrelated.running());
  // The line names the tunnel's pid, which shows that the stored one was not used.
  EXPECT_EQ(consoleLines(), std::vector<std::string>({"[stopping detached PID " + std::to_string(tunnel.pid()) + kDot +
                                                      "verified profile " + name + "]"}));
}

// An answering port is not enough to end a process: the one behind it must also belong to this
// profile. Stop then reports the tunnel as ready and leaves it alone.
TEST_F(TunnelProfileRunTest, StopOfAReadyTunnelItCannotIdentifySaysItStillRuns) {
  TunnelProfile profile = writeProfile();
  // Another profile's tunnel client serves this profile's address.
  std::string other = name + "-other";
  test::writeFile(profileFile(other), "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
  ChildProcess& foreign = runFake(other);
  Settled<TunnelProfile> stopped = drive(service().stop(profile));
  ASSERT_TRUE(stopped.ok()) << stopped.errorText();
  EXPECT_EQ(stopped.value->state(), TunnelProfileState::ready);
  EXPECT_EQ(stopped.value->lastMessage(), "Ready tunnel found, but its owning process could not be safely identified");
  EXPECT_TRUE(foreign.running());
  EXPECT_TRUE(console.empty());

  // A restart after such a stop gives that stop's result and starts nothing.
  const std::size_t runs = jsonLines(dir.file("runs.log")).size();
  Settled<TunnelProfile> restarted = drive(service().restart(profile));
  ASSERT_TRUE(restarted.ok()) << restarted.errorText();
  EXPECT_EQ(restarted.value->state(), TunnelProfileState::ready);
  EXPECT_EQ(restarted.value->lastMessage(), TunnelProfileService::kUnidentifiedOwnerMessage);
  EXPECT_EQ(jsonLines(dir.file("runs.log")).size(), runs);
  EXPECT_TRUE(console.empty());
}

// The hook takes the port in the gap between stop and launch, which forces the recovery step into
// the middle of a restart.
TEST_F(TunnelProfileRunTest, RestartLogsTheStopThenTheRecoveryThenTheLaunch) {
  TunnelProfile profile = writeProfile();
  ChildProcess& running = runFake(name);
  std::unique_ptr<PortHolder> holder;
  Settled<TunnelProfile> restarted = drive(service().restart(profile.copyWith({.pid = running.pid()})), [&] {
    // Once the old process is gone, another program takes its port.
    if (!holder && !running.running()) {
      // The port may not be free at once, so binding is tried up to 50 times with 20 ms between,
      // about one second in all.
      for (int attempt = 0; attempt < 50 && !(holder && holder->bound); ++attempt) {
        holder = std::make_unique<PortHolder>(port);
        if (!holder->bound) test::runFor(20);
      }
    }
    awaitLaunchedListener();
  });
  ASSERT_TRUE(restarted.ok()) << restarted.errorText();
  // Without a bound holder the port would not have to move, and the line checks below would fail
  // for a misleading reason.
  ASSERT_TRUE(holder && holder->bound);
  std::vector<std::string> lines = consoleLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[stopping detached PID " + std::to_string(running.pid()) + kDot + "verified profile " + name + "]");
  std::string moved = "[recovery] automatically moved Admin/Health port " + std::to_string(port) + " -> ";
  EXPECT_EQ(lines[1].substr(0, moved.size()), moved);
  EXPECT_EQ(lines[2].substr(0, 19), "[detached runtime] ");
  EXPECT_EQ(restarted.value->state(), TunnelProfileState::ready);
  EXPECT_TRUE(service().isAutoRestartRegistered(profile.path()));
}

TEST_F(TunnelProfileRunTest, OpenUiNeedsAHealthAddress) {
  // An address made of blanks must be treated like a missing one.
  TunnelProfile profile = writeProfile().copyWith({.healthAddress = "  "});
  Settled<void> opened = drive(service().openUi(profile));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.errorText(), "Tunnel health endpoint is not configured.");
}

TEST_F(TunnelProfileRunTest, DisposeLeavesRunningTunnelsAndEndsStartsInFlightQuietly) {
  answerReadyz({{"status", 503}, {"body", "warming"}});
  TunnelProfile profile = writeProfile();
  Task<TunnelProfile> task = service().start(profile);
  // drive would carry the start to its end, so the loop is pumped by hand until a client has run
  // and a timer is pending. The start is then waiting between probes.
  ASSERT_TRUE(
      test::runUntil([&] { return !jsonLines(dir.file("runs.log")).empty() && clock.pendingTimers() > 0; }, 30000));
  Task<void> disposing = service().dispose();
  await(disposing);
  // The clock is not advanced in this test, so the task can end here through cancellation but not
  // by using up its probes.
  ASSERT_TRUE(test::runUntil([&] { return task.done(); }, 5000));
  EXPECT_TRUE(isCancellation(task.error()));
  // A timer left behind could call into the service after disposal.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_TRUE(processExists(jsonLines(dir.file("runs.log"))[0]["pid"].get<int>()));
  EXPECT_FALSE(service().isAutoRestartRegistered(profile.path()));
  std::size_t before = console.size();
  // An event sent after disposal must not reach the listener. The loop is pumped before counting,
  // because delivery would come in a later turn.
  service()._emitConsole({name, "[health] late", false});
  test::runFor(30);
  EXPECT_EQ(console.size(), before);
}

// No start is requested here: the monitor has to notice the dead process by itself and launch a
// new one.
TEST_F(TunnelProfileRunTest, TheMonitorRestartsAKilledStandaloneTunnel) {
  TunnelProfile profile = writeProfile();
  ChildProcess& first = runFake(name);
  // Registers the profile with the pid of a client the service did not launch, so the monitor has
  // something to watch.
  service().synchronizeAutoRestartProfiles({profile.copyWith({.pid = first.pid()})});
  service().startMonitoring([](const TunnelProfile&) { return std::optional<std::string>(); });
  first.sendSignal(SIGKILL);
  ASSERT_TRUE(test::runUntil([&] { return !first.running(); }, 5000));

  auto restarted = [&] {
    for (const auto& event : console) {
      // The longer prefix matters, since the line announcing the restart also begins with the
      // auto-restart tag.
      if (event.line.rfind("[auto-restart] ready", 0) == 0) return true;
    }
    return false;
  };
  // There is no task to hand to drive, so each step pumps the loop for a moment, waits for a
  // launched client and then moves time, for at most 150 virtual seconds.
  for (int step = 0; step < 1500 && !restarted(); ++step) {
    test::runFor(3);
    awaitLaunchedListener();
    clock.advance(100ms);
  }
  ASSERT_TRUE(restarted());
  std::vector<Json> runs = jsonLines(dir.file("runs.log"));
  ASSERT_EQ(runs.size(), 2u);
  // Entry 0 is the killed client; entry 1 is its replacement.
  int pid = runs[1]["pid"].get<int>();
  EXPECT_TRUE(processExists(pid));
  std::vector<std::string> lines;
  for (const auto& event : console) lines.push_back(event.line);
  // The number of degraded-health lines in between is left open, so the first line is checked from
  // the front and the last three from the back.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[health] tunnel readiness degraded (1/6): Tunnel is not responding");
  EXPECT_EQ(lines[lines.size() - 3],
            "[auto-restart] hard local failure confirmed after 8 readiness and 3 liveness failures; restarting tunnel "
            "runtime");
  EXPECT_EQ(lines[lines.size() - 2].rfind("[detached runtime] > ", 0), 0u);
  EXPECT_EQ(lines.back(), "[auto-restart] ready" + kDot + "PID " + std::to_string(pid));
  EXPECT_TRUE(service().isAutoRestartRegistered(profile.path()));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
