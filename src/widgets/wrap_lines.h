#pragma once

// Children in lines, each at its natural width (never wider than the row),
// a line broken where the next child would not fit; lines start at the
// start edge and keep what they do not use.  Unlike a flow box, no child is
// squeezed below its natural width while the row has room for it, and the
// lines are not aligned in columns.

#include <gtkmm.h>

#include <vector>

namespace harbright {

class WrapLines : public Gtk::Container {
 public:
  explicit WrapLines(int spacing);
  ~WrapLines() override;

  // Adds a child at the end (a managed child is owned by the row).
  void append(Gtk::Widget& child);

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
  struct Placed {
    Gtk::Widget* widget;
    int width;
    int height;
  };
  // The visible children by line, each with its width and height in a row
  // this wide.
  std::vector<std::vector<Placed>> layout(int width) const;
  int heightOf(const std::vector<std::vector<Placed>>& lines) const;

  int _spacing;
  std::vector<Gtk::Widget*> _children;
};

}  // namespace harbright
