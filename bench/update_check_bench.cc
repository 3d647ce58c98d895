// The main loop while the native update library works: a 10 ms timer's p99
// lateness while a check sleeps 2 s inside the library, against the same
// timer with nothing else running.  The check runs on its own worker thread,
// so the loop must not notice it.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "core/async/clock.h"
#include "fakes/velopack/fake_velopack_control.h"
#include "services/update/velopack_update_service.h"

namespace harbright {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint32_t kTickMs = 10;
constexpr int kCheckSleepMs = 2000;
// Each round adds at most about 200 samples (2000 ms of 10 ms ticks), so three rounds give p99
// some 600 to rank.
constexpr int kRounds = 3;

// How late each tick of a 10 ms timer came, in ms, until done() holds.
void collectLateness(std::vector<double>& lateness, const std::function<bool()>& done) {
  Steady::time_point last = Steady::now();
  bool stop = false;
  Clock& clock = systemClock();
  // The callback holds last, stop, lateness and done by reference, so it must not run once this
  // function has returned; it returns false in the very tick that sets stop.
  Clock::TimerId id = clock.schedule(kTickMs, [&] {
    Steady::time_point now = Steady::now();
    double interval = std::chrono::duration<double, std::milli>(now - last).count();
    // Lateness is the gap since the previous tick less the period: 12.5 ms gives 2.5, while an
    // early 9.8 ms is clamped to 0.
    lateness.push_back(std::max(0.0, interval - kTickMs));
    // Measuring from the actual tick, not from an ideal schedule, charges one long stall to one
    // sample instead of to all that follow.
    last = now;
    stop = done();
    return !stop;
  });
  while (!stop) g_main_context_iteration(nullptr, TRUE);
  (void)id;
}

// Nearest-rank percentile on a sorted copy: 150 values give ceil(148.5) - 1 = index 148. The empty
// case returns first, since its index would wrap below zero.
double p99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

struct Fixture {
  Fixture() {
    gchar* made = g_dir_make_tmp("harbright-bench-XXXXXX", nullptr);
    dir = made;
    g_free(made);
    fake = std::make_unique<test::FakeVelopack>(dir);
    // The delay equals the length of an idle round, so both benchmarks sample the loop for about
    // the same time.
    fake->setScenario({{"checkCode", 0}, {"version", "2.0.0"}, {"checkDelayMs", kCheckSleepMs}});
    VelopackUpdateService::Options options;
    options.libraryPath = test::fakeVelopackLibrary();
    service = std::make_unique<VelopackUpdateService>("https://updates.example/feed", options);
  }
  ~Fixture() {
    fake.reset();
    g_remove((dir + "/velopack-scenario.json").c_str());
    g_remove((dir + "/velopack-log.jsonl").c_str());
    // g_rmdir removes only an empty directory, so the scenario and log files have to go first.
    g_rmdir(dir.c_str());
  }
  std::string dir;
  std::unique_ptr<test::FakeVelopack> fake;
  std::unique_ptr<VelopackUpdateService> service;
};

void BM_TimerLatenessIdle(benchmark::State& state) {
  std::vector<double> lateness;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Steady::time_point end = Steady::now() + std::chrono::milliseconds(kCheckSleepMs);
      collectLateness(lateness, [&] { return Steady::now() >= end; });
    }
  }
  state.counters["p99_lateness_ms"] = p99(lateness);
  state.counters["ticks"] = static_cast<double>(lateness.size());
}

void BM_TimerLatenessDuringCheck(benchmark::State& state) {
  Fixture fixture;
  std::vector<double> lateness;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Task<VelopackCheckResult> check = fixture.service->checkForUpdates();
      collectLateness(lateness, [&] { return check.done(); });
      // A check that failed early would leave the loop as quiet as the idle run and flatter the
      // ratio, so the result must prove that the update was found.
      if (!check.done() || !check.result().available) state.SkipWithError("the check did not find the update");
    }
  }
  state.counters["p99_lateness_ms"] = p99(lateness);
  state.counters["ticks"] = static_cast<double>(lateness.size());
}

// One iteration already runs all the rounds. Real time is reported because the loop mostly sleeps,
// which CPU time would hide.
BENCHMARK(BM_TimerLatenessIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimerLatenessDuringCheck)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  auto ratio = [](const harbright::bench::Results& results) -> std::optional<double> {
    auto during = results.find("BM_TimerLatenessDuringCheck");
    auto idle = results.find("BM_TimerLatenessIdle");
    if (during == results.end() || idle == results.end()) return std::nullopt;
    double base = idle->second.counters.at("p99_lateness_ms");
    // Clamped samples can make the idle p99 exactly 0, which leaves no ratio to form; otherwise
    // 0.3 ms over 0.2 ms gives 1.5.
    if (base <= 0) return std::nullopt;
    return during->second.counters.at("p99_lateness_ms") / base;
  };
  return harbright::bench::runWithChecks(argc, argv, {{"p99 timer lateness, check running / idle", ratio, 1.5, true}});
}
