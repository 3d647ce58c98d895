// The cost of controller notifications on the Profiles and Activity pages
// with 50 profiles of 20 KB of YAML each.  A notification that changes
// nothing compares the pages' summaries and touches no widget: at most 0.05
// of building the page, for both pages, and no widget created.  One that
// changes one profile's presence updates the Profiles page in place: at most
// 0.25 of building it.
//
// Run inside the private desktop: scripts/test-session build/bench/profile_pages_bench

#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <memory>
#include <string>

#include "app/harbright_app.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "core/async/clock.h"
#include "fakes/fake_app_controller.h"
#include "features/activity/activity_page.h"
#include "features/profiles/profiles_page.h"
#include "features/shell/manager_shell.h"

namespace harbright {
namespace {

using bench::countWidgets;
using bench::initGtk;

// flipPresence replaces element 7 without a bounds check, so this count has to stay above 7.
constexpr int kProfiles = 50;

// The result depends on i and state alone: two calls with the same pair give profiles with equal
// fields, so rebuilding profile 7 in another state differs in nothing but state and pid.
TunnelProfile profileAt(int i, TunnelProfileState state) {
  TunnelProfile::Fields f;
  f.name = "profile-" + std::to_string(i);
  f.path = "/home/u/.config/tunnel-client/profiles/" + f.name + ".yaml";
  // Each line is numbered by the length of the text before it, which keeps the keys distinct:
  // option_0 takes 18 bytes, so the next is option_18, then option_37. The last line may run a
  // little past 20 KB.
  f.rawYaml.reserve(20 * 1024);
  while (f.rawYaml.size() < 20 * 1024) f.rawYaml += "  option_" + std::to_string(f.rawYaml.size()) + ": value\n";
  f.healthAddress = "127.0.0.1:" + std::to_string(9000 + i);
  f.projectPath = "/work/p" + std::to_string(i);
  f.tunnelId = "tun-" + std::to_string(i);
  f.state = state;
  if (state == TunnelProfileState::ready) f.pid = 1000 + i;
  f.lastMessage = "Healthy";
  return TunnelProfile(f);
}

// Every profile starts ready, so the first flip to stopped is a real change. This only replaces
// the fake's snapshot; telling the pages is left to notify().
void fill(test::FakeAppController& controller) {
  std::vector<TunnelProfile> profiles;
  for (int i = 0; i < kProfiles; ++i) profiles.push_back(profileAt(i, TunnelProfileState::ready));
  controller.snap = ManagerSnapshot(ManagerSnapshot::Fields{.tunnelProfiles = std::move(profiles)});
  controller.answers["canStopProfile"] = true;
  controller.answers["canRestartProfile"] = true;
}

// Profile 7 between ready and stopped.
void flipPresence(test::FakeAppController& controller, bool stopped) {
  // The other 49 profiles are carried over from the current snapshot, so profile 7 is the one
  // difference a page can find.
  auto fields = ManagerSnapshot::Fields{.tunnelProfiles = controller.snap->tunnelProfiles()};
  fields.tunnelProfiles[7] = profileAt(7, stopped ? TunnelProfileState::stopped : TunnelProfileState::ready);
  controller.snap = ManagerSnapshot(std::move(fields));
}

// The app is given the controller by reference and the clock by pointer. Both are declared before
// root and so are destroyed after it; keep that order.
struct Stage {
  test::FakeAppController controller;
  VirtualClock clock;
  std::unique_ptr<HarbrightApp> root;
  Gtk::OffscreenWindow window;
  Stage() {
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    root = std::make_unique<HarbrightApp>(controller, std::move(options));
    fill(controller);
    controller.setUiMode(true, false, false);
    window.set_default_size(1320, 820);
    window.show();
    // Work queued by the setup runs here, so that the first timed iteration does not pay for it.
    drainMainContext();
  }
};

// Times constructing, adding and showing a page. The main loop is drained only in the paused part,
// so work left queued is not in this time, which is the divisor of the ratios in main.
template <typename Page>
void timeBuild(benchmark::State& state) {
  initGtk();
  Stage stage;
  for (auto _ : state) {
    auto* page = Gtk::make_managed<Page>(stage.root->context());
    stage.window.add(*page);
    page->show();
    benchmark::DoNotOptimize(page);
    state.PauseTiming();
    // The window holds a single child, so this page must be out before the next iteration adds its
    // own.
    stage.window.remove();
    delete page;
    drainMainContext();
    state.ResumeTiming();
  }
}

// One page lives through all iterations, so what is timed is the update of an existing page, never
// its construction.
template <typename Page>
void timeNotification(benchmark::State& state, bool changePresence) {
  initGtk();
  Stage stage;
  auto* page = Gtk::make_managed<Page>(stage.root->context());
  stage.window.add(*page);
  page->show();
  // Drained before counting, so that widgets the page adds from the main loop belong to the
  // starting count.
  drainMainContext();
  int before = countWidgets(GTK_WIDGET(page->gobj()));
  bool stopped = false;
  for (auto _ : state) {
    if (changePresence) {
      state.PauseTiming();
      // Toggled on each pass: setting the same state twice would make the second notification an
      // unchanged one. Building the snapshot, with about 1 MB of YAML in it, stays outside the
      // timing.
      stopped = !stopped;
      flipPresence(stage.controller, stopped);
      state.ResumeTiming();
    }
    stage.controller.notify();
    // Inside the timing, so that updates the notification defers to the main loop are counted too.
    drainMainContext();
  }
  // The net change over the whole run, not per notification: a single widget added and kept in any
  // iteration makes it nonzero.
  state.counters["widgets_created"] = countWidgets(GTK_WIDGET(page->gobj())) - before;
  stage.window.remove();
  delete page;
  drainMainContext();
}

void BM_BuildProfilesPage(benchmark::State& state) { timeBuild<ProfilesPage>(state); }
void BM_ProfilesUnchanged(benchmark::State& state) { timeNotification<ProfilesPage>(state, false); }
void BM_ProfilesPresenceChange(benchmark::State& state) { timeNotification<ProfilesPage>(state, true); }
void BM_BuildActivityPage(benchmark::State& state) { timeBuild<ActivityPage>(state); }
void BM_ActivityUnchanged(benchmark::State& state) { timeNotification<ActivityPage>(state, false); }
// The function names become the run names that main looks up as strings, so a rename has to be
// made in both places.
BENCHMARK(BM_BuildProfilesPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProfilesUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProfilesPresenceChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildActivityPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ActivityUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  ScratchConfigHome configHome;
  // The inner lambda keeps the bare pointer, so pass string literals, which outlive the checks.
  auto created = [](const char* name) {
    return [name](const Results& results) -> std::optional<double> {
      auto it = results.find(name);
      // A run left out, by a benchmark filter for instance, gives no value; a 0 here would pass
      // for a measured result.
      if (it == results.end()) return std::nullopt;
      auto counter = it->second.counters.find("widgets_created");
      if (counter == it->second.counters.end()) return std::nullopt;
      return counter->second;
    };
  };
  // If building a page takes 10 ms, an unchanged notification may take 0.5 ms and a changed
  // presence 2.5 ms.
  int status = runWithChecks(
      argc, argv,
      {{"Profiles: unchanged notification / building the page",
        timeRatio("BM_ProfilesUnchanged", "BM_BuildProfilesPage"), 0.05, true},
       {"Profiles: one presence changed / building the page",
        timeRatio("BM_ProfilesPresenceChange", "BM_BuildProfilesPage"), 0.25, true},
       {"Activity: unchanged notification / building the page",
        timeRatio("BM_ActivityUnchanged", "BM_BuildActivityPage"), 0.05, true},
       {"Profiles: widgets created by an unchanged notification", created("BM_ProfilesUnchanged"), 0, true},
       {"Activity: widgets created by an unchanged notification", created("BM_ActivityUnchanged"), 0, true}});
  return status;
}
