/*
 * Builds the parts dialogs share: labelled fields, buttons, a frame with a scrolling body, and
 * scrollers with their own size requests. The field builders pack a finished column or row into
 * the caller's box and return just the inner control, while the button builders return a button
 * the caller still has to pack. The widgets are managed, so a container takes them over, and
 * nothing here shows them; the caller must. buildFrame() ties the parts together by returning the
 * body and action boxes to be filled.
 */
#include "widgets/dialog_parts.h"

#include <algorithm>

#include "app/glyphs.h"
#include "core/text/text.h"
#include "widgets/plain_label.h"

namespace harbright::parts {

// Does nothing when the widget has no accessible object.
void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible()) accessible->set_name(name);
}

// The button has no text of its own, so the tooltip also serves as its name for screen readers.
Gtk::Button* iconButton(const std::string& glyph, const std::string& tooltip) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->add(*makeGlyph(glyph, false, 18));
  button->get_style_context()->add_class("hb-icon-button");
  button->set_tooltip_text(tooltip);
  setAccessibleName(*button, tooltip);
  return button;
}

Gtk::Button* textButton(const std::string& label, bool filled) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->get_style_context()->add_class(filled ? "hb-filled" : "hb-flat");
  return button;
}

// The column holds the title, then the entry, then the detail if there is one. A trailing widget
// shares the entry's line at its natural width while the entry takes the rest; without it no extra
// row is made.
Gtk::Entry* labelledEntry(Gtk::Box& into, const std::string& title, const std::string& value, Gtk::Widget* trailing,
                          const std::string& detail) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  column->pack_start(*plainLabel(title, {"hb-field-label"}), Gtk::PACK_SHRINK);
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  // Set before the entry is returned, so a change handler the caller connects later does not fire
  // for the initial value.
  entry->set_text(text::decodeLenient(value));
  setAccessibleName(*entry, title);
  if (trailing) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    row->pack_start(*entry, Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*trailing, Gtk::PACK_SHRINK);
    column->pack_start(*row, Gtk::PACK_SHRINK);
  } else {
    column->pack_start(*entry, Gtk::PACK_SHRINK);
  }
  if (!detail.empty()) {
    auto* explanation = plainLabel(detail, {"hb-muted", "hb-field-detail"});
    explanation->set_line_wrap(true);
    explanation->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);  // Thai has no spaces to break at
    column->pack_start(*explanation, Gtk::PACK_SHRINK);
  }
  into.pack_start(*column, Gtk::PACK_SHRINK);
  return entry;
}

// A switch with its title (and subtitle) to the left.
Gtk::Switch* labelledSwitch(Gtk::Box& into, const std::string& title, const std::string& subtitle, bool active) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* titleLabel = plainLabel(title);
  titleLabel->set_line_wrap(true);
  texts->pack_start(*titleLabel, Gtk::PACK_SHRINK);
  if (!subtitle.empty()) {
    auto* sub = plainLabel(subtitle, {"hb-muted"});
    sub->set_line_wrap(true);
    texts->pack_start(*sub, Gtk::PACK_SHRINK);
  }
  auto* toggle = Gtk::make_managed<Gtk::Switch>();
  // Set before the caller can connect to the switch, so the initial state does not look like a
  // user's change.
  toggle->set_active(active);
  // Keeps the switch at its own height when the texts beside it wrap to several lines.
  toggle->set_valign(Gtk::ALIGN_CENTER);
  setAccessibleName(*toggle, title);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*toggle, Gtk::PACK_SHRINK);
  into.pack_start(*row, Gtk::PACK_SHRINK);
  return toggle;
}

// Heading and actions are packed outside the scroller, so they stay in view while the body
// scrolls. The caller's box is reconfigured, not replaced.
DialogFrame buildFrame(Gtk::Box& content, UiContext&, const std::string& title) {
  content.set_orientation(Gtk::ORIENTATION_VERTICAL);
  content.set_spacing(16);
  auto* heading = plainLabel(title, {"hb-title"});
  heading->set_line_wrap(true);
  heading->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // The body takes its natural height; when the window is shorter, the
  // dialog host gives the surface less and the body scrolls.
  auto* scroller = Gtk::make_managed<BodyScroller>();
  // Without horizontal scrolling the body has to fit the given width, so its labels wrap instead
  // of running out of sight.
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 14);
  // A plain box cannot scroll by itself, so GTK puts a viewport around it; the scroller's child is
  // that viewport, not body.
  scroller->add(*body);
  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  actions->set_halign(Gtk::ALIGN_END);
  content.pack_start(*heading, Gtk::PACK_SHRINK);
  content.pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  content.pack_start(*actions, Gtk::PACK_SHRINK);
  return {heading, scroller, body, actions};
}

