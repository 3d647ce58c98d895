/*
 * Finds the Serena log that belongs to a project and draws console records, live text, token
 * estimates and the last activity from it. Records, live text and estimates go through
 * _findSerenaNativeLog, which picks among the recent logs under the home folder and remembers its
 * choice by project key. Followers of a log keep a cursor, and feedCursor turns the new bytes into
 * whole lines, which are credited to the project of the latest activation line. The maps of the
 * reader are shared by coroutines that interleave at each co_await, so code checks its lifetime
 * after a wait and fetches map entries anew. SingleFlight merges parallel scans and estimates,
 * while live reads of one project queue behind each other.
 */
#include "services/tunnel/serena_log_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/async/delay.h"
#include "core/async/lifetime.h"
#include "core/process/process.h"
#include "core/saturating.h"
#include "core/storage/bounded_reader.h"
#include "core/text/regex.h"
#include "core/text/text.h"
#include "utils/serena_log_owner.h"

namespace harbright {

namespace {

// Records are numbered upwards from here in line order (1000000, 1000001, ...), which keeps lines
// with equal stamps in sequence.
constexpr int64_t kSerenaOrderBase = 1000000;

// Follows symbolic links and is true for a folder too; a failed stat, even for lack of permission,
// reads as absent.
bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string normalizedFolder(const std::string& folder) { return normalizeProjectKey(folder); }

// The text up to and including its last newline: a cut-off last line is
// not read as a whole one.
std::string_view completeLines(std::string_view bytes) {
  // "ab\ncd" gives "ab\n", and bytes without a newline give an empty view. The result points into
  // the caller's bytes and must not outlive them.
  std::size_t last = bytes.rfind('\n');
  return last == std::string_view::npos ? std::string_view() : bytes.substr(0, last + 1);
}

// Decoded lines of whole-line bytes (ending in "\n"); the empty piece after
// the last newline is not a line.
std::vector<std::string> decodedLines(std::string_view complete) {
  std::string text = normalizeLineEnds(text::decodeLenient(complete));
  std::vector<std::string> lines;
  // The pieces are views into the local text, so each is copied before the text goes away.
  for (std::string_view piece : splitAtNewlines(text)) lines.emplace_back(piece);
  // Just one empty piece is dropped, so blank lines inside the log survive: "a\n\n" yields "a" and
  // "".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Wraps a task into one that ends without a value or an error, so the next live read in the queue
// can wait for its predecessor without inheriting its failure.
template <typename T>
Task<void> finished(Task<T> task) {
  auto settled = co_await settle(task);
  (void)settled;
}

}  // namespace

// Charges one token for 4 ASCII characters and one for 1.5 other code points, rounding the sum up.
// Five ASCII letters and three three-byte characters give 5/4 + 3/1.5 = 3.25, so 4.
int64_t estimateMcpPayloadTokens(std::string_view text) {
  if (text.empty()) return 0;
  // Code points by their lead bytes: ASCII bytes, and lead bytes of longer
  // sequences (continuation bytes are 10xxxxxx).
  std::size_t ascii = 0;
  std::size_t continuation = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Eight bytes at a time: a high bit marks a non-ASCII byte, and a high
  // bit without the next lower one a continuation byte.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // The bound leaves the last 0 to 7 bytes to the loop below, so no load reaches past the end.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    // memcpy allows a load from an unaligned address. Only counts are taken from the word, so the
    // machine's byte order does not matter.
    std::memcpy(&word, bytes + i, 8);
    uint64_t high = (word & kHigh) >> 7;
    // The shift lifts bit 6 of each byte to bit 7; the bit that spills in from the neighbouring
    // byte lands in bit 0 and the mask drops it. For the bytes C3 A9, high marks both and follow
    // marks only A9.
    uint64_t follow = (word & ~(word << 1) & kHigh) >> 7;
    // One bit a byte: the multiply sums the bytes into the top one.
    ascii += 8 - static_cast<std::size_t>((high * 0x0101010101010101ULL) >> 56);
    // At most eight ones are added, so the sum fits the top byte.
    continuation += static_cast<std::size_t>((follow * 0x0101010101010101ULL) >> 56);
  }
  for (; i < text.size(); ++i) {
    unsigned char c = bytes[i];
    ascii += c < 0x80;
    continuation += (c & 0xC0) == 0x80;
  }
  // What is neither ASCII nor a continuation byte is taken as a lead byte, one for each longer
  // code point. C3 A9 after an "a" is 3 bytes: 3 - 1 - 1 = 1.
  std::size_t other = text.size() - ascii - continuation;
  return static_cast<int64_t>(std::ceil(static_cast<double>(ascii) / 4.0 + static_cast<double>(other) / 1.5));
}

// Without a clock in the options the system clock is used. The session start is the lower time
// limit for the lines that token estimates count.
SerenaLogReader::SerenaLogReader(Options options)
    : _clock(options.clock ? *options.clock : systemClock()),
      _sessionStartedAt(options.sessionStartedAt),
      _recentCandidatesScan(std::make_unique<SingleFlight<std::optional<std::vector<std::string>>>>()) {}

SerenaLogReader::~SerenaLogReader() { dispose(); }

// The lifetime ends first, so that coroutines resumed later stop at their ensureAlive instead of
// using the cleared state. The candidate scan is replaced, not reset, so that the pointer stays
// non-null.
void SerenaLogReader::dispose() {
  _life.dispose();
  _currentProjectScans.clear();
  _recentCandidatesScan = std::make_unique<SingleFlight<std::optional<std::vector<std::string>>>>();
}

// ---- the presence seam ----

Task<SerenaPresenceInputs> SerenaLogReader::readPresenceInputs(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  Task<std::vector<TunnelConsoleRecord>> reading = _readSerenaNativeRecords(std::move(profile));
  std::vector<TunnelConsoleRecord> records = co_await reading;
  ensureAlive(life);
  SerenaPresenceInputs inputs;
  // Must come before the move on the next line, which leaves the records empty.
  inputs.newestToolMarker = _latestSerenaToolState(records);
  inputs.records = std::move(records);
  co_return inputs;
}

Task<std::optional<WallTime>> SerenaLogReader::historicalLastActivity(TunnelProfile profile) {
  return _recoverHistoricalLastActivity(std::move(profile));
}

// ---- candidates ----

Task<std::vector<std::string>> SerenaLogReader::_recentSerenaLogCandidates() {
  // A fresh listing is served from memory; otherwise parallel callers share one scan of the disk.
  Lifetime life = _life.lifetime();
  if (_recentCandidatesAt && _now() - *_recentCandidatesAt < kCandidatesFreshFor) co_return _recentCandidates;
  Task<std::optional<std::vector<std::string>>> listing = _recentCandidatesScan->run(
      [this] { return _scanRecentSerenaLogCandidates(); });
  std::optional<std::vector<std::string>> listed = co_await listing;
  ensureAlive(life);
  // An unset result, from a missing home or log folder, becomes an empty list. It is not cached,
  // so the next call looks again.
  co_return listed.value_or(std::vector<std::string>{});
}

// Narrows in three steps: the newest dated folders, the mcp_*.txt files in them, then the most
// recently modified of those. The caches are replaced only at the end, so an abandoned scan leaves
// the former listing in place.
Task<std::optional<std::vector<std::string>>> SerenaLogReader::_scanRecentSerenaLogCandidates() {
  Lifetime life = _life.lifetime();
  // A blank USERPROFILE is not replaced by HOME.
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  if (!home || text::isBlank(home)) co_return std::nullopt;
  const std::string logs = std::string(home) + "/.serena/logs";

  DIR* top = ::opendir(logs.c_str());
  if (!top) co_return std::nullopt;
  std::vector<std::string> folders;
  for (errno = 0; dirent* entry = ::readdir(top); errno = 0) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // With flags 0 fstatat follows links, so a link to a folder counts as one.
    if (::fstatat(::dirfd(top), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode)) {
      folders.push_back(logs + "/" + name);
    }
  }
  ::closedir(top);
  // Dated folder names: the greatest are the newest.
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return text::compareUtf16(a, b) > 0; });
  // Cut before the folders are opened, which bounds the work however many days of logs exist.
  if (folders.size() > kMaxCandidateFolders) folders.resize(kMaxCandidateFolders);

  std::vector<std::string> files;
  for (const std::string& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    // A listing that fails half-way keeps what it found before.
    for (errno = 0; dirent* entry = ::readdir(dir); errno = 0) {
      std::string_view name = entry->d_name;
      // A file system may report an unknown type here, so only sure folders are dropped; the
      // S_ISREG test below settles the rest.
      if (entry->d_type == DT_DIR) continue;
      if (text::startsWith(name, "mcp_") && text::endsWith(name, ".txt"))
        files.push_back(folder + "/" + std::string(name));
    }
    ::closedir(dir);
  }

  struct Stamped {
    std::string path;
    struct timespec modified;
  };
  std::vector<Stamped> stamped;
  stamped.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Let the loop run between batches of stats.
    if (i > 0 && i % kStatBatch == 0) {
      co_await nextTurn();
      ensureAlive(life);
    }
    struct stat info {};
    // A log deleted since the listing fails the stat and is just left out.
    if (::stat(files[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    stamped.push_back({files[i], info.st_mtim});
  }
  // Newest first, by seconds and then nanoseconds. The stable sort keeps files with equal times in
  // folder order, so the later dated folder stays ahead.
  std::stable_sort(stamped.begin(), stamped.end(), [](const Stamped& a, const Stamped& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    return a.modified.tv_nsec > b.modified.tv_nsec;
  });
  if (stamped.size() > kMaxCandidates) stamped.resize(kMaxCandidates);

  std::vector<std::string> candidates;
  candidates.reserve(stamped.size());
  for (auto& entry : stamped) candidates.push_back(std::move(entry.path));
  _recentCandidates = candidates;
  // Stamped at the end, so a slow scan does not use up its own freshness.
  _recentCandidatesAt = _now();
  _pruneLogPathCaches(candidates);
  co_return candidates;
}

// Runs after each completed listing to keep the path caches from growing as logs come and go.
void SerenaLogReader::_pruneLogPathCaches(const std::vector<std::string>& candidates) {
  std::set<std::string> listed(candidates.begin(), candidates.end());
  // The remembered logs of projects stay: they are rechecked on their own.
  for (const auto& [key, path] : _serenaLogByProject) listed.insert(path);
  // Generic because the two maps hold different values. erase returns the next valid iterator, so
  // the loop advances by hand only on a kept entry.
  auto prune = [&](auto& cache) {
    for (auto it = cache.begin(); it != cache.end();) {
      if (listed.count(it->first)) {
        ++it;
      } else {
        it = cache.erase(it);
      }
    }
  };
  prune(_logOwnerByFile);
  prune(_scans);
  for (auto it = _currentProjectScans.begin(); it != _currentProjectScans.end();) {
    // A scan still running stays whatever the listing says, since coroutines are waiting on that
    // object.
    if (!listed.count(it->first) && !it->second->running()) {
      it = _currentProjectScans.erase(it);
    } else {
      ++it;
    }
  }
  // Token positions outlive the listing (a log may come back to it and must
  // not be counted twice); only those of deleted logs go.
  for (auto& [key, tail] : _tokenTail) {
    for (auto it = tail.logs.begin(); it != tail.logs.end();) {
      if (!listed.count(it->first) && !fileExists(it->first)) {
        it = tail.logs.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Counts the union: a path held in both maps is one path.
std::size_t SerenaLogReader::_cachedLogPathCount() const {
  std::set<std::string> paths;
  for (const auto& [path, owner] : _logOwnerByFile) paths.insert(path);
  for (const auto& [path, scan] : _scans) paths.insert(path);
  return paths.size();
}

// ---- owner and current project ----

std::optional<std::string> SerenaLogReader::_serenaLogOwnerProject(const std::string& log) {
  // A stored "no owner" is an answer too and is returned without opening the log;
  // _serenaLogMatchesProject then turns to the activation lines.
  if (auto it = _logOwnerByFile.find(log); it != _logOwnerByFile.end()) return it->second;
  std::optional<std::string> owner;
  try {
    if (std::optional<BoundedFile> file = BoundedFile::open(log)) {
      // The owner is looked for only in the whole lines among the first kOwnerBytes, so a path cut
      // off by the read limit is not taken for a full one.
      std::string head = file->readRange(0, kOwnerBytes);
      if (auto folder = serenaLogOwnerProjectPath(text::decodeLenient(completeLines(head)))) {
        owner = normalizedFolder(*folder);
      }
    }
  } catch (const std::exception&) {
    owner.reset();
  }
  _logOwnerByFile.insert_or_assign(log, owner);
  return owner;
}

// One flight for each log, made on first use. Parallel callers join the running scan, so two scans
// never advance the same stored cursor.
Task<std::optional<std::string>> SerenaLogReader::_currentSerenaProjectPath(std::string log) {
  Lifetime life = _life.lifetime();
  auto& flight = _currentProjectScans[log];
  if (!flight) flight = std::make_unique<SingleFlight<std::optional<std::string>>>();
  Task<std::optional<std::string>> scan = flight->run([this, log] { return _scanCurrentSerenaProjectPath(log); });
  std::optional<std::string> current = co_await scan;
  ensureAlive(life);
  co_return current;
}

namespace {

// Feeds new bytes of a log through a cursor: the whole lines among them go
// to onLines, an unterminated rest stays pending (capped), and a line that
// began before the cursor's first byte is skipped to its end.
template <typename OnLines>
void feedCursor(std::string& pending, bool& skipToLineEnd, std::string_view bytes, std::size_t maxPending,
                OnLines&& onLines) {
  // Without a newline in these bytes the whole chunk belongs to the skipped line and the flag
  // stays set for the next one.
  if (skipToLineEnd) {
    std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) return;
    bytes.remove_prefix(newline + 1);
    skipToLineEnd = false;
  }
  // joined owns the bytes that all may point to, so it has to live to the end of the call. With
  // pending "ab" and new bytes "c\nde", onLines gets "abc\n" and "de" becomes pending.
  std::string joined;
  std::string_view all = bytes;
  if (!pending.empty()) {
    joined = std::move(pending);
    joined.append(bytes);
    all = joined;
  }
  std::size_t last = all.rfind('\n');
  std::string rest(last == std::string_view::npos ? all : all.substr(last + 1));
  if (last != std::string_view::npos) onLines(all.substr(0, last + 1));
  pending = std::move(rest);
  // A line that outgrows the cap is given up: its stored part is dropped and the rest is skipped
  // to the next newline, which bounds the memory of a cursor.
  if (pending.size() > maxPending) {
    pending.clear();
    skipToLineEnd = true;
  }
}

}  // namespace

// Works on a copy of the stored state and writes it back only when offset, pending text and
// project agree. Later calls therefore read only the bytes added since.
Task<std::optional<std::string>> SerenaLogReader::_scanCurrentSerenaProjectPath(std::string log) {
  Lifetime life = _life.lifetime();
  ScanState state;
  if (auto it = _scans.find(log); it != _scans.end()) state = it->second;
  // known separates "no project found yet" from a found one, whatever currentProject holds.
  auto answer = [](const ScanState& s) -> std::optional<std::string> {
    if (!s.known) return std::nullopt;
    return s.cursor.currentProject;
  };
  // Taken before anything changes, as the answer to fall back on if the log cannot be read.
  const std::optional<std::string> remembered = answer(state);
  // Later activations overwrite earlier ones, so the last in the log wins. A path that normalizes
  // to nothing is ignored.
  auto activate = [&state](std::string_view complete) {
    for (const std::string& line : decodedLines(complete)) {
      if (auto folder = serenaActivationProjectPath(line)) {
        std::string project = normalizedFolder(*folder);
        if (!project.empty()) {
          state.cursor.currentProject = project;
          state.known = true;
        }
      }
    }
  };

  try {
    std::optional<BoundedFile> file = BoundedFile::open(log);
    if (!file) co_return remembered;
    const uint64_t length = file->info().size;
    // Refers into state, so the reset on the next line also puts this cursor back to its start.
    LineCursor& cursor = state.cursor;
    if (length < cursor.offset) state = ScanState{};  // cut in place: start again
    if (length == cursor.offset) {
      _scans.insert_or_assign(log, state);
      co_return answer(state);
    }

    if (cursor.offset == 0 && length > kFirstLookThreshold) {
      // First look at a large log: its owner, then the activations of its
      // tail only.
      std::string head = file->readRange(0, kOwnerBytes);
      if (auto owner = serenaLogOwnerProjectPath(text::decodeLenient(completeLines(head)))) {
        std::string project = normalizedFolder(*owner);
        if (!project.empty()) {
          cursor.currentProject = project;
          state.known = true;
        }
      }
      // Unsigned arithmetic: kFirstLookThreshold must not be smaller than kFirstLookTailBytes, or
      // this would wrap.
      uint64_t start = length - kFirstLookTailBytes;
      std::string tail = file->readRange(start, kFirstLookTailBytes);
      // The tail most likely starts inside a line, so its first piece is skipped. The owner from
      // the head stands unless an activation in the tail replaces it.
      cursor.skipToLineEnd = true;
      feedCursor(cursor.pending, cursor.skipToLineEnd, tail, kMaxPartialLineBytes, activate);
      // Advances by the bytes really read, so a short read leaves the rest to the next scan.
      cursor.offset = start + tail.size();
    } else {
      // Only a scan from the first byte gathers the whole text, for the owner lookup below. The
      // size threshold above limits how much that can be.
      const bool fromStart = cursor.offset == 0;
      std::string whole;
      while (cursor.offset < length) {
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, length - cursor.offset));
        std::string chunk = file->readRange(cursor.offset, want);
        // An empty read means the log shrank meanwhile; without this exit the loop would never
        // end.
        if (chunk.empty()) break;
        cursor.offset += chunk.size();
        if (fromStart) whole += chunk;
        feedCursor(cursor.pending, cursor.skipToLineEnd, chunk, kMaxPartialLineBytes, activate);
        if (cursor.offset < length) {
          // Saved before giving up the turn, so chunks already read are not read again if a later
          // one fails.
          _scans.insert_or_assign(log, state);
          co_await nextTurn();
          ensureAlive(life);
        }
      }
      // The owner is the second choice here, used only when no activation line was found.
      if (!state.known && fromStart) {
        if (auto owner = serenaLogOwnerProjectPath(text::decodeLenient(completeLines(whole)))) {
          std::string project = normalizedFolder(*owner);
          if (!project.empty()) {
            cursor.currentProject = project;
            state.known = true;
          }
        }
      }
    }
    _scans.insert_or_assign(log, state);
    co_return answer(state);
  } catch (const CancelledError&) {
    // Cancellation has to reach the caller; the handler below would turn it into an ordinary
    // answer.
    throw;
  } catch (const std::exception&) {
  }
  co_return remembered;
}

// The owner in the head of a log decides when there is one, even if another project was activated
// later. Only a log without an owner is scanned for activations, and one with neither matches
// nothing.
Task<bool> SerenaLogReader::_serenaLogMatchesProject(std::string log, std::string projectKey) {
  Lifetime life = _life.lifetime();
  std::optional<std::string> folder = _serenaLogOwnerProject(log);
  if (!folder) {
    Task<std::optional<std::string>> scanning = _currentSerenaProjectPath(log);
    folder = co_await scanning;
    ensureAlive(life);
  }
  co_return folder&& serenaProjectPathBelongs(*folder, projectKey);
}

// ---- the log of a project ----

bool SerenaLogReader::_isRunningSerenaPid(int pid) {
  // A process with this number is not enough, since numbers are reused; its command line must also
  // mention serena.
  if (pid <= 0 || !processExists(pid)) return false;
  try {
    std::optional<BoundedFile> file = BoundedFile::open("/proc/" + std::to_string(pid) + "/cmdline");
    if (!file) return false;
    std::string commandLine = file->readRange(0, 65536);
    // Arguments in /proc cmdline are separated by NUL bytes; spaces turn them into one ordinary
    // string for the search.
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    return text::contains(text::toLower(commandLine), "serena");
  } catch (const std::exception&) {
    return false;
  }
}

// Prefers the newest matching log whose process still runs, then the newest matching log at all.
// With a dead match first and a live one second, the live one is returned.
Task<std::optional<std::string>> SerenaLogReader::_findSerenaNativeLog(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  const std::string key = profile.projectKey();
  if (key.empty()) co_return std::nullopt;
  const auto now = _now();
  auto remembered = _serenaLogByProject.find(key);
  auto lookedUp = _serenaLogLookupAt.find(key);
  const bool fresh = lookedUp != _serenaLogLookupAt.end() && now - lookedUp->second < kLookupFreshFor;
  // Misses are remembered as well, so a project without a log does not cause a new search on each
  // poll.
  if (remembered == _serenaLogByProject.end() && fresh) co_return std::nullopt;

  if (remembered != _serenaLogByProject.end() && fresh) {
    std::string log = remembered->second;
    // Even a fresh choice is tested again: the file must exist and match, and a process named in
    // it must run. Otherwise the full search starts at once, without waiting for the choice to
    // age.
    if (fileExists(log)) {
      Task<bool> matching = _serenaLogMatchesProject(log, key);
      bool matches = co_await matching;
      ensureAlive(life);
      // With no slash in the path, npos + 1 wraps to 0 and the whole string is the name.
      std::optional<int> pid = serenaLogFilePid(log.substr(log.rfind('/') + 1));
      if (matches && (!pid || _isRunningSerenaPid(*pid))) co_return log;
    }
  }

  // Stamped before the waits, so a second call during this search sees a fresh lookup and, with
  // nothing remembered, returns without searching too.
  _serenaLogLookupAt.insert_or_assign(key, now);
  Task<std::vector<std::string>> listing = _recentSerenaLogCandidates();
  std::vector<std::string> candidates = co_await listing;
  ensureAlive(life);
  std::optional<std::string> fallback;
  for (const std::string& candidate : candidates) {
    Task<bool> matching = _serenaLogMatchesProject(candidate, key);
    bool matches = co_await matching;
    ensureAlive(life);
    if (!matches) continue;
    if (!fallback) fallback = candidate;
    std::optional<int> pid = serenaLogFilePid(candidate.substr(candidate.rfind('/') + 1));
    if (pid && _isRunningSerenaPid(*pid)) {
      _serenaLogByProject.insert_or_assign(key, candidate);
      co_return candidate;
    }
  }
  if (fallback) {
    _serenaLogByProject.insert_or_assign(key, *fallback);
  } else {
    // Nothing matches any more, so the old choice must go; otherwise later calls would keep
    // testing it.
    _serenaLogByProject.erase(key);
  }
  co_return fallback;
}

// ---- records ----

Task<std::vector<TunnelConsoleRecord>> SerenaLogReader::_readSerenaNativeRecords(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  const std::string key = profile.projectKey();
  if (key.empty()) co_return std::vector<TunnelConsoleRecord>{};
  Task<std::optional<std::string>> finding = _findSerenaNativeLog(profile);
  std::optional<std::string> log = co_await finding;
  ensureAlive(life);
  // A passing read error should not blank the display, so the last good records are given again.
  auto cachedOrEmpty = [this, &key] {
    auto it = _recordCache.find(key);
    return it == _recordCache.end() ? std::vector<TunnelConsoleRecord>{} : it->second.records;
  };
  if (!log || !fileExists(*log)) {
    _recordCache.erase(key);
    co_return std::vector<TunnelConsoleRecord>{};
  }

  try {
    std::optional<BoundedFileInfo> info = boundedFileInfo(*log);
    if (!info) co_return cachedOrEmpty();
    if (auto it = _recordCache.find(key);
        it != _recordCache.end() && it->second.path == *log && it->second.length == info->size) {
      co_return it->second.records;
    }
  } catch (const std::exception&) {
    co_return cachedOrEmpty();
  }
  // Keeps the scan of the log following it (only its new bytes are read),
  // for a window that holds no activation line of its own.
  Task<std::optional<std::string>> scanning = _currentSerenaProjectPath(*log);
  std::optional<std::string> scanned = co_await scanning;
  ensureAlive(life);

  std::vector<std::string> lines;
  uint64_t length = 0;
  bool anyActivation = false;
  try {
    // Opened after the scan above, which may have taken several turns, and measured again because
    // the log may have grown.
    std::optional<BoundedFile> file = BoundedFile::open(*log);
    if (!file) co_return cachedOrEmpty();
    length = file->info().size;
    uint64_t start = length <= kRecordWindowBytes ? 0 : length - kRecordWindowBytes;
    std::string text = text::decodeLenient(file->readRange(start, static_cast<std::size_t>(length - start)));
    // A window that starts inside the log most likely begins mid-line, so the text up to its first
    // newline is dropped; with no newline at all, nothing is left.
    if (start != 0) {
      std::size_t newline = text.find('\n');
      text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    text = normalizeLineEnds(text);
    for (std::string_view piece : splitAtNewlines(text)) lines.emplace_back(piece);
    for (const std::string& line : lines) {
      // The plain search comes first so that the parser runs only on lines that could be
      // activations.
      if (line.find("_activate_project:") != std::string::npos && serenaActivationProjectPath(line)) {
        anyActivation = true;
        break;
      }
    }
  } catch (const std::exception&) {
    co_return cachedOrEmpty();
  }

  // A window without an activation line belongs to the project the log is
  // in by then, which is not always the one it began with.
  std::optional<std::string> current;
  // Set only for a window without an activation. With one, the lines before it have no known
  // project and are left out by the loop.
  if (!anyActivation) current = scanned.value_or(key);

  std::vector<TunnelConsoleRecord> records;
  std::optional<WallTime> running;
  int64_t order = kSerenaOrderBase;
  for (const std::string& line : lines) {
    if (text::isBlank(line)) continue;
    // Switches before the test below, so an activation line is itself credited to the project it
    // activates.
    if (auto folder = serenaActivationProjectPath(line)) current = normalizedFolder(*folder);
    if (!current || !serenaProjectPathBelongs(*current, key)) continue;
    // Lines without a stamp, such as the further lines of a message, take the time of the last
    // stamp. Those before the first stamp get the epoch, which _latestSerenaToolState passes over.
    if (std::optional<std::string> stamp = serenaLogLineStamp(line)) running = parseLocalLogStamp(*stamp);
    records.push_back({running.value_or(WallTime{}), _restoreSerenaRawLayout(line), order++});
  }
  // Drops the oldest; the rest keep their order numbers.
  if (records.size() > kRecordLimit) records.erase(records.begin(), records.end() - kRecordLimit);
  _recordCache.insert_or_assign(key, RecordCache{*log, length, records});
  co_return records;
}

// Undoes escaped line breaks and tabs, but only in tool call and result lines; other lines keep
// their backslashes as written.
std::string SerenaLogReader::_restoreSerenaRawLayout(std::string_view line) {
  if (!text::contains(line, "serena.tools.tools_base:_log_tool_application") && !text::contains(line, " - Result:")) {
    return std::string(line);
  }
  if (!text::contains(line, "\\")) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\\') {
      out.push_back(line[i++]);
      continue;
    }
    std::size_t run = 0;
    while (i + run < line.size() && line[i + run] == '\\') ++run;
    i += run;
    // Backslashes at the very end escape nothing and are kept as they are.
    if (i >= line.size()) {
      out.append(run, '\\');
      break;
    }
    char c = line[i];
    if (c == 'n' || c == 'r' || c == 't') {
      // Each pair of backslashes stands for one, and an odd one left over forms the escape. One
      // before n gives a newline, two give a backslash and n, three give a backslash and a
      // newline.
      out.append(run / 2, '\\');
      if (run % 2 == 1) {
        out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : '\t');
      } else {
        out.push_back(c);
      }
      ++i;
    } else {
      // Before another character the run stays unchanged. That character is not consumed here; the
      // next round copies it.
      out.append(run, '\\');
    }
  }
  return out;
}

