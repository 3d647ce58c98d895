// One auto-restart monitor pass over 1 and over 50 ready standalone profiles.
// The probes answer at once, so the figure is the monitor's own cost per
// profile: it must grow linearly, with no rediscovery inside a pass.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "core/async/clock.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/tunnel/tunnel_profile_service.h"

namespace harbright {
namespace {

template <typename T>
void pump(const Task<T>& task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
}

void BM_MonitorPass(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  gchar* made = g_dir_make_tmp("harbright-bench-XXXXXX", nullptr);
  std::string dir = made;
  g_free(made);
  VirtualClock clock;
  test::InMemorySecretStorage storage;
  CredentialService credentials(AppPaths(dir + "/config"), storage, clock);
  OwnershipGuardService guard;
  TunnelProfileService::Options options;
  options.clock = &clock;
  options.monitorProbeHealth = [](TunnelProfile profile) {
    return Task<TunnelProfile>::fromValue(profile.copyWith({.state = TunnelProfileState::ready}));
  };
  options.monitorProbeControlPlane = [](TunnelProfile) {
    return Task<TunnelControlPlaneProbeResult>::fromValue({true, "healthy", std::nullopt, false});
  };
  options.monitorProbeLocalLiveness = [](TunnelProfile) { return Task<bool>::fromValue(true); };
  TunnelProfileService service(credentials, guard, options);

  std::vector<TunnelProfile> profiles;
  for (int i = 0; i < count; ++i) {
    std::string name = "profile-" + std::to_string(i);
    profiles.push_back(TunnelProfile::fromFile(name, dir + "/" + name + ".yaml", "", "127.0.0.1:1", "", "", "", ""));
  }
  service.synchronizeAutoRestartProfiles(profiles);
  for (auto _ : state) {
    // Every pass also probes the control plane, as one does every 15 s.
    clock.advance(std::chrono::seconds(15));
    Task<void> pass = service._monitorAutoRestart();
    pump(pass);
  }
  state.counters["profiles"] = count;
  Task<void> disposing = service.dispose();
  pump(disposing);
  g_rmdir(dir.c_str());
}

BENCHMARK(BM_MonitorPass)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"50 / 1 profiles", harbright::bench::timeRatio("BM_MonitorPass/50", "BM_MonitorPass/1"), 55.0, true}});
}