// A null cssClass leaves the button with the theme's default look. The label names the button for
// screen readers as well, since its content is a box and not a plain text label.
Gtk::Button* glyphButton(const std::string& glyph, const std::string& label, const char* cssClass) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* inside = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  inside->pack_start(*makeGlyph(glyph, false, 18), Gtk::PACK_SHRINK);
  inside->pack_start(*plainLabel(label), Gtk::PACK_SHRINK);
  button->add(*inside);
  if (cssClass) button->get_style_context()->add_class(cssClass);
  setAccessibleName(*button, label);
  return button;
}

// The combo is returned empty; the caller adds the entries and picks the active one.
Gtk::ComboBoxText* labelledCombo(Gtk::Box& into, const std::string& title) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  column->pack_start(*plainLabel(title, {"hb-field-label"}), Gtk::PACK_SHRINK);
  auto* combo = Gtk::make_managed<Gtk::ComboBoxText>();
  setAccessibleName(*combo, title);
  column->pack_start(*combo, Gtk::PACK_SHRINK);
  into.pack_start(*column, Gtk::PACK_SHRINK);
  return combo;
}

// Asks the child how tall it is at exactly this width, so wrapped text counts with its real number
// of lines. With a minimum of 40, a child of 300 gives a natural height of 300 and a child of 20
// gives 40. The minimum is left alone, so the scroller can still be given less and scroll. Without
// a visible child the base result stands.
void BodyScroller::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  Gtk::ScrolledWindow::get_preferred_height_for_width_vfunc(width, minimum, natural);
  const Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) return;
  int childMinimum = 0, childNatural = 0;
  child->get_preferred_height_for_width(width, childMinimum, childNatural);
  natural = std::max(minimum, childNatural);
}

void CappedScroller::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  BodyScroller::get_preferred_height_for_width_vfunc(width, minimum, natural);
  // A negative cap means no limit. With a minimum of 50 and a content height of 500, a cap of 200
  // gives 200, but a cap of 30 gives 50, since the natural height may not fall below the minimum.
  if (_cap >= 0) natural = std::max(minimum, std::min(natural, _cap));
}

// The size is what the scroller asks for, whatever it contains; larger content scrolls in both
// directions.
SizedScroller::SizedScroller(int width, int height) : _width(width), _height(height) {
  set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
}

// The content's own natural width is dropped, so long lines do not widen the dialog. Only a larger
// minimum overrides the wanted width.
void SizedScroller::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::ScrolledWindow::get_preferred_width_vfunc(minimum, natural);
  natural = std::max(minimum, _width);
}

void SizedScroller::get_preferred_height_vfunc(int& minimum, int& natural) const {
  Gtk::ScrolledWindow::get_preferred_height_vfunc(minimum, natural);
  natural = std::max(minimum, _height);
}

// The height does not depend on the width, so this answers like the plain query. Both forms are
// overridden because GTK may ask either one, and the base class would bring the content's size
// back in.
void SizedScroller::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  get_preferred_height_vfunc(minimum, natural);
}

void SizedScroller::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

// The view scrolls natively and goes straight into the frame, which must not have a child yet. A
// read-only view also hides its cursor, but its text can still be selected and copied.
Gtk::TextView* monospaceView(Gtk::ScrolledWindow& frame, const std::string& value, bool editable) {
  frame.get_style_context()->add_class("hb-outlined-text");
  frame.set_shadow_type(Gtk::SHADOW_NONE);
  auto* view = Gtk::make_managed<Gtk::TextView>();
  view->set_monospace(true);
  view->get_style_context()->add_class("hb-mono");
  view->set_editable(editable);
  view->set_cursor_visible(editable);
  view->set_left_margin(10);
  view->set_right_margin(10);
  view->set_top_margin(8);
  view->set_bottom_margin(8);
  view->get_buffer()->set_text(text::decodeLenient(value));
  frame.add(*view);
  return view;
}

}  // namespace harbright::parts
