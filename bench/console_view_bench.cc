// 10 MB of mixed Serena, JSON, bracketed and plain lines through a live
// console as the window runs it: ConsoleStream fed by native-tail deltas of
// 64 KiB every 250 ms of virtual time (about 40 times the fastest drain), and
// a ConsoleLogView in an offscreen window laid out and drawn every 16 ms.
// Once into an empty view, once into a view at its caps (5000 lines, 400,000
// characters).  Figures: the cost per MB into the full view over that into
// the empty one (at most 1.3); the longest single step of the loop (the
// timers due in one frame with their appends and trims, then that frame's
// layout and drawing) over the frame interval the frame clock reports (at
// most 1.0); the longest queue over its bound (at most 1.0).
//
// Each frame is drawn once, into a surface of the window's own kind as GTK
// draws a window, so the text view's pixel cache serves it as it does on
// screen (into a surface of another kind the view draws all its text afresh
// every frame).  Surfaces are kept in process memory, as on Wayland, so
// rendering counts here rather than in the X server.  The fonts are loaded
// before the runs: that is once per process, not part of streaming.
//
// Run it inside scripts/test-session (it needs a display).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/theme.h"
#include "bench_checks.h"
#include "bench_ui.h"
#include "core/async/clock.h"
#include "fakes/fake_app_controller.h"
#include "support/manual_frame_scheduler.h"
#include "widgets/console_log_view.h"
#include "widgets/console_stream.h"

namespace harbright {
namespace {

constexpr std::size_t kLogBytes = 10 * 1024 * 1024;
constexpr std::size_t kDelta = 64 * 1024;
constexpr int kFrameMs = 16;

std::string mixedLog() {
  const std::string shapes[] = {
      "INFO  2025-01-02 03:04:05,678 [MainThread] serena.agent:run:12 - Tool call completed in 12 ms\n",
      "{\"time\":\"2025-01-02T03:04:05.123Z\",\"level\":\"info\",\"msg\":\"Forwarded command to MCP server\"}\n",
      "[12:00:01] Request received from the control-plane for tool list_dir\n",
      "DEBUG 2025-01-02 03:04:05,679 [pool-2] lsp.client:send:301 - textDocument/documentSymbol for src/a.py\n",
      "plain output of a child process without anything special in it at all\n",
      "ERROR 2025-01-02 03:04:06,001 [MainThread] serena.tools:apply:88 - Traceback follows for the failed call\n",
  };
  std::string log;
  log.reserve(kLogBytes + 128);
  for (std::size_t i = 0; log.size() < kLogBytes; ++i) log += shapes[i % std::size(shapes)];
  log.resize(kLogBytes);
  return log;
}

const std::string& theLog() {
  static const std::string log = mixedLog();
  return log;
}

class BenchHost : public ConsoleHost {
 public:
  ConsoleLogView* view = nullptr;
  bool mounted() const override { return true; }
  void rebuild() override { view->sync(); }
  void rebuildOnSignature() override {}
  void jumpToEnd() override { view->jumpToEnd(); }
  std::optional<TunnelProfile> currentProfile() const override {
    TunnelProfile::Fields fields;
    fields.name = "bench";
    return TunnelProfile(fields);
  }
};

// The console's font in every tone and weight, loaded and drawn once.
void warmFonts(ThemeState& theme) {
  ConsoleRenderBuffer buffer;
  ConsoleLogSegments segments;
  for (int tone = 0; tone <= static_cast<int>(ConsoleLogTone::accent); ++tone) {
    for (bool bold : {false, true}) {
      segments.emplace_back("The quick brown fox 0123456789 [](){}:;,.-_/\\\n", static_cast<ConsoleLogTone>(tone),
                            bold);
    }
  }
  buffer.appendSegments(segments);
  test::ManualFrameScheduler frames;
  ConsoleLogView view(buffer, theme, 14, &frames);
  Gtk::OffscreenWindow window;
  window.set_default_size(900, 520);
  window.add(view);
  window.show_all();
  drainMainContext();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 900, 520);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
  drainMainContext();
}

struct Figures {
  double longestStepMs = 0;
  double frameIntervalMs = 0;
  std::size_t longestQueue = 0;
  std::size_t mostQueuedUnits = 0;
};

Figures streamLog(bool full, ThemeState& theme) {
  using Clock = std::chrono::steady_clock;
  VirtualClock clock;
  test::FakeAppController controller;
  controller.profilesActive = true;
  test::ManualFrameScheduler frames;
  BenchHost host;
  ConsoleStream stream(ConsoleVariant::profile, controller, host, frames, clock);
  ConsoleLogView view(stream.buffer(), theme, stream.inset(), &frames);
  host.view = &view;
  Gtk::OffscreenWindow window;
  window.set_default_size(900, 520);
  window.add(view);
  window.show_all();
  drainMainContext();
  // The loop below draws each frame once; the window paints nothing itself.
  gdk_window_freeze_updates(window.get_window()->gobj());

  // The first native delta replaces the view: at its caps, or one line.
  std::string first;
  if (full) {
    for (std::size_t i = 0; i < ConsoleRenderBuffer::maxLines; ++i) first += std::string(79, 'f') + "\n";
  } else {
    first = "start\n";
  }
  controller.primeAnswers.push_back({true, nullptr});
  controller.pollAnswers.push_back({first, nullptr});
  TunnelProfile::Fields fields;
  fields.name = "bench";
  stream.reload(TunnelProfile(fields));

  Figures figures;
  if (GdkFrameClock* frameClock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()))) {
    gint64 interval = 0;
    gint64 presentation = 0;
    gdk_frame_clock_get_refresh_info(frameClock, 0, &interval, &presentation);
    figures.frameIntervalMs = static_cast<double>(interval) / 1000.0;
  }
  if (figures.frameIntervalMs <= 0) figures.frameIntervalMs = 1000.0 / 60.0;

  const std::string& log = theLog();
  std::size_t fed = 0;
  // The kind of surface GTK paints a window through (and its pixel cache holds).
  auto surface = Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(
      gdk_window_create_similar_surface(window.get_window()->gobj(), CAIRO_CONTENT_COLOR_ALPHA, 900, 520), true));
  // Until the log is in and the queue has drained.
  while (fed < log.size() || stream.queueLength() > 0 || stream.streamTimerArmed()) {
    // Every 250 ms poll takes the next answer: 64 KiB of the log, then nothing.
    if (controller.pollAnswers.empty()) {
      std::size_t take = std::min(kDelta, log.size() - fed);
      controller.pollAnswers.push_back({log.substr(fed, take), nullptr});
      fed += take;
    }
    auto start = Clock::now();
    clock.advance(std::chrono::milliseconds(kFrameMs));
    // The frame: layout and drawing of what is shown, then its callbacks.
    drainMainContext();
    window.check_resize();  // the frame's layout phase
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
    frames.frame();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    figures.longestStepMs = std::max(figures.longestStepMs, ms);
    figures.longestQueue = std::max(figures.longestQueue, stream.queueLength());
    figures.mostQueuedUnits = std::max(figures.mostQueuedUnits, stream.queuedUnits());
  }
  return figures;
}

