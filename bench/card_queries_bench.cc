// Every query a project card asks, over every project the window shows, for
// 1 project with 1 profile and for 50 with 50.  The snapshot is indexed once
// per publish, so a card's queries cost the same however many there are.

#include <benchmark/benchmark.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_checks.h"
#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "fakes/controller/scripted_services.h"

namespace harbright {
namespace {

// Runs the default main context until the task is done. TRUE makes each turn block for an event
// instead of spinning, so a task that nothing on that context can complete would hang here.
template <typename T>
void pump(const Task<T>& task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
}

// One iteration asks about all projects, so its time grows with their number even when each card
// costs the same. The setup stays outside the timed loop.
void BM_CardQueries(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  VirtualClock clock;
  test::ScriptedControllerServices services(clock);
  std::vector<ProjectProfile> projects;
  TunnelObserverResult observed;
  for (int i = 0; i < count; ++i) {
    const std::string name = "Profile-" + std::to_string(i);
    projects.push_back(ProjectProfile(ProjectProfile::Fields{
        "project-" + std::to_string(i), "Project " + std::to_string(i), "/work/p" + std::to_string(i), true, "serena",
        "", "http://127.0.0.1:" + std::to_string(9000 + i) + "/mcp", "tunnel-client", " " + name + " ",
        "run --profile {profile}", "/work/p" + std::to_string(i), true, true, 2, "OpenAI", "ChatGPT", ""}));
    TunnelProfile::Fields fields;
    fields.name = name;
    fields.path = "/profiles/" + name + ".yaml";
    // The long text makes any copying of a profile visible in the measured time.
    fields.rawYaml = std::string(2000, 'y');
    // Odd profiles are ready and even ones stopped, so the run with 50 covers both states and the
    // run with one only the stopped state.
    fields.state = i % 2 ? TunnelProfileState::ready : TunnelProfileState::stopped;
    observed.profiles.push_back(TunnelProfile(fields));
  }
  services.store->loads.setFallback(projects);
  services.profiles->discoveries.setFallback(observed);
  auto controller = std::make_unique<AppController>(services.bundle());
  // Completed before timing, so the loop measures queries and not the refresh.
  Task<void> refreshing = controller->refreshRuntime(Notify::no);
  pump(refreshing);

  std::size_t answers = 0;
  for (auto _ : state) {
    for (const ProjectProfile& project : controller->effectiveProjects()) {
      // Summing the answers, with each bool as 0 or 1, gives DoNotOptimize one value that depends
      // on all the calls.
      answers += controller->runtimeFor(project).restartCount();
      answers += controller->isManagedProject(project);
      answers += controller->isDiscoveredProject(project);
      answers += controller->observedProfileForProject(project).has_value();
      answers += controller->canStartProject(project);
      answers += controller->canStopProject(project);
      answers += controller->canRestartProject(project);
      answers += controller->canEditProject(project);
      answers += controller->canRemoveProject(project);
    }
    benchmark::DoNotOptimize(answers);
  }
  state.counters["cards"] = static_cast<double>(controller->effectiveProjects().size());
}

BENCHMARK(BM_CardQueries)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  // With a constant cost per card the ratio is 50; the limit of 75 leaves half as much again for
  // noise. For example, 2 µs against 120 µs gives 60 and passes, while quadratic work would
  // approach 2500.
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"50 / 1 projects", harbright::bench::timeRatio("BM_CardQueries/50", "BM_CardQueries/1"), 75.0, true}});
}
