/*
 * Runs whole scans against fake programs and a local feed server, and checks both the returned
 * status and the cache written from it. A scan finds each tool, probes its version with a command,
 * optionally looks up the latest release, and stores the result. Most tests place programs and
 * write their scenarios first, then start the scan, since the probes read both. The later tests
 * cover lookups that stall and scans that overlap, where the order in which scans begin and end
 * decides what the cache keeps.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/environment_setup_fixture.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

class EnvironmentScanTest : public test::EnvironmentSetupFixture {};

TEST_F(EnvironmentScanTest, NothingInstalledGivesThreeNotFoundStatusesAndWritesTheCache) {
  EnvironmentStatus status = test::await(service().scan());
  for (const ToolStatus* tool : {&status.uv(), &status.serena(), &status.tunnelClient()}) {
    EXPECT_FALSE(tool->installed());
    EXPECT_EQ(tool->path(), "");
    EXPECT_EQ(tool->version(), "Not detected");
    EXPECT_EQ(tool->message(), "Not installed or not found on PATH.");
    EXPECT_EQ(tool->updateMessage(), "");
  }
  EXPECT_EQ(status.uv().name(), "uv");
  EXPECT_EQ(status.serena().name(), "Serena");
  EXPECT_EQ(status.tunnelClient().name(), "tunnel-client");
  EXPECT_FALSE(status.codexPluginInstalled());
  EXPECT_EQ(status.runtimeCredentialCount(), 0);
  EXPECT_EQ(status.message(), "");
  auto cached = service().loadCachedStatusSync();
  ASSERT_TRUE(cached);
  // The cache has to give back every compared field, so a status field that is not stored would
  // break this equality.
  EXPECT_EQ(*cached, status);
  EXPECT_TRUE(server.requests().empty()) << "a scan without update checks makes no request";
}

TEST_F(EnvironmentScanTest, ProbesReadTheVersionFromEitherStreamAndKeepTheRuntimeKeyForTheTunnelClientOnly) {
  // The key sits in this process's own environment, which child processes would inherit by
  // default. The log checks below show that it is withheld from uv and passed on to tunnel-client.
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "sk-live-secret");
  place("uv", launcherDir() + "/uv");
  // The version arrives on stderr with a second line behind it; only "uv 0.5.1" may end up as the
  // version.
  test::writeScenario(uvScenario(), {{"argLog", scratch.file("uv.log")},
                                     {"commands", {{"--version", {{"stderr", "uv 0.5.1\nmore\n"}}}}}});
  place("serena", pathBin() + "/serena");
  test::writeScenario(serenaScenario(),
                      {{"version", {{"stdout", "serena 0.1.4\nTraceback: broken\n"}, {"exitCode", 1}}}});
  place("tunnel-client", dataDir() + "/bin/tunnel-client");

  EnvironmentStatus status = test::await(service().scan());
  EXPECT_TRUE(status.uv().installed());
  EXPECT_EQ(status.uv().path(), launcherDir() + "/uv");
  EXPECT_EQ(status.uv().version(), "uv 0.5.1");
  EXPECT_EQ(status.uv().message(), "Ready");
  EXPECT_FALSE(status.serena().installed()) << "outside the launcher folder a failing Serena is not stale";
  EXPECT_EQ(status.serena().version(), "serena 0.1.4");
  EXPECT_EQ(status.serena().message(), "serena 0.1.4\nTraceback: broken");
  EXPECT_TRUE(status.tunnelClient().installed());
  EXPECT_EQ(status.tunnelClient().version(), "tunnel-client 1.2.0");
  EXPECT_EQ(status.runtimeCredentialCount(), 1) << "the environment's key counts";

  auto uvLog = logLines(scratch.file("uv.log"));
  // One run is expected, so a scan must not probe the same tool twice. The assertion also guards
  // the index below.
  ASSERT_EQ(uvLog.size(), 1u);
  EXPECT_FALSE(uvLog[0]["runtimeKey"].get<bool>());
  auto tunnelLog = logLines(scratch.file("tunnel.log"));
  ASSERT_EQ(tunnelLog.size(), 1u);
  EXPECT_TRUE(tunnelLog[0]["runtimeKey"].get<bool>());
}

// The stale message invites the user to delete the launcher, so it must appear only when the
// launcher has shown that it cannot run: a non-zero exit or a failed start. A time-out proves
// nothing, as the program may merely be slow.
TEST_F(EnvironmentScanTest, OnlyALauncherThatFailsToRunIsStaleNotOneThatTimesOut) {
  std::string stale =
      "Stale Serena launcher detected. The Serena Agent package is not runnable and can be cleaned up safely.";
  std::string launcher = launcherDir() + "/serena";
  struct Case {
    const char* label;
    bool broken;
    nlohmann::json scenario;
    bool isStale;
  } cases[] = {
      {"non-zero exit", false, {{"version", {{"exitCode", 1}, {"stderr", "ModuleNotFoundError"}}}}, true},
      {"cannot start", true, nlohmann::json::object(), true},
      {"time-out", false, {{"version", {{"hang", true}}}}, false},
      {"runs", false, nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    // A short limit only where it is meant to pass; a loaded machine may be slow to start the others.
    auto o = options();
    if (std::string(c.label) == "time-out") o.commandLimits.versionProbe = 300;
    // The limits reach the service through rebuild, so this has to come before the probe.
    rebuild(o);
    if (c.broken) {
      placeBroken(launcher);
    } else {
      place("serena", launcher);
    }
    test::writeScenario(serenaScenario(), c.scenario);
    ToolStatus status = test::await(service()._probe("Serena", launcher));
    // Compares two truths, so the case fails both when the stale text is missing and when it
    // appears where it should not.
    EXPECT_EQ(status.message() == stale, c.isStale) << c.label << ": " << status.message();
    EXPECT_EQ(status.path(), launcher) << c.label;
    if (std::string(c.label) == "time-out") {
      EXPECT_FALSE(status.installed());
    }
    if (std::string(c.label) == "runs") {
      EXPECT_EQ(status.message(), "Ready");
    }
  }
}

TEST_F(EnvironmentScanTest, UpdateChecksGiveTheMessagesOfEachOutcome) {
  place("uv", launcherDir() + "/uv");
  place("tunnel-client", dataDir() + "/bin/tunnel-client");
  // One route per outcome: a newer release, a version padded with spaces that must be trimmed, and
  // a server error. The error of one feed must not spoil the results of the others.
  server.setRoutes({{"/repos/astral-sh/uv/releases/latest", {{"body", {{"tag_name", "0.6.0"}}}}},
                    {"/pypi/serena-agent/json", {{"body", {{"info", {{"version", " 0.1.4 "}}}}}}},
                    {"/repos/openai/tunnel-client/releases/latest", {{"status", 503}, {"body", "busy"}}}});
  EnvironmentStatus status = test::await(service().scan(true));
  EXPECT_TRUE(status.uv().updateAvailable());
  EXPECT_EQ(status.uv().latestVersion(), "0.6.0");
  EXPECT_EQ(status.uv().updateMessage(), "Update available: 0.6.0");
  EXPECT_FALSE(status.serena().updateAvailable()) << "a tool that is not installed has no update";
  EXPECT_EQ(status.serena().updateMessage(), "Latest stable: 0.1.4");
  EXPECT_FALSE(status.tunnelClient().updateAvailable());
  EXPECT_EQ(status.tunnelClient().updateMessage(), "Update check unavailable: HTTP 503 while checking 127.0.0.1");
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request["headers"]["user-agent"], "Harbright");
    EXPECT_EQ(request["headers"]["accept"], "application/json");
  }

  // A scan without update checks keeps what the last check found.
  EnvironmentStatus later = test::await(service().scan());
  // The second scan asked no feed, so these texts can only come from the earlier result being
  // carried over.
  EXPECT_EQ(later.uv().updateMessage(), "Update available: 0.6.0");
  EXPECT_EQ(later.tunnelClient().updateMessage(), "Update check unavailable: HTTP 503 while checking 127.0.0.1");

  // The second round covers an equal version, a reply that is not the expected object, and a tag
  // without a version. "nightly" yields no version, so the latest version stays empty and the
  // message says it is unavailable.
  server.setRoutes({{"/repos/astral-sh/uv/releases/latest", {{"body", {{"tag_name", "0.5.1"}}}}},
                    {"/pypi/serena-agent/json", {{"body", "[1, 2]"}}},
                    {"/repos/openai/tunnel-client/releases/latest", {{"body", {{"tag_name", "nightly"}}}}}});
  EnvironmentStatus again = test::await(service().scan(true));
  // The placed uv was older than 0.6.0 but is not older than 0.5.1, so the fresh answer replaces
  // the carried-over "Update available".
  EXPECT_EQ(again.uv().updateMessage(), "Latest stable: 0.5.1");
  EXPECT_EQ(again.serena().updateMessage(), "Update check unavailable: Unexpected update metadata response.");
  EXPECT_EQ(again.tunnelClient().updateMessage(), "Latest version unavailable.");
  EXPECT_EQ(again.tunnelClient().latestVersion(), "");
}

TEST_F(EnvironmentScanTest, PlainHttpFeedsOutsideLoopbackAreRefused) {
  auto o = options();
  // Names under .invalid are reserved and never resolve. The expected text must therefore come
  // from the address check itself and not from a failed connection.
  o.releasesApiBase = "http://example.invalid";
  rebuild(o);
  ToolStatus status = test::await(
      service()._withUpdateInfo("uv", ToolStatus({"uv", true, "/x/uv", "0.1.0", "", false, "", "Ready"})));
  EXPECT_EQ(status.updateMessage(),
            "Update check unavailable: Refused to check for updates at an address that is not HTTPS.");
}

// Three lookups side by side, each failing in its own phase or answering: each
// tool gets its own outcome, the scan ends within one lookup's limits and the
// cache holds what it found.
TEST_F(EnvironmentScanTest, EachLookupEndsOnItsOwnWhateverPhaseItsFeedStopsIn) {
  place("uv", launcherDir() + "/uv");
  place("tunnel-client", dataDir() + "/bin/tunnel-client");
  auto o = options();
  // Three different values let the expected messages show which limit ended a lookup.
  o.httpTimeouts.metadataConnect = 300;
  o.httpTimeouts.metadataResponse = 400;
  o.httpTimeouts.metadataBody = 500;
  rebuild(o);
  // Stopping before the head runs into the 400 ms response limit; stopping after it satisfies that
  // limit and runs into the 500 ms body limit. The third feed answers at once and must not be held
  // back or lost.
  server.setRoutes({{"/repos/astral-sh/uv/releases/latest", {{"hang", "beforeHead"}}},
                    {"/pypi/serena-agent/json", {{"hang", "afterHead"}, {"body", {{"info", {{"version", "0.1.4"}}}}}}},
                    {"/repos/openai/tunnel-client/releases/latest", {{"body", {{"tag_name", "v1.3.0"}}}}}});
  const std::string feed = "127.0.0.1:" + std::to_string(server.port());
  auto started = std::chrono::steady_clock::now();
  EnvironmentStatus status = test::await(service().scan(true), 10000);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status.uv().updateMessage(),
            "Update check unavailable: " + feed + " did not send a response within 400 ms.");
  EXPECT_EQ(status.serena().updateMessage(),
            "Update check unavailable: The response body from " + feed + " did not arrive within 500 ms.");
  EXPECT_EQ(status.tunnelClient().updateMessage(), "Update available: 1.3.0");
  EXPECT_EQ(status.tunnelClient().latestVersion(), "1.3.0");
  // Side by side: one lookup's limits (and the probes), not the three in a row.
  EXPECT_LT(took, std::chrono::milliseconds(300 + 400 + 500 + 1000));
  ASSERT_TRUE(service().loadCachedStatusSync());
  EXPECT_EQ(*service().loadCachedStatusSync(), status);
}

// A feed that takes every connection and never answers, until it closes.
class SilentFeed {
 public:
  // The socket listens but accept is never called. The kernel completes connections into the
  // backlog, so a client connects, sends its request and then waits for an answer that does not
  // come.
  SilentFeed() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads it back
    // into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(_fd, 16) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // A fatal assertion cannot be used in a constructor, so the failure is recorded and
      // construction goes on.
      ADD_FAILURE() << "no loopback listener";
    }
    _port = ntohs(address.sin_port);
  }
  ~SilentFeed() { close(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(_port); }
  // Resets the waiting connections.
  void close() {
    if (_fd >= 0) ::close(_fd);
    // Marks the descriptor as closed, so the destructor does not close the same number again after
    // it may have been reused. The port is kept, so base() still gives the address after closing.
    _fd = -1;
  }

 private:
  int _fd = -1;
  int _port = 0;
};

// A slow scan with the update check that ends after a quick one without it
// leaves the quick one's tools in the cache, with its own update information
// added; the slow one still answers its caller, and a scan begun after both is
// written whole.
TEST_F(EnvironmentScanTest, ASlowCheckEndingLastAddsItsUpdateInformationToTheNewerScan) {
  SilentFeed feed;
  auto o = options();
  o.releasesApiBase = feed.base();
  o.packageIndexBase = feed.base();
  rebuild(o);
  // The slow scan has to look for uv within this call, before the next line places it; otherwise
  // the check below that it found none would fail.
  Task<EnvironmentStatus> slow = service().scan(true);
  place("uv", launcherDir() + "/uv");  // the quick scan finds a tool the slow one did not
  EnvironmentStatus quick = test::await(service().scan(false));
  // Proves that the two scans really overlap. If the slow one had already ended, the merge checked
  // below would not be exercised.
  ASSERT_FALSE(slow.done());
  ASSERT_TRUE(service().loadCachedStatusSync());
  EXPECT_EQ(*service().loadCachedStatusSync(), quick);

  // Ends the pending lookups of the slow scan, which can now finish after the newer one.
  feed.close();
  EnvironmentStatus late = test::await(slow);
  EXPECT_TRUE(late.uv().updateMessage().starts_with("Update check unavailable: ")) << late.uv().updateMessage();
  EXPECT_FALSE(late.uv().installed());
  auto cached = service().loadCachedStatusSync();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->uv().installed()) << "the newer scan's tools stay";
  EXPECT_EQ(cached->uv().updateMessage(), late.uv().updateMessage());
  // The expected merge takes the tools from the quick scan and the update information from the
  // slow one. Writing the late status whole would turn uv back into not installed.
  EXPECT_EQ(*cached, quick.withUpdateInfoOf(late));

  // The feed is closed by now, so these lookups fail as well. Their messages still make the status
  // differ from the quick one, and since no newer scan exists the cache must equal it without any
  // merging.
  EnvironmentStatus newest = test::await(service().scan(true));
  EXPECT_NE(newest, quick);
  EXPECT_EQ(*service().loadCachedStatusSync(), newest);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
