// Opening the output dialog (the doctor output of the profiles page) in the
// window, from the call to its first drawn frame, with a 10 KB body and with
// a 10 MB one.  Figure: the 10 MB opening over the 10 KB one (at most 3),
// which holds because a body beyond the console's bound is shown bounded.
//
// Run it inside scripts/test-session (it needs a display).

#include <benchmark/benchmark.h>

#include <string>

#include "app/harbright_app.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "widgets/frame_scheduler.h"
#include "widgets/output_dialog.h"

namespace harbright {
namespace {

std::string doctorOutput(std::size_t bytes) {
  const std::string lines[] = {
      "[doctor] profile alpha: health listener 127.0.0.1:9100 answers\n",
      "[doctor] control plane: session established, last poll 2 s ago\n",
      "[doctor] mcp target http://127.0.0.1:4100/mcp: 200 OK in 12 ms\n",
      "WARNING: runtime api key comes from the environment\n",
  };
  std::string out;
  out.reserve(bytes + 128);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += lines[i % std::size(lines)];
  out.resize(bytes);
  return out;
}

void BM_OpenOutputDialog(benchmark::State& state) {
  bench::initGtk();
  test::FakeAppController controller;
  VirtualClock clock;
  HarbrightApp::Options options;
  options.shell = ManagerShell::build;
  options.clock = &clock;
  auto* root = Gtk::make_managed<HarbrightApp>(controller, std::move(options));
  Gtk::OffscreenWindow window;
  window.set_default_size(1320, 820);
  window.add(*root);
  window.show_all();
  drainMainContext();
  const std::string body = doctorOutput(static_cast<std::size_t>(state.range(0)));
  WidgetFrameScheduler frames(*root);
  std::string argument = body;  // the caller hands its text over
  for (auto _ : state) {
    auto shown = showOutputDialog(root->context(), std::move(argument), "Doctor \u00b7 alpha");
    bool drawn = false;
    frames.afterNextFrame([&] { drawn = true; });
    while (!drawn) g_main_context_iteration(nullptr, TRUE);
    state.PauseTiming();
    root->dialogs().closeAll();
    drainMainContext();
    argument = body;
    state.ResumeTiming();
  }
  window.remove();
}
BENCHMARK(BM_OpenOutputDialog)->Arg(10 * 1024)->Arg(10 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  return runWithChecks(argc, argv,
                       {{"opening with a 10 MB body / with a 10 KB body",
                         timeRatio("BM_OpenOutputDialog/10485760", "BM_OpenOutputDialog/10240"), 3, true}});
}