void BM_ConsoleView(benchmark::State& state) {
  bench::initGtk();
  const bool full = state.range(0) != 0;
  ThemeState theme(nullptr);
  warmFonts(theme);
  Figures figures;
  for (auto _ : state) figures = streamLog(full, theme);
  state.counters["longest_step_ms"] = figures.longestStepMs;
  state.counters["frame_interval_ms"] = figures.frameIntervalMs;
  state.counters["queue_over_bound"] = std::max(
      static_cast<double>(figures.longestQueue) / static_cast<double>(ConsoleStream::kQueueMaxSegments),
      static_cast<double>(figures.mostQueuedUnits) / static_cast<double>(ConsoleStream::kQueueMaxUnits));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
  state.SetLabel(full ? "into a full view" : "into an empty view");
}

BENCHMARK(BM_ConsoleView)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  // Before GDK starts: every window surface an image surface.
  g_setenv("GDK_RENDERING", "image", FALSE);
  using harbright::bench::Results;
  auto longestStep = [](const Results& results) -> std::optional<double> {
    double worst = 0;
    for (const char* run : {"BM_ConsoleView/full:0", "BM_ConsoleView/full:1"}) {
      auto step = harbright::bench::counterOf(results, run, "longest_step_ms");
      auto interval = harbright::bench::counterOf(results, run, "frame_interval_ms");
      if (!step || !interval || *interval <= 0) return std::nullopt;
      worst = std::max(worst, *step / *interval);
    }
    return worst;
  };
  auto queue = [](const Results& results) -> std::optional<double> {
    auto a = harbright::bench::counterOf(results, "BM_ConsoleView/full:0", "queue_over_bound");
    auto b = harbright::bench::counterOf(results, "BM_ConsoleView/full:1", "queue_over_bound");
    if (!a || !b) return std::nullopt;
    return std::max(*a, *b);
  };
  return harbright::bench::runWithChecks(
      argc, argv,
      {{"cost per MB, full / empty view", harbright::bench::timeRatio("BM_ConsoleView/full:1", "BM_ConsoleView/full:0"),
        1.3, true},
       {"longest loop step over the frame interval", longestStep, 1.0, true},
       {"longest queue over its bound", queue, 1.0, true}});
}
