/*
 * Lays out its children in columns when the width allows it and stacks them otherwise.
 * sideBySideAt() decides between the two from the width alone, and both the height request and the
 * allocation ask it and columnWidths(), so what was measured is what gets placed. The child list
 * holds the order and each child's share of the width. Hidden children take neither room nor
 * spacing.
 */
#include "widgets/responsive_row.h"

#include <algorithm>

namespace harbright {

// Without a window of its own, the row places children in its parent's coordinates, which is why
// on_size_allocate() adds the allocation's origin.
ResponsiveRow::ResponsiveRow(Options options) : _options(options) {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

ResponsiveRow::~ResponsiveRow() {
  // Managed children go with the row; the others are only let go of.
  while (!_children.empty()) {
    Gtk::Widget* widget = _children.back().widget;
    // The entry goes before the widget is unparented, so the list does not hold a child that may
    // be gone.
    _children.pop_back();
    widget->unparent();
  }
}

// A negative share is stored as 0. The entry is added before set_parent(), so a walk over the
// children set off by that call already finds it.
void ResponsiveRow::append(Gtk::Widget& child, int share) {
  _children.push_back(Child{&child, std::max(0, share)});
  child.set_parent(*this);
}

void ResponsiveRow::on_add(Gtk::Widget* child) {
  // A child added through the plain container call gets one share, an equal part beside others
  // added that way.
  if (child) append(*child, 1);
}

void ResponsiveRow::on_remove(Gtk::Widget* child) {
  auto it = std::find_if(_children.begin(), _children.end(), [&](const Child& c) { return c.widget == child; });
  if (it == _children.end()) return;
  // Read before the child is let go; a hidden child took no room, so removing it needs no new
  // layout.
  bool visible = child->get_visible();
  _children.erase(it);
  child->unparent();
  if (visible) queue_resize();
}

void ResponsiveRow::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove the child it is given.
  std::vector<Gtk::Widget*> widgets;
  widgets.reserve(_children.size());
  for (const Child& c : _children) widgets.push_back(c.widget);
  for (Gtk::Widget* widget : widgets) callback(widget->gobj(), data);
}

GType ResponsiveRow::child_type_vfunc() const { return Gtk::Widget::get_type(); }

Gtk::SizeRequestMode ResponsiveRow::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

// The pointers lead into _children and hold only until a child is added or removed.
std::vector<const ResponsiveRow::Child*> ResponsiveRow::visibleChildren() const {
  std::vector<const Child*> out;
  for (const Child& c : _children) {
    if (c.widget->get_visible()) out.push_back(&c);
  }
  return out;
}

// Gives natural children their preferred width, then divides the rest by share. With width 320,
// spacing 10 and children of natural width 100, share 1 and share 2, 300 is available and 200 is
// left; the running totals are 66 and 200, so the columns are 100, 66 and 134.
std::vector<int> ResponsiveRow::columnWidths(const std::vector<const Child*>& children, int width) const {
  std::vector<int> widths(children.size(), 0);
  if (children.empty()) return widths;
  // The empty case has returned above, so size() - 1 cannot wrap around. A width smaller than the
  // gaps counts as 0.
  int available = std::max(0, width - _options.spacing * static_cast<int>(children.size() - 1));
  int natural = 0;
  int shares = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i]->share == kNatural) {
      int minimum = 0, wanted = 0;
      children[i]->widget->get_preferred_width(minimum, wanted);
      widths[i] = std::min(wanted, available);
      natural += widths[i];
    } else {
      shares += children[i]->share;
    }
  }
  // When the natural columns use up everything, the sharing ones get width 0.
  int rest = std::max(0, available - natural);
  int given = 0;
  int seen = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i]->share == kNatural) continue;
    seen += children[i]->share;
    // Cumulative rounding, so the parts always add up to the rest.
    int upTo = shares > 0 ? static_cast<int>(static_cast<long long>(rest) * seen / shares) : 0;
    widths[i] = upTo - given;
    given = upTo;
  }
  return widths;
}

// The minimum is that of the stacked form, the natural width that of the columns. Two children
// with minimum 80 and 120, natural 100 and 200, and spacing 10 give 120 and 310.
void ResponsiveRow::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  auto children = visibleChildren();
  int sum = 0;
  for (const Child* c : children) {
    int childMinimum = 0, childNatural = 0;
    c->widget->get_preferred_width(childMinimum, childNatural);
    // Stacked, the row is as narrow as its widest child's minimum.
    minimum = std::max(minimum, childMinimum);
    sum += childNatural;
  }
  if (!children.empty()) sum += _options.spacing * static_cast<int>(children.size() - 1);
  natural = std::max(minimum, sum);
}

void ResponsiveRow::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

// Columns are as high as the tallest child; a stack is as high as all children plus the gaps.
void ResponsiveRow::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = 0;
  auto children = visibleChildren();
  if (children.empty()) return;
  if (sideBySideAt(width)) {
    auto widths = columnWidths(children, width);
    for (std::size_t i = 0; i < children.size(); ++i) {
      int childMinimum = 0, childNatural = 0;
      // A column can come out 0 wide, so it is measured at no less than 1, here and in
      // on_size_allocate().
      children[i]->widget->get_preferred_height_for_width(std::max(1, widths[i]), childMinimum, childNatural);
      minimum = std::max(minimum, childMinimum);
      natural = std::max(natural, childNatural);
    }
    return;
  }
  for (const Child* c : children) {
    int childMinimum = 0, childNatural = 0;
    c->widget->get_preferred_height_for_width(width, childMinimum, childNatural);
    minimum += childMinimum;
    natural += childNatural;
  }
  int gaps = _options.spacing * static_cast<int>(children.size() - 1);
  minimum += gaps;
  natural += gaps;
}

// With no width given, the height is the one needed at the row's natural width.
void ResponsiveRow::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, naturalWidth = 0;
  get_preferred_width_vfunc(minWidth, naturalWidth);
  get_preferred_height_for_width_vfunc(naturalWidth, minimum, natural);
}

void ResponsiveRow::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  auto children = visibleChildren();
  const int width = allocation.get_width();
  // Recorded even when no child is visible, so the flag matches the latest width.
  _sideBySide = sideBySideAt(width);
  if (children.empty()) return;
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  if (_sideBySide) {
    auto widths = columnWidths(children, width);
    int x = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      int childMinimum = 0, childNatural = 0;
      children[i]->widget->get_preferred_height_for_width(std::max(1, widths[i]), childMinimum, childNatural);
      // With fill, a child gets the row's full height; otherwise its natural height, capped at the
      // row's, from the top edge.
      int height = _options.align == Align::fill ? allocation.get_height()
                                                 : std::min(allocation.get_height(), childNatural);
      // Mirrors the column for right-to-left text: in a row 300 wide, a first column of 100 starts
      // at 200 instead of 0.
      int childX = rtl ? width - x - widths[i] : x;
      Gtk::Allocation inner(allocation.get_x() + childX, allocation.get_y(), widths[i], std::max(1, height));
      children[i]->widget->size_allocate(inner);
      x += widths[i] + _options.spacing;
    }
    return;
  }
  int y = allocation.get_y();
  for (const Child* c : children) {
    int childMinimum = 0, childNatural = 0;
    c->widget->get_preferred_height_for_width(width, childMinimum, childNatural);
    Gtk::Allocation inner(allocation.get_x(), y, width, std::max(1, childNatural));
    c->widget->size_allocate(inner);
    // Heights of 30 and 40 with spacing 8 put the second child 38 below the first.
    y += childNatural + _options.spacing;
  }
}

}  // namespace harbright
