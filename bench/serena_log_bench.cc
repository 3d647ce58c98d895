// The Serena log reader on a large log: what one refresh costs after a
// 4 KiB append (records, token estimate, live tail) on a 1 MB log and on a
// 200 MB log.  Only the new bytes and the bounded windows are read, so the
// two should cost about the same.  And the token estimate over payload text
// against a plain memchr scan of the same bytes.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "core/async/clock.h"
#include "services/tunnel/serena_log_reader.h"
#include "services/tunnel/tunnel_observer_service.h"

namespace harbright {
namespace {

template <typename T>
T pump(const Task<T>& task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  return task.result();
}

std::string stampAt(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S,000", &tm);
  return out;
}

std::string resultLine(const std::string& stamp, int n) {
  return "INFO  " + stamp +
         " [Thread-2] serena.tools.tools_base:_log_tool_application:215 - Result: {\"n\": " + std::to_string(n) +
         ", \"text\": \"" + std::string(120, 'x') + "\\n" + std::string(40, 'y') + "\"}\n";
}

// A scratch home with one Serena log of the given size.
class LargeLog {
 public:
  explicit LargeLog(std::size_t bytes) {
    char pattern[] = "/tmp/harbright-serena-bench-XXXXXX";
    _home = mkdtemp(pattern);
    std::string folder = _home + "/.serena/logs/2024-05-01";
    g_mkdir_with_parents(folder.c_str(), 0700);
    path = folder + "/mcp_20240501-120000.txt";
    std::ofstream out(path, std::ios::binary);
    // Written before the reader starts, appended after it: only the
    // appended results count.
    std::string stamp = stampAt(std::time(nullptr) - 3600);
    std::string later = stampAt(std::time(nullptr) + 3600);
    out << "INFO  " << stamp << " [MainThread] serena.agent:_activate_project:312 - Activating app at /src/app\n";
    std::string block;
    for (int i = 0; block.size() < 1024 * 1024; ++i) block += resultLine(stamp, i);
    for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
    for (int i = 0; append.size() < 4096; ++i) append += resultLine(later, i);
  }
  ~LargeLog() {
    std::string command = "rm -rf '" + _home + "'";
    (void)std::system(command.c_str());
  }
  const std::string& home() const { return _home; }

  std::string path;
  std::string append;

 private:
  std::string _home;
};

void BM_RefreshAfterAppend(benchmark::State& state) {
  LargeLog log(static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
  setenv("HOME", log.home().c_str(), 1);
  unsetenv("USERPROFILE");
  SerenaLogReader reader(SerenaLogReader::Options{&systemClock(), std::chrono::system_clock::now()});
  TunnelProfile profile = TunnelProfile::fromFile("alpha", "/p/alpha.yaml", "", "", "", "", "/src/app", "");
  // Prime every reader once, as a running program would have.
  pump(reader.readPresenceInputs(profile));
  pump(reader.estimateSessionTokens({profile}));
  pump(reader.primeLiveTail(profile));
  pump(reader.readLiveDelta(profile));
  int64_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(log.path, std::ios::binary | std::ios::app);
      out << log.append;
    }
    state.ResumeTiming();
    SerenaPresenceInputs inputs = pump(reader.readPresenceInputs(profile));
    auto totals = pump(reader.estimateSessionTokens({profile}));
    std::string delta = pump(reader.readLiveDelta(profile));
    benchmark::DoNotOptimize(inputs.records.size());
    benchmark::DoNotOptimize(delta.size());
    tokens = totals["alpha"];
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.append.size()));
}
BENCHMARK(BM_RefreshAfterAppend)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

std::string payloadText() {
  // Mostly ASCII JSON with some Thai, Chinese and emoji, as tool results are.
  std::string chunk =
      "{\"symbol\": \"find_symbol\", \"body\": \"def f(x):\\n    return x\", "
      "\"note\": \"\xE0\xB8\x81\xE0\xB8\x82 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\"}";
  std::string text;
  while (text.size() < 1024 * 1024) text += chunk;
  return text;
}

void BM_EstimateMcpPayloadTokens(benchmark::State& state) {
  std::string text = payloadText();
  for (auto _ : state) benchmark::DoNotOptimize(estimateMcpPayloadTokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EstimateMcpPayloadTokens);

void BM_MemchrScan(benchmark::State& state) {
  std::string text = payloadText();
  for (auto _ : state) {
    std::size_t count = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))))) {
      ++count;
      ++at;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemchrScan);

}  // namespace
}  // namespace harbright

BENCHMARK_MAIN();
