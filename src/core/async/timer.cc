#include "core/async/timer.h"

#include <memory>

namespace harbright {

void Timer::start(uint32_t ms, std::function<void()> fn) {
  cancel();
  _id = _clock->schedule(ms, [this, fn = std::move(fn)] {
    // Cleared first: fn may re-arm the timer or destroy its owner.
    _id = 0;
    fn();
    return false;
  });
}

void Timer::startPeriodic(uint32_t ms, std::function<void()> fn) {
  cancel();
  _id = _clock->schedule(ms, [fn = std::move(fn)] {
    fn();
    return true;
  });
}

void Timer::cancel() {
  if (_id != 0) {
    auto id = _id;
    _id = 0;
    _clock->cancel(id);
  }
}

}  // namespace harbright
