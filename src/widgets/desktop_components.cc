/*
 * Builds the small display pieces of a page out of GTK widgets and later changes them in place. A
 * constructor creates the child widgets, applies the given Fields and stores them last; update()
 * compares the new Fields with the stored ones, touches the widgets that differ and then stores
 * the new set. The stored Fields are therefore the record of what is on screen, and the helpers
 * that compare against them must run before they are overwritten. Widgets handed in from outside,
 * a header's actions and a card's child, are detached first and then passed to release(), which
 * deletes those nobody holds any more.
 */
#include "widgets/desktop_components.h"

#include <algorithm>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/async/task.h"
#include "core/text/text.h"
#include "widgets/plain_label.h"
#include "widgets/presence_status_style.h"

namespace harbright {

namespace {

constexpr int kBadgeGlyphSize = 14;
constexpr int kButtonGlyphSize = 18;
constexpr int kMetricGlyphSize = 22;
constexpr int kMetricSquare = 40;
constexpr int kEmptyGlyphSize = 40;
constexpr const char kGlobeGlyph[] = "public";

// WRAP_WORD_CHAR breaks inside a word when the word alone is too wide, so one long unbroken text
// cannot force the whole page wider.
void makeWrapping(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
}

// Changes the picture inside the existing image, so references handed out by the glyph() accessors
// stay valid. The glyphs are registered before the icon name is used.
void setGlyph(Gtk::Image& image, const std::string& name) {
  registerGlyphs();
  image.set_from_icon_name(glyphIconName(name), Gtk::ICON_SIZE_BUTTON);
}

// The image is shown here because some components, such as StatusBadge, pack it without calling
// show_all().
Gtk::Image* makeImage(const std::string& name, int pixelSize) {
  auto* image = makeGlyph(name, false, pixelSize);
  image->show();
  return image;
}

// A widget a component let go of: a managed one has no owner left, so it
// is deleted (gtkmm 3 does not delete a managed widget on removal).
void release(Gtk::Widget* widget) {
  // A widget that still has a parent is in use and is left alone, so callers must take it out of
  // its container before calling this. Null is accepted, and a widget that is not managed stays
  // with its owner.
  if (widget && !widget->get_parent() && widget->is_managed_()) delete widget;
}

}  // namespace

// --- WrapRow ---------------------------------------------------------------

WrapRow::WrapRow(int spacing) {
  // The children are controls, not items to pick, so a click must not select a row. Without
  // homogeneous sizing each one keeps its own width. More than 64 children wrap even where there
  // is width left.
  set_selection_mode(Gtk::SELECTION_NONE);
  set_homogeneous(false);
  set_column_spacing(spacing);
  set_row_spacing(spacing);
  set_min_children_per_line(1);
  set_max_children_per_line(64);
}

// The width of all visible children side by side: natural widths of 80, 60 and 100 with a spacing
// of 8 give 240 + 2 * 8 = 256.
int WrapRow::naturalRowWidth() const {
  int total = 0, count = 0;
  for (const Gtk::Widget* child : get_children()) {
    // A hidden child adds neither its width nor a gap.
    if (!child->get_visible()) continue;
    int minimum = 0, natural = 0;
    child->get_preferred_width(minimum, natural);
    total += natural;
    ++count;
  }
  // With no visible child, count - 1 is -1; the clamp to 0 keeps the result at 0 instead of a
  // negative width.
  return total + std::max(0, count - 1) * static_cast<int>(get_column_spacing());
}

// Only the natural width is raised. The minimum stays that of FlowBox, so the row can still be
// squeezed and wrap, and the natural width never falls below the minimum, as GTK requires.
void WrapRow::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::FlowBox::get_preferred_width_vfunc(minimum, natural);
  natural = std::max({minimum, natural, naturalRowWidth()});
}

// The same correction for the query GTK makes when the height is already known; without it the two
// queries could disagree about the natural width.
void WrapRow::get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const {
  Gtk::FlowBox::get_preferred_width_for_height_vfunc(height, minimum, natural);
  natural = std::max({minimum, natural, naturalRowWidth()});
}

// --- SectionHeader ---------------------------------------------------------

