#pragma once

// Small helpers the pages share for labels and classes: texts reach GTK as
// plain text, decoded leniently, and are set (like classes) only when they
// differ, so an unchanged update touches nothing.

#include <gtkmm.h>

#include <initializer_list>
#include <string>

#include "core/text/text.h"

namespace harbright {

inline void setPlain(Gtk::Label& label, const std::string& value) {
  std::string plain = text::decodeLenient(value);
  if (label.get_text() != plain) label.set_text(plain);
}

// A managed label that never reads markup or mnemonics, aligned at the start.
inline Gtk::Label* plainLabel(std::initializer_list<const char*> classes = {}) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_use_markup(false);
  label->set_use_underline(false);
  label->set_xalign(0);
  for (const char* cls : classes) label->get_style_context()->add_class(cls);
  return label;
}

// The same showing text.
inline Gtk::Label* plainLabel(const std::string& text, std::initializer_list<const char*> classes = {}) {
  auto* label = plainLabel(classes);
  setPlain(*label, text);
  return label;
}

// The same on one line, cut with an ellipsis.
inline Gtk::Label* oneLineLabel(std::initializer_list<const char*> classes = {}) {
  auto* label = plainLabel(classes);
  label->set_single_line_mode(true);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  return label;
}

inline void setClass(Gtk::Widget& widget, const std::string& cls, bool on) {
  auto style = widget.get_style_context();
  if (style->has_class(cls) == on) return;
  if (on) {
    style->add_class(cls);
  } else {
    style->remove_class(cls);
  }
}

// Moves a widget from the class `current` names to `next` (either may be
// empty); `current` becomes `next`.
inline void swapClass(Gtk::Widget& widget, std::string& current, const std::string& next) {
  if (next == current) return;
  if (!current.empty()) widget.get_style_context()->remove_class(current);
  if (!next.empty()) widget.get_style_context()->add_class(next);
  current = next;
}

}  // namespace harbright
