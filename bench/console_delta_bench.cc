// rollingConsoleDelta over 10000 near-identical lines against 1000.  The
// lines are the worst case for trying every overlap size: each size fails
// only at its last line.  Linear work keeps the ratio near 10 (at most 15).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_checks.h"
#include "utils/console_log_formatter.h"

namespace harbright {
namespace {

void BM_RollingConsoleDelta(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string line = "2025-01-02 03:04:05,678 INFO heartbeat ok\n";
  std::string previous;
  std::string current;
  for (std::size_t i = 0; i + 1 < lines; ++i) previous += line;
  previous += "2025-01-02 03:04:05,678 INFO heartbeat late";
  for (std::size_t i = 0; i < lines; ++i) current += line;
  current.pop_back();
  for (auto _ : state) {
    std::string delta = rollingConsoleDelta(previous, current);
    if (delta != current) {
      state.SkipWithError("unexpected overlap");
      break;
    }
    benchmark::DoNotOptimize(delta);
  }
  state.counters["lines"] = static_cast<double>(lines);
}

BENCHMARK(BM_RollingConsoleDelta)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"10000 / 1000 lines",
        harbright::bench::timeRatio("BM_RollingConsoleDelta/10000", "BM_RollingConsoleDelta/1000"), 15.0, true}});
}
