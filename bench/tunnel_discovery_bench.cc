// One discovery over 1 and over 50 profiles whose endpoints each answer after
// a fixed delay.  The display probes run side by side, so the two should cost
// about the same.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_profiles.h"
#include "services/tunnel_observer_service.h"

namespace harbright {
namespace {

using bench::FakeProfiles;
using bench::kFake;
using bench::pump;

void BM_TunnelDiscovery(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  FakeProfiles profiles(count);
  TunnelObserverService::Options options;
  options.locateTunnelClient = [] { return std::optional<std::string>(kFake); };
  TunnelObserverService observer(options);
  for (auto _ : state) {
    TunnelObserverResult result = pump(observer.discover());
    if (result.error || static_cast<int>(result.profiles.size()) != count) {
      state.SkipWithError(result.error.value_or("profiles missing").c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["profiles"] = count;
}

BENCHMARK(BM_TunnelDiscovery)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace harbright

BENCHMARK_MAIN();
