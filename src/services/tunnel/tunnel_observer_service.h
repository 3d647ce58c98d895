#pragma once

// The read-only observer of tunnel-client profiles: lists them through the
// tunnel client, reads their profile files and probes their local HTTP
// endpoints for health and AI presence.  It never starts, stops or edits
// anything.  Every owner builds its own observer; observers share nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/text/json.h"
#include "models/tunnel_profile.h"
#include "services/processes/executable_resolver.h"
#include "services/processes/process_discovery_service.h"

namespace harbright {

struct TunnelObserverResult {
  std::vector<TunnelProfile> profiles;    // probed, sorted by name ignoring case; empty on error
  std::optional<std::string> executable;  // the tunnel client that was run
  std::optional<std::string> error;       // why discovery failed
};

// The whole chain of one tunnel: control-plane session, MCP channels and
// response path.
struct TunnelControlPlaneProbeResult {
  bool healthy = false;
  std::string message;                 // one English sentence on the outcome
  std::optional<WallTime> lastPollAt;  // the last successful control-plane poll, when known
  bool requiresRestart = false;        // the session is gone; only a restart helps
};

// One console line with what orders it: tunnel events count up from 0 in
// event order, Serena lines from 1000000 in file order.
struct TunnelConsoleRecord {
  WallTime time;
  std::string line;
  int64_t order = 0;
};

// The newest Serena tool marker of a project.
struct SerenaActivityState {
  WallTime time;
  bool toolRunning = false;
};

struct SerenaPresenceInputs {
  std::vector<TunnelConsoleRecord> records;  // the project's recent Serena lines
  std::optional<SerenaActivityState> newestToolMarker;
};

// Where presence learns about Serena's own activity for a profile's project.
// The Serena log reader provides the real one.
class SerenaPresenceSource {
 public:
  virtual ~SerenaPresenceSource() = default;
  virtual Task<SerenaPresenceInputs> readPresenceInputs(TunnelProfile profile) = 0;
  // The time of the last tool result in older logs, when any.
  virtual Task<std::optional<WallTime>> historicalLastActivity(TunnelProfile profile) = 0;

  // The live tail and the token estimates; a source without logs has none.
  virtual Task<bool> primeLiveTail(TunnelProfile) { return Task<bool>::fromValue(false); }
  virtual Task<std::string> readLiveDelta(TunnelProfile) { return Task<std::string>::fromValue(std::string()); }
  virtual Task<std::map<std::string, int64_t>> estimateSessionTokens(std::vector<TunnelProfile>) {
    return Task<std::map<std::string, int64_t>>::fromValue({});
  }
  // The owning observer is disposed: abandon work in flight.
  virtual void dispose() {}
};

// Tokens of an MCP payload: a quarter per code point up to U+007F, two
// thirds per other code point, rounded up.
int64_t estimateMcpPayloadTokens(std::string_view text);

// Knows of no Serena activity at all.
class NoSerenaPresenceSource : public SerenaPresenceSource {
 public:
  Task<SerenaPresenceInputs> readPresenceInputs(TunnelProfile profile) override;
  Task<std::optional<WallTime>> historicalLastActivity(TunnelProfile profile) override;
};

// "http://" + the trimmed address without trailing "/", unless it already
// starts with "http" in any case.
std::string tunnelBaseUrl(const std::string& healthAddress);

class TunnelObserverService {
 public:
  struct Options {
    // Finds the tunnel-client executable; the resolver over the current data
    // directory when empty.
    std::function<std::optional<std::string>()> locateTunnelClient;
    Clock* clock = nullptr;  // systemClock() when null
    // The observer's own Serena log reader when null.
    std::shared_ptr<SerenaPresenceSource> serena;
    uint32_t profilesListTimeoutMs = 12000;
    uint32_t controlPlaneProbeTimeoutMs = 6000;  // the `health` command
  };

  TunnelObserverService();
  explicit TunnelObserverService(Options options);
  ~TunnelObserverService();
  TunnelObserverService(const TunnelObserverService&) = delete;
  TunnelObserverService& operator=(const TunnelObserverService&) = delete;

