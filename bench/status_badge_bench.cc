// The cost of a badge update that changes nothing against one that switches
// the presence class: an unchanged update compares its fields and touches no
// widget, so 1,000 of them cost at most 0.05 of 1,000 class switches (each
// of which restyles the badge).
//
// Run inside the private desktop: scripts/test-session build/bench/status_badge_bench

#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include "app/theme.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "core/async/clock.h"
#include "widgets/desktop_components.h"

namespace harbright {
namespace {

constexpr int kUpdates = 1000;

using bench::initGtk;

// Each update is followed by a read of the badge's text colour, which makes
// GTK resolve its style as the next frame would.
void runUpdates(benchmark::State& state, bool switchPresence) {
  initGtk();
  ThemeState theme;
  Gtk::OffscreenWindow window;
  StatusBadge::Fields fields{
      .label = "Connected", .icon = "cable", .highlighted = false, .color = TunnelPresenceState::connected};
  auto* badge = Gtk::make_managed<StatusBadge>(fields);
  window.add(*badge);
  window.show_all();
  drainMainContext();
  auto style = badge->labelText().get_style_context();
  const TunnelPresenceState cycle[] = {TunnelPresenceState::connected, TunnelPresenceState::aiActive};
  std::size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kUpdates; ++i) {
      if (switchPresence) fields.color = cycle[++next % 2];
      badge->update(fields);
      benchmark::DoNotOptimize(style->get_color(style->get_state()));
    }
  }
  state.counters["updates"] = kUpdates;
  window.remove();
  drainMainContext();
}

void BM_UnchangedBadgeUpdates(benchmark::State& state) { runUpdates(state, false); }
BENCHMARK(BM_UnchangedBadgeUpdates)->Unit(benchmark::kMicrosecond);

void BM_PresenceSwitchingBadgeUpdates(benchmark::State& state) { runUpdates(state, true); }
BENCHMARK(BM_PresenceSwitchingBadgeUpdates)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  return runWithChecks(argc, argv,
                       {{"1,000 unchanged badge updates / 1,000 presence switches",
                         timeRatio("BM_UnchangedBadgeUpdates", "BM_PresenceSwitchingBadgeUpdates"), 0.05, true}});
}
