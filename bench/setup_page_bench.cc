// The cost of an unchanged controller notification with the Environment
// page open against building that page, and how it grows with the number of
// runtime API keys.
//
// Run inside the private desktop: scripts/test-session build/bench/setup_page_bench

#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <string>

#include "app/harbright_app.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "core/async/clock.h"
#include "fakes/fake_app_controller.h"
#include "features/setup/setup_page.h"

namespace harbright {
namespace {

using bench::initGtk;
using bench::timeBuilds;

// Counts the widget itself plus everything below it, so a box with two plain labels gives 3.
// gtk_container_forall also visits internal children, which gtk_container_foreach leaves out. The
// callback captures nothing, as a C function pointer requires, and so reaches the count through
// the data pointer.
int countWidgets(GtkWidget* widget) {
  int count = 1;
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { *static_cast<int*>(data) += countWidgets(child); },
        &count);
  }
  return count;
}

ToolStatus tool(const std::string& name, bool installed) {
  return ToolStatus(
      ToolStatus::Fields{name, installed, "/usr/bin/" + name, "1.2.3 (git sha: abc)", "1.3.0", true, "", ""});
}

// Gives the controller fixed data for the page. The credential count includes the environment key,
// which is added in any case: 2 means that key and "key-1", while 0 or 1 leaves it alone.
void fill(test::FakeAppController& controller, int credentials) {
  controller.environment = EnvironmentStatus(
      EnvironmentStatus::Fields{tool("uv", true), tool("serena", true), tool("tunnel-client", false), false, 0, ""});
  controller.creds.clear();
  controller.creds.emplace_back(RuntimeCredential::environmentId, "OpenAI", "CONTROL_PLANE_API_KEY", "sk-…abcd", true,
                                true);
  // Starts at 1 because the environment key takes the first place. The last flag is false for each
  // third key (3, 6, 9 and so on), so a longer list mixes both values.
  for (int i = 1; i < credentials; ++i) {
    controller.creds.emplace_back("openai:key-" + std::to_string(i), "OpenAI", "key-" + std::to_string(i),
                                  "sk-…" + std::to_string(1000 + i), false, i % 3 != 0);
  }
  controller.installId = "3f9a1c2e-55b0-4d7e-9a61-0c8e2f4b7d19";
  ManagerSnapshot::Fields snapshot;
  snapshot.dataDirectory = "/home/user/.local/share/harbright";
  controller.snap = ManagerSnapshot(snapshot);
  controller.update = UpdateStatus(UpdateStatus::Fields{UpdatePhase::available, "https://feed.example", "2.0", ""});
}

// Puts SetupPage where the shell would go, so the page is measured without the rest of the window.
// The root is a managed widget, owned by the container it is added to, and it is handed the
// clock's address, so the clock must outlive it.
HarbrightApp* makeRoot(test::FakeAppController& controller, VirtualClock& clock) {
  HarbrightApp::Options options;
  options.clock = &clock;
  options.shell = [](UiContext& context) -> Gtk::Widget* { return Gtk::make_managed<SetupPage>(context); };
  return Gtk::make_managed<HarbrightApp>(controller, std::move(options));
}

void BM_BuildSetupPage(benchmark::State& state) {
  initGtk();
  test::FakeAppController controller;
  VirtualClock clock;
  fill(controller, static_cast<int>(state.range(0)));
  Gtk::OffscreenWindow window;
  window.set_size_request(1280, 900);
  window.show();
  timeBuilds(state, window, [&]() -> Gtk::Widget* { return makeRoot(controller, clock); });
}
BENCHMARK(BM_BuildSetupPage)->Arg(2)->Unit(benchmark::kMicrosecond);

// Nothing changes the controller after fill, so each notify repeats a state the page already
// shows.
void BM_UnchangedNotification(benchmark::State& state) {
  initGtk();
  test::FakeAppController controller;
  VirtualClock clock;
  fill(controller, static_cast<int>(state.range(0)));
  Gtk::OffscreenWindow window;
  window.set_size_request(1280, 900);
  auto* root = makeRoot(controller, clock);
  window.add(*root);
  window.show_all();
  // Lets work queued by the first showing finish, so that widgets made late are not charged to the
  // notifications.
  drainMainContext();
  int widgetsBefore = countWidgets(GTK_WIDGET(root->gobj()));
  // Only the notify calls are timed. The drain after the loop runs whatever they queued before the
  // widgets are counted again.
  for (auto _ : state) controller.notify();
  drainMainContext();
  // The difference over the whole run, not per iteration.
  state.counters["widgets_created"] = countWidgets(GTK_WIDGET(root->gobj())) - widgetsBefore;
  window.remove();
  drainMainContext();
}
// The 2-key run pairs with the build benchmark above; the 20-key run shows the growth.
BENCHMARK(BM_UnchangedNotification)->Arg(2)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  // Yields no value when the benchmark is absent from the results, as when a filter left it out.
  // The "/2" is the suffix the library adds for Arg(2), so this name must change along with the
  // argument.
  auto widgets = [](const Results& results) -> std::optional<double> {
    auto it = results.find("BM_UnchangedNotification/2");
    if (it == results.end()) return std::nullopt;
    return it->second.counters.at("widgets_created");
  };
  // Ten times the keys may cost at most twice the time, so work that grew in step with the key
  // count would break the second limit.
  return runWithChecks(argc, argv,
                       {{"unchanged notification / building the page (2 keys)",
                         timeRatio("BM_UnchangedNotification/2", "BM_BuildSetupPage/2"), 0.05, true},
                        {"unchanged notification, 20 keys / 2 keys",
                         timeRatio("BM_UnchangedNotification/20", "BM_UnchangedNotification/2"), 2.0, true},
                        {"widgets created by unchanged notifications", widgets, 0, true}});
}
