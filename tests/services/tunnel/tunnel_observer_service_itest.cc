/*
 * Runs the tunnel observer against a fake tunnel-client, which lists profiles and serves the
 * health, metrics and log endpoints. The fixture keeps one scenario document; helpers change it
 * and write it to a file the fake reads, so a test alters an answer and then probes again. Time
 * comes from a virtual clock and Serena's data from a scripted source, both shared by the
 * observers the fixture builds. An observer remembers earlier probes: tests reuse one to check
 * that memory and build a new one to rule it out. The last tests call the text formatters and
 * metric reader directly.
 */
#include "services/tunnel/tunnel_observer_service.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/process/process.h"
#include "support/loop.h"
#include "support/ports.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::seconds;
using test::await;

const std::string kFake = std::string(HARBRIGHT_FAKES_BIN_DIR) + "/tunnel-client";
// 2024-05-01T12:00:00Z
const WallTime kNow = WallTime(seconds(1714564800));

// Gives UTC text in whole seconds; a fraction of a second is dropped, so times compared with a
// probe's result must be whole seconds. GLib hands over both the date and the text, and the text
// is copied before it is freed.
std::string iso(WallTime time) {
  GDateTime* t = g_date_time_new_from_unix_utc(std::chrono::duration_cast<seconds>(time.time_since_epoch()).count());
  gchar* text = g_date_time_format_iso8601(t);
  std::string out = text;
  g_free(text);
  g_date_time_unref(t);
  return out;
}

// Serena activity as the Serena log reader would report it.
class ScriptedSerena : public SerenaPresenceSource {
 public:
  // Read at each call, and the fixture shares this object with its observers, so a test may change
  // it between two probes of the same observer.
  SerenaPresenceInputs inputs;
  // The task is already finished when returned, and the profile is ignored: whichever profile asks
  // gets the same inputs.
  Task<SerenaPresenceInputs> readPresenceInputs(TunnelProfile) override {
    return Task<SerenaPresenceInputs>::fromValue(inputs);
  }
  // Without a past activity time here, the activity a test sees can come only from the fake's
  // events or from the inputs above.
  Task<std::optional<WallTime>> historicalLastActivity(TunnelProfile) override {
    return Task<std::optional<WallTime>>::fromValue(std::nullopt);
  }
};

// Holds what the observer tests share: a temporary folder, the fake's scenario, the clock, the
// scripted Serena and the fake processes that were started. Tests change the scenario through the
// helpers, which also save it; a test that edits the document itself must call saveScenario before
// the fake can see the change.
class TunnelObserverTest : public ::testing::Test {
 protected:
  TunnelObserverTest() : _env("FAKE_TUNNEL_CLIENT_SCENARIO", nullptr) {
    // The variable is set in this process because the commands are started without variables of
    // their own: the fake finds its scenario through the inherited environment.
    _scenarioEnv.emplace("FAKE_TUNNEL_CLIENT_SCENARIO", dir.file("scenario.json").c_str());
    // Event ages are written relative to this instant, so the activity windows do not depend on
    // how long a test takes.
    clock.setWallTime(kNow);
    // The starting scenario lists no profiles and sets no endpoint answers; a running fake then
    // answers /readyz as ready by itself, which several tests rely on.
    scenario = {
        {"requestLog", dir.file("requests.log")}, {"profilesList", {{"stdout", ""}}}, {"endpoints", Json::object()}};
    saveScenario();
  }
  ~TunnelObserverTest() override {
    for (auto& child : children) {
      // The wait follows the kill so that the processes are gone before the members, among them
      // the folder with their files, are destroyed. It is bounded, so a child that does not end
      // cannot hang the run.
      child->sendSignal(SIGKILL);
      (void)test::runUntil([&] { return !child->running(); }, 5000);
    }
  }

  // Rewrites the whole file. A fake that is already running takes up the change at a later
  // request, so answers can be altered without starting it again.
  void saveScenario() { test::writeFile(dir.file("scenario.json"), json::dump(scenario)); }

  // Each call builds an observer with no memory of earlier probes, though clock and Serena source
  // stay the same. Passing nullopt as the fake stands for a client that cannot be found.
  std::unique_ptr<TunnelObserverService> observer(uint32_t listTimeoutMs = 12000,
                                                  std::optional<std::string> fake = kFake) {
    TunnelObserverService::Options options;
    // The path is captured by value because the observer calls the locator after this function has
    // returned.
    options.locateTunnelClient = [fake] { return fake; };
    options.clock = &clock;
    options.serena = serena;
    options.profilesListTimeoutMs = listTimeoutMs;
    return std::make_unique<TunnelObserverService>(options);
  }

  // Replaces the whole listing; a caller that wants to add a profile must pass the old text too,
  // as runningProfile does.
  void listProfiles(const std::string& stdoutText) {
    scenario["profilesList"]["stdout"] = stdoutText;
    saveScenario();
  }