SectionHeader::SectionHeader(Fields fields) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16) {
  _titleBlock = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _titleBlock->set_valign(Gtk::ALIGN_START);
  _titleBlock->set_hexpand(true);
  _title = plainLabel({"hb-section-title"});
  _subtitle = plainLabel({"hb-muted"});
  makeWrapping(*_title);
  makeWrapping(*_subtitle);
  _titleBlock->pack_start(*_title, Gtk::PACK_SHRINK);
  _titleBlock->pack_start(*_subtitle, Gtk::PACK_SHRINK);
  _titleBlock->show_all();

  _actions = Gtk::make_managed<WrapRow>();
  _actions->get_style_context()->add_class("hb-actions");
  _actions->set_valign(Gtk::ALIGN_START);
  // Hidden, it takes no place and the box adds no gap for it.
  _actions->set_no_show_all(true);

  pack_start(*_titleBlock, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*_actions, Gtk::PACK_SHRINK);

  setPlain(*_title, fields.title);
  setPlain(*_subtitle, fields.subtitle);
  // _fields is still empty at this point, so setActions() finds no earlier actions to release.
  setActions(fields.actions);
  _fields = std::move(fields);
}

SectionHeader::~SectionHeader() = default;

void SectionHeader::update(Fields fields) {
  if (fields.title != _fields.title) setPlain(*_title, fields.title);
  if (fields.subtitle != _fields.subtitle) setPlain(*_subtitle, fields.subtitle);
  // The lists are compared by pointer and order, so reordering the same widgets also rebuilds the
  // row. _fields must be stored after this call, since setActions() reads the old list from it.
  if (fields.actions != _fields.actions) setActions(fields.actions);
  _fields = std::move(fields);
}

// Works in three steps: empty the row, insert the new list, then release what was dropped. With
// old actions {A, B} and new ones {B, C}, both old ones are detached, B and C are inserted, and
// only A is released.
void SectionHeader::setActions(const std::vector<Gtk::Widget*>& actions) {
  for (Gtk::Widget* row : _actions->get_children()) {
    // FlowBox wraps each action in a row widget of its own. The action is taken out of that
    // wrapper first, because it needs to be without a parent to be inserted again or released.
    if (auto* bin = dynamic_cast<Gtk::Bin*>(row); bin && bin->get_child()) bin->remove();
    _actions->remove(*row);
  }
  for (Gtk::Widget* action : actions) {
    // Null entries are allowed and skipped, so a caller can leave an optional action empty.
    if (!action) continue;
    _actions->insert(*action, -1);
    // The row does not pass show_all() on (it hides itself when empty).
    action->show();
    if (Gtk::Widget* row = action->get_parent()) {
      // The buttons take the focus, not the rows around them.
      row->set_can_focus(false);
      row->show();
    }
  }
  // Judged by the rows actually inserted, so a list holding nothing but nulls hides the row too.
  _actions->set_visible(!_actions->get_children().empty());
  for (Gtk::Widget* old : _fields.actions) {
    if (std::find(actions.begin(), actions.end(), old) == actions.end()) release(old);
  }
}

// --- SurfaceCard -----------------------------------------------------------

SurfaceCard::SurfaceCard() : SurfaceCard(Fields{}) {}

SurfaceCard::SurfaceCard(Fields fields) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  get_style_context()->add_class("hb-card");
  // Filled by packing, not by expand flags, which would spread to every
  // parent and make the card grab space.
  _content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _content->show();
  pack_start(*_content, Gtk::PACK_EXPAND_WIDGET);
  _fields.inset = Inset{-1, -1, -1, -1};  // so the first update sets every side
  update(std::move(fields));
}

// A child with the same pointer stays packed where it is. The card does not show a new child; the
// caller does that.
void SurfaceCard::update(Fields fields) {
  if (fields.inset != _fields.inset) setInset(fields.inset);
  if (fields.child != _fields.child) {
    // The old child leaves the box before release(), which would otherwise see a parent and keep
    // it. A null old child is harmless there.
    if (_fields.child) _content->remove(*_fields.child);
    if (fields.child) _content->pack_start(*fields.child, Gtk::PACK_EXPAND_WIDGET);
    release(_fields.child);
  }
  _fields = std::move(fields);
}

// Compares side by side with the stored inset, so going from 18 on all sides to 18, 10, 18, 10
// sets just the top and bottom margins. Must run before _fields is replaced.
void SurfaceCard::setInset(const Inset& inset) {
  if (inset.start != _fields.inset.start) _content->set_margin_start(inset.start);
  if (inset.top != _fields.inset.top) _content->set_margin_top(inset.top);
  if (inset.end != _fields.inset.end) _content->set_margin_end(inset.end);
  if (inset.bottom != _fields.inset.bottom) _content->set_margin_bottom(inset.bottom);
}

