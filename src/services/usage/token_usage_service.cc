/*
 * Keeps token counts per profile and per three-hour slice of each local day, saves them to a JSON
 * file and exchanges them with a server. bindCached chooses the installation and loads its file;
 * until then, recordings are only summed for the reply. recordSessionUsage turns running session
 * totals into increases, marks what changed as dirty, saves, and may start a sync. push sends the
 * dirty values and clears those that did not change meanwhile, while refreshFromServer raises
 * local counts to the server's. Both compare _bindGeneration after waiting, so a reply for an
 * earlier binding is dropped.
 */
#include "services/usage/token_usage_service.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/environment.h"
#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "core/text/local_time.h"
#include "core/text/text.h"

#ifndef HARBRIGHT_PLATFORM_API_URL
#error "HARBRIGHT_PLATFORM_API_URL is set by the build"
#endif

namespace harbright {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Row = TokenUsageService::Row;

// Counts stay within what every JSON reader holds exactly.
constexpr std::int64_t kMaxCount = (std::int64_t{1} << 53) - 1;
// From this many unsent tokens on, syncDue accepts the 60-second interval in place of the
// 600-second one.
constexpr std::int64_t kLargePendingDelta = 1'000'000;
constexpr auto kSyncInterval = seconds(600);
constexpr auto kLargeSyncInterval = seconds(60);
// 43,200 seconds are 12 hours.
constexpr auto kRemoteRefreshInterval = seconds(43'200);
constexpr auto kRetention = seconds(34'560'000);  // 400 days
// A stored time further ahead than this was written under another clock.
constexpr auto kFutureTolerance = minutes(5);
// Less than the 400 days of kRetention, so prune does not at once remove history that was just
// fetched.
constexpr int kHistoryDays = 370;
constexpr const char kJsonType[] = "application/json; charset=utf-8";

// A negative count becomes 0, which gives addCounts the range it relies on.
std::int64_t clampCount(std::int64_t value) { return std::clamp<std::int64_t>(value, 0, kMaxCount); }
// Both sides within [0, kMaxCount], so the sum cannot overflow.
std::int64_t addCounts(std::int64_t a, std::int64_t b) { return std::min(kMaxCount, a + b); }

// A count from the file or the server, truncated toward zero and kept within
// ±kMaxCount; null is 0, anything else that is not a number fails the read.
std::int64_t countOf(const Json& value) {
  if (value.is_null()) return 0;
  // Tested before the signed case: a value above the signed range would turn negative if it were
  // read as a signed integer.
  if (value.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxCount));
  if (value.is_number_integer()) return std::clamp<std::int64_t>(value.get<std::int64_t>(), -kMaxCount, kMaxCount);
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    // Compared before the cast, because converting a double outside the integer's range is
    // undefined. The limit, 2^53 - 1, is exact as a double.
    if (number >= static_cast<double>(kMaxCount)) return kMaxCount;
    if (number <= -static_cast<double>(kMaxCount)) return -kMaxCount;
    return static_cast<std::int64_t>(number);
  }
  throw AppError(std::string("Invalid JSON: expected a token count, found a ") + value.type_name() + ".");
}

// The pointer leads into the object and is valid only while that object lives unchanged. Null
// means the key is absent; a key holding JSON null gives a pointer to that null.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text form of a value; null reads as empty.
std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump(value);
}

// Takes just the padded ten-character form, because the rows are ordered and pruned by comparing
// keys as text. The digits are checked before the arithmetic, and ok() then refuses days that do
// not exist, such as 30 February.
std::optional<std::chrono::year_month_day> parseDateKey(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  }
  auto number = [&](std::size_t from, std::size_t length) {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) value = value * 10 + (key[i] - '0');
    return value;
  };
  std::chrono::year_month_day date{std::chrono::year{number(0, 4)},
                                   std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                   std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// The zero padding is what makes text order equal date order.
std::string dateKey(std::chrono::year_month_day date) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return out;
}

