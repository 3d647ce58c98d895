// One controller refresh through the real services: 50 profiles, each with
// its own project and a 2 MB Serena log, against the same over 1 profile, and
// the 50-profile refresh with nothing changed against the discovery alone.
// Every endpoint answers after 50 ms; the probes run side by side, so the
// refresh should cost about one discovery, whatever the count.

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "bench_checks.h"
#include "controllers/app_controller.h"
#include "core/storage/app_paths.h"
#include "core/text/json.h"
#include "fake_profiles.h"
#include "fakes/controller/scripted_services.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/tunnel/tunnel_observer_service.h"

namespace harbright {
namespace {

using bench::FakeProfiles;
using bench::kFake;
using bench::pump;

constexpr std::size_t kLogBytes = 2 * 1024 * 1024;

std::string stampAt(std::time_t when, const char* format) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char out[40];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

// A scratch home: projects.json naming each profile, and one Serena log per
// project that activates the project and then holds tool results.
void writeHome(const std::string& home, int count) {
  g_setenv("HOME", home.c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), TRUE);
  g_setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), TRUE);
  g_setenv("PATH", (std::string(HARBRIGHT_FAKES_BIN_DIR) + ":/usr/bin:/bin").c_str(), TRUE);
  g_unsetenv("ORLIMO_PLATFORM_API_URL");
  g_unsetenv("CONTROL_PLANE_API_KEY");
  g_unsetenv("HARBRIGHT_UPDATE_URL");

  std::time_t now = std::time(nullptr);
  std::string logs = home + "/.serena/logs/" + stampAt(now, "%Y-%m-%d");
  g_mkdir_with_parents(logs.c_str(), 0700);
  std::string stamp = stampAt(now, "%Y-%m-%d %H:%M:%S,000");
  std::string result = "INFO  " + stamp +
                       " [Thread-2] serena.tools.tools_base:_log_tool_application:215 - Result: {\"text\": \"" +
                       std::string(200, 'x') + "\"}\n";
  Json projects = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string path = home + "/proj-" + std::to_string(i);
    g_mkdir_with_parents(path.c_str(), 0700);
    projects.push_back({{"Id", "p-" + std::to_string(i)},
                        {"Name", "proj-" + std::to_string(i)},
                        {"ProjectPath", path},
                        {"TunnelExecutable", kFake},
                        {"TunnelProfile", FakeProfiles::name(i)},
                        {"AutoStart", false},
                        {"AutoRestart", false}});
    std::ofstream log(logs + "/mcp_" + stampAt(now - i, "%Y%m%d-%H%M%S") + ".txt", std::ios::binary);
    log << "INFO  " << stamp << " [MainThread] serena.agent:_activate_project:312 - Activating proj-" << i << " at "
        << path << "\n";
    for (std::size_t written = 0; written < kLogBytes; written += result.size()) log << result;
  }
  AppPaths paths = AppPaths::current();
  g_mkdir_with_parents(paths.directory().c_str(), 0700);
  bench::writeText(paths.projectsFile(), json::dump(projects, 2));
}

class RefreshFixture {
 public:
  explicit RefreshFixture(int count) : profiles(count), home(profiles.dir() + "/home"), log(systemClock()) {
    writeHome(home, count);
    RealServiceHosts hosts;
    hosts.secrets = std::make_shared<test::InMemorySecretStorage>();
    controller = std::make_unique<AppController>(
        realControllerServices(std::make_shared<test::ScriptedLifecycle>(log), std::move(hosts)));
    // The first estimate reads the logs' ends; the measured ones read what
    // was added since.
    pump(controller->refreshRuntime(Notify::no));
  }
  ~RefreshFixture() {
    pump(controller->shutdown());
    controller.reset();
    std::string command = "rm -rf '" + home + "'";
    (void)std::system(command.c_str());
  }

  FakeProfiles profiles;
  std::string home;
  test::CallLog log;
  std::unique_ptr<AppController> controller;
};

void BM_ControllerRefresh(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  RefreshFixture fixture(count);
  for (auto _ : state) {
    pump(fixture.controller->refreshRuntime(Notify::no));
    const auto& snapshot = fixture.controller->snapshot();
    if (!snapshot || static_cast<int>(snapshot->tunnelProfiles().size()) != count || snapshot->discoveryError()) {
      state.SkipWithError("the refresh did not see every profile");
      break;
    }
  }
  state.counters["profiles"] = count;
  // The estimate saw every log: a token count for each profile.
  const auto& snapshot = fixture.controller->snapshot();
  state.counters["estimated"] = snapshot ? static_cast<double>(snapshot->estimatedTokensByProfile().size()) : 0;
}

void BM_DiscoveryAlone(benchmark::State& state) { bench::timeDiscoveries(state, static_cast<int>(state.range(0))); }

BENCHMARK(BM_ControllerRefresh)
    ->Arg(1)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(2.0);
BENCHMARK(BM_DiscoveryAlone)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using harbright::bench::cpuRatio;
  using harbright::bench::timeRatio;
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"wall time, 50 / 1 profiles", timeRatio("BM_ControllerRefresh/50", "BM_ControllerRefresh/1"), 1.5, true},
       {"CPU time, 50 / 1 profiles", cpuRatio("BM_ControllerRefresh/50", "BM_ControllerRefresh/1"), 60.0, true},
       {"wall time, 50-profile refresh / discovery alone", timeRatio("BM_ControllerRefresh/50", "BM_DiscoveryAlone/50"),
        1.05, true}});
}
