// The cost of a language switch against building the view it re-texts: the
// switch installs the new localizations and delivers them to the views, which
// set their texts in place and create no widget.  The root holds the real
// shell with the overview open.
//
// Run inside the private desktop: scripts/test-session build/bench/root_view_bench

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

using bench::countWidgets;
using bench::initGtk;
using bench::timeBuilds;

void BM_BuildRootView(benchmark::State& state) {
  initGtk();
  test::FakeAppController controller;
  VirtualClock clock;
  Gtk::OffscreenWindow window;
  window.show();
  timeBuilds(state, window, [&]() -> Gtk::Widget* {
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    return Gtk::make_managed<HarbrightApp>(controller, std::move(options));
  });
}
BENCHMARK(BM_BuildRootView)->Unit(benchmark::kMicrosecond);

void BM_LanguageSwitch(benchmark::State& state) {
  initGtk();
  test::FakeAppController controller;
  VirtualClock clock;
  Gtk::OffscreenWindow window;
  HarbrightApp::Options options;
  options.shell = ManagerShell::build;
  options.clock = &clock;
  auto* root = Gtk::make_managed<HarbrightApp>(controller, std::move(options));
  window.add(*root);
  window.show_all();
  drainMainContext();
  int widgetsBefore = countWidgets(GTK_WIDGET(root->gobj()));
  const AppLanguage cycle[] = {AppLanguage::thai, AppLanguage::chinese, AppLanguage::english};
  std::size_t next = 0;
  for (auto _ : state) {
    auto task = controller.setLanguage(cycle[next++ % 3]);
    drainMainContext();  // the views re-text in the loop turn after the switch
  }
  state.counters["widgets_created"] = countWidgets(GTK_WIDGET(root->gobj())) - widgetsBefore;
  window.remove();
}
BENCHMARK(BM_LanguageSwitch)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  auto widgets = [](const Results& results) -> std::optional<double> {
    auto it = results.find("BM_LanguageSwitch");
    if (it == results.end()) return std::nullopt;
    return it->second.counters.at("widgets_created");
  };
  return runWithChecks(argc, argv,
                       {{"language switch / building the root (the shell with the overview)",
                         timeRatio("BM_LanguageSwitch", "BM_BuildRootView"), 0.3, true},
                        {"widgets created by language switches", widgets, 0, true}});
}
