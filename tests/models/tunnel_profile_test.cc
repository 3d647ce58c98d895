/*
 * Covers the tunnel profile value: how its state, last message, AI flags, client name and activity
 * time turn into a presence label and detail, when a message counts as an upstream failure, what
 * copyWith keeps, and how lookup keys are normalised. The tests start from the same freshly loaded
 * profile and change it through copyWith. Activity times are built in local time because the
 * detail text shows local time.
 */
#include "models/tunnel_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// Name and path are parameters because the key tests vary them; the other values are fixed so that
// tests can check they survive a copy.
TunnelProfile fresh(std::string name = "Alpha", std::string path = "/p/alpha.yaml") {
  return TunnelProfile::fromFile(std::move(name), std::move(path), "yaml", "127.0.0.1:9000", "serena", "", "/src/a",
                                 "tun_1");
}

// 09:05:07 local time today.
WallTime localMorning() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  // A negative value makes mktime work out whether daylight saving applies at that time. Keeping
  // the flag from the current time could shift the result by an hour on a day when the clocks
  // change.
  local.tm_isdst = -1;
  // The extra 400 ms must not show in the detail text, which has whole seconds only.
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(400);
}

TEST(TunnelProfileTest, FreshProfileIsCheckingWithItsMessage) {
  TunnelProfile p = fresh();
  EXPECT_EQ(p.state(), TunnelProfileState::unknown);
  EXPECT_EQ(p.presenceState(), TunnelPresenceState::checking);
  EXPECT_EQ(p.presenceStatusText(), "Checking");
  EXPECT_EQ(p.presenceDetail(), "Not checked");
  EXPECT_FALSE(p.pid());
  EXPECT_FALSE(p.isBusy());
}

TEST(TunnelProfileTest, PresenceLabelAndDetailFollowStateMessageAndFlags) {
  struct Case {
    TunnelProfileState state;
    std::string message;
    bool connected, active;
    std::string client;
    bool withTime;
    TunnelPresenceState presence;
    std::string label, detail;
  };
  // The state is decided first: a stopped profile is offline even with both AI flags set. While
  // starting, "restart" in the message, in any letter case, turns the label into "Reconnecting".
  // When ready, activity beats connection. The client name is trimmed, and a blank one becomes "AI
  // client". An unknown time shows as dashes for an active client, but is left out altogether for
  // a connected one.
  const std::vector<Case> cases = {
      {TunnelProfileState::stopped, "x", true, true, "", false, TunnelPresenceState::offline, "Offline",
       "Tunnel runtime stopped"},
      {TunnelProfileState::attention, "readyz returned 503", false, false, "", false, TunnelPresenceState::attention,
       "Attention", "readyz returned 503"},
      {TunnelProfileState::starting, "Auto-RESTART in progress", false, false, "", false,
       TunnelPresenceState::reconnecting, "Reconnecting", "Restoring tunnel runtime"},
      {TunnelProfileState::starting, "Launching", false, false, "", false, TunnelPresenceState::starting, "Starting",
       "Starting tunnel runtime"},
      {TunnelProfileState::ready, "", true, true, "ChatGPT", false, TunnelPresenceState::aiActive, "AI Active",
       "ChatGPT · MCP activity --:--:--"},
      {TunnelProfileState::ready, "", false, true, "  ", true, TunnelPresenceState::aiActive, "AI Active",
       "AI client · MCP activity 09:05:07"},
      {TunnelProfileState::ready, "", true, false, "ChatGPT", false, TunnelPresenceState::connected, "Connected",
       "ChatGPT connected"},
      {TunnelProfileState::ready, "", true, false, "", false, TunnelPresenceState::connected, "Connected",
       "AI client connected"},
      {TunnelProfileState::ready, "", true, false, " ChatGPT ", true, TunnelPresenceState::connected, "Connected",
       "ChatGPT connected · last activity 09:05:07"},
      {TunnelProfileState::ready, "", false, false, "", true, TunnelPresenceState::ready, "Ready",
       "Waiting for AI client"},
  };
  for (const auto& c : cases) {
    TunnelProfileChanges changes{.aiClientName = c.client,
                                 .isAiActive = c.active,
                                 .isAiConnected = c.connected,
                                 .lastMessage = c.message,
                                 .state = c.state};
    // Set only on request, so the other rows run with no activity time and reach the texts for an
    // unknown one.
    if (c.withTime) changes.lastAiActivityAt = localMorning();
    TunnelProfile p = fresh().copyWith(changes);
    SCOPED_TRACE(c.label + " / " + c.message);
    EXPECT_EQ(p.presenceState(), c.presence);
    EXPECT_EQ(p.presenceStatusText(), c.label);
    EXPECT_EQ(p.presenceDetail(), c.detail);
  }
}

