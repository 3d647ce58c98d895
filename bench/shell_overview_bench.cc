// The cost of an unchanged controller notification with the overview open
// against building the shell with that page, and how it grows with the
// number of observed profiles (the page shows at most 8 of them).  The
// history holds 400 days of token slots.
//
// Run inside the private desktop: scripts/test-session build/bench/shell_overview_bench

#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <memory>

#include "app/harbright_app.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "core/async/clock.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"

namespace harbright {
namespace {

using namespace std::chrono;
using bench::initGtk;
using bench::timeBuilds;

// The count starts at 1 for the widget itself, and each child adds its own subtree through the
// data pointer. Internal children are included, so widgets that a composite creates for itself are
// counted too.
int countWidgets(GtkWidget* widget) {
  int count = 1;
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { *static_cast<int*>(data) += countWidgets(child); },
        &count);
  }
  return count;
}

// Sets the clock, the profiles and the token history to fixed values, so runs with the same
// profile count show the same page.
void fill(test::FakeAppController& controller, VirtualClock& clock, int profiles) {
  // Noon on the date of the newest history point below, so the history ends on the clock's current
  // day.
  clock.setWallTime(sys_days(2026y / March / 7) + 12h);
  ManagerSnapshot::Fields fields;
  for (int i = 0; i < profiles; ++i) {
    TunnelProfile::Fields profile;
    // Counting from 1000 keeps the names equally long, so sorting them as text also sorts them by
    // number.
    profile.name = "profile-" + std::to_string(1000 + i);
    profile.path = "/profiles/" + profile.name + ".yaml";
    // The two patterns overlap on purpose-free arithmetic: profile 0 is stopped and AI-active, 1
    // is ready and not active, 3 is ready and active.
    profile.state = i % 2 ? TunnelProfileState::ready : TunnelProfileState::stopped;
    profile.isAiActive = i % 3 == 0;
    fields.tunnelProfiles.emplace_back(profile);
    fields.estimatedTokensByProfile[profile.name] = 1000 * i;
  }
  // Set independently of the per-profile figures, which for 50 profiles add up to 1,225,000.
  fields.totalEstimatedTokens = 123'456'789;
  controller.snap = ManagerSnapshot(fields);
  std::vector<TokenUsageBucketPoint> points;
  // Goes from the newest day back, 400 days of 8 slots, which makes 3,200 points.
  for (int d = 0; d < 400; ++d) {
    for (int slot = 0; slot < 8; ++slot) {
      // Spreads the values over 100 to 999 without randomness: day 30, slot 1 gives 931 % 900 =
      // 31, so 131.
      points.emplace_back(year_month_day(sys_days(2026y / March / 7) - days(d)), slot, 100 + (d * 31 + slot) % 900);
    }
  }
  controller.tokens = TokenUsageSnapshot(TokenUsageSnapshot::Fields{5'000'000, {}, points});
}

void BM_BuildShellWithOverview(benchmark::State& state) {
  initGtk();
  test::FakeAppController controller;
  VirtualClock clock;
  fill(controller, clock, static_cast<int>(state.range(0)));
  Gtk::OffscreenWindow window;
  window.set_size_request(1280, 900);
  window.show();
  // The options are built anew for each root because they are moved into it.
  timeBuilds(state, window, [&]() -> Gtk::Widget* {
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    return Gtk::make_managed<HarbrightApp>(controller, std::move(options));
  });
}
BENCHMARK(BM_BuildShellWithOverview)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_UnchangedNotification(benchmark::State& state) {
  initGtk();
  test::FakeAppController controller;
  VirtualClock clock;
  fill(controller, clock, static_cast<int>(state.range(0)));
  Gtk::OffscreenWindow window;
  window.set_size_request(1280, 900);
  HarbrightApp::Options options;
  options.shell = ManagerShell::build;
  options.clock = &clock;
  auto* root = Gtk::make_managed<HarbrightApp>(controller, std::move(options));
  window.add(*root);
  window.show_all();
  // Settles the first showing, so the count on the next line covers the finished page.
  drainMainContext();
  int widgetsBefore = countWidgets(GTK_WIDGET(root->gobj()));
  // The snapshot stays as fill left it, so each call delivers known data. Work it defers to the
  // main loop runs in the drain below, outside the timing but ahead of the second count.
  for (auto _ : state) controller.notify();
  drainMainContext();
  state.counters["widgets_created"] = countWidgets(GTK_WIDGET(root->gobj())) - widgetsBefore;
  // Takes the root out while the controller and clock it was given still exist.
  window.remove();
  drainMainContext();
}
// 50 matches the build benchmark's argument, so both sides of that ratio hold the same data; 8 and
// 200 are the two ends of the growth check.
BENCHMARK(BM_UnchangedNotification)->Arg(8)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  // Returns nullopt if the 50-profile run is not in the results. If it is there, the counter must
  // be too, since at() throws for a missing name.
  auto widgets = [](const Results& results) -> std::optional<double> {
    auto it = results.find("BM_UnchangedNotification/50");
    if (it == results.end()) return std::nullopt;
    return it->second.counters.at("widgets_created");
  };
  // 200 profiles are 25 times 8, so a cost in proportion to the profiles would come out near 25,
  // far above the limit of 1.5.
  return runWithChecks(argc, argv,
                       {{"unchanged notification / building the shell with the overview (50 profiles)",
                         timeRatio("BM_UnchangedNotification/50", "BM_BuildShellWithOverview/50"), 0.05, true},
                        {"unchanged notification, 200 profiles / 8 profiles",
                         timeRatio("BM_UnchangedNotification/200", "BM_UnchangedNotification/8"), 1.5, true},
                        {"widgets created by unchanged notifications", widgets, 0, true}});
}
