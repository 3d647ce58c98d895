#pragma once

// Long-lived token-usage statistics: a lifetime total per tunnel profile and
// the tokens of every local day in eight three-hour slices.  The controller
// hands in Serena's cumulative per-profile session estimates; they become
// deltas, are kept in token-usage.json bound to the installation id, and are
// synchronised with the platform API (changes pushed, the history pulled at
// most every 12 hours and merged by maximum).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/http/http_client.h"
#include "core/storage/app_paths.h"
#include "core/text/json.h"
#include "models/token_usage_snapshot.h"

namespace harbright {

// The platform API's base address: the build's value when it is not blank,
// else the environment's, else the built-in default; trailing "/" runs are
// removed from the first two.
std::string platformApiBaseUrl(std::string_view buildValue, const std::optional<std::string>& environmentValue,
                               std::string_view builtInDefault);
// The same for this build: HARBRIGHT_PLATFORM_API_URL given to CMake, then
// ORLIMO_PLATFORM_API_URL; there is no built-in address.
std::string platformApiBaseUrl();

class TokenUsageService {
 public:
  static constexpr const char kFileName[] = "token-usage.json";
  static constexpr const char kBackupFileName[] = "token-usage.json.bak";
  static constexpr int kBuckets = 8;
  using Row = std::array<std::int64_t, kBuckets>;
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Options {
    Clock* clock = nullptr;  // systemClock() when null
    // Opening 7 s and the response head 10 s; the body gets 10 s and 4 MiB
    // so that a body that never ends cannot hold a synchronisation.
    HttpLimits limits{.connectMs = 7000, .responseMs = 10000, .bodyMs = 10000, .maxBodyBytes = 4 * 1024 * 1024};
  };

  TokenUsageService(std::string baseUrl, AppPaths paths);
  TokenUsageService(std::string baseUrl, AppPaths paths, Options options);
  TokenUsageService(const TokenUsageService&) = delete;
  TokenUsageService& operator=(const TokenUsageService&) = delete;

  // The configured address without blanks and trailing "/"; "" unless it is
  // https, or http to a loopback host.
  std::string apiBaseUrl() const;
  bool isConfigured() const { return !apiBaseUrl().empty(); }

  // Binds the statistics to an installation id and reads what the file
  // holds for it.
  TokenUsageSnapshot bindCached(const std::string& installationId);
  // Profile names to cumulative session token counts.  Never fails for a
  // file that cannot be written: the statistics stay in memory and the next
  // recording writes again.
  Task<TokenUsageSnapshot> recordSessionUsage(std::map<std::string, std::int64_t> sessionTotals);
  // Pushes pending changes; joins a running push.
  Task<void> syncNow();
  // Pulls the stored history (at most every 12 hours) and merges it.
  Task<TokenUsageSnapshot> refreshFromServer();

  TokenUsageSnapshot snapshot() const;

  // Profile or bucket keys in the order they were first marked.
  class KeySet {
   public:
    bool insert(const std::string& key);
    bool contains(const std::string& key) const { return _members.count(key) != 0; }
    bool empty() const { return _order.empty(); }
    const std::vector<std::string>& items() const { return _order; }
    template <typename Pred>
    void removeIf(Pred pred) {
      std::vector<std::string> kept;
      kept.reserve(_order.size());
      for (auto& key : _order) {
        if (pred(key)) {
          _members.erase(key);
        } else {
          kept.push_back(std::move(key));
        }
      }
      _order = std::move(kept);
    }
    void clear();

   private:
    std::vector<std::string> _order;
    std::unordered_set<std::string> _members;
  };

  const KeySet& dirtyProfileKeys() const { return _dirtyProfileKeys; }
  const KeySet& dirtyBucketKeys() const { return _dirtyBucketKeys; }
  std::int64_t pendingTokenDelta() const { return _pendingTokenDelta; }
  std::optional<WallTime> lastSyncAt() const { return _lastSyncAt; }
  std::optional<WallTime> lastRemoteRefreshAt() const { return _lastRemoteRefreshAt; }
  bool syncing() const { return _syncInFlight.running(); }

 private:
  // The file's text for the present state.
  std::string _encode() const;
  Clock& clock() const { return *_clock; }
  void readFile(const std::string& text);
  void prune();
  void persist(bool force);
  void persistQuietly();
  bool syncDue() const;
  Task<void> push();
  Task<Json> request(std::string method, std::string url, std::optional<std::string> body);
  void mergeHistory(const Json& reply);
  std::optional<WallTime> usableStoredTime(const std::optional<WallTime>& time) const;

  AppPaths _paths;
  std::string _configuredBaseUrl;
  std::string _installationId;
  std::optional<WallTime> _lastSyncAt;
  std::optional<SteadyTime> _lastSyncAttemptAt;
  std::optional<SteadyTime> _lastPersistAt;
  std::optional<WallTime> _lastRemoteRefreshAt;
  SingleFlight<void> _syncInFlight;
  std::int64_t _pendingTokenDelta = 0;
  std::map<std::string, std::int64_t> _lastSeenSessionTotals;
  std::map<std::string, std::int64_t> _totalsByProfile;
  std::map<std::string, std::string> _displayNameByProfile;
  std::map<std::string, Row> _bucketByDate;
  KeySet _dirtyProfileKeys;
  KeySet _dirtyBucketKeys;

  Clock* _clock;
  HttpLimits _limits;
  // Set by a bind whose file was there but not taken whole: it is kept as
  // the backup before the first write replaces it.
  bool _backUpBeforeWrite = false;
  // A recording whose write failed; the next recording writes again.
  bool _unsaved = false;
  bool _warnedWriteFailure = false;
  uint64_t _bindGeneration = 0;
  LifeToken _life;
};

}  // namespace harbright
