#pragma once

#include <gtkmm.h>

namespace harbright {

// Stands in for the shell until the real pages exist.
Gtk::Widget* buildPlaceholderPage();

}  // namespace harbright
