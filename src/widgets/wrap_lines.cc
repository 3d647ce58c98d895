/*
 * Flows children into lines from left to right, or mirrored for right-to-left text. layout() is
 * the one place that breaks lines and measures children; the height requests sum its result with
 * heightOf(), and the allocation walks the same result to place each child. Both must keep using
 * it, or the height asked for would no longer match the lines drawn.
 */
#include "widgets/wrap_lines.h"

#include <algorithm>

namespace harbright {

WrapLines::WrapLines(int spacing) : _spacing(std::max(0, spacing)) {
  set_has_window(false);
  set_redraw_on_allocate(false);
}

WrapLines::~WrapLines() {
  // Managed children go with the row; the others are only let go of.
  while (!_children.empty()) {
    // The entry leaves the list before unparent(), which may drop the last reference and destroy
    // the widget.
    Gtk::Widget* widget = _children.back();
    _children.pop_back();
    widget->unparent();
  }
}

void WrapLines::append(Gtk::Widget& child) {
  _children.push_back(&child);
  child.set_parent(*this);
}

void WrapLines::on_add(Gtk::Widget* child) {
  if (child) append(*child);
}

void WrapLines::on_remove(Gtk::Widget* child) {
  auto it = std::find(_children.begin(), _children.end(), child);
  if (it == _children.end()) return;
  // Visibility is read first because the child may no longer exist after unparent().
  bool visible = child->get_visible();
  _children.erase(it);
  child->unparent();
  if (visible) queue_resize();
}

void WrapLines::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // The callback may remove the child it is given.
  std::vector<Gtk::Widget*> widgets = _children;
  for (Gtk::Widget* widget : widgets) callback(widget->gobj(), data);
}

GType WrapLines::child_type_vfunc() const { return Gtk::Widget::get_type(); }

Gtk::SizeRequestMode WrapLines::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

std::vector<std::vector<WrapLines::Placed>> WrapLines::layout(int width) const {
  std::vector<std::vector<Placed>> lines;
  int x = 0;
  for (Gtk::Widget* child : _children) {
    if (!child->get_visible()) continue;
    int minimum = 0, natural = 0;
    child->get_preferred_width(minimum, natural);
    // A child asking for 50 and 200 gets 120 in a row of 120, but 50 in a row of 30, as it is not
    // cut below its minimum.
    int childWidth = std::max(1, std::min(natural, std::max(minimum, width)));
    // With spacing 8 and width 200, children of 90, 90 and 60 give x = 90, then 188; 188 + 8 + 60
    // is too much, so the third starts a line. The x > 0 test keeps a child wider than the row
    // from leaving an empty line before it.
    if (lines.empty() || (x > 0 && x + _spacing + childWidth > width)) {
      lines.emplace_back();
      x = 0;
    } else if (x > 0) {
      x += _spacing;
    }
    int heightMinimum = 0, heightNatural = 0;
    child->get_preferred_height_for_width(childWidth, heightMinimum, heightNatural);
    lines.back().push_back(Placed{child, childWidth, heightNatural});
    x += childWidth;
  }
  return lines;
}

int WrapLines::heightOf(const std::vector<std::vector<Placed>>& lines) const {
  int height = 0;
  for (const auto& line : lines) {
    int tallest = 0;
    for (const Placed& placed : line) tallest = std::max(tallest, placed.height);
    height += tallest;
  }
  // The check for no lines matters because size() is unsigned and 0 - 1 would wrap.
  if (!lines.empty()) height += _spacing * static_cast<int>(lines.size() - 1);
  return height;
}

void WrapLines::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  int count = 0;
  for (Gtk::Widget* child : _children) {
    if (!child->get_visible()) continue;
    int childMinimum = 0, childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    // One child per line at the narrowest.
    minimum = std::max(minimum, childMinimum);
    // The natural width has all visible children on one line, with the gaps added below.
    natural += childNatural;
    ++count;
  }
  if (count > 0) natural += _spacing * (count - 1);
  natural = std::max(minimum, natural);
}

void WrapLines::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void WrapLines::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = heightOf(layout(width));
}

void WrapLines::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, naturalWidth = 0;
  get_preferred_width_vfunc(minWidth, naturalWidth);
  // As tall as the narrowest row needs, so any width it gets is enough.
  minimum = natural = heightOf(layout(minWidth));
}

void WrapLines::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
  const int width = allocation.get_width();
  int y = allocation.get_y();
  for (const auto& line : layout(width)) {
    int tallest = 0;
    for (const Placed& placed : line) tallest = std::max(tallest, placed.height);
    int x = 0;
    for (const Placed& placed : line) {
      // Mirrored from the right edge: in a row of 200, the first child of 90 starts at 110.
      int childX = rtl ? width - x - placed.width : x;
      Gtk::Allocation inner(allocation.get_x() + childX, y, placed.width, std::max(1, placed.height));
      placed.widget->size_allocate(inner);
      x += placed.width + _spacing;
    }
    y += tallest + _spacing;
  }
}

}  // namespace harbright
