// The cut-back of a Serena output file that grew while no Harbright ran: a
// follower that finds a 1 GiB file cuts it back at once.  The copy to ".1"
// streams, so the program's peak resident memory grows by a small part of
// the file's size, not by the file.
//
//   build/bench/output_file_bench [--size_mib=1024]
//
// Exits 1 when the growth misses its limit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_checks.h"
#include "core/process/output_file.h"

namespace harbright {
namespace {

uint64_t sizeMib = 1024;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
uint64_t statusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// The peak resident size starts again from the current one.
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void BM_CutBackOfAGrownFile(benchmark::State& state) {
  char pattern[] = "/tmp/harbright-output-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/serena-bench.stdout.log";
  const uint64_t bytes = sizeMib << 20;
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Made at once: blocks that read as zeros, as fast as the file system
    // gives them.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) != 0) {
      state.SkipWithError("could not make the file");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
    ::unlink((path + ".1").c_str());
    resetPeak();
    const uint64_t before = statusKib("VmRSS");
    state.ResumeTiming();
    OutputFileFollower follower(path, {});
    state.PauseTiming();
    growth = static_cast<double>(statusKib("VmHWM") - before) * 1024;
    state.ResumeTiming();
  }
  ::unlink(path.c_str());
  ::unlink((path + ".1").c_str());
  ::rmdir(dir.c_str());
  state.counters["peak_rss_growth_mib"] = growth / (1 << 20);
  state.counters["growth_per_file_byte"] = growth / static_cast<double>(bytes);
}
BENCHMARK(BM_CutBackOfAGrownFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0) {
      harbright::sizeMib = std::strtoull(argv[i] + 11, nullptr, 10);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  using namespace harbright::bench;
  return runWithChecks(argc, argv,
                       {{"cut-back of a grown file: peak resident growth per byte of the file",
                         [](const Results& results) -> std::optional<double> {
                           auto found = results.find("BM_CutBackOfAGrownFile");
                           if (found == results.end()) return std::nullopt;
                           return found->second.counters.at("growth_per_file_byte");
                         },
                         0.02, true}});
}
