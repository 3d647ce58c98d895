// A page switch with many tunnel profiles: building and showing (laid out
// and drawn once) the Profiles, Activity and Overview pages with 200
// profiles may cost at most twice the same with 5, and showing the Profiles
// page with a 5 MB event line in the selected profile's console at most 1.5
// times the same without it.  Then the resident memory of the program while
// the controller publishes new snapshots with the Profiles page open: after
// 600 more refreshes at most 2 % above what it was after the first 200.
// And the idle cost of each page: CPU over a refresh period in which
// nothing changes, with 200 profiles at most 40 times (in proportion) what
// it is with 5, and under 2 % of a core.
//
// Run inside the private desktop: scripts/test-session build/bench/page_switch_bench

#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "core/async/clock.h"
#include "fakes/fake_app_controller.h"
#include "features/activity/activity_page.h"
#include "features/overview/overview_page.h"
#include "features/profiles/profiles_page.h"
#include "utils/console_log_formatter.h"
#include "widgets/console_stream.h"

namespace harbright {
namespace {

using bench::initGtk;

// A console as a probe leaves it: `first`, then the last 519 of the lines
// up to the refresh's (one new line a refresh).
std::string consoleOf(int i, int refresh, const std::string& first) {
  std::string text = first;
  for (int line = refresh; line < refresh + 519; ++line) {
    text += "\n[2026-12-16 10:00:00] #" + std::to_string(line) + " INFO  relay  profile " + std::to_string(i) +
            " forwarded request " + std::to_string(line * 7 + i);
  }
  return text;
}

TunnelProfile profileAt(int i, int refresh, const std::string& firstLine) {
  TunnelProfile::Fields f;
  f.name = "profile-" + std::to_string(1000 + i);
  f.path = "/home/u/.config/tunnel-client/profiles/" + f.name + ".yaml";
  f.rawYaml = "health:\n  listen_addr: 127.0.0.1:" + std::to_string(9000 + i) + "\n";
  f.healthAddress = "127.0.0.1:" + std::to_string(9000 + i);
  f.projectPath = "/work/p" + std::to_string(i);
  f.tunnelId = "tun-" + std::to_string(i);
  f.state = i % 3 ? TunnelProfileState::ready : TunnelProfileState::stopped;
  if (f.state == TunnelProfileState::ready) f.pid = 1000 + i;
  f.isAiConnected = i % 2 == 0;
  f.isAiActive = i % 5 == 0;
  f.lastMessage = "Tunnel is ready";
  // Presence moves from refresh to refresh.
  if (refresh % 7 == i % 7) f.isAiActive = !f.isAiActive;
  f.consoleText = consoleOf(i, refresh, firstLine);
  return TunnelProfile(f);
}

void fill(test::FakeAppController& controller, int count, int refresh, const std::string& firstLine = "start") {
  ManagerSnapshot::Fields fields;
  for (int i = 0; i < count; ++i) {
    fields.tunnelProfiles.push_back(profileAt(i, refresh, i == 0 ? firstLine : "start"));
    fields.estimatedTokensByProfile[fields.tunnelProfiles.back().name()] = 1000 * i;
  }
  controller.snap = ManagerSnapshot(std::move(fields));
  controller.answers["canStopProfile"] = true;
  controller.answers["canRestartProfile"] = true;
}

// The program answers every tail call of a console (no Serena log here);
// an unanswered one would keep its profile, console text and all, for the
// rest of the run.  The fake's record of calls goes too.
void answerTails(test::FakeAppController& controller) {
  while (controller.complete("primeProfileDetailedTail", false)) {
  }
  while (controller.complete("pollProfileDetailedTail", std::string())) {
  }
  drainMainContext();
  controller.calls.clear();
}

// Runs the main loop for 40 ms of real time, frames included.
void paintFrames() {
  bool done = false;
  g_timeout_add(
      40,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

struct Stage {
  test::FakeAppController controller;
  VirtualClock clock;
  std::unique_ptr<HarbrightApp> root;
  Gtk::OffscreenWindow window;
  explicit Stage(int count, const std::string& firstLine = "start") {
    HarbrightApp::Options options;
    options.clock = &clock;
    root = std::make_unique<HarbrightApp>(controller, std::move(options));
    fill(controller, count, 0, firstLine);
    window.set_default_size(1320, 820);
    window.show();
    drainMainContext();
  }
};

enum class Page { profiles, activity, overview };

Gtk::Widget* makePage(Page page, UiContext& context) {
  switch (page) {
    case Page::profiles:
      return Gtk::make_managed<ProfilesPage>(context);
    case Page::activity:
      return Gtk::make_managed<ActivityPage>(context);
    case Page::overview:
      return Gtk::make_managed<OverviewPage>(context);
  }
  return nullptr;
}

void timeSwitch(benchmark::State& state, Page page, const std::string& firstLine = "start") {
  initGtk();
  Stage stage(static_cast<int>(state.range(0)), firstLine);
  const bool profilesOpen = page == Page::profiles;
  stage.controller.setUiMode(true, page == Page::activity, profilesOpen);
  for (auto _ : state) {
    Gtk::Widget* view = makePage(page, stage.root->context());
    stage.window.add(*view);
    view->show();
    drainMainContext();
    benchmark::DoNotOptimize(view);
    state.PauseTiming();
    stage.window.remove();
    delete view;
    drainMainContext();
    state.ResumeTiming();
  }
}

void BM_SwitchToProfiles(benchmark::State& state) { timeSwitch(state, Page::profiles); }
void BM_SwitchToActivity(benchmark::State& state) { timeSwitch(state, Page::activity); }
void BM_SwitchToOverview(benchmark::State& state) { timeSwitch(state, Page::overview); }
// range(0) profiles; the first one's console starts with a 5 MB event line
// as the probe leaves it (cut to what a console shows of a line).
void BM_SwitchToProfilesHugeLine(benchmark::State& state) {
  std::string line = "[2026-12-16 10:00:00] #1 INFO  relay  huge " + std::string(5 * 1024 * 1024, 'x');
  timeSwitch(state, Page::profiles, boundedConsoleLines(line));
}
// Nine repetitions each, taken in a shuffled order (see main), whose
// medians the ratios take: on a shared machine one repetition of a switch
// may take three times another of the same.
BENCHMARK(BM_SwitchToProfiles)->Arg(5)->Arg(200)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchToActivity)->Arg(5)->Arg(200)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchToOverview)->Arg(5)->Arg(200)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchToProfilesHugeLine)->Arg(5)->Repetitions(9)->Unit(benchmark::kMillisecond);

// One refresh period with a page open and nothing changing: the virtual
// clock runs through the period (the page's timers fire), then the
// controller publishes a new snapshot equal to the last one.  The CPU of a
// period over its length is the page's idle share of a core; it may grow
// with the profiles at most in proportion.
void idlePeriods(benchmark::State& state, Page page) {
  initGtk();
  const int count = static_cast<int>(state.range(0));
  Stage stage(count);
  stage.controller.setUiMode(true, page == Page::activity, page == Page::profiles);
  Gtk::Widget* view = makePage(page, stage.root->context());
  stage.window.add(*view);
  view->show();
  drainMainContext();
  answerTails(stage.controller);
  // The controller's refresh period with this page open.
  const int periodMs = page == Page::overview ? 30000 : 3000;
  for (auto _ : state) {
    for (int ms = 0; ms < periodMs; ms += ConsoleStream::kNativePollMs) {
      stage.clock.advance(std::chrono::milliseconds(ConsoleStream::kNativePollMs));
      drainMainContext();
    }
    state.PauseTiming();
    fill(stage.controller, count, 0);
    state.ResumeTiming();
    stage.controller.notify();
    drainMainContext();
    answerTails(stage.controller);
    // A frame's worth of real time: what the refresh queued is laid out and
    // drawn.
    paintFrames();
  }
  state.counters["period_s"] = periodMs / 1000.0;
  stage.window.remove();
  delete view;
  drainMainContext();
}
void BM_IdleProfiles(benchmark::State& state) { idlePeriods(state, Page::profiles); }
void BM_IdleActivity(benchmark::State& state) { idlePeriods(state, Page::activity); }
void BM_IdleOverview(benchmark::State& state) { idlePeriods(state, Page::overview); }
BENCHMARK(BM_IdleProfiles)->Arg(5)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleActivity)->Arg(5)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleOverview)->Arg(5)->Arg(200)->Unit(benchmark::kMillisecond);

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Refreshes that each publish a new snapshot (new console texts, presence
// moving) with the Profiles page open; the counters are the resident memory
// after the first 200 and after 600 more.
void BM_RefreshMemory(benchmark::State& state) {
  initGtk();
  const int count = static_cast<int>(state.range(0));
  Stage stage(count);
  stage.controller.setUiMode(true, false, true);
  Gtk::Widget* view = makePage(Page::profiles, stage.root->context());
  stage.window.add(*view);
  view->show();
  drainMainContext();
  int refresh = 0;
  auto refreshes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      fill(stage.controller, count, ++refresh);
      stage.controller.notify();
      drainMainContext();
      answerTails(stage.controller);
    }
  };
  long settled = 0, later = 0;
  for (auto _ : state) {
    refreshes(200);
    settled = residentKb();
    refreshes(600);
    later = residentKb();
  }
  state.counters["settled_kb"] = static_cast<double>(settled);
  state.counters["later_kb"] = static_cast<double>(later);
  stage.window.remove();
  delete view;
  drainMainContext();
}
BENCHMARK(BM_RefreshMemory)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  ScratchConfigHome configHome;
  // The repetitions of all the runs interleaved: a spell of load then
  // falls on both sides of a ratio.  A flag given on the command line wins.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  auto growth = [](const Results& results) -> std::optional<double> {
    auto it = results.find("BM_RefreshMemory/200");
    if (it == results.end()) return std::nullopt;
    double settled = it->second.counters.at("settled_kb");
    if (settled <= 0) return std::nullopt;
    return it->second.counters.at("later_kb") / settled;
  };
  // The idle share of a core with 200 profiles, held to the 2 % that
  // idle_cost_bench allows the whole program with the Profiles page shown.
  auto idleShare = [](const std::string& page) {
    std::string run = "BM_Idle" + page + "/200";
    return Check{page + ": idle share of one core with 200 profiles, %",
                 [run](const Results& results) -> std::optional<double> {
                   auto it = results.find(run);
                   if (it == results.end()) return std::nullopt;
                   return 100 * it->second.cpuSeconds / it->second.counters.at("period_s");
                 },
                 2.0, true};
  };
  auto idleGrowth = [](const std::string& page) {
    return Check{page + ": idle CPU with 200 profiles / with 5 (40 is in proportion)",
                 cpuRatio("BM_Idle" + page + "/200", "BM_Idle" + page + "/5"), 40.0, true};
  };
  int status = runWithChecks(argc, argv,
                             {{"Profiles: switch with 200 profiles / with 5",
                               timeRatio("BM_SwitchToProfiles/200", "BM_SwitchToProfiles/5"), 2.0, true},
                              {"Activity: switch with 200 profiles / with 5",
                               timeRatio("BM_SwitchToActivity/200", "BM_SwitchToActivity/5"), 2.0, true},
                              {"Overview: switch with 200 profiles / with 5",
                               timeRatio("BM_SwitchToOverview/200", "BM_SwitchToOverview/5"), 2.0, true},
                              {"Profiles: switch with a 5 MB line in the console / without",
                               timeRatio("BM_SwitchToProfilesHugeLine/5", "BM_SwitchToProfiles/5"), 1.5, true},
                              {"resident memory after 600 more refreshes / after 200", growth, 1.02, true},
                              idleShare("Profiles"),
                              idleShare("Activity"),
                              idleShare("Overview"),
                              idleGrowth("Profiles"),
                              idleGrowth("Activity"),
                              idleGrowth("Overview")});
  return status;
}