  // Never fails: failures are in the result's error.
  Task<TunnelObserverResult> discover();
  // Never fails for a missing or unreadable script file: falls back to the
  // command.
  Task<TunnelProfile> parseProfileYaml(std::string path, std::string name, std::string text);

  // Reports a failure at once (recovery decisions).
  Task<TunnelProfile> probeHealth(TunnelProfile profile);
  // Forgives one failed request in a row (display on every refresh).
  Task<TunnelProfile> probeDisplayHealth(TunnelProfile profile);

  // Never fail: every failure is a result.
  Task<TunnelControlPlaneProbeResult> probeControlPlane(TunnelProfile profile);
  Task<bool> probeLocalLiveness(TunnelProfile profile);

  // Abandons requests in flight; the observer is not used afterwards.
  void dispose();

  // The Serena log of a profile's project: the console's live tail (new
  // whole lines) and the tokens of tool payloads since this observer began,
  // by name key.  None of them fails.
  Task<bool> primeSerenaLiveTail(TunnelProfile profile) { return _serena->primeLiveTail(std::move(profile)); }
  Task<std::string> readSerenaLiveDelta(TunnelProfile profile) { return _serena->readLiveDelta(std::move(profile)); }
  Task<std::map<std::string, int64_t>> estimateSessionTokensByProfile(std::vector<TunnelProfile> profiles) {
    return _serena->estimateSessionTokens(std::move(profiles));
  }

  // Console formatting of one tunnel event, exposed for the console views'
  // tests and benchmarks.
  static std::string formatTunnelEventAttrs(const Json& attrs);
  static std::optional<double> metricGauge(const std::string& metrics, const std::string& name);

  // Building blocks of the control-plane probe, public for their tests and
  // benchmarks.
  static bool _controlPlaneFailureRequiresRestart(const std::string& text);
  struct ResponseCounts {
    int64_t ok = 0;      // 2xx responses on a /response path
    int64_t errors = 0;  // 5xx responses on a /response path
  };
  static ResponseCounts _responseStatusCount(const std::string& metrics);

  WallTime sessionStartedAt() const { return _sessionStartedAt; }

  static constexpr std::size_t kConsoleLineLimit = 520;

  // One element of an /api/logs event list as a probe uses it.
  struct LogEvent {
    bool isObject = false;  // other elements are skipped
    std::optional<WallTime> time;
    bool forward = false;   // the dispatcher forwarded a command to the MCP server
    bool discover = false;  // ... with the rpc_request_id "openai-mcp-discover"
    std::string line;       // the console line, cut to what a console shows of a line
  };
  // The raw elements of the "events" list of a well-formed body; none when the
  // body is not plainly one (the full parse then decides).
  static std::optional<std::vector<std::string_view>> _rawLogEvents(std::string_view body);
  // Takes an /api/logs body as it arrives and keeps it whole but for the
  // middle of an event message's line too long for a console to hold: that
  // is checked and counted, and left as a count in the text kept, which the
  // message's reading takes as those characters.  What a probe makes of the
  // kept body is what it makes of the whole one.
  class LogsBodyReader {
   public:
    void add(std::string_view piece);
    // The body as kept; none when a part left out was not well-formed (the
    // whole body would not have been an event list either).
    std::optional<std::string> finish();

   private:
    struct Frame {
      bool object = false;
      bool valueNext = false;  // in an object: past the member's ':'
      std::string key;         // in an object: the member's name as written, cut short
    };
    enum class In { structure, string, key, message };
    // Takes what it can of `s` from `at`; gives where it stopped (short of
    // the end only for a character that the next piece completes).
    std::size_t _take(std::string_view s, std::size_t at, bool last);
    void _messageCharacter(std::string_view bytes, std::size_t units);
    void _plainRun(std::string_view run);
    void _endRun();
    void _spillTail();

