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

}  // namespace harbright::bench
