#pragma once

// GTK set-up for the window benchmarks (run them inside the private desktop).

#include <gtkmm.h>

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

}  // namespace harbright::bench
