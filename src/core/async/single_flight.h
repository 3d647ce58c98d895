#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/task.h"

namespace harbright {

// "Join the running one, else start one."  The slot is cleared when its run
// finishes, and only if it still holds that run.
template <typename T>
class SingleFlight {
 public:
  SingleFlight() : _slot(std::make_shared<Slot>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  Task<T> run(const std::function<Task<T>()>& start) {
    if (_slot->task && !_slot->task->done()) return *_slot->task;
    uint64_t generation = ++_slot->generation;
    Task<T> task = start();
    if (task.done()) return task;
    _slot->task = task;
    std::weak_ptr<Slot> weak = _slot;
    task.onDone([weak, generation] {
      auto slot = weak.lock();
      if (slot && slot->generation == generation) slot->task.reset();
    });
    return task;
  }

  bool running() const { return _slot->task && !_slot->task->done(); }
  std::optional<Task<T>> current() const { return running() ? _slot->task : std::nullopt; }

 private:
  struct Slot {
    std::optional<Task<T>> task;
    uint64_t generation = 0;
  };
  std::shared_ptr<Slot> _slot;
};

}  // namespace harbright
