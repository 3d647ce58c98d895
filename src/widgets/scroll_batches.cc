#include "widgets/scroll_batches.h"

#include "app/guarded_slot.h"

namespace harbright {

ScrollBatches::ScrollBatches(std::size_t batch, std::function<void()> grown)
    : _batch(batch), _limit(batch), _grown(std::move(grown)) {}

ScrollBatches::~ScrollBatches() {
  _valueChanged.disconnect();
  _changed.disconnect();
  _growIdle.disconnect();
}

void ScrollBatches::watch(const Glib::RefPtr<Gtk::Adjustment>& adjustment) {
  _valueChanged.disconnect();
  _changed.disconnect();
  _adjustment = adjustment;
  _valueChanged = adjustment->signal_value_changed().connect([this] { _grow(true); });
  _changed = adjustment->signal_changed().connect([this] { _grow(false); });
}

void ScrollBatches::_grow(bool scrolled) {
  if (!_more || _growIdle.connected() || !_adjustment) return;
  double page = _adjustment->get_page_size();
  double upper = _adjustment->get_upper();
  // Not before the list has its size.  A layout alone grows only a list
  // that does not fill its view: the next batch waits until the user
  // scrolls, and comes a screen before it is needed.
  if (page <= 0) return;
  if (scrolled ? _adjustment->get_value() + 2 * page < upper : upper > page) return;
  _growIdle = Glib::signal_idle().connect(guardedSlot(
      [this] {
        _limit += _batch;
        _grown();
        return false;
      },
      false));
}

}  // namespace harbright