  // A profile file for `name` whose health address is a fresh loopback port,
  // listed and served by a running fake `run`.
  TunnelProfile runningProfile(const std::string& name = "alpha") {
    int port = test::freeLoopbackPort();
    std::string path = dir.file(name + ".yaml");
    test::writeFile(path, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
    // Appended to the earlier listing, so that a second profile started in the same test does not
    // drop the first.
    std::string listed = scenario["profilesList"]["stdout"].get<std::string>() + name + "\t" + path + "\n";
    listProfiles(listed);
    CommandSpec spec{kFake, {"run", "--profile", name}, std::nullopt, {}, {}};
    children.push_back(ChildProcess::start(spec, nullptr, nullptr, nullptr));
    // Without this wait the first probe could come before the fake listens and report the tunnel
    // as stopped. It is an EXPECT since ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(test::runUntil([&] { return test::acceptsConnections(port); }, 5000));
    // The address is handed over directly, so the probe tests do not depend on discovery or on the
    // reading of the file.
    return TunnelProfile::fromFile(name, path, "", "127.0.0.1:" + std::to_string(port), "", "", "", "");
  }

  void route(const std::string& path, Json answer, const std::string& profile = "*") {
    // The new answer replaces the old one for this path entirely: a delay, drop or body set before
    // does not carry over.
    scenario["endpoints"][profile][path] = std::move(answer);
    saveScenario();
  }

  // The lines of one of the fake's logs in the test folder.
  std::vector<std::string> logLines(const std::string& name) {
    // A log that was never written reads as an empty list, which is how a test can show that no
    // request was made.
    std::ifstream in(dir.file(name));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> requests() { return logLines("requests.log"); }

  // The fixed message text is what makes the observer count an event as a client's activity; the
  // attributes can add the client's identity.
  Json forwardEvent(WallTime time, Json attrs = Json::object()) {
    return {{"time", iso(time)}, {"message", "dispatcher forwarded command to mcp server"}, {"attrs", attrs}};
  }
  // The list is dumped to text first because the scenario holds a response body as a string, not
  // as nested JSON.
  void events(Json list) { route("/api/logs", {{"status", 200}, {"body", json::dump(Json{{"events", list}})}}); }

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  test::TempDir dir;
  test::ScopedEnv _env;
  std::optional<test::ScopedEnv> _scenarioEnv;
  // Console lines show local time. With UTC fixed, kNow reads 12:00:00 wherever the tests run.
  test::ScopedTimeZone utc{"UTC"};
  VirtualClock clock;
  std::shared_ptr<ScriptedSerena> serena = std::make_shared<ScriptedSerena>();
  Json scenario;
  std::vector<std::unique_ptr<ChildProcess>> children;
};

// ---- discovery ----

TEST_F(TunnelObserverTest, DiscoverySkipsMalformedLinesAndMissingFilesAndSortsIgnoringCase) {
  // The files have lower-case names while the listing writes Beta, Gamma and Two, so the names
  // expected below can come only from the listing.
  for (const char* name : {"beta", "alpha", "gamma", "two"})
    test::writeFile(dir.file(std::string(name) + ".yaml"), "x: 1\n");
  listProfiles("  Beta  \t  " + dir.file("beta.yaml") + "  \r\n" +  // blanks trimmed, CRLF
               "\t" + dir.file("alpha.yaml") + "\n" +               // starts with a tab
               "no tab here\n" +                                    // no tab
               "   \t" + dir.file("alpha.yaml") + "\n" +            // empty name after trim
               "empty path\t   \r" +                                // empty path, CR only
               "Gamma\t" + dir.file("gamma.yaml") + "\n" + "ghost\t" + dir.file("missing.yaml") +
               "\n" +                                               // no file: left out
               "Two\t" + dir.file("two.yaml") + "\tsecond tab\n" +  // all after the first tab
               "alpha\t" + dir.file("alpha.yaml") + "\n");
  // The path is all that follows the first tab, so this file's own name holds a tab. two.yaml
  // exists too, with other content: a path cut at the second tab would be noticed by its text.
  test::writeFile(dir.file("two.yaml\tsecond tab"), "x: 2\n");
  auto obs = observer();
  TunnelObserverResult result = await(obs->discover());
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.executable, kFake);
  std::vector<std::string> names;
  for (const auto& p : result.profiles) names.push_back(p.name());
  // Sorting by bytes would put the capitals first and give Beta, Gamma, Two, alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Gamma", "Two"}));
  EXPECT_EQ(result.profiles[1].path(), dir.file("beta.yaml"));
  EXPECT_EQ(result.profiles[3].path(), dir.file("two.yaml\tsecond tab"));
  EXPECT_EQ(result.profiles[3].rawYaml(), "x: 2\n");
  // No listen address: attention, and nothing was asked of any endpoint.
  EXPECT_EQ(result.profiles[0].state(), TunnelProfileState::attention);
  // The state is attention rather than stopped, because a missing address is a matter of
  // configuration and not a failed request.
  EXPECT_EQ(result.profiles[0].lastMessage(), "health.listen_addr is not configured");
  EXPECT_TRUE(requests().empty());
}

TEST_F(TunnelObserverTest, OneUnreadableProfileFileFailsTheWholeDiscovery) {
  test::writeFile(dir.file("good.yaml"), "x: 1\n");
  // Opening a FIFO for reading blocks until a writer comes, and none does here. The limit on the
  // await below turns such a hang into a failure.
  ASSERT_EQ(mkfifo(dir.file("fifo.yaml").c_str(), 0600), 0);
  test::writeFile(dir.file("big.yaml"), std::string(2 * 1024 * 1024, 'x'));
  auto obs = observer();
  // One observer serves both rounds, so this also shows that a failed discovery does not keep the
  // next one from running.
  for (const char* bad : {"fifo.yaml", "big.yaml"}) {
    listProfiles("good\t" + dir.file("good.yaml") + "\nbad\t" + dir.file(bad) + "\n");
    TunnelObserverResult result = await(obs->discover(), 5000);
    SCOPED_TRACE(bad);
    ASSERT_TRUE(result.error);
    // The error must name the file at fault, since the readable profile is withheld along with it.
    EXPECT_NE(result.error->find(dir.file(bad)), std::string::npos) << *result.error;
    EXPECT_TRUE(result.profiles.empty());
    EXPECT_EQ(result.executable, kFake);
  }
}

// Neither a NUL (valid UTF-8) nor bytes that are not UTF-8 hide the profile
// or the others: the bytes are kept as they are (the editor shows them
// decoded leniently), the fields are read from the lenient decoding, and
// nothing is written.
TEST_F(TunnelObserverTest, AProfileFileHoldingANulOrBytesThatAreNotUtf8IsReadWithItsBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string tunnelId;
  };
  // The first text is given its length, 32 bytes, as a plain literal would end at the NUL. In the
  // second the literal is split after \xfe, or the digit 1 would be read as part of the hex
  // escape.
  const Case cases[] = {
      {"nul", std::string("name: a\0b\nx: 1\ntunnel_id: tun-1\n", 32), "tun-1"},
      {"latin1",
       "name: caf\xe9 \xff\nhealth:\n  listen_addr: 127.0.0.1:9\ntunnel_id: tun-\xfe"
       "1\n",
       "tun-\uFFFD1"},
  };
  test::writeFile(dir.file("good.yaml"), "x: 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file(std::string(c.name) + ".yaml");
    test::writeFile(file, c.bytes);
    listProfiles("good\t" + dir.file("good.yaml") + "\n" + c.name + "\t" + file + "\n");
    // The temporary observer lives until the end of the full expression, so the await is over
    // before it is destroyed. Splitting this into two statements without keeping the observer
    // would cancel the discovery.
    TunnelObserverResult result = await(observer()->discover());
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_EQ(result.profiles.size(), 2u);
    EXPECT_EQ(result.profiles[1].name(), c.name);
    EXPECT_EQ(result.profiles[1].rawYaml(), c.bytes);
    EXPECT_EQ(result.profiles[1].tunnelId(), c.tunnelId);
    // The file is read again to show that discovery did not write a decoded or repaired text back.
    EXPECT_EQ(test::readFile(file), c.bytes);
  }
}

