#pragma once

#include <cstdint>
#include <functional>

#include "core/async/clock.h"

namespace harbright {

// A one-shot or periodic timer; destroying it cancels it.
class Timer {
 public:
  explicit Timer(Clock& clock = systemClock()) : _clock(&clock) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // (Re)arms the timer; an armed one is cancelled first.
  void start(uint32_t ms, std::function<void()> fn);
  void startPeriodic(uint32_t ms, std::function<void()> fn);
  void cancel();
  bool pending() const { return _id != 0; }

 private:
  Clock* _clock;
  Clock::TimerId _id = 0;
};

}  // namespace harbright
