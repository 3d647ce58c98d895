// 10 MB of 120-byte console lines through the controller's console handler,
// with the profiles page open, against appending them to a plain unbounded
// std::string.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_checks.h"
#include "controllers/app_controller.h"
#include "fakes/controller/scripted_services.h"

namespace harbright {
namespace {

constexpr std::size_t kLineBytes = 120;
// Not a multiple of the line size: the loops run 83,334 times and pass 10,000,080 bytes of lines.
constexpr std::size_t kTotalBytes = 10 * 1000 * 1000;

std::string consoleLine() {
  std::string line = "[tunnel] 2025-03-01T09:15:00Z INFO mcp request forwarded session=4f1c";
  while (line.size() < kLineBytes) line += " x";
  // Padding adds two characters at a time and can overshoot: the 69-character text grows to 121
  // and is cut back to 120.
  line.resize(kLineBytes);
  return line;
}

void BM_ConsoleHandler(benchmark::State& state) {
  VirtualClock clock;
  test::ScriptedControllerServices services(clock);
  AppController controller(services.bundle());
  Task<void> started = controller.initialize();
  controller.setUiMode(true, false, true);
  ProfileConsoleEvent event{"alpha", consoleLine(), false};
  TunnelProfile::Fields fields;
  fields.name = "alpha";
  TunnelProfile profile(fields);
  for (auto _ : state) {
    // The controller lives across iterations, so later ones feed a console that already holds
    // text. The plain append starts from an empty string each time.
    for (std::size_t written = 0; written < kTotalBytes; written += kLineBytes) controller._handleConsoleEvent(event);
    benchmark::DoNotOptimize(controller.profileLiveConsole(profile).size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// The baseline: it handles the same number of lines and adds a newline to each, so the string ends
// at 10,083,414 bytes.
void BM_PlainAppend(benchmark::State& state) {
  std::string line = consoleLine();
  for (auto _ : state) {
    std::string text;
    for (std::size_t written = 0; written < kTotalBytes; written += kLineBytes) {
      text += line;
      text += '\n';
    }
    benchmark::DoNotOptimize(text.size());
  }
  // Uses the nominal 10 MB, as the other benchmark does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

BENCHMARK(BM_ConsoleHandler)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainAppend)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  // Both sides process equally many lines, so the ratio compares cost per line; the handler may
  // take up to three times the append.
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"console handler / plain append", harbright::bench::timeRatio("BM_ConsoleHandler", "BM_PlainAppend"), 3.0,
        true}});
}