TEST_F(TunnelObserverTest, ListFailuresBecomeTheErrorText) {
  struct Case {
    Json list;
    std::string error;
  };
  // The error is the trimmed stderr, then the trimmed stdout if stderr is blank, then a sentence
  // with the exit code. In the second row stderr wins over "ignored"; in the third both are blank,
  // so code 3 is named.
  const std::vector<Case> cases = {
      {{{"exitCode", 2}, {"stderr", ""}, {"stdout", "  profile store is locked \n"}}, "profile store is locked"},
      {{{"exitCode", 1}, {"stderr", " bad config\n"}, {"stdout", "ignored"}}, "bad config"},
      {{{"exitCode", 3}, {"stderr", " \n"}, {"stdout", ""}}, "tunnel-client profiles list exited with code 3."},
  };
  auto obs = observer();
  for (const auto& c : cases) {
    scenario["profilesList"] = c.list;
    saveScenario();
    TunnelObserverResult result = await(obs->discover());
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.executable, kFake);
    EXPECT_TRUE(result.profiles.empty());
  }
  // A client that was not found leaves the executable unset, while a client that ran and failed is
  // still reported with its path.
  TunnelObserverResult missing = await(observer(12000, std::nullopt)->discover());
  EXPECT_EQ(missing.error, "tunnel-client executable was not found.");
  EXPECT_FALSE(missing.executable);
}

TEST_F(TunnelObserverTest, AHangingListIsKilledAndReapedAtItsLimit) {
  scenario["profilesList"] = {{"hang", true}, {"pidFile", dir.file("list.pid")}};
  saveScenario();
  // The observer gives up after 300 ms; the 5000 ms belong to the test and only bound the wait
  // should that limit not work.
  TunnelObserverResult result = await(observer(300)->discover(), 5000);
  EXPECT_EQ(result.error, "tunnel-client profiles list timed out.");
  EXPECT_EQ(result.executable, kFake);
  // Signal 0 only asks whether the process exists. An unreaped child still exists, so ESRCH proves
  // that it was both killed and waited for.
  pid_t pid = std::stoi(test::readFile(dir.file("list.pid")));
  // Gone entirely: not even a zombie is left.
  EXPECT_TRUE(test::runUntil([&] { return kill(pid, 0) == -1 && errno == ESRCH; }, 3000));
}

// Callers that come while a discovery runs share one discovery, begun after
// the running one ends, so they see what was listed after they asked.
TEST_F(TunnelObserverTest, CallersDuringADiscoveryShareTheNextOne) {
  test::writeFile(dir.file("a.yaml"), "x: 1\n");
  test::writeFile(dir.file("b.yaml"), "x: 2\n");
  scenario["callLog"] = dir.file("calls.log");
  // The fake writes its pid and then hangs, which holds the first discovery open until the test
  // kills it.
  scenario["profilesList"] = {
      {"stdout", "a\t" + dir.file("a.yaml") + "\n"}, {"hang", true}, {"pidFile", dir.file("list.pid")}};
  saveScenario();
  auto obs = observer();
  Task<TunnelObserverResult> first = obs->discover();
  // The first listing has read its answer and hangs.
  ASSERT_TRUE(test::runUntil([&] { return !test::readFile(dir.file("list.pid")).empty(); }, 5000));
  // Changed only after the first listing has its answer, so a result with profile b must come from
  // a listing begun later.
  scenario["profilesList"] = {{"stdout", "a\t" + dir.file("a.yaml") + "\nb\t" + dir.file("b.yaml") + "\n"}};
  saveScenario();
  Task<TunnelObserverResult> second = obs->discover();
  Task<TunnelObserverResult> third = obs->discover();
  // Both later calls are made before this kill. Were it sent first, the running discovery could
  // end and they would no longer be waiting on it.
  ASSERT_EQ(kill(std::stoi(test::readFile(dir.file("list.pid"))), SIGKILL), 0);

  // The failure belongs to the first caller alone; the two waiting callers must not receive it.
  EXPECT_TRUE(await(first, 5000).error) << "the killed listing failed";
  for (Task<TunnelObserverResult>* later : {&second, &third}) {
    TunnelObserverResult result = await(*later, 5000);
    ASSERT_FALSE(result.error) << *result.error;
    std::vector<std::string> names;
    for (const auto& p : result.profiles) names.push_back(p.name());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  }
  std::vector<std::string> calls = logLines("calls.log");
  // Three calls make two listings: the one that was killed and the one that the second and third
  // callers share.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.ends_with(" profiles list"); }),
            2)
      << test::readFile(dir.file("calls.log"));
}

