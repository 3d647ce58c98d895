#pragma once

// Children side by side while the row is at least `threshold` wide, stacked
// top to bottom below it.  Side by side, each child takes its share of the
// width (3 and 2 give 3:2), or, with a share of kNatural, its natural width
// (meant for the last child: the others split what is left).  Children are
// aligned at their tops or all made as high as the tallest.
//
// The decision is made in the row's own height-for-width request and
// allocation, from the width it is given; no child is ever re-parented, so
// focus, scroll positions and open pop-ups inside the children survive a
// change of arrangement.

#include <gtkmm.h>

#include <vector>

namespace harbright {

class ResponsiveRow : public Gtk::Container {
 public:
  static constexpr int kNatural = 0;
  enum class Align { top, fill };

  struct Options {
    int threshold = 0;
    int spacing = 16;
    Align align = Align::top;
  };

  explicit ResponsiveRow(Options options);
  ~ResponsiveRow() override;

  // Adds a child at the end (a managed child is owned by the row).
  void append(Gtk::Widget& child, int share);
  // Whether the width would put the children side by side.
  bool sideBySideAt(int width) const { return width >= _options.threshold; }
  // The arrangement of the last allocation.
  bool sideBySide() const { return _sideBySide; }
  const Options& options() const { return _options; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  GType child_type_vfunc() const override;

 private:
  struct Child {
    Gtk::Widget* widget;
    int share;
  };
  std::vector<const Child*> visibleChildren() const;
  // The widths of the visible children side by side in a row this wide.
  std::vector<int> columnWidths(const std::vector<const Child*>& children, int width) const;

  Options _options;
  std::vector<Child> _children;
  bool _sideBySide = false;
};

}  // namespace harbright
