#pragma once

// Small helpers the pages share for labels and classes: texts reach GTK as
// plain text, decoded leniently, and are set (like classes) only when they
// differ, so an unchanged update touches nothing.

#include <gtkmm.h>

#include <initializer_list>
#include <string>
#include <utility>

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

// Keeps a label on one line, cut with an ellipsis.
inline void makeSingleLine(Gtk::Label& label) {
  label.set_single_line_mode(true);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
}

// A plain label on one line, cut with an ellipsis.
inline Gtk::Label* oneLineLabel(std::initializer_list<const char*> classes = {}) {
  auto* label = plainLabel(classes);
  makeSingleLine(*label);
  return label;
}

// A tooltip as plain text, set only when it differs.
inline void setTooltipIfChanged(Gtk::Widget& widget, const std::string& value) {
  std::string plain = text::decodeLenient(value);
  if (!widget.get_has_tooltip() || widget.get_tooltip_text() != plain) widget.set_tooltip_text(plain);
}

// An icon (a name from glyphIconName), set only when it differs.
inline void setGlyphIfChanged(Gtk::Image& image, const std::string& iconName) {
  if (image.get_icon_name() != iconName) image.set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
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

// Moves a widget from the class `from` to `to` (either may be empty).
inline void swapClass(Gtk::Widget& widget, const std::string& from, const std::string& to) {
  if (from == to) return;
  auto style = widget.get_style_context();
  if (!from.empty()) style->remove_class(from);
  if (!to.empty()) style->add_class(to);
}

// The same from the class `current` names; `current` becomes `next`.
inline void swapClass(Gtk::Widget& widget, std::string& current, const std::string& next) {
  swapClass(widget, std::as_const(current), next);
  current = next;
}

}  // namespace harbright
