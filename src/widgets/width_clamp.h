#pragma once

// Holds one child within a width range.  GTK 3's CSS has no max-width, so
// the range is kept here: the child is asked for its widths as usual, both
// are clamped into [minWidth, maxWidth], and a wider allocation gives the
// child no more than maxWidth (at the start edge).

#include <gtkmm.h>

namespace harbright {

class WidthClamp : public Gtk::Bin {
 public:
  // With growPastMax, a child whose natural width is more than maxWidth
  // asks for and gets that width, as far as it is given.
  WidthClamp(int minWidth, int maxWidth, bool growPastMax = false);

  int minWidth() const { return _minWidth; }
  int maxWidth() const { return _maxWidth; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void clamp(int& minimum, int& natural) const;
  // The widest the child is given.
  int widest() const;

  int _minWidth;
  int _maxWidth;
  bool _growPastMax;
};

}  // namespace harbright