// --- MetricCard ------------------------------------------------------------

MetricCard::MetricCard(Fields fields) : WidthClamp(kMinWidth, kMaxWidth, true) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* square = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  square->get_style_context()->add_class("hb-metric-icon");
  // A size request is a minimum, and centring the square vertically keeps it from stretching to
  // the height of the three texts beside it.
  square->set_size_request(kMetricSquare, kMetricSquare);
  square->set_valign(Gtk::ALIGN_CENTER);
  _glyph = makeImage(fields.icon, kMetricGlyphSize);
  _glyph->set_halign(Gtk::ALIGN_CENTER);
  _glyph->set_valign(Gtk::ALIGN_CENTER);
  square->pack_start(*_glyph, Gtk::PACK_EXPAND_WIDGET);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  column->set_valign(Gtk::ALIGN_CENTER);
  _label = plainLabel({"hb-muted", "hb-metric-label"});
  _value = plainLabel({"hb-metric-value"});
  _detail = plainLabel({"hb-muted", "hb-metric-detail"});
  for (Gtk::Label* label : {_label, _value, _detail}) {
    makeSingleLine(*label);
    column->pack_start(*label, Gtk::PACK_SHRINK);
  }
  row->pack_start(*square, Gtk::PACK_SHRINK);
  row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  // Needed here because SurfaceCard leaves its child's visibility to the caller.
  row->show_all();

  _card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{row, Inset::all(14)});
  _card->show();
  add(*_card);

  setPlain(*_label, fields.label);
  setPlain(*_value, fields.value);
  setPlain(*_detail, fields.detail);
  _fields = std::move(fields);
}

// The card and its inset are fixed at construction; an update reaches only the glyph and the three
// labels.
void MetricCard::update(Fields fields) {
  if (fields.icon != _fields.icon) setGlyph(*_glyph, fields.icon);
  if (fields.label != _fields.label) setPlain(*_label, fields.label);
  if (fields.value != _fields.value) setPlain(*_value, fields.value);
  if (fields.detail != _fields.detail) setPlain(*_detail, fields.detail);
  _fields = std::move(fields);
}

// --- StatusBadge -----------------------------------------------------------

StatusBadge::StatusBadge(Fields fields) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6) {
  get_style_context()->add_class("hb-badge");
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_CENTER);
  _glyph = makeImage(fields.icon, kBadgeGlyphSize);
  _label = plainLabel();
  _label->set_single_line_mode(true);
  _label->show();
  pack_start(*_glyph, Gtk::PACK_SHRINK);
  pack_start(*_label, Gtk::PACK_SHRINK);
  setPlain(*_label, fields.label);
  if (fields.highlighted) setClass(*this, "hb-highlighted", true);
  if (fields.color) setClass(*this, presenceCssClass(*fields.color), true);
  _fields = std::move(fields);
}

void StatusBadge::update(Fields fields) {
  if (fields == _fields) return;
  if (fields.label != _fields.label) setPlain(*_label, fields.label);
  if (fields.icon != _fields.icon) setGlyph(*_glyph, fields.icon);
  if (fields.highlighted != _fields.highlighted) setClass(*this, "hb-highlighted", fields.highlighted);
  // The old presence class goes before the new one is added, so at most one is set at a time.
  // Should two states share a class, the opposite order would strip the class just added.
  if (fields.color != _fields.color) {
    if (_fields.color) setClass(*this, presenceCssClass(*_fields.color), false);
    if (fields.color) setClass(*this, presenceCssClass(*fields.color), true);
  }
  _fields = std::move(fields);
}

// --- AppActionButton -------------------------------------------------------