// Joins the day and the slice index with a bar; prune and push split the key there again.
std::string bucketKey(const std::string& date, int index) { return date + "|" + std::to_string(index); }

std::string withoutTrailingSlashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string pathSegment(const std::string& value) {
  // A slash, question mark or # in the value is escaped, so an id stays one path segment. GLib
  // allocates the result, hence the g_free.
  gchar* escaped = g_uri_escape_string(value.c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH_ELEMENT, FALSE);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// Compact JSON text, byte for byte what json::dump writes for the same
// values, without building the object first: the history runs to thousands
// of rows and is written on every change.
void appendString(std::string& out, std::string_view value) {
  // Bytes of multi-byte characters fall outside this range whether char is signed or not, so such
  // text takes the json::dump path along with quotes, backslashes and control characters.
  bool plain = std::all_of(value.begin(), value.end(),
                           [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += json::dump(Json(std::string(value)));
  }
}

void appendNumber(std::string& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendTime(std::string& out, const std::optional<TokenUsageService::WallTime>& time) {
  if (time) {
    appendString(out, text::formatUtcIso(*time));
  } else {
    out += "null";
  }
}

// For a sync started in the background, where nobody waits for the error. A failed push leaves its
// keys dirty, so a later one sends them.
Task<void> ignoringFailure(Task<void> task) { co_await settle(std::move(task)); }

}  // namespace

// The build's value wins over the environment's, and a blank one counts as unset. The default is
// returned as given, without trimming.
std::string platformApiBaseUrl(std::string_view buildValue, const std::optional<std::string>& environmentValue,
                               std::string_view builtInDefault) {
  std::string build = text::trim(buildValue);
  if (!build.empty()) return withoutTrailingSlashes(build);
  if (environmentValue) {
    std::string environment = text::trim(*environmentValue);
    if (!environment.empty()) return withoutTrailingSlashes(environment);
  }
  return std::string(builtInDefault);
}

std::string platformApiBaseUrl() {
  return platformApiBaseUrl(HARBRIGHT_PLATFORM_API_URL, processEnvironment("ORLIMO_PLATFORM_API_URL"), "");
}

// ---- KeySet ----

bool TokenUsageService::KeySet::insert(const std::string& key) {
  // The set decides membership and the vector keeps the order of first insertion. The two must
  // hold the same keys, so a repeat changes neither.
  if (!_members.insert(key).second) return false;
  _order.push_back(key);
  return true;
}

void TokenUsageService::KeySet::clear() {
  _order.clear();
  _members.clear();
}

// ---- the service ----

TokenUsageService::TokenUsageService(std::string baseUrl, AppPaths paths)
    : TokenUsageService(std::move(baseUrl), std::move(paths), Options{}) {}

// The clock is kept as a pointer and not owned, so one passed in must outlive the service.
TokenUsageService::TokenUsageService(std::string baseUrl, AppPaths paths, Options options)
    : _paths(std::move(paths)),
      _configuredBaseUrl(std::move(baseUrl)),
      _clock(options.clock ? options.clock : &systemClock()),
      _limits(options.limits) {}

// Empty means there is no usable server, either because none is set or because the address is
// neither https nor loopback. Trimming comes first, as a trailing space would shield the slashes
// before it.
std::string TokenUsageService::apiBaseUrl() const {
  std::string base = withoutTrailingSlashes(text::trim(_configuredBaseUrl));
  if (base.empty() || !isHttpsOrLoopbackUrl(base)) return "";
  return base;
}

// A time more than five minutes ahead is treated as absent. Otherwise the elapsed time in syncDue
// and refreshFromServer would be negative and hold them back until the clock caught up.
std::optional<TokenUsageService::WallTime> TokenUsageService::usableStoredTime(
    const std::optional<WallTime>& time) const {
  if (time && *time > clock().wallNow() + kFutureTolerance) return std::nullopt;
  return time;
}

// The total stops at kMaxCount instead of overflowing. Empty slices give no point, so a row of
// zeros does not show.
TokenUsageSnapshot TokenUsageService::snapshot() const {
  std::int64_t total = 0;
  for (const auto& [key, value] : _totalsByProfile) total = addCounts(total, value);
  std::vector<TokenUsageBucketPoint> points;
  // Date keys sort as their dates do, so the rows are already in order.
  for (const auto& [key, row] : _bucketByDate) {
    auto day = parseDateKey(key);
    if (!day) continue;
    for (int index = 0; index < kBuckets; ++index) {
      if (row[index] > 0) points.emplace_back(*day, index, row[index]);
    }
  }
  return TokenUsageSnapshot({total, _totalsByProfile, std::move(points)});
}

// Clears the counts before reading, so nothing of an earlier installation is mixed in, and raises
// the generation so that requests still out are ignored on return. An empty id leaves the service
// unbound, and persist then writes nothing.
TokenUsageSnapshot TokenUsageService::bindCached(const std::string& installationId) {
  ++_bindGeneration;
  _installationId = text::trim(installationId);
  _lastSeenSessionTotals.clear();
  _totalsByProfile.clear();
  _displayNameByProfile.clear();
  _bucketByDate.clear();
  _dirtyProfileKeys.clear();
  _dirtyBucketKeys.clear();
  _pendingTokenDelta = 0;
  _backUpBeforeWrite = false;
  _unsaved = false;
  if (_installationId.empty()) return snapshot();

  std::optional<std::string> content;
  try {
    content = readWholeFile(_paths.file(kFileName));
  } catch (const AppError&) {
    // The file may exist though it could not be read, so the next write first moves it aside.
    _backUpBeforeWrite = true;
  }
  if (content) {
    try {
      readFile(*content);
      _lastPersistAt = clock().monotonicNow();
      prune();
    } catch (const std::exception&) {
      // What was read until then stays.
      _backUpBeforeWrite = true;
    }
  }
  return snapshot();
}

// Throws when the file is not taken whole: not JSON, not an object, another
// installation's, or a value of the wrong kind part-way.
void TokenUsageService::readFile(const std::string& content) {
  Json decoded = json::parse(content);
  if (!decoded.is_object()) throw AppError("The token usage file does not hold a JSON object.");
  // Checked before any member is filled, so another installation's counts never get in. The caller
  // still marks that file for backup.
  const Json* id = member(decoded, "installationId");
  if (!id || text::trim(textOf(*id)) != _installationId) {
    throw AppError("The token usage file belongs to another installation.");
  }

  if (const Json* totals = member(decoded, "totalsByProfile"); totals && totals->is_object()) {
    for (const auto& [name, value] : totals->items()) {
      // Converted before the name is checked, so a value of the wrong kind fails the read even
      // under a blank name. A negative count is skipped, not stored as 0.
      std::int64_t count = countOf(value);
      std::string key = text::profileKey(name);
      if (key.empty() || count < 0) continue;
      _totalsByProfile[key] = count;
    }
  }
  if (const Json* names = member(decoded, "displayNameByProfile"); names && names->is_object()) {
    for (const auto& [name, value] : names->items()) {
      std::string key = text::profileKey(name);
      std::string display = text::trim(textOf(value));
      if (!key.empty() && !display.empty()) _displayNameByProfile[key] = display;
    }
  }
  if (const Json* buckets = member(decoded, "bucketByDate"); buckets && buckets->is_object()) {
    for (const auto& [date, values] : buckets->items()) {
      std::string key = text::trim(date);
      if (!parseDateKey(key) || !values.is_array()) continue;
      Row row{};
      // A short array leaves the remaining slices at 0, and extra values are ignored.
      for (std::size_t i = 0; i < row.size() && i < values.size(); ++i) row[i] = clampCount(countOf(values[i]));
      _bucketByDate[key] = row;
    }
  } else if (const Json* daily = member(decoded, "dailyByDateProfile"); daily && daily->is_object()) {
    // The older form kept a day's tokens per profile without slices; they
    // go to the midday slice.
    for (const auto& [date, profiles] : daily->items()) {
      std::string key = text::trim(date);
      if (!parseDateKey(key) || !profiles.is_object()) continue;
      std::int64_t sum = 0;
      for (const auto& [name, value] : profiles.items()) sum = addCounts(sum, clampCount(countOf(value)));
      if (sum < 1) continue;
      Row row{};
      // Slice 4 covers the hours 12 to 14, as hour / 3 gives 4 for each of them.
      row[4] = sum;
      _bucketByDate[key] = row;
    }
  }
  if (const Json* keys = member(decoded, "dirtyProfileKeys"); keys && keys->is_array()) {
    for (const auto& value : *keys) {
      std::string key = text::profileKey(textOf(value));
      if (!key.empty()) _dirtyProfileKeys.insert(key);
    }
  }
  if (const Json* keys = member(decoded, "dirtyBucketKeys"); keys && keys->is_array()) {
    for (const auto& value : *keys) {
      std::string key = text::trim(textOf(value));
      if (key.find('|') != std::string::npos) _dirtyBucketKeys.insert(key);
    }
  }
  // When absent, the 0 set by bindCached stays.
  if (const Json* pending = member(decoded, "pendingTokenDelta")) _pendingTokenDelta = clampCount(countOf(*pending));
  auto storedTime = [&](const char* key) -> std::optional<WallTime> {
    const Json* value = member(decoded, key);
    if (!value || !value->is_string()) return std::nullopt;
    // A text without a zone is read as UTC, and an unusable time counts as never having synced or
    // refreshed.
    return usableStoredTime(text::parseIsoTime(value->get<std::string>(), text::IsoDefaultZone::utc));
  };
  _lastSyncAt = storedTime("lastSyncAt");
  _lastRemoteRefreshAt = storedTime("lastRemoteRefreshAt");
}

// Removes rows older than the retention; the cutoff day itself stays, since lower_bound stops at
// it. Totals per profile are not reduced, so they can exceed the sum of the remaining rows.
void TokenUsageService::prune() {
  std::string cutoff = dateKey(text::localDate(clock().wallNow() - kRetention));
  auto end = _bucketByDate.lower_bound(cutoff);
  if (end == _bucketByDate.begin()) return;
  std::unordered_set<std::string> removed;
  for (auto it = _bucketByDate.begin(); it != end; ++it) removed.insert(it->first);
  _bucketByDate.erase(_bucketByDate.begin(), end);
  // push skips a dirty slice whose row is gone and does not clear it, so it would keep syncDue
  // from ever seeing an empty set.
  _dirtyBucketKeys.removeIf([&](const std::string& key) {
    auto bar = key.find('|');
    return bar != std::string::npos && removed.count(key.substr(0, bar)) != 0;
  });
}

// The key names must match those readFile looks up. A changed name would load as absent, without
// an error, except for installationId, whose absence rejects the file.
std::string TokenUsageService::_encode() const {
  std::string out;
  // A rough estimate that saves reallocations; a longer text still grows as needed.
  out.reserve(256 + _bucketByDate.size() * 48 + _dirtyBucketKeys.items().size() * 16);
  // Items of a range, comma-separated, each written by write.
  auto list = [&out](const auto& items, const auto& write) {
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += ',';
      first = false;
      write(item);
    }
  };
  auto key = [&out](const std::string& name) {
    appendString(out, name);
    out += ':';
  };
  auto string = [&out](const std::string& value) { appendString(out, value); };
  auto number = [&out](std::int64_t value) { appendNumber(out, value); };

  out += "{\"installationId\":";
  appendString(out, _installationId);
  out += ",\"totalsByProfile\":{";
  list(_totalsByProfile, [&](const auto& entry) {
    key(entry.first);
    number(entry.second);
  });
  out += "},\"displayNameByProfile\":{";
  list(_displayNameByProfile, [&](const auto& entry) {
    key(entry.first);
    string(entry.second);
  });
  out += "},\"bucketByDate\":{";
  list(_bucketByDate, [&](const auto& entry) {
    key(entry.first);
    out += '[';
    list(entry.second, number);
    out += ']';
  });
  out += "},\"dirtyProfileKeys\":[";
  list(_dirtyProfileKeys.items(), string);
  out += "],\"dirtyBucketKeys\":[";
  list(_dirtyBucketKeys.items(), string);
  out += "],\"pendingTokenDelta\":";
  number(_pendingTokenDelta);
  out += ",\"lastSyncAt\":";
  appendTime(out, _lastSyncAt);
  out += ",\"lastRemoteRefreshAt\":";
  appendTime(out, _lastRemoteRefreshAt);
  out += '}';
  return out;
}

// Throws when saving fails and sets _unsaved, so the next recording tries again even if no count
// has moved. Without an installation it does nothing.
void TokenUsageService::persist(bool force) {
  if (_installationId.empty()) return;
  SteadyTime now = clock().monotonicNow();
  // The time is monotonic, so this holds back no write; a wall clock set
  // back must not leave a recording only in memory.
  if (!force && _lastPersistAt && now < *_lastPersistAt) return;
  try {
    _paths.ensureCreated().result();
    std::string path = _paths.file(kFileName);
    if (_backUpBeforeWrite) {
      // The file that could not be taken whole is kept, not overwritten.
      if (g_rename(path.c_str(), _paths.file(kBackupFileName).c_str()) != 0 && errno != ENOENT) {
        throwFileError("back up", path, errno);
      }
      // Cleared only after the rename, or when there was no file to move. If the rename fails,
      // nothing is written over the old file and the next attempt starts with the backup again.
      _backUpBeforeWrite = false;
    }
    writeFileAtomically(path, _encode());
  } catch (...) {
    _unsaved = true;
    throw;
  }
  _lastPersistAt = now;
  _unsaved = false;
  _warnedWriteFailure = false;
}

// Used for recordings, whose result must not depend on the disk. push and refreshFromServer call
// persist directly, so there a failed write reaches whoever awaits them.
void TokenUsageService::persistQuietly() {
  try {
    persist(false);
  } catch (const std::exception& error) {
    // One warning per run of failures; every refresh records.
    if (!_warnedWriteFailure) {
      g_warning("Could not save the token usage statistics: %s", errorText(error).c_str());
      _warnedWriteFailure = true;
    }
  }
}

// Takes the running total of each profile's session, not the increase since the last call. The
// returned snapshot does not wait for the sync this may start. Unbound, the given totals are added
// up for the reply and nothing is remembered.
Task<TokenUsageSnapshot> TokenUsageService::recordSessionUsage(std::map<std::string, std::int64_t> sessionTotals) {
  if (_installationId.empty()) {
    std::map<std::string, std::int64_t> byProfile;
    for (const auto& [name, value] : sessionTotals) {
      std::string key = text::profileKey(name);
      if (!key.empty()) byProfile[key] = clampCount(value);
    }
    std::int64_t total = 0;
    for (const auto& [key, value] : byProfile) total = addCounts(total, value);
    return Task<TokenUsageSnapshot>::fromValue(TokenUsageSnapshot({total, std::move(byProfile), {}}));
  }

  WallTime now = clock().wallNow();
  text::LocalDateTimeParts local = text::localParts(now);
  std::string today = dateKey(text::localDate(now));
  // Local hour 14 gives slice 4 and hour 23 gives slice 7, the last.
  int index = local.hour / 3;
  // This reference is used throughout the loop, so prune, which erases rows, has to wait until
  // after it.
  Row& row = _bucketByDate.try_emplace(today).first->second;
  std::string todayBucket = bucketKey(today, index);
  bool added = false;
  for (const auto& [name, rawValue] : sessionTotals) {
    std::string key = text::profileKey(name);
    if (key.empty()) continue;
    std::int64_t value = clampCount(rawValue);
    auto seen = _lastSeenSessionTotals.find(key);
    // With 500 seen before, a total of 800 adds 300. If 200 comes next, a new session is assumed
    // and all 200 are added. After a bind nothing has been seen, so the first total counts in
    // full.
    std::int64_t last = seen == _lastSeenSessionTotals.end() ? 0 : seen->second;
    // A smaller value is a new session that started from zero.
    std::int64_t delta = value >= last ? value - last : value;
    // Stored even when nothing is added, because the next increase is measured from it.
    _lastSeenSessionTotals[key] = value;
    _displayNameByProfile[key] = text::trim(name);
    if (delta < 1) continue;
    std::int64_t& total = _totalsByProfile[key];
    total = addCounts(total, delta);
    row[index] = addCounts(row[index], delta);
    _dirtyProfileKeys.insert(key);
    _dirtyBucketKeys.insert(todayBucket);
    _pendingTokenDelta = addCounts(_pendingTokenDelta, delta);
    added = true;
  }
  if (added) prune();
  // _unsaved brings an earlier failed write back here without waiting for new tokens.
  if (added || _unsaved) persistQuietly();
  if (isConfigured() && syncDue()) spawn(ignoringFailure(syncNow()));
  return Task<TokenUsageSnapshot>::fromValue(snapshot());
}

// An attempt made in this run is measured on the monotonic clock and counts even if it failed,
// which spaces out retries. Before the first attempt the stored time of the last success is used,
// and with neither a sync is due. With 1,200,000 tokens pending it is due after 60 seconds, with
// 200,000 after 600.
bool TokenUsageService::syncDue() const {
  if (_dirtyProfileKeys.empty() && _dirtyBucketKeys.empty()) return false;
  std::optional<std::chrono::nanoseconds> since;
  if (_lastSyncAttemptAt) {
    since = clock().monotonicNow() - *_lastSyncAttemptAt;
  } else if (auto last = usableStoredTime(_lastSyncAt)) {
    since = clock().wallNow() - *last;
  }
  if (!since || *since >= kSyncInterval) return true;
  return _pendingTokenDelta >= kLargePendingDelta && *since >= kLargeSyncInterval;
}

Task<void> TokenUsageService::syncNow() {
  // A caller arriving during a sync shares it, so two pushes never run at once through here.
  if (auto running = _syncInFlight.current()) return *running;
  if (!isConfigured() || _installationId.empty() || (_dirtyProfileKeys.empty() && _dirtyBucketKeys.empty())) {
    return completedTask();
  }
  // Set at the start and not on success, so that syncDue also waits after a failure.
  _lastSyncAttemptAt = clock().monotonicNow();
  return _syncInFlight.run([this] { return push(); });
}

// Sends current totals and slice values, not increases, and remembers what it sent for comparison
// after the reply. A failed request leaves the dirty sets as they were.
Task<void> TokenUsageService::push() {
  Lifetime life = _life.lifetime();
  // Kept in the coroutine, because a rebind during the request replaces the counts that the sent
  // values would be compared with.
  uint64_t generation = _bindGeneration;
  Json profiles = Json::array();
  std::vector<std::pair<std::string, std::int64_t>> sentTotals;
  for (const auto& key : _dirtyProfileKeys.items()) {
    auto it = _totalsByProfile.find(key);
    if (it == _totalsByProfile.end()) continue;
    profiles.push_back(Json::array({key, it->second}));
    sentTotals.emplace_back(key, it->second);
  }
  Json buckets = Json::array();
  struct SentBucket {
    std::string date;
    std::size_t index;
    std::int64_t value;
  };
  std::unordered_map<std::string, SentBucket> sentBuckets;
  for (const auto& key : _dirtyBucketKeys.items()) {
    auto bar = key.rfind('|');
    if (bar == std::string::npos || bar == 0) continue;
    int index = -1;
    const char* begin = key.data() + bar + 1;
    const char* end = key.data() + key.size();
    auto parsed = std::from_chars(begin, end, index);
    // readFile checks a stored key only for a bar, so the index is verified here. An empty index,
    // trailing characters as in 4a, or a number beyond the row are skipped, which keeps the row
    // access below in range.
    if (parsed.ec != std::errc() || parsed.ptr != end || begin == end || index < 0 || index >= kBuckets) continue;
    std::string date = key.substr(0, bar);
    auto row = _bucketByDate.find(date);
    if (row == _bucketByDate.end()) continue;
    std::int64_t value = row->second[static_cast<std::size_t>(index)];
    buckets.push_back(Json::array({date, index, value}));
    sentBuckets.emplace(key, SentBucket{std::move(date), static_cast<std::size_t>(index), value});
  }
  // The dirty keys may all have been skipped, and then no request is made.
  if (profiles.empty() && buckets.empty()) co_return;

  Json body = Json::object();
  body["p"] = std::move(profiles);
  body["b"] = std::move(buckets);
  std::string url = apiBaseUrl() + "/v1/apps/harbright/installations/" + pathSegment(_installationId) +
                    "/token-usage/sync";
  co_await request("POST", url, json::dump(body));
  if (!life) throw CancelledError();
  if (generation != _bindGeneration) co_return;

  // What changed while the request was out stays dirty.
  std::unordered_map<std::string, std::int64_t> totalsSent(sentTotals.begin(), sentTotals.end());
  _dirtyProfileKeys.removeIf([&](const std::string& key) {
    auto sent = totalsSent.find(key);
    auto now = _totalsByProfile.find(key);
    // With 900 sent and 950 stored by now, the key stays dirty and the next sync sends 950.
    return sent != totalsSent.end() && now != _totalsByProfile.end() && now->second == sent->second;
  });
  _dirtyBucketKeys.removeIf([&](const std::string& key) {
    auto sent = sentBuckets.find(key);
    if (sent == sentBuckets.end()) return false;
    auto row = _bucketByDate.find(sent->second.date);
    return row != _bucketByDate.end() && row->second[sent->second.index] == sent->second.value;
  });
  _pendingTokenDelta = 0;
  _lastSyncAt = clock().wallNow();
  // Saves the shortened dirty lists, so that a restart does not send the same values again.
  persist(true);
}

// Asks the server at most once in 12 hours, measured by the saved wall-clock time and so across
// restarts. In all other cases the local snapshot is returned without a request.
Task<TokenUsageSnapshot> TokenUsageService::refreshFromServer() {
  Lifetime life = _life.lifetime();
  std::string base = apiBaseUrl();
  if (base.empty() || _installationId.empty()) co_return snapshot();
  if (auto last = usableStoredTime(_lastRemoteRefreshAt); last && clock().wallNow() - *last < kRemoteRefreshInterval) {
    co_return snapshot();
  }
  uint64_t generation = _bindGeneration;
  std::string url = base + "/v1/apps/harbright/installations/" + pathSegment(_installationId) +
                    "/token-usage?days=" + std::to_string(kHistoryDays) + "&compact=1";
  Json reply = co_await request("GET", url, std::nullopt);
  if (!life) throw CancelledError();
  if (generation != _bindGeneration) co_return snapshot();
  mergeHistory(reply);
  // Set only after the merge went through, so a failed request or an unusable reply does not start
  // the 12-hour wait.
  _lastRemoteRefreshAt = clock().wallNow();
  persist(true);
  co_return snapshot();
}

// Merges by taking the larger value, so local tokens not yet sent are never lowered and merging
// the same reply twice changes nothing. Raised values are not marked dirty, since the server
// already has them. Both the compact pairs and the older-style objects under "profiles" are read.
void TokenUsageService::mergeHistory(const Json& reply) {
  auto raiseTotal = [&](const std::string& key, std::int64_t total) {
    std::int64_t& stored = _totalsByProfile[key];
    stored = std::max(stored, total);
  };
  if (const Json* profiles = member(reply, "p"); profiles && profiles->is_array()) {
    for (const auto& entry : *profiles) {
      if (!entry.is_array() || entry.size() < 2) continue;
      std::string key = text::profileKey(textOf(entry[0]));
      std::int64_t total = countOf(entry[1]);
      if (key.empty() || total < 0) continue;
      raiseTotal(key, total);
      // The key serves as the name only where none is known; an entry under "profiles" below
      // replaces it with the server's spelling.
      _displayNameByProfile.try_emplace(key, key);
    }
  }
  if (const Json* buckets = member(reply, "b"); buckets && buckets->is_array()) {
    // Prune could never remove a day after tomorrow.
    auto today = std::chrono::sys_days(text::localDate(clock().wallNow()));
    std::string latest = dateKey(std::chrono::year_month_day(today + std::chrono::days(1)));
    for (const auto& entry : *buckets) {
      if (!entry.is_array() || entry.size() < 2) continue;
      std::string key = text::trim(textOf(entry[0]));
      const Json& values = entry[1];
      if (!parseDateKey(key) || !values.is_array() || key > latest) continue;
      Row& row = _bucketByDate.try_emplace(key).first->second;
      for (std::size_t i = 0; i < row.size() && i < values.size(); ++i) {
        // Each slice is compared on its own: local 0, 50 and reply 10, 20 give 10, 50.
        row[i] = std::max(row[i], clampCount(countOf(values[i])));
      }
    }
  }
  if (const Json* profiles = member(reply, "profiles"); profiles && profiles->is_array()) {
    for (const auto& entry : *profiles) {
      if (!entry.is_object()) continue;
      const Json* nameValue = member(entry, "profileName");
      std::string name = nameValue ? text::trim(textOf(*nameValue)) : "";
      std::string key = text::profileKey(name);
      const Json* totalValue = member(entry, "totalEstimatedTokens");
      std::int64_t total = totalValue ? countOf(*totalValue) : 0;
      if (key.empty() || total < 0) continue;
      raiseTotal(key, total);
      _displayNameByProfile[key] = name;
    }
  }
  // The reply may hold days past the retention, which go again here, before the caller saves.
  prune();
}

// Sends one request and returns the reply's JSON object. A blank reply or one that is not an
// object gives an empty object, in which the callers find no members. A status outside 200 to 299
// throws AppError.
Task<Json> TokenUsageService::request(std::string method, std::string url, std::optional<std::string> body) {
  Lifetime life = _life.lifetime();
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.limits = _limits;
  if (body) {
    request.body = std::move(body);
    request.contentType = kJsonType;
  } else {
    // No body, but the header all the same.
    request.headers.emplace_back("Content-Type", kJsonType);
  }
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Connection", "keep-alive");
  // Settled first, so that the lifetime is checked before a failure is looked at: when the owner
  // is gone, the caller gets CancelledError whatever the request did.
  Settled<HttpResponse> sent = co_await settle(httpRequest(std::move(request)));
  if (!life) throw CancelledError();
  if (!sent.ok()) {
    try {
      // Only a timeout gets a text of its own; any other error leaves here unchanged.
      std::rethrow_exception(sent.error);
    } catch (const TimeoutError&) {
      throw TimeoutError("Token usage service timed out.");
    }
  }
  const HttpResponse& response = *sent.value;
  if (!text::isValidUtf8(response.body)) {
    throw AppError("The token usage service sent a reply that is not valid UTF-8.");
  }
  Json decoded = Json::object();
  if (!text::isBlank(response.body)) {
    Json parsed = json::parse(response.body);
    if (parsed.is_object()) decoded = std::move(parsed);
  }
  if (response.status < 200 || response.status > 299) {
    std::string message;
    // The text comes from "message", then "error", then the raw body. A blank body with status 503
    // ends as "Token usage API returned HTTP 503."
    const Json* value = member(decoded, "message");
    if (!value || value->is_null()) value = member(decoded, "error");
    message = value && !value->is_null() ? textOf(*value) : response.body;
    message = text::trim(text::decodeLenient(message));
    if (message.empty()) message = "Token usage API returned HTTP " + std::to_string(response.status) + ".";
    throw AppError(message);
  }
  co_return decoded;
}

}  // namespace harbright
