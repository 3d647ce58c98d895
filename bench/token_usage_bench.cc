// The token-usage statistics over a full history (400 days of eight
// buckets, 50 profiles, everything dirty): one recording that adds tokens
// against dumping the same JSON object and writing it atomically, and one
// recording that adds nothing against one that does.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_checks.h"
#include "core/async/clock.h"
#include "core/storage/atomic_file.h"
#include "core/text/json.h"
#include "core/text/local_time.h"
#include "services/usage/token_usage_service.h"

namespace harbright {
namespace {

using namespace std::chrono;

constexpr int kDays = 400;
constexpr int kProfiles = 50;

// Zero padding gives keys such as "2026-03-07", whose text order is also date order. Ten
// characters and the terminator fit the 16-byte buffer.
std::string dateKey(year_month_day date) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return out;
}

// A data directory under /tmp holding a full history, and a service bound to it.
class FullHistory {
 public:
  // Writes the history file first, then creates the service on the same directory and binds it to
  // the installation id stored in that file.
  FullHistory() {
    char pattern[] = "/tmp/harbright-token-usage-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
    directory = mkdtemp(pattern);
    Json totals = Json::object(), names = Json::object(), rows = Json::object();
    Json dirtyProfiles = Json::array(), dirtyBuckets = Json::array();
    for (int i = 0; i < kProfiles; ++i) {
      std::string key = "profile-" + std::to_string(i);
      totals[key] = 1000000 + i;
      names[key] = "Profile " + std::to_string(i);
      dirtyProfiles.push_back(key);
      sessions[key] = 0;
    }
    // Takes today from the clock that the service is also given, so the newest row falls on the
    // service's own date. sys_days makes the subtraction below correct across month and year ends.
    auto today = sys_days(text::localDate(clock.wallNow()));
    for (int d = kDays - 1; d >= 0; --d) {
      std::string key = dateKey(year_month_day(today - days(d)));
      Json row = Json::array();
      for (int b = 0; b < 8; ++b) {
        // Varies by day and bucket: the oldest day's first bucket holds 12345 + 399 * 8 = 15537,
        // today's last one 12352.
        row.push_back(12345 + d * 8 + b);
        // Marks each bucket as dirty under "date|bucket", 3,200 keys in all.
        dirtyBuckets.push_back(key + "|" + std::to_string(b));
      }
      rows[key] = row;
    }
    Json file;
    file["installationId"] = "inst_bench";
    file["totalsByProfile"] = totals;
    file["displayNameByProfile"] = names;
    file["bucketByDate"] = rows;
    file["dirtyProfileKeys"] = dirtyProfiles;
    file["dirtyBucketKeys"] = dirtyBuckets;
    file["pendingTokenDelta"] = 5000;
    file["lastSyncAt"] = nullptr;
    file["lastRemoteRefreshAt"] = nullptr;
    // Kept so that BM_DumpAndWrite can dump the very object this file was made from.
    content = file;
    writeFileAtomically(directory + "/token-usage.json", json::dump(file));

    TokenUsageService::Options options;
    // The service gets the address of a member, so the clock is declared before it and is
    // destroyed after it.
    options.clock = &clock;
    service = std::make_unique<TokenUsageService>("", AppPaths(directory), options);
    service->bindCached("inst_bench");
  }
  ~FullHistory() {
    // The service goes first, so it is not left running over a directory that has been deleted.
    service.reset();
    std::string command = "rm -rf '" + directory + "'";
    (void)std::system(command.c_str());
  }

  VirtualClock clock;
  std::string directory;
  Json content;
  std::map<std::string, std::int64_t> sessions;
  std::unique_ptr<TokenUsageService> service;
};

// The session figures are running totals: profile-7 is passed as 10, 20, 30 and so on, and each
// call therefore finds 10 new tokens.
void BM_RecordWithDelta(benchmark::State& state) {
  FullHistory history;
  for (auto _ : state) {
    history.sessions["profile-7"] += 10;
    auto task = history.service->recordSessionUsage(history.sessions);
    benchmark::DoNotOptimize(task.result().totalEstimatedTokens());
  }
}
BENCHMARK(BM_RecordWithDelta)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_RecordWithoutDelta(benchmark::State& state) {
  FullHistory history;
  // The untimed call below takes in these 10 tokens. The timed calls then pass the same totals
  // again and have nothing to add.
  history.sessions["profile-7"] = 10;
  (void)history.service->recordSessionUsage(history.sessions);
  for (auto _ : state) {
    auto task = history.service->recordSessionUsage(history.sessions);
    benchmark::DoNotOptimize(task.result().totalEstimatedTokens());
  }
}
BENCHMARK(BM_RecordWithoutDelta)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Writes to the path the history came from, so the baseline uses the same directory and file name
// as the setup.
void BM_DumpAndWrite(benchmark::State& state) {
  FullHistory history;
  std::string path = history.directory + "/token-usage.json";
  for (auto _ : state) writeFileAtomically(path, json::dump(history.content));
}
BENCHMARK(BM_DumpAndWrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using harbright::bench::timeRatio;
  // The recording with a delta is on top in the first ratio and below in the second. If dump and
  // write took 4 ms, it could take 6 ms, and a recording without a delta a quarter of whatever it
  // really took.
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"recording with a delta / dump and write", timeRatio("BM_RecordWithDelta", "BM_DumpAndWrite"), 1.5, true},
       {"recording without a delta / with one", timeRatio("BM_RecordWithoutDelta", "BM_RecordWithDelta"), 0.25, true}});
}
