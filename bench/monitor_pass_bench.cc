// One supervisor monitor pass over 5 and over 50 running projects, each with
// its own fake Serena (our child) and fake tunnel client.  Virtual time moves
// 5 s before each pass, as the monitor's timer would, so the passes carry
// their Serena probes and, every twelfth, the control-plane probe of a
// healthy tunnel.  A pass over 50 must cost at most 10 times one over 5, and
// take at most 1 s.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "core/async/clock.h"
#include "core/text/json.h"
#include "fakes/healthy_tunnel.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/supervisor/process_supervisor.h"
#include "support/ports.h"

namespace harbright {
namespace {

class PassSupervisor : public ProcessSupervisor {
 public:
  using ProcessSupervisor::ProcessSupervisor;
  using ProcessSupervisor::_monitor;
};

std::string fake(const std::string& name) { return std::string(HARBRIGHT_FAKES_BIN_DIR) + "/" + name; }

void writeText(const std::string& path, const std::string& text) {
  g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

// The loop turns and virtual time moves (twice real time) until the task ends.
template <typename T>
bool drive(const Task<T>& task, VirtualClock& clock, int limitMs = 120000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!task.done() && std::chrono::steady_clock::now() < until) {
    const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < slice) g_main_context_iteration(nullptr, FALSE);
    clock.advance(std::chrono::milliseconds(10));
  }
  return task.done();
}

// The fake's `health` runs logged so far.
int healthRuns(const std::string& log) {
  gchar* text = nullptr;
  if (!g_file_get_contents(log.c_str(), &text, nullptr, nullptr)) return 0;
  int runs = 0;
  for (const char* at = text; (at = std::strstr(at, " tunnel-client health ")); ++at) ++runs;
  g_free(text);
  return runs;
}

template <typename T>
void pump(const Task<T>& task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
}

void BM_MonitorPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  gchar* made = g_dir_make_tmp("harbright-monitor-bench-XXXXXX", nullptr);
  const std::string dir = made;
  g_free(made);
  setenv("FAKE_TUNNEL_CLIENT_SCENARIO", (dir + "/tunnel.json").c_str(), 1);
  setenv("FAKE_SERENA_SCENARIO", (dir + "/serena.json").c_str(), 1);
  unsetenv("CONTROL_PLANE_API_KEY");

  VirtualClock clock;
  static int repetition = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(count) + "-" + std::to_string(++repetition);
  std::string listed;
  std::vector<ProjectProfile> projects;
  for (int i = 0; i < count; ++i) {
    const std::string name = "pass-" + tag + "-" + std::to_string(i);
    const std::string folder = dir + "/" + name;
    g_mkdir_with_parents(folder.c_str(), 0700);
    const int health = test::freeLoopbackPort();
    const int mcp = test::freeLoopbackPort();
    writeText(dir + "/" + name + ".yaml", "health:\n  listen_addr: 127.0.0.1:" + std::to_string(health) + "\n");
    listed += name + "\t" + dir + "/" + name + ".yaml\n";
    Json project = {{"Id", name},
                    {"Name", name},
                    {"ProjectPath", folder},
                    {"LaunchSerenaSeparately", true},
                    {"SerenaExecutable", fake("serena")},
                    {"SerenaArguments", "start-mcp-server --transport streamable-http --project \"" + folder +
                                            "\" --host 127.0.0.1 --port " + std::to_string(mcp)},
                    {"SerenaMcpUrl", "http://127.0.0.1:" + std::to_string(mcp) + "/mcp"},
                    {"TunnelExecutable", fake("tunnel-client")},
                    {"TunnelProfile", name},
                    {"TunnelArguments", "run --profile {profile}"},
                    {"StartupDelaySeconds", 0},
                    {"AutoRestart", true}};
    projects.push_back(ProjectProfile::fromJson(project));
  }
  // A healthy control plane, so that its probe falls due once a minute: its
  // last poll is never more than half a minute old.
  const std::string calls = dir + "/calls.log";
  Json tunnelScenario = {{"profilesList", {{"stdout", listed}}}, {"callLog", calls}};
  std::optional<WallTime> freshenedAt;
  auto freshenControlPlane = [&] {
    if (freshenedAt && clock.wallNow() - *freshenedAt < std::chrono::seconds(30)) return;
    freshenedAt = clock.wallNow();
    const auto polled = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    test::answerAsHealthyTunnel(tunnelScenario, polled);
    writeText(dir + "/tunnel.json", json::dump(tunnelScenario));
  };
  freshenControlPlane();
  writeText(dir + "/serena.json", "{}");

