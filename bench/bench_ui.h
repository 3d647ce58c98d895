#pragma once

// GTK set-up for the window benchmarks (run them inside the private desktop).

#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/async/clock.h"

namespace harbright::bench {

// Once per process; animations off so no frame clock runs between updates.
inline void initGtk() {
  static bool done = false;
  if (done) return;
  done = true;
  gtk_init(nullptr, nullptr);
  Gtk::Main::init_gtkmm_internals();
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
}

// A scratch XDG_CONFIG_HOME while it lives: the Activity page remembers its
// profile, and that stays out of the user's files.
class ScratchConfigHome {
 public:
  ScratchConfigHome() {
    char dir[] = "/tmp/harbright-bench-XXXXXX";
    if (mkdtemp(dir)) {
      _dir = dir;
      setenv("XDG_CONFIG_HOME", dir, 1);
    }
  }
  ~ScratchConfigHome() {
    std::error_code ignored;
    if (!_dir.empty()) std::filesystem::remove_all(_dir, ignored);
  }
  ScratchConfigHome(const ScratchConfigHome&) = delete;
  ScratchConfigHome& operator=(const ScratchConfigHome&) = delete;

 private:
  std::string _dir;
};

// Every widget below (and including) widget, internal children too.
inline int countWidgets(GtkWidget* widget) {
  int count = 1;
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { *static_cast<int*>(data) += countWidgets(child); },
        &count);
  }
  return count;
}

// Times building the view that make() gives into window, laid out and drawn
// once (as an update that switches the language is); taking it down again
// is not timed.
template <typename Make>
void timeBuilds(benchmark::State& state, Gtk::OffscreenWindow& window, Make make) {
  for (auto _ : state) {
    Gtk::Widget* view = make();
    window.add(*view);
    view->show_all();
    drainMainContext();
    benchmark::DoNotOptimize(view);
    state.PauseTiming();
    window.remove();
    drainMainContext();
    state.ResumeTiming();
  }
}

}  // namespace harbright::bench
