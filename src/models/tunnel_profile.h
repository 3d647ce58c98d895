#pragma once

// One tunnel-client profile as observed: the facts of its profile file plus
// its live state and AI presence.  An immutable value; changes are copies.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace harbright {

enum class TunnelProfileState { unknown, ready, stopped, starting, attention };

// What the window, the tray and the notifications show of a profile.  It is
// never stored: presenceState() derives it from the state, the message and
// the two AI flags, and that getter alone decides the precedence (stopped,
// attention, starting, ready, else checking).  The AI flags themselves come
// from the tunnel observer's health probe, which owns the activity windows.
enum class TunnelPresenceState {
  checking,      // not probed yet, or the last probe was inconclusive (state unknown)
  ready,         // the tunnel answers ready; no AI client is connected
  connected,     // ready, and the AI platform is connected (recent poll or activity)
  aiActive,      // ready, and an AI client is using the MCP server right now
  starting,      // the tunnel is being started
  reconnecting,  // the tunnel is being restarted (a starting message that says "restart")
  attention,     // the tunnel answers but is not healthy, or its file lacks the health address
  offline,       // the tunnel does not run or does not answer
};

using WallTime = std::chrono::system_clock::time_point;

// The English label of a presence ("Checking", "AI Active", ...).
std::string tunnelPresenceLabel(TunnelPresenceState presence);

// Project key: backslashes (doubled ones first) become "/", runs of "/"
// collapse, then trimmed and lower-cased.
std::string normalizeProjectKey(std::string_view projectPath);

// Every argument of copyWith; an absent one keeps the old value.  Fields are
// in the order designated initialisers need.
struct TunnelProfileChanges {
  std::optional<std::string> aiClientName{};
  bool clearPid = false;  // wins over pid
  std::optional<std::string> consoleText{};
  std::optional<std::string> healthAddress{};
  std::optional<bool> isAiActive{};
  std::optional<bool> isAiConnected{};
  std::optional<bool> isBusy{};
  std::optional<WallTime> lastAiActivityAt{};  // cannot be removed by a copy
  std::optional<std::string> lastMessage{};
  std::optional<std::string> mcpServerUrl{};
  std::optional<pid_t> pid{};
  std::optional<std::string> projectPath{};
  std::optional<std::string> rawYaml{};
  std::optional<TunnelProfileState> state{};
};

class TunnelProfile {
 public:
  // Every field, in declared order.
  struct Fields {
    std::string name{};
    std::string path{};
    std::string rawYaml{};
    std::string healthAddress{};
    std::string command{};
    std::string mcpServerUrl{};
    std::string projectPath{};
    std::string tunnelId{};
    TunnelProfileState state = TunnelProfileState::unknown;
    std::string lastMessage{};
    std::optional<pid_t> pid{};
    bool isBusy = false;
    std::string consoleText{};
    bool isAiConnected = false;
    bool isAiActive = false;
    std::optional<WallTime> lastAiActivityAt{};
    std::string aiClientName{};
    bool operator==(const Fields&) const = default;
  };

  explicit TunnelProfile(Fields fields) : _f(std::make_shared<const Fields>(std::move(fields))) {}
  // Copies share the fields (a console text runs to tens of kilobytes and a
  // snapshot's profiles are copied by every page that lists them); a moved
  // profile stays whole.
  TunnelProfile(const TunnelProfile&) = default;
  TunnelProfile& operator=(const TunnelProfile&) = default;

  // A profile as first read from its file: unknown, "Not checked", no live
  // facts.
  static TunnelProfile fromFile(std::string name, std::string path, std::string rawYaml, std::string healthAddress,
                                std::string command, std::string mcpServerUrl, std::string projectPath,
                                std::string tunnelId);

  TunnelProfile copyWith(const TunnelProfileChanges& changes) const;

  const std::string& name() const { return _f->name; }
  const std::string& path() const { return _f->path; }
  const std::string& rawYaml() const { return _f->rawYaml; }
  const std::string& healthAddress() const { return _f->healthAddress; }
  const std::string& command() const { return _f->command; }
  const std::string& mcpServerUrl() const { return _f->mcpServerUrl; }
  const std::string& projectPath() const { return _f->projectPath; }
  const std::string& tunnelId() const { return _f->tunnelId; }
  TunnelProfileState state() const { return _f->state; }
  const std::string& lastMessage() const { return _f->lastMessage; }
  const std::optional<pid_t>& pid() const { return _f->pid; }
  bool isBusy() const { return _f->isBusy; }
  const std::string& consoleText() const { return _f->consoleText; }
  bool isAiConnected() const { return _f->isAiConnected; }
  bool isAiActive() const { return _f->isAiActive; }
  const std::optional<WallTime>& lastAiActivityAt() const { return _f->lastAiActivityAt; }
  const std::string& aiClientName() const { return _f->aiClientName; }

  bool isReady() const { return _f->state == TunnelProfileState::ready; }
  TunnelPresenceState presenceState() const;
  std::string presenceStatusText() const { return tunnelPresenceLabel(presenceState()); }
  std::string presenceDetail() const;
  bool hasUpstreamMcpFailure() const;

  // The four keys by which the system files a profile.
  // The name trimmed and lower-cased (text::profileKey).
  std::string nameKey() const;
  const std::string& fileKey() const { return _f->path; }
  std::string observerKey() const;
  std::string projectKey() const { return normalizeProjectKey(_f->projectPath); }

  bool operator==(const TunnelProfile& other) const { return _f == other._f || *_f == *other._f; }

 private:
  std::shared_ptr<const Fields> _f;
};

}  // namespace harbright
