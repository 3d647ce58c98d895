#include "widgets/scroll_batches.h"

#include "core/async/task.h"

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
  _valueChanged = adjustment->signal_value_changed().connect([this] { _growNearEnd(); });
  _changed = adjustment->signal_changed().connect([this] { _growNearEnd(); });
}

void ScrollBatches::_growNearEnd() {
  if (!_more || _growIdle.connected() || !_adjustment) return;
  double page = _adjustment->get_page_size();
  // Not before the list has its size.
  if (page <= 0 || _adjustment->get_value() + 2 * page < _adjustment->get_upper()) return;
  _growIdle = Glib::signal_idle().connect([this] {
    try {
      _limit += _batch;
      _grown();
    } catch (...) {
      reportSpawnError(std::current_exception());
    }
    return false;
  });
}

}  // namespace harbright