AppActionButton::AppActionButton(Fields fields) {
  // Draws nothing itself: it only holds the tooltip and, while the button
  // is disabled, takes the pointer above it.
  set_visible_window(false);
  _button = Gtk::make_managed<Gtk::Button>();
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  // Holds the glyph actually shown, which for an external button differs from fields.icon.
  _iconName = fields.external ? kGlobeGlyph : fields.icon;
  _glyph = makeImage(_iconName, kButtonGlyphSize);
  _label = plainLabel();
  _label->set_single_line_mode(true);
  inner->pack_start(*_glyph, Gtk::PACK_SHRINK);
  inner->pack_start(*_label, Gtk::PACK_SHRINK);
  inner->show_all();
  _button->add(*inner);
  _button->show();
  add(*_button);
  // The handler looks up the action at the moment of the click, so update() can swap it without
  // reconnecting the signal.
  _button->signal_clicked().connect(guardedSlot([this] {
    // A copy: the action may update this button and replace it.
    auto action = _fields.onPressed;
    if (action) action();
  }));

  setPlain(*_label, fields.label);
  if (fields.filled) setClass(*_button, "hb-filled", true);
  if (fields.destructive) setClass(*_button, "hb-destructive", true);
  setEnabled(static_cast<bool>(fields.onPressed));
  setTooltip(fields.tooltip);
  _fields = std::move(fields);
}

// These Fields have no equality operator, since std::function values cannot be compared with each
// other. Each visible part is checked on its own and the action is stored unconditionally.
void AppActionButton::update(Fields fields) {
  if (fields.label != _fields.label) setPlain(*_label, fields.label);
  // Comparing the shown name covers both icon and external: changing icon on a button that stays
  // external gives "public" both times and sets nothing.
  std::string iconName = fields.external ? kGlobeGlyph : fields.icon;
  if (iconName != _iconName) {
    setGlyph(*_glyph, iconName);
    _iconName = iconName;
  }
  if (fields.filled != _fields.filled) setClass(*_button, "hb-filled", fields.filled);
  if (fields.destructive != _fields.destructive) setClass(*_button, "hb-destructive", fields.destructive);
  bool enable = static_cast<bool>(fields.onPressed);
  // enabled() reads the stored action, which is still the old one here, so this fires only when an
  // action appears or goes.
  if (enable != enabled()) setEnabled(enable);
  if (fields.tooltip != _fields.tooltip) setTooltip(fields.tooltip);
  _fields = std::move(fields);
}

// The two calls belong together. With the event box above, an enabled button would get no clicks;
// with it below, a disabled one would show no tooltip.
void AppActionButton::setEnabled(bool enabled) {
  _button->set_sensitive(enabled);
  set_above_child(!enabled);
}

// No value switches the tooltip off. Text is decoded first because GTK expects valid UTF-8.
void AppActionButton::setTooltip(const std::optional<std::string>& tooltip) {
  if (tooltip) {
    set_tooltip_text(text::decodeLenient(*tooltip));
  } else {
    set_has_tooltip(false);
  }
}

// --- EmptyPanel ------------------------------------------------------------

EmptyPanel::EmptyPanel(Fields fields) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  // A minimum of 0 lets the column shrink with a narrow window, while centring keeps it from
  // filling a wide one.
  _column = Gtk::make_managed<WidthClamp>(0, kMaxWidth);
  _column->set_halign(Gtk::ALIGN_CENTER);
  _column->set_valign(Gtk::ALIGN_CENTER);
  auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  _glyph = makeImage(fields.icon, kEmptyGlyphSize);
  _glyph->get_style_context()->add_class("hb-muted");
  _glyph->set_margin_bottom(4);
  _title = plainLabel({"hb-empty-title"});
  _message = plainLabel({"hb-muted"});
  for (Gtk::Label* label : {_title, _message}) {
    makeWrapping(*label);
    // Both settings are needed: justify centres the lines of a wrapped text against each other,
    // and xalign centres the text block within the label.
    label->set_justify(Gtk::JUSTIFY_CENTER);
    label->set_xalign(0.5);
  }
  stack->pack_start(*_glyph, Gtk::PACK_SHRINK);
  stack->pack_start(*_title, Gtk::PACK_SHRINK);
  stack->pack_start(*_message, Gtk::PACK_SHRINK);
  stack->show_all();
  _column->add(*stack);
  _column->show();
  pack_start(*_column, Gtk::PACK_EXPAND_WIDGET);

  setPlain(*_title, fields.title);
  setPlain(*_message, fields.message);
  _fields = std::move(fields);
}

void EmptyPanel::update(Fields fields) {
  if (fields.icon != _fields.icon) setGlyph(*_glyph, fields.icon);
  if (fields.title != _fields.title) setPlain(*_title, fields.title);
  if (fields.message != _fields.message) setPlain(*_message, fields.message);
  _fields = std::move(fields);
}

}  // namespace harbright