    std::string _kept;
    std::string _carry;  // the start of a character that the next piece completes
    bool _bad = false;
    std::vector<Frame> _frames;
    In _in = In::structure;
    bool _escaped = false;  // in a string other than a message: after a backslash
    // The current line of a message: its characters so far, and once past
    // what is kept of its head, its tail so far with marks at character
    // starts and the characters left out before it.
    std::size_t _runUnits = 0;
    bool _inTail = false;
    std::string _tail;
    std::size_t _tailUnits = 0;
    std::vector<std::pair<std::size_t, std::size_t>> _tailMarks;  // (byte, units) in _tail
    std::size_t _leftOut = 0;
    std::size_t _spillAt = 0;  // the tail's size that has it spill again
  };

  // The events of an /api/logs body for the profile of observer key `key`;
  // none when the body is not an event list.
  std::optional<std::vector<LogEvent>> _readLogEvents(const std::string& key, const std::string& body);

 private:
  // Filled by the control-plane probe; presence probing only forgets entries.
  // Marks are monotonic times: only intervals are taken from them.
  struct TransportHealthState {
    bool initialized = false;
    int64_t errorResponses = 0;
    int64_t okResponses = 0;
    std::optional<int64_t> errorMarkOkResponses;
    std::optional<std::chrono::steady_clock::time_point> errorAt;
    std::optional<std::chrono::steady_clock::time_point> saturatedSince;
  };

  Task<TunnelObserverResult> _discoverNow();
  Task<TunnelObserverResult> _discoverAfter(Task<TunnelObserverResult> running);
  Task<std::vector<TunnelProfile>> _readListedProfiles(std::string listOutput);
  Task<TunnelProfile> _probeHealth(TunnelProfile profile, bool display);
  Task<TunnelProfile> _preserveLastActivity(TunnelProfile passed, std::optional<TunnelProfile> cached,
                                            TunnelProfile result);
  Task<TunnelProfile> _probeAiPresence(TunnelProfile passed, TunnelProfile ready, std::string baseUrl);
  Task<std::optional<bool>> _probePresenceControlPlane(std::string baseUrl, WallTime now);
  TunnelProfile _mergeCachedPresence(const TunnelProfile& ready, const TunnelProfile& cached,
                                     const SerenaPresenceInputs& serena, WallTime now);
  Task<TunnelControlPlaneProbeResult> _probeControlPlane(TunnelProfile profile);
  // A failure message, or nothing when the runtime status passed.
  Task<std::optional<std::string>> _probeRuntimeStatus(TunnelProfile profile, std::string baseUrl);
  Task<std::optional<std::string>> _probeTransportMetrics(std::string key, std::string baseUrl);
  std::optional<std::string> _judgeTransportMetrics(const std::string& key, const std::string& metrics);
  void _forgetLiveness(const std::string& key);
  void _store(const std::string& key, const TunnelProfile& profile);

  Options _options;
  ExecutableResolver _resolver;
  Clock& _clock;
  ProcessDiscoveryService _processes;
  std::shared_ptr<SerenaPresenceSource> _serena;
  WallTime _sessionStartedAt;
  LifeToken _life;

  // The discovery that runs now, and the one the callers that came meanwhile
  // will share.
  SingleFlight<TunnelObserverResult> _discovery;
  std::optional<Task<TunnelObserverResult>> _nextDiscovery;

  std::map<std::string, TunnelProfile> _lastProfiles;
  std::map<std::string, WallTime> _lastLogsFetchAt;
  std::map<std::string, int> _displayFailures;
  std::map<std::string, TransportHealthState> _transportHealth;
  // The large events of the last /api/logs read, by observer key.
  struct KnownLogEvent {
    uint64_t digest;
    std::size_t bytes;
    LogEvent event;
  };
  std::map<std::string, std::vector<KnownLogEvent>> _knownLogEvents;
  // The last large body read whole, by observer key: the same bytes again
  // give the same events without being looked at further.
  struct KnownLogBody {
    uint64_t digest;
    std::size_t bytes;
    std::vector<LogEvent> events;
  };
  std::map<std::string, KnownLogBody> _knownLogBodies;
};

}  // namespace harbright