// Walks from the newest record back, and the first line with a marker decides: a finished task
// means idle, a started one or a tool name means active. No marker at all gives no state.
std::optional<SerenaActivityState> SerenaLogReader::_latestSerenaToolState(
    const std::vector<TunnelConsoleRecord>& records) {
  static const text::Regex finished(
      R"re(\btask-[0-9]+:[^\s]+\s+completed in\b|\btask-[0-9]+:[^\s]+\s+(?:failed|cancelled|canceled)\b)re");
  static const std::vector<std::string_view> started = {
      "calltoolrequest", "scheduling task-", "starting execution of task-", "tools_base:_log_tool_application"};
  static const std::vector<std::string_view> tools = {
      "executeshellcommandtool", "readfiletool",     "searchforpatterntool", "findsymboltool",
      "replacecontenttool",      "create_text_file", "replace_content"};
  const WallTime epochEnd = WallTime{} + std::chrono::milliseconds(1);
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // Records without a known time carry the epoch and cannot date an activity.
    if (it->time < epochEnd) continue;
    std::string lower = text::toLower(it->line);
    // Tested before the start markers, because a line reporting the end of a task may contain one
    // of those words too. The cheap search spares most lines the regex.
    if (text::contains(lower, "task-") && finished.matches(lower)) return SerenaActivityState{it->time, false};
    for (std::string_view marker : started) {
      if (text::contains(lower, marker)) return SerenaActivityState{it->time, true};
    }
    for (std::string_view marker : tools) {
      if (text::contains(lower, marker)) return SerenaActivityState{it->time, true};
    }
  }
  return std::nullopt;
}