TEST_F(TunnelObserverTest, WithoutALocatorTheResolverFindsTheClientInTheDataDirectory) {
  // Points the user's configuration folder into the test folder, so that a client installed on the
  // machine's own account is not picked up from there.
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.file("config").c_str());
  std::string bin = dir.file("config") + "/HarbrightDesktop/bin";
  ASSERT_EQ(g_mkdir_with_parents(bin.c_str(), 0700), 0);
  ASSERT_EQ(symlink(kFake.c_str(), (bin + "/tunnel-client").c_str()), 0);
  TunnelObserverResult result = await(TunnelObserverService().discover());
  // The path reported is that of the link, not the program it leads to.
  EXPECT_EQ(result.executable, bin + "/tunnel-client");
  EXPECT_FALSE(result.error);
}

TEST_F(TunnelObserverTest, DestroyingTheObserverAbandonsAProbeInFlight) {
  TunnelProfile alpha = runningProfile();
  // The delay keeps the request open long enough for the observer to be destroyed while the probe
  // waits for its answer.
  route("/readyz", {{"status", 200}, {"body", "ready"}, {"delayMs", 300}});
  auto obs = observer();
  Task<TunnelProfile> probe = obs->probeHealth(alpha);
  obs.reset();
  ASSERT_TRUE(test::runUntil([&] { return probe.done(); }, 5000));
  // The task has to end with a cancellation: a caller still awaiting it would otherwise wait for
  // ever, or take the abandoned probe for a stopped tunnel.
  EXPECT_TRUE(isCancellation(probe.error()));
}

// ---- profile files ----

TEST_F(TunnelObserverTest, ProfileFileFields) {
  // A launcher script with CRLF line ends. When a profile's command calls it, the project is taken
  // from the script's own --project argument.
  test::writeFile(dir.file("start.cmd"), "@echo off\r\nserena start-mcp-server --project C:\\work\\app --x\r\n");
  // Reading this as a script would block, so the row that names it must give no project and still
  // finish within the limit below.
  ASSERT_EQ(mkfifo(dir.file("fifo.cmd").c_str(), 0600), 0);
  struct Case {
    std::string yaml, address, tunnelId, command, url, project;
  };
  // Rows cover quoted values, a trailing comment, tunnel_id and tunnel-id, CRLF, and escapes
  // inside double quotes. The word call is known in either case, and a script that is absent or
  // not a regular file leaves the project empty without failing the parse. With two url keys the
  // first one wins.
  const std::vector<Case> cases = {
      {"health:\n  listen_addr: \"127.0.0.1:8123\" # admin\ntunnel-id: tun_abc\n", "127.0.0.1:8123", "tun_abc", "", "",
       ""},
      {"health:\r\n  listen_addr: 127.0.0.1:9\r\ntunnel_id: 'tun_abc'\r\nmcp:\r\n  url: "
       "'http://127.0.0.1:9121/mcp'\r\n",
       "127.0.0.1:9", "tun_abc", "", "http://127.0.0.1:9121/mcp", ""},
      {"mcp:\n  command: \"serena start --project \\\"/src/my app\\\" --x C:\\\\bin\"\n", "", "",
       "serena start --project \"/src/my app\" --x C:\\bin", "", "/src/my app"},
      {"mcp:\r\n  command: \"cmd /c call \\\"" + dir.file("start.cmd") + "\\\"\"\r\n", "", "",
       "cmd /c call \"" + dir.file("start.cmd") + "\"", "", "C:\\work\\app"},
      {"mcp:\n  command: \"CALL \\\"" + dir.file("absent.cmd") + "\\\"\"\n", "", "",
       "CALL \"" + dir.file("absent.cmd") + "\"", "", ""},
      {"mcp:\n  command: \"call \\\"" + dir.file("fifo.cmd") + "\\\"\"\n", "", "",
       "call \"" + dir.file("fifo.cmd") + "\"", "", ""},
      {"a:\n  url: first # c\nb:\n  url: second\n", "", "", "", "first", ""},
  };
  auto obs = observer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The text is passed in, so /p/x.yaml need not exist; only a script named by the command is
    // read from disk.
    TunnelProfile p = await(obs->parseProfileYaml("/p/x.yaml", "X", c.yaml), 5000);
    EXPECT_EQ(p.healthAddress(), c.address);
    EXPECT_EQ(p.tunnelId(), c.tunnelId);
    EXPECT_EQ(p.command(), c.command);
    EXPECT_EQ(p.mcpServerUrl(), c.url);
    EXPECT_EQ(p.projectPath(), c.project);
    EXPECT_EQ(p.rawYaml(), c.yaml);
    // Parsing makes no request, so the profile must not yet claim any result.
    EXPECT_EQ(p.lastMessage(), "Not checked");
  }
}

// ---- health ----

