// formatConsoleLog over a mixed log of 4 000 000 characters against one of
// 120 000: the cap comes before any matching, so the large text may cost at
// most 1.5 times the small one.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_checks.h"
#include "utils/console_log_formatter.h"

namespace harbright {
namespace {

// Every line shape the formatter knows, in turn, up to `units` characters.
std::string mixedLog(std::size_t units) {
  const std::string shapes[] = {
      "{\"time\":\"2025-01-02T03:04:05.123Z\",\"level\":\"info\",\"msg\":\"Forwarded command to MCP server\"}\n",
      "INFO  2025-01-02 03:04:05,678 [MainThread] serena.agent:run:12 - Tool call completed in 12 ms\n",
      "[12:00:01] Request received from the control-plane for tool list_dir\n",
      "WARNING 2025-01-02 03:04:05 [pool-1] mcp.session:poll:88 - retrying after a slow answer\n",
      "tunnel started at 2025-01-02T03:04:05+02:00, listening on 127.0.0.1:8765 and ready\n",
      "plain output of a child process without anything special in it at all\n",
  };
  std::string log;
  log.reserve(units + 128);
  for (std::size_t i = 0; log.size() < units; ++i) log += shapes[i % std::size(shapes)];
  log.resize(units);
  return log;
}

void BM_FormatConsoleLog(benchmark::State& state) {
  const std::string log = mixedLog(static_cast<std::size_t>(state.range(0)));
  std::size_t segments = 0;
  for (auto _ : state) {
    ConsoleLogSegments formatted = formatConsoleLog(log);
    segments = formatted.size();
    benchmark::DoNotOptimize(formatted);
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_FormatConsoleLog)->Arg(120000)->Arg(4000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"4000000 / 120000 characters",
        harbright::bench::timeRatio("BM_FormatConsoleLog/4000000", "BM_FormatConsoleLog/120000"), 1.5, true}});
}