TEST(TunnelProfileTest, UpstreamMcpFailureOnlyInAttention) {
  auto with = [](TunnelProfileState state, std::string message) {
    return fresh().copyWith({.lastMessage = std::move(message), .state = state}).hasUpstreamMcpFailure();
  };
  // The known phrases are found anywhere in the message and in any letter case. An ordinary
  // readiness error is no upstream failure, and in the stopped state even a matching phrase is
  // ignored.
  EXPECT_TRUE(with(TunnelProfileState::attention, "OAuth Discovery Failed for target"));
  EXPECT_TRUE(with(TunnelProfileState::attention, "bad MCP target"));
  EXPECT_TRUE(with(TunnelProfileState::attention, "Upstream MCP closed"));
  EXPECT_FALSE(with(TunnelProfileState::attention, "readyz returned 503"));
  EXPECT_FALSE(with(TunnelProfileState::stopped, "upstream mcp closed"));
}

TEST(TunnelProfileTest, CopyKeepsAbsentFieldsClearPidWinsAndTimeIsNeverRemoved) {
  WallTime t = localMorning();
  TunnelProfile p = fresh().copyWith({.lastAiActivityAt = t, .pid = 42});
  EXPECT_EQ(p.pid(), 42);
  // The clear flag beats a pid given in the same call, so 7 is not stored.
  TunnelProfile cleared = p.copyWith({.clearPid = true, .pid = 7});
  EXPECT_FALSE(cleared.pid());
  // An empty optional means "not given", so passing nullopt keeps the old time just as leaving the
  // field out would.
  TunnelProfile kept = p.copyWith({.lastAiActivityAt = std::nullopt, .lastMessage = "m"});
  EXPECT_EQ(kept.lastAiActivityAt(), t);
  EXPECT_EQ(kept.pid(), 42);
  EXPECT_EQ(kept.lastMessage(), "m");
  EXPECT_EQ(kept.name(), "Alpha");
  EXPECT_EQ(kept.tunnelId(), "tun_1");
  EXPECT_EQ(kept.command(), "serena");
}

TEST(TunnelProfileTest, Keys) {
  // After C++ escaping, the project path holds doubled and single backslashes and a double slash.
  // The project key is trimmed and lower-cased, and each run of separators becomes one "/", giving
  // "c:/src/app/sub/x".
  TunnelProfile p =
      fresh("  My Profile ", " /Home/U/Prof.yaml ").copyWith({.projectPath = " C:\\\\Src\\\\App\\Sub//x "});
  EXPECT_EQ(p.nameKey(), "my profile");
  // The file key keeps the path as given, spaces and capitals included, whereas the observer key
  // trims and lower-cases it.
  EXPECT_EQ(p.fileKey(), " /Home/U/Prof.yaml ");
  EXPECT_EQ(p.observerKey(), "/home/u/prof.yaml");
  EXPECT_EQ(p.projectKey(), "c:/src/app/sub/x");
  // A blank file path files observer caches under the name key.
  EXPECT_EQ(fresh(" Beta ", "   ").observerKey(), "beta");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