TEST_F(TunnelObserverTest, ReadyzAnswersGiveReadyOrAttention) {
  TunnelProfile alpha = runningProfile();
  auto obs = observer();
  // No route is set yet, so this is the fake's own answer to /readyz.
  TunnelProfile ready = await(obs->probeHealth(alpha));
  EXPECT_EQ(ready.state(), TunnelProfileState::ready);
  EXPECT_EQ(ready.lastMessage(), "Tunnel is ready");

  route("/readyz", {{"status", 503}, {"body", "starting\n"}});
  TunnelProfile attention = await(obs->probeHealth(alpha));
  EXPECT_EQ(attention.state(), TunnelProfileState::attention);
  // The message joins the status and the trimmed body: "starting\n" loses its line end.
  EXPECT_EQ(attention.lastMessage(), "readyz returned 503 starting");

  // Status 200 alone is not enough; the body has to say that the tunnel is ready.
  route("/readyz", {{"status", 200}, {"body", "not yet"}});
  EXPECT_EQ(await(obs->probeHealth(alpha)).lastMessage(), "readyz returned 200 not yet");

  // A NUL is valid UTF-8: the body is an answer, and the NUL is dropped from
  // the message.
  route("/readyz", {{"status", 503}, {"bodyHex", "646f776e000a"}});
  TunnelProfile nul = await(obs->probeHealth(alpha));
  EXPECT_EQ(nul.state(), TunnelProfileState::attention);
  EXPECT_EQ(nul.lastMessage(), "readyz returned 503 down");
}

TEST_F(TunnelObserverTest, DisplayProbeForgivesOneFailureInARow) {
  TunnelProfile alpha = runningProfile();
  auto obs = observer();
  // This success is what the observer remembers. alpha itself is passed unchanged each time, so
  // the state kept below cannot come from the argument.
  EXPECT_EQ(await(obs->probeDisplayHealth(alpha)).state(), TunnelProfileState::ready);

  // The first dropped request keeps ready, and the second in a row reports stopped.
  route("/readyz", {{"drop", true}});
  TunnelProfile kept = await(obs->probeDisplayHealth(alpha));
  EXPECT_EQ(kept.state(), TunnelProfileState::ready);
  EXPECT_EQ(kept.lastMessage(), "Tunnel health probe delayed; keeping the last known ready state while confirming");
  TunnelProfile stopped = await(obs->probeDisplayHealth(alpha));
  EXPECT_EQ(stopped.state(), TunnelProfileState::stopped);
  EXPECT_EQ(stopped.lastMessage(), "Tunnel is not responding");

  // An answer in between resets the count; a malformed body is no answer.
  route("/readyz", {{"status", 503}, {"body", "x"}});
  EXPECT_EQ(await(obs->probeDisplayHealth(alpha)).state(), TunnelProfileState::attention);
  route("/readyz", {{"status", 200}, {"bodyHex", "72656164ff"}});
  TunnelProfile once = await(obs->probeDisplayHealth(alpha));
  // Only a ready state is kept through a failure. The last answer was attention, so a single
  // failure gives unknown.
  EXPECT_EQ(once.state(), TunnelProfileState::unknown);
  EXPECT_EQ(once.lastMessage(), "Tunnel health probe delayed once; confirming before marking offline");
  EXPECT_FALSE(once.isAiConnected());

  // A plain probe reports at once.
  auto fresh = observer();
  // probeHealth has no such grace: one failed request gives stopped, even for an observer that has
  // seen no other.
  EXPECT_EQ(await(fresh->probeHealth(alpha)).state(), TunnelProfileState::stopped);
}

// ---- presence ----

TEST_F(TunnelObserverTest, ForwardEventsSetActiveAndConnectedWindows) {
  TunnelProfile alpha = runningProfile();
  struct Case {
    int forwardAgo;
    Json metrics;  // body of /metrics
    bool active, connected;
  };
  // Builds a poll gauge that lies the given number of seconds before kNow. The fraction moves it a
  // quarter second later: 70 gives an age of 69.75 s and 50 an age of 49.75 s.
  auto gauge = [](int ago) {
    return "# TYPE x gauge\ncommands_poll_last_successful_timestamp_seconds{tunnel=\"t\"} " +
           std::to_string(1714564800 - ago) + ".25\n";
  };
  // A forward 10 s old makes the client active and connected, and at 30 s it is only connected. At
  // 130 s the forward no longer counts, and the poll decides: an age of 49.75 s connects, 69.75 s
  // does not.
  const std::vector<Case> cases = {
      {10, "", true, true},
      {30, "", false, true},
      {130, gauge(70), false, false},
      {130, gauge(50), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwardAgo);
    route("/metrics", {{"status", 200}, {"body", c.metrics}});
    events(Json::array({forwardEvent(kNow - seconds(c.forwardAgo))}));
    // A new observer for each row, since a connection remembered from the row before would hide a
    // false result.
    TunnelProfile p = await(observer()->probeHealth(alpha));
    EXPECT_EQ(p.state(), TunnelProfileState::ready);
    EXPECT_EQ(p.isAiActive(), c.active);
    EXPECT_EQ(p.isAiConnected(), c.connected);
    // The last activity is the forward's time even when a poll is what makes the profile
    // connected.
    EXPECT_EQ(p.lastAiActivityAt(), kNow - seconds(c.forwardAgo));
  }
}