  AppPaths paths(dir + "/data");
  test::InMemorySecretStorage storage;
  CredentialService credentials(paths, storage, clock);
  OwnershipGuardService guard;
  ProcessSupervisor::Options options;
  options.clock = &clock;
  const std::string tunnel = fake("tunnel-client");
  options.observer.locateTunnelClient = [tunnel] { return std::optional<std::string>(tunnel); };
  auto supervisor = std::make_unique<PassSupervisor>(guard, ProjectStore(paths), credentials, options);
  std::set<int> tunnels;
  Subscription subscription = supervisor->events().listen([&](const ProjectRuntimeEvent& event) {
    if (event.runtime().tunnelPid()) tunnels.insert(*event.runtime().tunnelPid());
  });

  std::vector<Task<bool>> starts;
  for (const auto& project : projects) starts.push_back(supervisor->start(project));
  bool running = true;
  for (auto& start : starts) running = drive(start, clock) && start.result() && running;
  for (const auto& project : projects) {
    auto runtime = supervisor->runtimeOf(project.id());
    running = running && runtime && runtime->serenaState() == ManagedProcessState::running &&
              runtime->tunnelState() == ManagedProcessState::running;
  }
  if (!running) state.SkipWithError("the projects did not all come up");
  // Past the tunnels' start-up grace, so that every pass probes them.
  clock.advance(std::chrono::seconds(30));

  const int healthBefore = healthRuns(calls);
  int passes = 0;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(5));
    freshenControlPlane();
    const auto begin = std::chrono::steady_clock::now();
    Task<void> pass = supervisor->_monitor();
    pump(pass);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    ++passes;
  }
  state.counters["projects"] = count;
  // A control plane taken for degraded would be probed twice as often.
  if (healthRuns(calls) - healthBefore != count * ((passes + 11) / 12)) {
    state.SkipWithError("the control-plane probes did not come once a minute");
  }

  for (const auto& project : projects) {
    auto runtime = supervisor->runtimeOf(project.id());
    if (!runtime || runtime->restartCount() != 0) state.SkipWithError("a project was restarted during the passes");
  }
  Task<void> stopping = supervisor->stopAll(projects);
  drive(stopping, clock);
  subscription.cancel();
  supervisor.reset();
  for (int pid : tunnels) kill(pid, SIGKILL);
  std::string command = "rm -rf '" + dir + "'";
  (void)std::system(command.c_str());
}

// Twenty-four passes: two minutes of watching, with a control-plane probe
// in each minute.  Each size is repeated (see main), in random order, so
// that the machine's state at one moment does not decide the ratio; each
// figure is the median of its repetitions.
BENCHMARK(BM_MonitorPass)->Arg(5)->Arg(50)->Iterations(24)->UseManualTime()->Unit(benchmark::kMillisecond);

std::function<std::optional<double>(const bench::Results&)> passSeconds(std::string name) {
  return [name](const bench::Results& results) -> std::optional<double> {
    auto found = results.find(name);
    if (found == results.end()) return std::nullopt;
    return found->second.seconds;
  };
}

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  // Five interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  for (std::string* option : {&repetitions, &interleave}) {
    const std::string name = option->substr(0, option->find('='));
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strncmp(argv[i], name.c_str(), name.size()) == 0;
    if (!given) args.insert(args.begin() + 1, option->data());
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return harbright::bench::runWithChecks(
      count, args.data(),
      {{"one pass over 50 / over 5 projects", harbright::bench::timeRatio("BM_MonitorPass/50", "BM_MonitorPass/5"),
        10.0, true},
       {"one pass over 50 projects (s)", harbright::passSeconds("BM_MonitorPass/50"), 1.0, true}});
}
