/*
 * Probes a tunnel client through the observer, with a fake executable playing the client both as a
 * server and as the health command. The fixture keeps one JSON scenario, and each helper that
 * changes it writes it back to disk, so the next command or request gets the new answer. A
 * control-plane probe runs the health command first and goes on to the runtime status and the
 * metrics when that succeeds. The observer remembers response counters and the start of a
 * saturation between probes, so several tests depend on the exact order of their probes. A virtual
 * clock drives poll age, recovery and saturation, while the limits on commands and requests run in
 * real time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/process/process.h"
#include "services/tunnel/tunnel_observer_service.h"
#include "support/loop.h"
#include "support/ports.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::await;

const std::string kFake = std::string(HARBRIGHT_FAKES_BIN_DIR) + "/tunnel-client";
const WallTime kNow = WallTime(seconds(1714564800));  // 2024-05-01T12:00:00Z

// Cuts to whole seconds, the unit in which the scenario gives poll times.
int64_t unixSeconds(WallTime time) { return std::chrono::duration_cast<seconds>(time.time_since_epoch()).count(); }

// A pid that belonged to a process which has ended.
int exitedPid() {
  pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  int status = 0;
  // Without this wait the child would remain a zombie and its pid would still count as existing.
  waitpid(child, &status, 0);
  return child;
}

// Builds one metrics sample in the Prometheus text format, line end included, so samples can
// simply be joined.
std::string countLine(const std::string& status, int64_t value) {
  return "http_client_request_duration_seconds_count{http_request_method=\"POST\",url_path=\"/mcp/response\","
         "http_response_status_code=\"" +
         status + "\"} " + std::to_string(value) + "\n";
}

// Both values are running totals, not increases: going from (5, 0) to (5, 2) means two new errors
// and no new success.
std::string responses(int64_t ok, int64_t errors) { return countLine("200", ok) + countLine("502", errors); }

std::string dispatcher(int queue, int occupancy, int capacity) {
  return "commands_queue_length " + std::to_string(queue) + "\ndispatcher_worker_pool_occupancy " +
         std::to_string(occupancy) + "\ndispatcher_worker_pool_capacity " + std::to_string(capacity) + "\n";
}

// A status that passes every check. Its tunnel id equals the default id that running() gives a
// profile; change one and the other must follow.
const Json kGoodStatus = {{"client_instance_id", "ci-1"},
                          {"control_plane_tunnel_id", "t-1"},
                          {"channels", Json::array({{{"name", "serena"}, {"enabled", true}, {"probe_status", "ok"}}})}};

// Holds the scenario, the clock and the fakes of one test. Its constructor leaves a healthy setup,
// a poll made at kNow and a good status, so a test changes just the part it is about.
class ControlPlaneTest : public ::testing::Test {
 protected:
  ControlPlaneTest() : _env("FAKE_TUNNEL_CLIENT_SCENARIO", dir.file("scenario.json").c_str()) {
    clock.setWallTime(kNow);
    // The skeleton has to come before pollAt and status, which add to it and save it.
    scenario = {{"profilesList", {{"stdout", ""}}}, {"endpoints", Json::object()}};
    pollAt(kNow);
    status(kGoodStatus);
  }
  // Ends the fakes before the members are destroyed, so the scenario folder still exists while
  // they stop. Each gets up to five seconds to be seen as ended.
  ~ControlPlaneTest() override {
    for (auto& child : children) {
      child->sendSignal(SIGKILL);
      (void)test::runUntil([&] { return !child->running(); }, 5000);
    }
  }

  void save() { test::writeFile(dir.file("scenario.json"), json::dump(scenario)); }

  // Each call returns a new observer with no remembered counters. Tests about changes between
  // probes must therefore keep one observer. Passing std::nullopt stands for a client that is not
  // installed.
  std::unique_ptr<TunnelObserverService> observer(std::optional<std::string> fake = kFake,
                                                  uint32_t healthLimitMs = 6000) {
    TunnelObserverService::Options options;
    options.locateTunnelClient = [fake] { return fake; };
    options.clock = &clock;
    options.controlPlaneProbeTimeoutMs = healthLimitMs;
    return std::make_unique<TunnelObserverService>(options);
  }

  // A listed profile served by a running fake on a fresh loopback port.  The
  // name is this process's own, so suites that end tunnel clients by profile
  // name never meet it.
  TunnelProfile running(const std::string& shortName = "alpha", const std::string& tunnelId = "t-1") {
    const std::string name = "control-plane-" + std::to_string(getpid()) + "-" + shortName;
    int port = test::freeLoopbackPort();
    std::string path = dir.file(name + ".yaml");
    test::writeFile(path, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
    // Appends a line of name, tab and path, so a test can list more than one profile.
    scenario["profilesList"]["stdout"] = scenario["profilesList"]["stdout"].get<std::string>() + name + "\t" + path +
                                         "\n";
    // Saved before the start, so the list already names the profile when the fake runs.
    save();
    CommandSpec spec{kFake, {"run", "--profile", name}, std::nullopt, {}, {}};
    children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    // Without this wait the first probe could arrive before the fake is listening and fail for the
    // wrong reason.
    EXPECT_TRUE(test::runUntil([&] { return test::acceptsConnections(port); }, 5000));
    return TunnelProfile::fromFile(name, path, "", "127.0.0.1:" + std::to_string(port), "", "", "", tunnelId);
  }

  // Replaces the whole answer of the health command, so nothing from an earlier case carries over.
  void health(Json answer) {
    scenario["health"] = std::move(answer);
    save();
  }
  void pollAt(WallTime time) {
    health({{"json", {{"control_plane_poll", {{"ok", true}, {"value", unixSeconds(time)}}}}}});
  }
  // Sets the answer for one path under the "*" key and leaves other paths alone. It holds until it
  // is replaced or erased.
  void route(const std::string& path, Json answer) {
    scenario["endpoints"]["*"][path] = std::move(answer);
    save();
  }
  void status(const Json& body) { route("/api/status", {{"status", 200}, {"body", json::dump(body)}}); }
  void metrics(const std::string& body) { route("/metrics", {{"status", 200}, {"body", body}}); }

  // Must be declared before _env, whose initialiser already takes a path from this folder.
  test::TempDir dir;
  test::ScopedEnv _env;
  VirtualClock clock;
  Json scenario;
  std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(ControlPlaneTest, HealthyChainRunsTheCommandWithItsArguments) {
  TunnelProfile profile = running();
  // The poll time is 5.75 seconds before kNow and so ends in .25; cutting that fraction puts the
  // poll a full 6 seconds back.
  health({{"json", {{"control_plane_poll", {{"ok", true}, {"value", unixSeconds(kNow) - 5.75}}}}},
          {"argsFile", dir.file("health.args")}});
  // The temporary observer lives until the end of the full expression, and so until await has
  // returned.
  TunnelControlPlaneProbeResult result = await(observer()->probeControlPlane(profile));
  EXPECT_TRUE(result.healthy);
  EXPECT_EQ(result.message, "Tunnel control plane and MCP runtime are healthy.");
  EXPECT_EQ(result.lastPollAt, kNow - seconds(6));  // cut to whole seconds
  EXPECT_FALSE(result.requiresRestart);
  // The fake writes one argument per line, which pins their order as well as their text.
  EXPECT_EQ(test::readFile(dir.file("health.args")),
            "health\n--url\nhttp://" + profile.healthAddress() + "\n--require-control-plane-poll\n--json\n");
}

TEST_F(ControlPlaneTest, CommandOutcomes) {
  TunnelProfile profile = running();
  struct Case {
    Json health;
    std::string message;  // a prefix when it ends in ": "
    bool restart = false;
    bool polled = false;
  };
  // Wraps a poll object in the answer of a command that succeeds and prints JSON.
  auto poll = [](Json value) { return Json{{"json", {{"control_plane_poll", value}}}}; };
  // When the command fails, stdout is preferred over stderr, the text is trimmed, and the exit
  // code is named if both are empty. Expired sessions ask for a restart. A poll value must be a
  // number that fits a time, so text, 1e300 and -1 are refused. An age of 60 seconds still passes
  // and 90 is stale, yet the stale poll's time is reported too.
  const std::vector<Case> cases = {
      {{{"exitCode", 3}}, "Tunnel control-plane probe exited with code 3."},
      {{{"exitCode", 1}, {"stderr", " tunnel session expired\n"}}, "tunnel session expired", true},
      {{{"exitCode", 1}, {"stdout", "boom"}, {"stderr", "ignored"}}, "boom"},
      {{{"stdout", "not json"}}, "Tunnel control-plane probe failed: "},
      {{{"stdout", "[1,2]"}}, "Tunnel control-plane probe returned invalid JSON."},
      {poll({{"ok", false}, {"error", " session expired "}}), "Tunnel control-plane poll failed: session expired",
       true},
      {poll({{"ok", false}, {"error", "HTTP 404 from tunnel"}}),
       "Tunnel control-plane poll failed: HTTP 404 from tunnel", true},
      // Our own sentence names the tunnel and the control plane; only the
      // poll's error is judged.
      {poll({{"ok", false}, {"error", "HTTP 404"}}), "Tunnel control-plane poll failed: HTTP 404"},
      {poll({{"ok", false}}), "Tunnel has not completed a successful control-plane poll."},
      {poll({{"ok", "true"}, {"value", 1}}), "Tunnel has not completed a successful control-plane poll."},
      {poll({{"ok", true}, {"value", "1714564800"}}), "Tunnel control-plane poll timestamp is unavailable."},
      {poll({{"ok", true}, {"value", 1e300}}), "Tunnel control-plane poll timestamp is unavailable."},
      {poll({{"ok", true}, {"value", -1}}), "Tunnel control-plane poll timestamp is unavailable."},
      {poll({{"ok", true}, {"value", unixSeconds(kNow) - 90}}), "Tunnel control-plane poll is stale (90s old).", false,
       true},
      {poll({{"ok", true}, {"value", unixSeconds(kNow) - 60}}), "Tunnel control plane and MCP runtime are healthy.",
       false, true},
  };
  // One observer serves all rows, which also shows that a failed command leaves nothing behind
  // that colours the next result.
  auto obs = observer();
  for (const auto& c : cases) {
    health(c.health);
    TunnelControlPlaneProbeResult result = await(obs->probeControlPlane(profile));
    SCOPED_TRACE(json::dump(c.health));
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(result.message.starts_with(c.message)) << result.message;
      // The detail after the prefix is not pinned, but there must be some.
      EXPECT_GT(result.message.size(), c.message.size());
    } else {
      EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(result.healthy, c.message == "Tunnel control plane and MCP runtime are healthy.");
    EXPECT_EQ(result.requiresRestart, c.restart);
    EXPECT_EQ(result.lastPollAt.has_value(), c.polled);
  }
}

TEST_F(ControlPlaneTest, MissingEndpointOrClientAndAHangingCommand) {
  // An address made of spaces counts as not configured.
  TunnelProfile blank = TunnelProfile::fromFile("x", dir.file("x.yaml"), "", "  ", "", "", "", "");
  EXPECT_EQ(await(observer()->probeControlPlane(blank)).message, "Tunnel health endpoint is not configured.");
  // Nothing has to listen on this port: the cases below end at the missing executable or at the
  // health command, before any request is made.
  TunnelProfile profile = TunnelProfile::fromFile("x", dir.file("x.yaml"), "", "127.0.0.1:1", "", "", "", "");
  EXPECT_EQ(await(observer(std::nullopt)->probeControlPlane(profile)).message,
            "tunnel-client executable was not found.");

  // Output beyond 64 KiB is dropped.
  health({{"exitCode", 1}, {"stderr", std::string(200000, 'x')}});
  // Of the 200000 characters written, 65536 are kept, and the message is exactly that part.
  EXPECT_EQ(await(observer()->probeControlPlane(profile)).message, std::string(64 * 1024, 'x'));

  health({{"hang", true}, {"pidFile", dir.file("health.pid")}});
  // The test does not advance the virtual clock, so the 300 ms must pass in real time.
  TunnelControlPlaneProbeResult result = await(observer(kFake, 300)->probeControlPlane(profile));
  EXPECT_EQ(result.message, "Tunnel control-plane probe timed out.");
  EXPECT_FALSE(result.healthy);
  // Killed and reaped, not left behind.
  int pid = std::stoi(test::readFile(dir.file("health.pid")));
  EXPECT_FALSE(processExists(pid));
}

TEST_F(ControlPlaneTest, RuntimeStatusRules) {
  TunnelProfile profile = running();
  // A pid that is certain to have existed and ended; an invented number might belong to a live
  // process.
  const int dead = exitedPid();
  // Starts from a passing channel and overwrites or adds the given fields, so each row shows just
  // what differs.
  auto channel = [](Json fields) {
    Json out = {{"name", "serena"}, {"enabled", true}, {"probe_status", "ok"}};
    for (auto& [key, value] : fields.items()) out[key] = value;
    return out;
  };
  auto withChannels = [](Json channels) {
    Json out = kGoodStatus;
    out["channels"] = std::move(channels);
    return out;
  };
  // Describes a channel served by a child process. The padded, upper-case kind and key must still
  // match, and the cwd entry in front means the pid has to be searched for by its key.
  auto stdio = [&](Json pidValue) {
    return channel(
        {{"transport_kind", " STDIO "},
         {"details", Json::array({{{"key", "cwd"}, {"value", "/"}}, {{"key", "PID"}, {"value", pidValue}}})}});
  };
  struct Case {
    std::string name;
    Json route;
    std::string message;  // empty: passes
  };
  // The fake takes a body as text, so the JSON value is dumped first.
  auto body = [](const Json& value) { return Json{{"status", 200}, {"body", json::dump(value)}}; };
  Json noInstance = kGoodStatus;
  noInstance["client_instance_id"] = nullptr;
  Json otherTunnel = kGoodStatus;
  otherTunnel["control_plane_tunnel_id"] = " t-2 ";
  Json noTunnelId = kGoodStatus;
  // An absent tunnel id passes, whereas a different one is an error.
  noTunnelId.erase("control_plane_tunnel_id");
  // A channel counts when it is enabled and not named harpoon, whatever the case or padding of
  // that name. The pid check accepts text and numbers, and a pid that is zero, malformed or too
  // large is passed over instead of being reported as dead.
  const std::vector<Case> cases = {
      {"status", {{"status", 500}, {"body", "{}"}}, "Tunnel runtime status returned HTTP 500."},
      {"list", body(Json::array()), "Tunnel runtime status returned invalid JSON."},
      {"malformed", {{"status", 200}, {"body", "{oops"}}, "Tunnel runtime status probe failed: "},
      {"no instance", body(noInstance), "Tunnel runtime has no active client instance ID."},
      {"other tunnel", body(otherTunnel), "Tunnel runtime is attached to t-2 instead of t-1."},
      {"no tunnel id", body(noTunnelId), ""},
      {"no channels", body(withChannels("none")), "Tunnel runtime channel status is unavailable."},
      {"only harpoon", body(withChannels(Json::array({channel({{"name", " HarPoon "}})}))),
       "Tunnel runtime has no enabled MCP channel."},
      {"disabled ignored",
       body(withChannels(Json::array(
           {channel({{"enabled", false}, {"probe_status", "failing"}}), channel({{"enabled", "true"}}), channel({})}))),
       ""},
      {"bad probe", body(withChannels(Json::array({channel({{"probe_status", " Failing "}})}))),
       "MCP channel serena probe is failing."},
      {"unnamed", body(withChannels(Json::array({channel({{"name", nullptr}, {"probe_status", "down"}})}))),
       "MCP channel (unnamed) probe is down."},
      {"dead child", body(withChannels(Json::array({stdio(std::to_string(dead))}))),
       "MCP channel serena child PID " + std::to_string(dead) + " is no longer running."},
      {"dead child as number", body(withChannels(Json::array({stdio(dead)}))),
       "MCP channel serena child PID " + std::to_string(dead) + " is no longer running."},
      {"live child", body(withChannels(Json::array({stdio(std::to_string(getpid()))}))), ""},
      {"pid zero", body(withChannels(Json::array({stdio("0")}))), ""},
      {"pid not a number", body(withChannels(Json::array({stdio("12ab")}))), ""},
      {"pid too large", body(withChannels(Json::array({stdio("99999999999999999999")}))), ""},
  };
  auto obs = observer();
  for (const auto& c : cases) {
    route("/api/status", c.route);
    TunnelControlPlaneProbeResult result = await(obs->probeControlPlane(profile));
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(result.healthy) << result.message;
    } else if (c.message.ends_with(": ")) {
      EXPECT_TRUE(result.message.starts_with(c.message)) << result.message;
    } else {
      EXPECT_EQ(result.message, c.message);
    }
    // The health command succeeded before the status was judged, so the poll time is reported even
    // when the status fails.
    EXPECT_EQ(result.lastPollAt, kNow);
    EXPECT_FALSE(result.requiresRestart);
  }
}

const std::string kHealthy = "Tunnel control plane and MCP runtime are healthy.";

TEST_F(ControlPlaneTest, ServerErrorsStayReportedUntilASuccessFollows) {
  TunnelProfile profile = running();
  auto obs = observer();
  // Renews the poll at the current virtual time before probing, so that poll age plays no part in
  // the result.
  auto probeWith = [&](const std::string& body) {
    metrics(body);
    pollAt(clock.wallNow());
    return await(obs->probeControlPlane(profile)).message;
  };
  const std::string justReported = "Tunnel response path just reported a server error; confirming recovery.";
  const std::string notRecovered = "Tunnel response path reported a server error and has not recovered.";
  // The first probe sets the baselines: 5 successes and 0 errors.
  EXPECT_EQ(probeWith(responses(5, 0)), kHealthy);
  EXPECT_EQ(probeWith(responses(5, 2)), justReported);
  // The recovery time is 3000 ms: at 2999 the first message still stands, and one millisecond
  // later it becomes the second. Probing again in between does not restart the count.
  clock.advance(milliseconds(2999));
  EXPECT_EQ(probeWith(responses(5, 2)), justReported);
  clock.advance(milliseconds(1));
  EXPECT_EQ(probeWith(responses(5, 2)), notRecovered);
  // The sixth success, above the baseline of 5, clears the report even though the error total
  // stays at 2. From here 2 is the known error count, so the 3 in the next probe is a new error.
  EXPECT_EQ(probeWith(responses(6, 2)), kHealthy);
  EXPECT_EQ(probeWith(responses(6, 3)), justReported);
  // Counters below the baselines: the client restarted; new baselines, no message.
  EXPECT_EQ(probeWith(responses(1, 0)), kHealthy);
  // Probing again with the same counters shows that the lower values really became the baselines.
  EXPECT_EQ(probeWith(responses(1, 0)), kHealthy);
}

TEST_F(ControlPlaneTest, SaturationIsReportedOnceItHasLasted120Seconds) {
  TunnelProfile profile = running();
  // The fake answers these in turn, one a request.
  route("/metrics", {{"sequence", Json::array({{{"body", dispatcher(2, 4, 4)}},
                                               {{"body", dispatcher(2, 4, 4)}},
                                               {{"body", dispatcher(2, 5, 4)}},
                                               {{"body", dispatcher(0, 4, 4)}},
                                               {{"body", dispatcher(2, 4, 4)}},
                                               {{"body", dispatcher(2, 4, 4) + responses(0, 1)}}})}});
  // Six answers are prepared for the six probes below. Adding or removing a probe shifts every
  // later answer.
  auto obs = observer();
  auto probe = [&] {
    // Needed here: after 119 seconds a poll made at kNow would be stale, and that message would
    // hide the one under test.
    pollAt(clock.wallNow());
    return await(obs->probeControlPlane(profile)).message;
  };
  // Two commands wait while 4 of 4 workers are busy, so saturation starts at second 0.
  EXPECT_EQ(probe(), kHealthy);
  clock.advance(seconds(119));
  EXPECT_EQ(probe(), kHealthy);
  clock.advance(seconds(2));
  // 119 + 2 = 121 seconds since the start. An occupancy of 5 above the capacity of 4 counts as
  // full too.
  EXPECT_EQ(probe(), "Tunnel dispatcher has been saturated for 121s with queued commands.");
  EXPECT_EQ(probe(), kHealthy);  // an empty queue clears the start
  // Saturated again, but the start is now second 121, so nothing is reported yet.
  EXPECT_EQ(probe(), kHealthy);
  clock.advance(seconds(120));
  // A server error is the message; saturation is still tracked underneath.
  EXPECT_EQ(probe(), "Tunnel response path just reported a server error; confirming recovery.");
}

TEST_F(ControlPlaneTest, AProfileSeenNotReadyStartsFromFreshBaselines) {
  TunnelProfile profile = running();
  auto obs = observer();
  metrics(responses(5, 0));
  EXPECT_EQ(await(obs->probeControlPlane(profile)).message, kHealthy);
  // Two errors above the baseline of 0, so the probe reports them until a success follows.
  metrics(responses(5, 2));
  EXPECT_NE(await(obs->probeControlPlane(profile)).message, kHealthy);
  route("/readyz", {{"status", 503}, {"body", "starting"}});
  // Seeing the profile not ready discards what the observer remembered about it.
  EXPECT_EQ(await(obs->probeHealth(profile)).state(), TunnelProfileState::attention);
  // The metrics still say (5, 2), but this is now a first look, so the two errors become the
  // baseline. The probe passes although /readyz still answers 503.
  EXPECT_EQ(await(obs->probeControlPlane(profile)).message, kHealthy);

  // Another observer keeps its own baselines.
  auto other = observer();
  metrics(responses(5, 3));
  EXPECT_EQ(await(other->probeControlPlane(profile)).message, kHealthy);
  // Here the baseline is 2 errors, so 3 is an increase, while the other observer met 3 on its
  // first look.
  EXPECT_NE(await(obs->probeControlPlane(profile)).message, kHealthy);
}

TEST_F(ControlPlaneTest, RequestFailuresOfTheChecks) {
  TunnelProfile profile = running();
  auto obs = observer();
  struct Case {
    std::string path;
    Json route;
    std::string message;  // a prefix when it ends in ": "
  };
  // Covers a bad status, a dropped connection, a body that is not UTF-8 and an answer that comes
  // too late. The delay of 2300 ms is real time and must stay above the request limit, or these
  // rows would stop timing out.
  const std::vector<Case> cases = {
      {"/metrics", {{"status", 503}, {"body", "x"}}, "Tunnel metrics returned HTTP 503."},
      {"/metrics", {{"drop", true}}, "Tunnel metrics probe failed: "},
      {"/metrics", {{"bodyHex", "ff"}}, "Tunnel metrics probe failed: "},
      {"/metrics", {{"delayMs", 2300}}, "Tunnel metrics probe timed out."},
      {"/api/status", {{"drop", true}}, "Tunnel runtime status probe failed: "},
      {"/api/status", {{"delayMs", 2300}}, "Tunnel runtime status probe timed out."},
  };
  for (const auto& c : cases) {
    route(c.path, c.route);
    TunnelControlPlaneProbeResult result = await(obs->probeControlPlane(profile));
    SCOPED_TRACE(c.path + " " + json::dump(c.route));
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(result.message.starts_with(c.message)) << result.message;
    } else {
      EXPECT_EQ(result.message, c.message);
    }
    EXPECT_FALSE(result.healthy);
    // Both requests come after the health command, so its poll time survives their failure.
    EXPECT_EQ(result.lastPollAt, kNow);
    // Removes the case's route from memory; the call below saves the scenario and puts back the
    // good status in case that was the route erased.
    scenario["endpoints"]["*"].erase(c.path);
    status(kGoodStatus);
  }
}

TEST_F(ControlPlaneTest, LivenessNeedsASuccessSayingLive) {
  TunnelProfile profile = running();
  auto obs = observer();
  struct Case {
    Json route;
    bool live;
  };
  // Any case of "live" within the body will do, and 201 counts as success like 200. A 503 is
  // refused even with the right text, and a dropped connection gives false, not an exception.
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", "live"}}, true},
      {{{"status", 201}, {"body", "Process is LIVE\n"}}, true},
      {{{"status", 200}, {"body", "ok"}}, false},
      {{{"status", 503}, {"body", "live"}}, false},
      {{{"drop", true}}, false},
  };
  for (const auto& c : cases) {
    route("/healthz", c.route);
    EXPECT_EQ(await(obs->probeLocalLiveness(profile)), c.live) << json::dump(c.route);
  }
  TunnelProfile blank = TunnelProfile::fromFile("x", dir.file("x.yaml"), "", " ", "", "", "", "");
  EXPECT_FALSE(await(obs->probeLocalLiveness(blank)));
  // A port that was free a moment ago has no listener, so the connection is refused and the answer
  // is false.
  TunnelProfile nobody = TunnelProfile::fromFile(
      "x", dir.file("x.yaml"), "", "127.0.0.1:" + std::to_string(test::freeLoopbackPort()), "", "", "", "");
  EXPECT_FALSE(await(obs->probeLocalLiveness(nobody)));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