// Epoch values beyond what a time point holds are unavailable, never wrapped:
// a far-future poll gauge is "unknown" (the cached connection stands) and a
// far-future event time is no time.
TEST_F(TunnelObserverTest, FarFutureEpochValuesAreUnavailable) {
  TunnelProfile alpha = runningProfile();
  auto obs = observer();
  auto metrics = [&](const std::string& value) {
    route("/metrics", {{"status", 200}, {"body", "commands_poll_last_successful_timestamp_seconds " + value + "\n"}});
  };
  events(Json::array());
  // A poll 10 s old sets the remembered connection that the values in the loop must leave
  // standing.
  metrics("1714564790");
  ASSERT_TRUE(await(obs->probeHealth(alpha)).isAiConnected());
  // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds. 9.3e9 is just beyond it, while
  // the 9.2e9 used after the loop still fits.
  for (const char* far : {"5e12", "9.3e9", "1e308"}) {
    SCOPED_TRACE(far);
    metrics(far);
    EXPECT_TRUE(await(obs->probeHealth(alpha)).isAiConnected());
  }
  // Just inside the range: a real, far-future time, so within the minute.
  metrics("9.2e9");
  EXPECT_TRUE(await(observer()->probeHealth(alpha)).isAiConnected());
  // A poll 100 s old is a usable value and too old, so it gives no connection. The new observer
  // has none to fall back on.
  metrics("1714564700");
  EXPECT_FALSE(await(observer()->probeHealth(alpha)).isAiConnected());

  // The event still has its console line, marked unknown-time, but without a usable time it cannot
  // count as activity.
  events(Json::array({{{"time", "9999-12-31T23:59:59Z"}, {"message", "dispatcher forwarded command to mcp server"}}}));
  TunnelProfile far = await(observer()->probeHealth(alpha));
  EXPECT_EQ(far.consoleText(), "[unknown-time] #- INFO  dispatcher forwarded command to mcp server");
  EXPECT_FALSE(far.lastAiActivityAt());
  EXPECT_FALSE(far.isAiActive());
}

// Values nested far beyond the parser's limit make the event list unusable,
// like malformed JSON; copying or dumping them would overflow the stack.
TEST_F(TunnelObserverTest, DeepNestingInAnEventAttributeIsTreatedAsInvalidJson) {
  TunnelProfile alpha = runningProfile();
  // The body is put together as text, because building and dumping a Json value this deep would
  // itself recurse once for each level.
  const int depth = 100000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += "{\"a\":";
  deep += "1" + std::string(depth, '}');
  std::string body = R"({"events":[{"message":"m","attrs":{"deep":)" + deep + "}}]}";
  route("/api/logs", {{"status", 200}, {"body", body}});
  route("/metrics", {{"status", 200}, {"body", ""}});
  TunnelProfile p = await(observer()->probeHealth(alpha), 10000);
  // Readiness comes from /readyz alone, so an unusable event list empties the console without
  // changing the state.
  EXPECT_EQ(p.state(), TunnelProfileState::ready);
  EXPECT_EQ(p.consoleText(), "");
  EXPECT_FALSE(p.isAiConnected());
}

// A huge event line is cut to what a console shows of a line when it first
// comes; read again it gives the same console and presence as an observer
// that meets it for the first time, and a change anywhere in it is seen (here
// an attribute that lies between two huge values).
TEST_F(TunnelObserverTest, AHugeEventIsCutOnceAndTakenAgainFromTheReadBefore) {
  TunnelProfile alpha = runningProfile();
  route("/metrics", {{"status", 200}, {"body", ""}});
  // The tail holds quotes and closing brackets, so a reader that looked for the end of an event
  // without regard to strings would stop inside the message.
  const std::string huge = "head " + std::string(200 * 1024, 'x') + " tail \"quoted\" ]}";
  auto hugeEvent = [&](const std::string& tag) {
    // Where keys are written in sorted order, attrs comes before message and a_blob before zz. The
    // tag then lies between the two values of 200 KiB, where a comparison of only the ends of the
    // event would miss it.
    return Json{
        {"time", iso(kNow - seconds(30))}, {"seq", 7}, {"message", huge}, {"attrs", {{"a_blob", huge}, {"zz", tag}}}};
  };
  // The forward event is huge as well, so its time and client name must survive the cut along with
  // its console line.
  Json forward = forwardEvent(kNow - seconds(5), {{"rpc_request_id", "openai-mcp-discover"}, {"blob", huge}});
  auto obs = observer();
  events(Json::array({hugeEvent("one"), forward}));
  TunnelProfile first = await(obs->probeHealth(alpha));
  ASSERT_EQ(first.state(), TunnelProfileState::ready);
  // The body carries several values of 200 KiB, so a console below 40 KiB shows that each was
  // shortened.
  EXPECT_LT(first.consoleText().size(), 40u * 1024) << "cut when it came";
  EXPECT_NE(first.consoleText().find(" chars omitted] ... "), std::string::npos);
  EXPECT_NE(first.consoleText().find("#7 INFO  head xxx"), std::string::npos);
  EXPECT_NE(first.consoleText().find("zz=one"), std::string::npos);
  EXPECT_TRUE(first.isAiActive());
  EXPECT_EQ(first.aiClientName(), "ChatGPT");

  // The rows are read in this order by the same observer, so each one is compared with what the
  // row before left behind. Moving a row changes what it tests.
  const std::vector<std::pair<const char*, Json>> reads = {
      {"the same events with a new one",
       Json::array({hugeEvent("one"), forward, {{"time", iso(kNow)}, {"seq", 9}, {"message", "new line"}}})},
      {"the same events again", Json::array({hugeEvent("one"), forward})},
      {"an attribute changed between the huge values", Json::array({hugeEvent("two"), forward})},
      {"the forward event gone", Json::array({hugeEvent("two")})},
      {"the whole body once more", Json::array({hugeEvent("two")})},
  };
  for (const auto& [label, list] : reads) {
    SCOPED_TRACE(label);
    events(list);
    TunnelProfile again = await(obs->probeHealth(alpha));
    TunnelProfile fresh = await(observer()->probeHealth(alpha));
    // The reused observer may take events over from its last read, but the text must equal that of
    // an observer with nothing to take over.
    EXPECT_EQ(again.consoleText(), fresh.consoleText());
    EXPECT_LT(again.consoleText().size(), 40u * 1024);
    // The forward's time comes from the read before, as fresh reads it.
    if (list.size() > 1) {
      // Checked only while the list holds the forward event. Without it the reused observer may
      // still remember the activity that the new one never saw.
      EXPECT_TRUE(again.isAiActive() && fresh.isAiActive());
    }
  }
  // One more read of the last body: the changed tag must also be in what is taken over, not only
  // in the read that first met it.
  EXPECT_NE(await(obs->probeHealth(alpha)).consoleText().find("zz=two"), std::string::npos);
}

