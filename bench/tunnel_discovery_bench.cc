// One discovery over 1 and over 50 profiles whose endpoints each answer after
// a fixed delay.  The display probes run side by side, so the two should cost
// about the same.

#include <benchmark/benchmark.h>

#include "fake_profiles.h"

namespace harbright {
namespace {

void BM_TunnelDiscovery(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  bench::timeDiscoveries(state, count);
  state.counters["profiles"] = count;
}

BENCHMARK(BM_TunnelDiscovery)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace harbright

BENCHMARK_MAIN();