// ---- live tail ----

void SerenaLogReader::_forgetLiveTail(const std::string& key) {
  auto it = _liveTail.find(key);
  if (it == _liveTail.end()) return;
  it->second.path.reset();
  it->second.lookupAt.reset();
  it->second.cursor.reset();
}

// Queues behind the previous live call for the project and leaves its own end as the next one's
// predecessor. Priming and reading share this queue, so they run in call order and never move the
// cursor at the same time.
Task<bool> SerenaLogReader::primeLiveTail(TunnelProfile profile) {
  const std::string key = profile.projectKey();
  if (key.empty()) return Task<bool>::fromValue(false);
  LiveTail& tail = _liveTail[key];
  Task<bool> run = _primeLiveTailAfter(tail.last, std::move(profile));
  tail.last = finished(run);
  return run;
}

Task<std::string> SerenaLogReader::readLiveDelta(TunnelProfile profile) {
  const std::string key = profile.projectKey();
  if (key.empty()) return Task<std::string>::fromValue(std::string());
  LiveTail& tail = _liveTail[key];
  Task<std::string> run = _readLiveDeltaAfter(tail.last, std::move(profile));
  // The stored task hides the result and any failure of this read; the caller gets both through
  // run.
  tail.last = finished(run);
  return run;
}

Task<bool> SerenaLogReader::_primeLiveTailAfter(std::optional<Task<void>> previous, TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  if (previous) {
    co_await *previous;
    ensureAlive(life);
  }
  const std::string key = profile.projectKey();
  Task<std::optional<std::string>> finding = _findSerenaNativeLog(profile);
  std::optional<std::string> log = co_await finding;
  ensureAlive(life);
  if (!log) co_return false;
  try {
    std::optional<BoundedFileInfo> info = boundedFileInfo(*log);
    if (!info) co_return false;
    // Nothing is read here. The cursor is set to the last window, so the next readLiveDelta begins
    // with that text.
    uint64_t start = info->size <= kRecordWindowBytes ? 0 : info->size - kRecordWindowBytes;
    LiveTail& tail = _liveTail[key];
    tail.path = *log;
    tail.lookupAt = _now();
    // The project's own key is the starting project, so lines before the first activation are
    // credited to it.
    tail.cursor = LineCursor{start, "", start != 0, key};
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

Task<std::string> SerenaLogReader::_readLiveDeltaAfter(std::optional<Task<void>> previous, TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  if (previous) {
    co_await *previous;
    ensureAlive(life);
  }
  Task<std::string> reading = _readLiveDelta(std::move(profile));
  std::string delta = co_await reading;
  co_return delta;
}

// Returns the project's lines among the next chunk of its log, or an empty string when there is
// nothing new. The cursor is stored only after the chunk was read and parsed.
Task<std::string> SerenaLogReader::_readLiveDelta(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  const std::string key = profile.projectKey();
  const auto now = _now();
  std::optional<std::string> log;
  {
    const LiveTail& tail = _liveTail[key];
    if (!tail.path || !tail.lookupAt || now - *tail.lookupAt >= kLiveLookupFreshFor) {
      Task<std::optional<std::string>> finding = _findSerenaNativeLog(profile);
      log = co_await finding;
      ensureAlive(life);
      // The entry is fetched again rather than reusing the reference from before the wait.
      _liveTail[key].lookupAt = now;
    } else {
      log = tail.path;
    }
  }
  if (!log) co_return std::string();

  LiveTail& tail = _liveTail[key];
  try {
    std::optional<BoundedFile> file = BoundedFile::open(*log);
    if (!file) {
      _forgetLiveTail(key);
      co_return std::string();
    }
    const uint64_t length = file->info().size;
    LineCursor cursor;
    if (!tail.path || *tail.path != *log) {
      // A new log: its last window, from the first whole line in it.
      uint64_t start = length <= kRecordWindowBytes ? 0 : length - kRecordWindowBytes;
      cursor = LineCursor{start, "", start != 0, key};
      tail.path = *log;
    } else if (tail.cursor) {
      cursor = *tail.cursor;
    } else {
      // The log is known but no position is, so reading starts at its present end.
      cursor = LineCursor{length, "", false, key};
    }
    if (length < cursor.offset) cursor = LineCursor{0, "", false, key};  // cut in place
    if (length == cursor.offset) {
      tail.cursor = cursor;
      co_return std::string();
    }
    // The window start below is an unsigned difference, so kLiveSkipAheadBytes must not be smaller
    // than kRecordWindowBytes.
    if (length - cursor.offset > kLiveSkipAheadBytes) {
      // Nobody reads a backlog this long line by line: show its last window,
      // from the first whole line in it, as a new log's first look does.
      uint64_t start = length - kRecordWindowBytes;
      cursor = LineCursor{start, "", true, key};
    }
    // One chunk per poll; the rest comes with the next ones.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, length - cursor.offset));
    std::string bytes = file->readRange(cursor.offset, want);
    cursor.offset += bytes.size();
    std::string out;
    feedCursor(cursor.pending, cursor.skipToLineEnd, bytes, kMaxPartialLineBytes, [&](std::string_view complete) {
      for (const std::string& line : decodedLines(complete)) {
        // The project is kept in the cursor, so an activation seen in one poll still applies to
        // the lines of the next.
        if (auto folder = serenaActivationProjectPath(line)) cursor.currentProject = normalizedFolder(*folder);
        if (!serenaProjectPathBelongs(cursor.currentProject, key)) continue;
        out += _restoreSerenaRawLayout(line);
        out += '\n';
      }
    });
    tail.cursor = std::move(cursor);
    co_return out;
  } catch (const std::exception&) {
    // With the position forgotten, the next poll looks the log up again and starts from its last
    // window.
    _forgetLiveTail(key);
  }
  co_return std::string();
}

// ---- token estimates ----

Task<std::map<std::string, int64_t>> SerenaLogReader::estimateSessionTokens(std::vector<TunnelProfile> profiles) {
  Lifetime life = _life.lifetime();
  std::vector<TunnelProfile> kept;
  std::set<std::string> keys;
  for (const TunnelProfile& profile : profiles) {
    std::string key = profile.projectKey();
    // Profiles that share a project key are counted once, under the name of the first; those
    // without a key are left out.
    if (key.empty() || !keys.insert(key).second) continue;
    kept.push_back(profile);
  }
  if (kept.empty()) co_return std::map<std::string, int64_t>{};
  std::vector<Task<int64_t>> updates;
  updates.reserve(kept.size());
  for (const TunnelProfile& profile : kept) updates.push_back(_updateSessionTokenEstimate(profile));
  Task<std::vector<int64_t>> all = whenAll(std::move(updates));
  std::vector<int64_t> totals = co_await all;
  ensureAlive(life);
  std::map<std::string, int64_t> byName;
  // whenAll keeps the order of its tasks, so total i belongs to profile i.
  for (std::size_t i = 0; i < kept.size(); ++i) byName.insert_or_assign(kept[i].nameKey(), totals[i]);
  co_return byName;
}

Task<int64_t> SerenaLogReader::_updateSessionTokenEstimate(TunnelProfile profile) {
  const std::string key = profile.projectKey();
  if (key.empty()) return Task<int64_t>::fromValue(0);
  TokenTail& tail = _tokenTail[key];
  // Two estimates of one project never overlap: a second joins the first.
  return tail.update->run([this, profile] { return _runTokenUpdate(profile); });
}

// Adds the tokens of the new lines to the project's total. Without a log, or after a failed read,
// it returns the total reached so far rather than zero.
Task<int64_t> SerenaLogReader::_runTokenUpdate(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  const std::string key = profile.projectKey();
  Task<std::optional<std::string>> finding = _findSerenaNativeLog(profile);
  std::optional<std::string> log = co_await finding;
  ensureAlive(life);
  if (!log) co_return _tokenTail[key].total;

  try {
    std::optional<BoundedFile> file = BoundedFile::open(*log);
    if (!file) co_return _tokenTail[key].total;
    const uint64_t length = file->info().size;
    LineCursor cursor;
    {
      TokenTail& tail = _tokenTail[key];
      // Only the very first log starts at its tail. A log met before resumes at its own position,
      // so switching between two logs counts neither twice.
      if (tail.logs.empty() && !tail.path) {
        // The first log of the project: its last 512 KiB, from a line start.
        uint64_t start = length <= kFirstTokenReadBytes ? 0 : length - kFirstTokenReadBytes;
        cursor = LineCursor{start, "", start != 0, key};
      } else if (auto it = tail.logs.find(*log); it != tail.logs.end()) {
        cursor = it->second;
      } else {
        // Another log: all of it, its older lines left out by their stamps.
        cursor = LineCursor{0, "", false, key};
      }
      tail.path = *log;
    }
    if (length < cursor.offset) cursor = LineCursor{0, "", false, key};
    if (length == cursor.offset) {
      TokenTail& tail = _tokenTail[key];
      tail.logs.insert_or_assign(*log, cursor);
      co_return tail.total;
    }

    // Until a stamp has been seen in this run there is no time to compare, and such lines are
    // counted.
    std::optional<WallTime> running;
    const WallTime sessionStart = _sessionStartedAt;
    while (cursor.offset < length) {
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, length - cursor.offset));
      std::string bytes = file->readRange(cursor.offset, want);
      if (bytes.empty()) break;
      cursor.offset += bytes.size();
      int64_t sum = 0;
      feedCursor(cursor.pending, cursor.skipToLineEnd, bytes, kMaxPartialLineBytes, [&](std::string_view complete) {
        for (const std::string& line : decodedLines(complete)) {
          if (line.empty()) continue;
          if (auto folder = serenaActivationProjectPath(line)) cursor.currentProject = normalizedFolder(*folder);
          if (!serenaProjectPathBelongs(cursor.currentProject, key)) continue;
          if (std::optional<std::string> stamp = serenaLogLineStamp(line)) running = parseLocalLogStamp(*stamp);
          std::string payload;
          // The offsets are the marker lengths: 10 for " - Result:" and 22 for
          // "_log_tool_application:". A line with both is charged only for what follows the result
          // marker.
          if (std::size_t at = line.find(" - Result:"); at != std::string::npos) {
            payload = text::trim(std::string_view(line).substr(at + 10));
          } else if (std::size_t tool = line.find("_log_tool_application:"); tool != std::string::npos) {
            payload = text::trim(std::string_view(line).substr(tool + 22));
          }
          // Lines stamped before the session start are read past but not charged.
          if (payload.empty() || (running && *running < sessionStart)) continue;
          sum = saturatingAdd(sum, estimateMcpPayloadTokens(payload));
        }
      });
      // Position and total move together, so nothing is counted twice or
      // lost when a later chunk fails.
      TokenTail& tail = _tokenTail[key];
      tail.logs.insert_or_assign(*log, cursor);
      tail.total = saturatingAdd(tail.total, sum);
      if (cursor.offset < length) {
        // A long log is read one chunk a turn, so other work on the loop is not held up.
        co_await nextTurn();
        ensureAlive(life);
      }
    }
    co_return _tokenTail[key].total;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
  }
  co_return _tokenTail[key].total;
}

