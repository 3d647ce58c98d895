#pragma once

// A long list built a batch at a time: the owner builds its first
// `limit()` items (more when one must be there) and says whether items wait
// beyond them.  Scrolled within a screen of the end, or laid out without
// filling its view, the limit grows by a batch and `grown` runs after the
// layout that brought it there.  A page with hundreds of profiles builds
// what is in view and a little more.

#include <gtkmm.h>

#include <cstddef>
#include <functional>

namespace harbright {

class ScrollBatches {
 public:
  ScrollBatches(std::size_t batch, std::function<void()> grown);
  ~ScrollBatches();
  ScrollBatches(const ScrollBatches&) = delete;
  ScrollBatches& operator=(const ScrollBatches&) = delete;

  // The scroller's adjustment along the list.
  void watch(const Glib::RefPtr<Gtk::Adjustment>& adjustment);
  std::size_t limit() const { return _limit; }
  void setMore(bool more) { _more = more; }

 private:
  void _grow(bool scrolled);

  std::size_t _batch;
  std::size_t _limit;
  bool _more = false;
  std::function<void()> _grown;
  Glib::RefPtr<Gtk::Adjustment> _adjustment;
  sigc::connection _valueChanged;
  sigc::connection _changed;
  sigc::connection _growIdle;
};

}  // namespace harbright
