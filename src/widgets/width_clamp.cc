/*
 * Keeps a single child's width within a range while measuring and placing it. Width requests ask
 * the child and pass its answer through clamp(). Height requests settle the width first and ask
 * the child for its height there. The height-for-width request and the allocation both cut the
 * width with widest(), so the child is measured at the width it then receives.
 */
#include "widgets/width_clamp.h"

#include <algorithm>

namespace harbright {

// _maxWidth is computed from _minWidth, so _minWidth must stay declared first. A reversed range
// such as 300 and 200 becomes 300 to 300, which keeps the lower bound std::clamp needs.
WidthClamp::WidthClamp(int minWidth, int maxWidth, bool growPastMax)
    : _minWidth(std::max(0, minWidth)), _maxWidth(std::max(_minWidth, maxWidth)), _growPastMax(growPastMax) {
  set_has_window(false);
}

void WidthClamp::clamp(int& minimum, int& natural) const {
  minimum = std::clamp(minimum, _minWidth, _maxWidth);
  // With a range of 200 to 400, a child asking for 100 and 600 yields 200 and 400, or 200 and 600
  // with _growPastMax.
  natural = _growPastMax ? std::max(natural, minimum) : std::clamp(natural, minimum, _maxWidth);
}

int WidthClamp::widest() const {
  if (!_growPastMax) return _maxWidth;
  int minimum = 0, natural = 0;
  get_preferred_width_vfunc(minimum, natural);
  return std::max(_maxWidth, natural);
}

Gtk::SizeRequestMode WidthClamp::get_request_mode_vfunc() const {
  const Gtk::Widget* child = get_child();
  return child ? child->get_request_mode() : Gtk::SIZE_REQUEST_CONSTANT_SIZE;
}

void WidthClamp::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  const Gtk::Widget* child = get_child();
  if (child && child->get_visible()) child->get_preferred_width(minimum, natural);
  clamp(minimum, natural);
}

void WidthClamp::get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const {
  minimum = natural = 0;
  const Gtk::Widget* child = get_child();
  if (child && child->get_visible()) child->get_preferred_width_for_height(height, minimum, natural);
  clamp(minimum, natural);
}

void WidthClamp::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  const Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) return;
  if (child->get_request_mode() == Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH) {
    // The height the child needs at the width it would be given.
    int minWidth = 0, naturalWidth = 0;
    get_preferred_width_vfunc(minWidth, naturalWidth);
    child->get_preferred_height_for_width(naturalWidth, minimum, natural);
    int tallest = 0, ignored = 0;
    // A narrower child may need more height, so the minimum also covers the height at the
    // narrowest width.
    child->get_preferred_height_for_width(minWidth, tallest, ignored);
    minimum = std::max(minimum, tallest);
    natural = std::max(natural, minimum);
  } else {
    child->get_preferred_height(minimum, natural);
  }
}

void WidthClamp::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = 0;
  const Gtk::Widget* child = get_child();
  if (child && child->get_visible()) child->get_preferred_height_for_width(std::min(width, widest()), minimum, natural);
}

void WidthClamp::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) return;
  Gtk::Allocation inner = allocation;
  int width = std::min(allocation.get_width(), widest());
  // The start edge is on the right here: at x 10 and width 500, a child 400 wide begins at 110.
  if (get_direction() == Gtk::TEXT_DIR_RTL) inner.set_x(allocation.get_x() + allocation.get_width() - width);
  inner.set_width(width);
  child->size_allocate(inner);
}

}  // namespace harbright