// ---- historical last activity ----

Task<std::optional<WallTime>> SerenaLogReader::_recoverHistoricalLastActivity(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  const std::string key = profile.projectKey();
  if (key.empty()) co_return std::nullopt;
  Task<std::vector<std::string>> listing = _recentSerenaLogCandidates();
  std::vector<std::string> candidates = co_await listing;
  ensureAlive(life);
  std::size_t considered = 0;
  for (const std::string& candidate : candidates) {
    Task<bool> matching = _serenaLogMatchesProject(candidate, key);
    bool matches = co_await matching;
    ensureAlive(life);
    if (!matches) continue;
    // Only logs that match the project use up the limit; the others are passed over uncounted.
    if (++considered > kHistoryLogs) break;
    try {
      std::optional<BoundedFile> file = BoundedFile::open(candidate);
      if (!file) continue;
      uint64_t length = file->info().size;
      uint64_t start = length <= kHistoryReadBytes ? 0 : length - kHistoryReadBytes;
      std::string text = text::decodeLenient(file->readRange(start, static_cast<std::size_t>(length - start)));
      if (start != 0) {
        std::size_t newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
      }
      text = normalizeLineEnds(text);
      std::vector<std::string_view> lines = splitAtNewlines(text);
      // Backwards, so the first hit is the latest. A tool line without a readable time does not
      // end the search.
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        // Both parts are required, so other messages of the same module do not count as activity.
        if (!text::contains(line, "serena.tools.tools_base:")) continue;
        if (!text::contains(line, "_log_tool_application:") && !text::contains(line, " - Result:")) continue;
        if (std::optional<WallTime> time = serenaLogLineTime(line)) co_return time;
      }
    } catch (const std::exception&) {
      // An unreadable log is passed over.
    }
  }
  co_return std::nullopt;
}

}  // namespace harbright
