// Reading one gauge from a metrics text that starts with a long run of lines
// which begin like a labelled sample but never close their labels.  The cost
// must grow with the text, not with its square: each size is 4x the one
// before, so its time should be about 4x too.

#include <benchmark/benchmark.h>

#include <string>

#include "services/tunnel/tunnel_observer_service.h"

namespace harbright {
namespace {

// The text starts with `prefixBytes` of `openLine` repeated; the gauge's real
// sample comes last.
std::string metricsText(std::size_t prefixBytes, const std::string& openLine, const std::string& gauge) {
  std::string text;
  text.reserve(prefixBytes + 128);
  while (text.size() < prefixBytes) text += openLine;
  text += gauge + " 2\n";
  return text;
}

void readGauge(benchmark::State& state, const std::string& openLine, const std::string& gauge) {
  const std::string text = metricsText(static_cast<std::size_t>(state.range(0)) * 1024, openLine, gauge);
  for (auto _ : state) {
    auto value = TunnelObserverService::metricGauge(text, gauge);
    if (!value) state.SkipWithError("the gauge was not found");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

// Lines of the gauge itself whose labels are never closed.
void BM_MetricGaugeAfterItsOwnOpenLabels(benchmark::State& state) {
  readGauge(state, "commands_queue_length{\n", "commands_queue_length");
}
// Lines of another gauge whose labels are never closed.
void BM_MetricGaugeAfterOtherOpenLabels(benchmark::State& state) {
  readGauge(state, "commands_queue_length{\n", "commands_poll_last_successful_timestamp_seconds");
}

// Sizes in KiB.
BENCHMARK(BM_MetricGaugeAfterItsOwnOpenLabels)
    ->Arg(230)
    ->Arg(920)
    ->Arg(3680)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_MetricGaugeAfterOtherOpenLabels)
    ->Arg(230)
    ->Arg(920)
    ->Arg(3680)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace harbright

BENCHMARK_MAIN();
