#pragma once

// Reads Serena's own log files for the tunnel observer: finds the log of a
// profile's project among the dated folders under ~/.serena/logs, tells
// which project each log (and each of its lines) belongs to, and reads the
// recent lines as console records, the live tail and token estimates.
//
// Every read is bounded: a log is never read whole, growth is read in
// chunks, and a remembered unterminated line is capped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "models/tunnel_profile.h"
#include "services/tunnel/tunnel_observer_service.h"

namespace harbright {

class SerenaLogReader : public SerenaPresenceSource {
 public:
  struct Options {
    Clock* clock = nullptr;  // systemClock() when null
    // Tool payloads of lines stamped before this are not counted.
    WallTime sessionStartedAt{};
  };

  // Limits of the reads.
  static constexpr std::size_t kRecordLimit = 520;
  static constexpr std::size_t kMaxCandidateFolders = 4;
  static constexpr std::size_t kMaxCandidates = 96;
  static constexpr std::size_t kStatBatch = 128;
  static constexpr uint64_t kOwnerBytes = 32768;
  static constexpr uint64_t kRecordWindowBytes = 220000;
  static constexpr uint64_t kFirstLookThreshold = 98304;
  static constexpr uint64_t kFirstLookTailBytes = 65536;
  static constexpr uint64_t kFirstTokenReadBytes = 524288;
  static constexpr uint64_t kHistoryReadBytes = 262144;
  static constexpr std::size_t kHistoryLogs = 24;
  // Growth is read at most this much at a time, the loop running between.
  static constexpr std::size_t kChunkBytes = 1024 * 1024;
  // A live tail further behind than this (after a long hidden period) skips
  // ahead to the last window instead of crawling through the backlog.
  static constexpr uint64_t kLiveSkipAheadBytes = 4 * 1024 * 1024;
  // An unterminated line longer than this is dropped up to its line end.
  static constexpr std::size_t kMaxPartialLineBytes = 64 * 1024;
  static constexpr std::chrono::seconds kCandidatesFreshFor{30};
  static constexpr std::chrono::seconds kLookupFreshFor{12};
  static constexpr std::chrono::seconds kLiveLookupFreshFor{5};

  explicit SerenaLogReader(Options options);
  ~SerenaLogReader() override;
  SerenaLogReader(const SerenaLogReader&) = delete;
  SerenaLogReader& operator=(const SerenaLogReader&) = delete;

  // SerenaPresenceSource.
  Task<SerenaPresenceInputs> readPresenceInputs(TunnelProfile profile) override;
  Task<std::optional<WallTime>> historicalLastActivity(TunnelProfile profile) override;
  Task<bool> primeLiveTail(TunnelProfile profile) override;
  Task<std::string> readLiveDelta(TunnelProfile profile) override;
  Task<std::map<std::string, int64_t>> estimateSessionTokens(std::vector<TunnelProfile> profiles) override;
  void dispose() override;

  // Building blocks, public so that they are tested directly.  None fails.

  // The recent log files, newest first (cached for 30 s, single-flight).
  Task<std::vector<std::string>> _recentSerenaLogCandidates();
  // The log of the profile's project, or none.
  Task<std::optional<std::string>> _findSerenaNativeLog(TunnelProfile profile);
  // The project's recent console records (at most 520).
  Task<std::vector<TunnelConsoleRecord>> _readSerenaNativeRecords(TunnelProfile profile);
  Task<bool> _serenaLogMatchesProject(std::string log, std::string projectKey);
  // The owner project of a log (normalised), cached for the reader's life.
  std::optional<std::string> _serenaLogOwnerProject(const std::string& log);
  // The project of the last activation line of a log (normalised), scanned
  // incrementally and single-flight per log.
  Task<std::optional<std::string>> _currentSerenaProjectPath(std::string log);
  Task<int64_t> _updateSessionTokenEstimate(TunnelProfile profile);
  Task<std::optional<WallTime>> _recoverHistoricalLastActivity(TunnelProfile profile);

  static std::optional<SerenaActivityState> _latestSerenaToolState(const std::vector<TunnelConsoleRecord>& records);
  static std::string _restoreSerenaRawLayout(std::string_view line);
  // The process in a log's file name is a Serena that still runs: it exists
  // (kill 0 and /proc, no child per check) and its command line names Serena.
  static bool _isRunningSerenaPid(int pid);

  // How many cached entries are keyed by log path (for the tests of cache
  // pruning).
  std::size_t _cachedLogPathCount() const;

 private:
  struct RecordCache {
    std::string path;
    uint64_t length = 0;
    std::vector<TunnelConsoleRecord> records;
  };
  // Where the incremental reading of one log stands.
  struct LineCursor {
    uint64_t offset = 0;
    std::string pending;         // bytes of the unterminated last line
    bool skipToLineEnd = false;  // the next bytes continue a line that is not ours to read
    std::string currentProject;  // normalised
  };
  struct ScanState {
    LineCursor cursor;
    bool known = false;  // cursor.currentProject is set
  };
  struct LiveTail {
    std::optional<std::string> path;
    std::optional<std::chrono::steady_clock::time_point> lookupAt;
    std::optional<LineCursor> cursor;
    std::optional<Task<void>> last;  // the tail read in progress, so reads never overlap
  };
  struct TokenTail {
    std::optional<std::string> path;
    // Per log file, so a log the project returns to goes on where it was.
    std::map<std::string, LineCursor> logs;
    int64_t total = 0;
    std::unique_ptr<SingleFlight<int64_t>> update = std::make_unique<SingleFlight<int64_t>>();
  };

  Task<std::optional<std::vector<std::string>>> _scanRecentSerenaLogCandidates();
  Task<std::optional<std::string>> _scanCurrentSerenaProjectPath(std::string log);
  Task<int64_t> _runTokenUpdate(TunnelProfile profile);
  Task<bool> _primeLiveTailAfter(std::optional<Task<void>> previous, TunnelProfile profile);
  Task<std::string> _readLiveDeltaAfter(std::optional<Task<void>> previous, TunnelProfile profile);
  Task<std::string> _readLiveDelta(TunnelProfile profile);
  void _pruneLogPathCaches(const std::vector<std::string>& candidates);
  void _forgetLiveTail(const std::string& key);
  std::chrono::steady_clock::time_point _now() const { return _clock.monotonicNow(); }

  Clock& _clock;
  WallTime _sessionStartedAt;
  LifeToken _life;

  std::vector<std::string> _recentCandidates;
  std::optional<std::chrono::steady_clock::time_point> _recentCandidatesAt;
  std::unique_ptr<SingleFlight<std::optional<std::vector<std::string>>>> _recentCandidatesScan;
  std::map<std::string, std::string> _serenaLogByProject;
  std::map<std::string, std::chrono::steady_clock::time_point> _serenaLogLookupAt;
  std::map<std::string, RecordCache> _recordCache;
  std::map<std::string, std::optional<std::string>> _logOwnerByFile;
  std::map<std::string, std::unique_ptr<SingleFlight<std::optional<std::string>>>> _currentProjectScans;
  std::map<std::string, ScanState> _scans;
  std::map<std::string, LiveTail> _liveTail;
  std::map<std::string, TokenTail> _tokenTail;
};

}  // namespace harbright