TEST_F(TunnelObserverTest, DiscoverEventNamesChatGptAndTheCacheKeepsIt) {
  TunnelProfile alpha = runningProfile();
  auto obs = observer();
  // The request id is matched whatever its case; another test names the same client with the id in
  // lower case.
  events(Json::array({forwardEvent(kNow - seconds(5), {{"rpc_request_id", "OpenAI-MCP-Discover"}})}));
  EXPECT_EQ(await(obs->probeHealth(alpha)).aiClientName(), "ChatGPT");
  // With no events left, both the name and the activity time can come only from what the observer
  // kept of the first probe.
  events(Json::array());
  TunnelProfile later = await(obs->probeHealth(alpha));
  EXPECT_EQ(later.aiClientName(), "ChatGPT");
  EXPECT_EQ(later.lastAiActivityAt(), kNow - seconds(5));
}

TEST_F(TunnelObserverTest, SerenaMarkerDecidesActivityWhenNewerThanTheLastForward) {
  TunnelProfile alpha = runningProfile().copyWith({.projectPath = "/src/app"});
  events(Json::array({forwardEvent(kNow - seconds(700))}));
  // The marker is newer than the forward, 600 s against 700 s, so it decides. Its true flag keeps
  // the client active at an age at which a forward would long have lapsed.
  serena->inputs.newestToolMarker = SerenaActivityState{kNow - seconds(600), true};
  EXPECT_TRUE(await(observer()->probeHealth(alpha)).isAiActive());
  // With the flag false the marker's age counts: at 21 s the client is no longer active but still
  // connected, and the marker's time becomes the last activity.
  serena->inputs.newestToolMarker = SerenaActivityState{kNow - seconds(21), false};
  TunnelProfile finished = await(observer()->probeHealth(alpha));
  EXPECT_FALSE(finished.isAiActive());
  EXPECT_TRUE(finished.isAiConnected());
  EXPECT_EQ(finished.lastAiActivityAt(), kNow - seconds(21));
}

TEST_F(TunnelObserverTest, FastPathSkipsRequestsWhileRecentlyConnected) {
  TunnelProfile alpha = runningProfile().copyWith({.projectPath = "/src/app"});
  serena->inputs.records = {{kNow - seconds(3), "serena line", 1000000}};
  // This recent forward gives the connection that lets the next probe take the short way.
  events(Json::array({forwardEvent(kNow - seconds(3))}));
  auto obs = observer();
  EXPECT_TRUE(await(obs->probeHealth(alpha)).isAiConnected());
  std::size_t before = requests().size();
  // Ten seconds later the last forward is 13 s old, and the probe still makes do with /readyz.
  clock.setWallTime(kNow + seconds(10));
  TunnelProfile fast = await(obs->probeHealth(alpha));
  EXPECT_EQ(requests().size(), before + 1) << "only /readyz";
  // The log endpoint was not asked, so the console is made of Serena's records alone.
  EXPECT_EQ(fast.consoleText(), "serena line");
  clock.setWallTime(kNow + seconds(16));
  (void)await(obs->probeHealth(alpha));
  // Sixteen seconds after the first probe the full one runs again with three requests: before + 1
  // for the short probe + 3.
  EXPECT_EQ(requests().size(), before + 4);
}

TEST_F(TunnelObserverTest, ConsoleMergesOrdersDeduplicatesAndKeepsTheNewest520Lines) {
  TunnelProfile alpha = runningProfile().copyWith({.projectPath = "/src/app"});
  // 1000 s before noon is 11:43:20, the time shown on the lines below.
  WallTime t = kNow - seconds(1000);
  // Given newest first, so the order expected below shows that the records are sorted by time.
  serena->inputs.records = {{t, "serena at t", 1000000}, {t - seconds(1), "serena before", 1000001}};
  Json list = Json::array();
  list.push_back({{"time", iso(t)}, {"seq", 2}, {"message", "second"}, {"level", "WARN"}});
  list.push_back({{"time", iso(t)}, {"seq", 1}, {"message", "first"}, {"attrs", {{"component", " relay "}}}});
  list.push_back({{"message", "no time"}});
  list.push_back({{"time", iso(t - seconds(2))}, {"message", "bare"}, {"attrs", {{"component", nullptr}}}});
  list.push_back({{"message", std::string("no\0 time", 8)}});  // the NUL is dropped, then a repeat
  // An entry that is not an object is left out without spoiling the rest of the list.
  list.push_back("not an object");
  events(list);
  TunnelProfile p = await(observer()->probeHealth(alpha));
  // Lines without a time come first, and the repeated "no time" appears once. At equal times
  // events keep the order of the list, so #2 stands before #1, and Serena's line follows them.
  EXPECT_EQ(p.consoleText(),
            "[unknown-time] #- INFO  no time\n"
            "[2024-05-01 11:43:18] #- INFO  bare\n"
            "serena before\n"
            "[2024-05-01 11:43:20] #2 WARN  second\n"
            "[2024-05-01 11:43:20] #1 INFO  relay  first\n"
            "serena at t");

  // Cleared so that the 520 lines that are kept are all events and can be counted.
  serena->inputs.records.clear();
  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back({{"time", iso(t + seconds(i))}, {"message", "m" + std::to_string(i)}});
  events(many);
  std::string console = await(observer()->probeHealth(alpha)).consoleText();
  // 519 line breaks separate 520 lines, as none follows the last. Of 600 events the oldest 80 are
  // dropped, so the first line is m80, 80 s after 11:43:20.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 519);
  EXPECT_EQ(console.substr(0, console.find('\n')), "[2024-05-01 11:44:40] #- INFO  m80");
}

