#pragma once

// What assistive technology reads besides a control's name.  A button shows
// it none of the labels inside it, so the statuses and chips such a button
// draws are given here as its description, decoded leniently and set only
// when they differ.

#include <gtkmm.h>

#include <string>

#include "core/text/text.h"

namespace harbright {

inline void setAccessibleDescription(Gtk::Widget& widget, const std::string& description) {
  auto accessible = widget.get_accessible();
  if (!accessible) return;
  std::string plain = text::decodeLenient(description);
  if (accessible->get_description() != plain) accessible->set_description(plain);
}

}  // namespace harbright
