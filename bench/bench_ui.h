#pragma once

// GTK set-up for the window benchmarks (run them inside the private desktop).

#include <benchmark/benchmark.h>
#include <gtkmm.h>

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
