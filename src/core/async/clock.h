#pragma once

// Time behind one interface: the system clock runs timers on the GLib main
// loop; a virtual clock lets tests move time forward by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace harbright {

class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimerId = uint64_t;

  virtual ~Clock() = default;

  // Monotonic time for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
  // Wall-clock time for records and display.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;

  // Calls fn after ms milliseconds on the main loop; fn returns true to run
  // again after the same interval.  Ids are never 0.
  virtual TimerId schedule(uint32_t ms, std::function<bool()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
};

// The real clock (g_timeout_add on the default main context).
Clock& systemClock();

// A clock that moves only when advanced.  Timers fire in due order; between
// firings the GLib main context is drained so that later-turn deliveries
// (events, task continuations) happen as they would on the real loop.
class VirtualClock : public Clock {
 public:
  VirtualClock();
  std::chrono::steady_clock::time_point monotonicNow() const override { return _monotonic; }
  std::chrono::system_clock::time_point wallNow() const override { return _wall; }
  TimerId schedule(uint32_t ms, std::function<bool()> fn) override;
  void cancel(TimerId id) override;

  void advance(Duration by);
  void setWallTime(std::chrono::system_clock::time_point wall) { _wall = wall; }
  std::size_t pendingTimers() const { return _entries.size(); }

 private:
  struct Entry {
    TimerId id;
    uint32_t interval;
    std::shared_ptr<std::function<bool()>> fn;
  };
  std::chrono::steady_clock::time_point _monotonic;
  std::chrono::system_clock::time_point _wall;
  TimerId _nextId = 1;
  TimerId _firing = 0;
  bool _firingCancelled = false;
  // Keyed by (due, id) so that equal deadlines fire in scheduling order.
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, Entry> _entries;
};

// Runs every pending source of the default main context without blocking.
void drainMainContext();

}  // namespace harbright