// ---- formats ----

TEST(TunnelEventAttrsTest, OrderSkipsAndCuts) {
  EXPECT_EQ(TunnelObserverService::formatTunnelEventAttrs(Json::object()), "");
  // rpc_request_id and error lead, and the others follow by name. The component and the client and
  // tunnel ids are left out, as are null and blank values; strings are trimmed, and nested values
  // are written as compact JSON.
  Json attrs = Json::parse(R"({"zeta": 1, "alpha": true, "error": " boom ", "rpc_request_id": "r1",
      "component": "relay", "client_instance_id": "c", "tunnel_id": "t", "gone": null, "blank": "  ",
      "nested": {"a": [1, 2]}})");
  EXPECT_EQ(TunnelObserverService::formatTunnelEventAttrs(attrs),
            "\n    ↳ rpc_request_id=r1  ·  error=boom  ·  alpha=true  ·  nested={\"a\":[1,2]}  ·  zeta=1");

  Json longValue = {{"target", std::string(200, 'v')}};
  // 177 characters and three dots make 180, the longest value shown.
  EXPECT_EQ(TunnelObserverService::formatTunnelEventAttrs(longValue),
            "\n    ↳ target=" + std::string(177, 'v') + "...");

  // Entries of 3 + 180 units each: four fit in 900, the fifth does not.
  Json wide = Json::object();
  // Four entries take 4 * 183 = 732 units and five would take 915, over the limit even before
  // separators are counted.
  for (char k = 'a'; k <= 'g'; ++k) wide[std::string("k") + k] = std::string(200, k);
  std::string suffix = TunnelObserverService::formatTunnelEventAttrs(wide);
  EXPECT_NE(suffix.find("kd="), std::string::npos);
  EXPECT_EQ(suffix.find("ke="), std::string::npos);
  // The last key is checked too: once an entry does not fit, no later one may take its place.
  EXPECT_EQ(suffix.find("kg="), std::string::npos);
  // The first entry is kept whatever its length.
  Json huge = Json::object();
  huge["a"] = std::string(1000, 'x');
  EXPECT_NE(TunnelObserverService::formatTunnelEventAttrs(huge).find("a="), std::string::npos);
}

TEST(TunnelMetricsTest, GaugeReading) {
  const std::string metrics =
      "# HELP commands_poll_last_successful_timestamp_seconds x\n"
      "commands_poll_last_successful_timestamp_seconds_total 9\n"
      "commands_poll_last_successful_timestamp_seconds{a=\"b\"} 1.7e9 \n"
      "commands_poll_last_successful_timestamp_seconds 5\n";
  // The first sample with exactly this name counts. The HELP line and the longer name ending in
  // _total are passed over, the labels are skipped, and the 5 on the last line is not reached.
  EXPECT_EQ(TunnelObserverService::metricGauge(metrics, "commands_poll_last_successful_timestamp_seconds"), 1.7e9);
  EXPECT_FALSE(TunnelObserverService::metricGauge("other 1\n", "commands_poll_last_successful_timestamp_seconds"));
  // An exponent without digits makes the value invalid; it is not read as 1.
  EXPECT_FALSE(TunnelObserverService::metricGauge("g 1e\n", "g"));
  // Neither the labels nor the blanks before the value run across a line end.
  EXPECT_FALSE(TunnelObserverService::metricGauge("g\n5\n", "g"));
  EXPECT_FALSE(TunnelObserverService::metricGauge("g{a=\"x\n\"} 5\n", "g"));
  EXPECT_FALSE(TunnelObserverService::metricGauge("g{a=\"x\r\"} 5\n", "g"));
  // The first line never closes its labels and is given up. The search goes on at the next line,
  // where 4 is read up to the CRLF.
  EXPECT_EQ(TunnelObserverService::metricGauge("g{a=\"x\"\ng{} 4\r\ng 5", "g"), 4);
}

// The desktop toolkit adopts the user's locale, whose decimal separator may
// be a comma; metrics always write a point.
TEST(TunnelMetricsTest, GaugeReadingIgnoresTheNumericLocale) {
  test::TempDir dir;
  // The locale is built in the test folder, since a machine may not have it installed. Where that
  // is impossible the test is skipped, not failed.
  std::string build = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "cannot build a comma-decimal locale here";
  // Tells the C library to look for locales in the test folder, and so must be set before the
  // locale is loaded.
  test::ScopedEnv locpath("LOCPATH", dir.path().c_str());
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "comma-decimal locale not loadable";
  // Under this locale strtod would stop at the point and read 1. The value is taken first and
  // compared only once the old locale is back, so the comparison and its output do not run under
  // the changed one.
  std::optional<double> value = TunnelObserverService::metricGauge("g 1.5e9\n", "g");
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(value, 1.5e9);
}

TEST(TunnelBaseUrlTest, Forms) {
  EXPECT_EQ(tunnelBaseUrl(" 127.0.0.1:9000// "), "http://127.0.0.1:9000");
  EXPECT_EQ(tunnelBaseUrl("HTTPS://host:1/"), "HTTPS://host:1");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
