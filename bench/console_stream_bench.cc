// A fast log of 10 MB in 4 KiB chunks through the streaming path of a
// console: SmoothConsoleBuffer, the tokenizer, and ConsoleRenderBuffer fed in
// batches of 512 segments (the largest batch of the pacing table).  Into a
// full buffer every batch trims the front, into an empty one it never does;
// the trim may add at most 30 %.  The path must also run at least 20 times
// faster than the fastest drain of the pacing table (512 segments per 67 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_checks.h"
#include "utils/console_log_formatter.h"
#include "utils/console_stream_pacing.h"

namespace harbright {
namespace {

constexpr std::size_t kLogBytes = 10 * 1024 * 1024;
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kBatch = 512;

std::string fastLog() {
  const std::string shapes[] = {
      "INFO  2025-01-02 03:04:05,678 [MainThread] serena.agent:run:12 - Tool call completed in 12 ms\n",
      "{\"time\":\"2025-01-02T03:04:05.123Z\",\"level\":\"info\",\"msg\":\"Forwarded command to MCP server\"}\n",
      "[12:00:01] Request received from the control-plane for tool list_dir\n",
      "DEBUG 2025-01-02 03:04:05,679 [pool-2] lsp.client:send:301 - textDocument/documentSymbol for src/a.py\n",
      "plain output of a child process without anything special in it at all\n",
  };
  std::string log;
  log.reserve(kLogBytes + 128);
  for (std::size_t i = 0; log.size() < kLogBytes; ++i) log += shapes[i % std::size(shapes)];
  log.resize(kLogBytes);
  return log;
}

const std::string& theLog() {
  static const std::string log = fastLog();
  return log;
}

// Runs the log through the path; an empty buffer is cleared before each
// batch, a full one is filled to its caps first.
std::size_t streamLog(ConsoleRenderBuffer& buffer, bool full) {
  const std::string& log = theLog();
  SmoothConsoleBuffer smooth;
  ConsoleLogSegments queue;
  std::size_t head = 0;
  std::size_t moved = 0;
  auto drain = [&](bool all) {
    while (queue.size() - head >= kBatch || (all && head < queue.size())) {
      std::size_t end = std::min(queue.size(), head + kBatch);
      ConsoleLogSegments batch(std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(head)),
                               std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(end)));
      head = end;
      if (!full) buffer.clear();
      buffer.appendSegments(batch);
      moved += batch.size();
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  };
  auto enqueue = [&](const std::string& released) {
    if (released.empty()) return;
    ConsoleLogSegments words = tokenizeConsoleLog(released);
    queue.insert(queue.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    drain(false);
  };
  for (std::size_t i = 0; i < log.size(); i += kChunk) enqueue(smooth.add(std::string_view(log).substr(i, kChunk)));
  enqueue(smooth.flush());
  drain(true);
  return moved;
}

void BM_ConsoleStream(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  ConsoleRenderBuffer buffer;
  std::size_t segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (full) {
      buffer.replace({{std::string(120, 'x') + "\n", ConsoleLogTone::normal}});
      ConsoleLogSegments fill;
      for (std::size_t i = 0; i < ConsoleRenderBuffer::maxLines + 1; ++i) {
        fill.emplace_back(std::string(100, 'f') + "\n", ConsoleLogTone::normal);
      }
      buffer.appendSegments(fill);
    } else {
      buffer.clear();
    }
    state.ResumeTiming();
    segments = streamLog(buffer, full);
  }
  state.counters["segments/s"] = benchmark::Counter(
      static_cast<double>(segments) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
  state.SetLabel(full ? "into a full buffer" : "into an empty buffer");
}

BENCHMARK(BM_ConsoleStream)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using harbright::bench::Results;
  // The fastest drain of the pacing table: 512 segments every 67 ms.
  const double drainPerSecond = 512.0 / 0.067;
  auto throughput = [drainPerSecond](const Results& results) -> std::optional<double> {
    auto run = results.find("BM_ConsoleStream/full:1");
    if (run == results.end()) return std::nullopt;
    return run->second.counters.at("segments/s") / drainPerSecond;
  };
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"cost per MB, full / empty buffer",
        harbright::bench::timeRatio("BM_ConsoleStream/full:1", "BM_ConsoleStream/full:0"), 1.3, true},
       {"segments per second over the fastest drain (full buffer)", throughput, 20.0, false}});
}
