// The cost of a controller notification that changes nothing on the
// projects page: every card compares what it shows and touches no widget.
// With 50 projects it costs at most 0.05 of building the page, creates no
// widget, and at most 12 times the same notification with 5 projects.
//
// Run inside the private desktop: scripts/test-session build/bench/projects_page_bench

#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <memory>
#include <string>

#include "app/harbright_app.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "core/async/clock.h"
#include "fakes/fake_app_controller.h"
#include "features/projects/projects_page.h"
#include "features/shell/manager_shell.h"
#include "support/project_fixtures.h"

namespace harbright {
namespace {

using bench::countWidgets;
using bench::initGtk;

// Replaces the whole list, so it can be called with any count; project 3 becomes "Project 3" in
// /work/p3 with profile-3. Nothing is notified here, so a page built afterwards reads the list as
// it is.
void fill(test::FakeAppController& controller, int projects) {
  controller.projects.clear();
  for (int i = 0; i < projects; ++i) {
    std::string id = std::to_string(i);
    controller.projects.push_back(test::projectRecord(id, "Project " + id, "/work/p" + id, "profile-" + id));
  }
  controller.answers["canStartProject"] = true;
  controller.answers["canEditProject"] = true;
  controller.answers["canRemoveProject"] = true;
}

// Unlike the page under test, the whole app sits in this window. It is built before fill runs, so
// it starts without these projects.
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
    window.add(*root);
    window.set_default_size(1320, 820);
    window.show_all();
    drainMainContext();
  }
  // Members are destroyed in reverse order, the window before root. Root belongs to the
  // unique_ptr, so it is taken out of the window first.
  ~Stage() { window.remove(); }
};

void BM_BuildProjectsPage(benchmark::State& state) {
  initGtk();
  Stage stage;
  fill(stage.controller, static_cast<int>(state.range(0)));
  // The page needs a window of its own, since the stage's already holds root and takes only one
  // child.
  Gtk::OffscreenWindow window;
  window.show();
  for (auto _ : state) {
    auto* page = Gtk::make_managed<ProjectsPage>(stage.root->context());
    window.add(*page);
    page->show();
    benchmark::DoNotOptimize(page);
    // Taking the page down and draining the loop are not part of building it, so neither is timed.
    state.PauseTiming();
    window.remove();
    delete page;
    drainMainContext();
    state.ResumeTiming();
  }
}
// The argument becomes part of the run name, "BM_BuildProjectsPage/50", which main looks up by
// that exact text.
BENCHMARK(BM_BuildProjectsPage)->Arg(50)->Unit(benchmark::kMicrosecond);

// The list is filled before the page is built and never changes afterwards, so no notification
// brings the page different projects.
void BM_UnchangedNotification(benchmark::State& state) {
  initGtk();
  Stage stage;
  fill(stage.controller, static_cast<int>(state.range(0)));
  Gtk::OffscreenWindow window;
  auto* page = Gtk::make_managed<ProjectsPage>(stage.root->context());
  window.add(*page);
  window.show_all();
  drainMainContext();
  // Taken after the drain, so widgets that the page adds late are not mistaken for ones a
  // notification created.
  int before = countWidgets(GTK_WIDGET(page->gobj()));
  for (auto _ : state) {
    stage.controller.notify();
    drainMainContext();
  }
  state.counters["widgets_created"] = countWidgets(GTK_WIDGET(page->gobj())) - before;
  window.remove();
}
BENCHMARK(BM_UnchangedNotification)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  // No value, rather than 0, when the run or its counter is absent: 0 is exactly what the check
  // hopes to see.
  auto created = [](const Results& results) -> std::optional<double> {
    auto it = results.find("BM_UnchangedNotification/50");
    if (it == results.end()) return std::nullopt;
    auto counter = it->second.counters.find("widgets_created");
    if (counter == it->second.counters.end()) return std::nullopt;
    return counter->second;
  };
  // Ten times the projects would cost 10 times as much in proportion, so 12 leaves a fifth on top:
  // 10 µs with 5 projects allows 120 µs with 50.
  return runWithChecks(argc, argv,
                       {{"unchanged notification / building the page (50 projects)",
                         timeRatio("BM_UnchangedNotification/50", "BM_BuildProjectsPage/50"), 0.05, true},
                        {"unchanged notification, 50 projects / 5 projects",
                         timeRatio("BM_UnchangedNotification/50", "BM_UnchangedNotification/5"), 12, true},
                        {"widgets created by an unchanged notification (50 projects)", created, 0, true}});
}
