#pragma once

// Bounding a wait: withTimeout gives the task's value or error when it
// settles in time, else fails with TimeoutError once the limit has passed.
// The task itself is not stopped (a Task cannot be cancelled from outside);
// it runs on, and its late result is dropped.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/task.h"
#include "core/errors.h"

namespace harbright {

// The sentence a time-out carries when the caller gives none.
std::string defaultTimeoutMessage(uint32_t ms);

template <typename T>
Task<T> withTimeout(Task<T> task, uint32_t ms, Clock& clock = systemClock(), std::string timeoutMessage = {}) {
  if (!task.valid() || task.done()) return task;
  struct Race {
    Completion<T> outcome;
    Clock* clock = nullptr;
    Clock::TimerId timer = 0;
  };
  auto race = std::make_shared<Race>();
  race->clock = &clock;
  if (timeoutMessage.empty()) timeoutMessage = defaultTimeoutMessage(ms);
  race->timer = clock.schedule(ms, [race, message = std::move(timeoutMessage)] {
    race->timer = 0;  // fired: the clock is not touched again
    race->outcome.fail(std::make_exception_ptr(TimeoutError(message)));
    return false;
  });
  Task<T> result = race->outcome.task();
  task.onDone([race, task] {
    if (race->timer != 0) {
      race->clock->cancel(race->timer);
      race->timer = 0;
    }
    if (race->outcome.done()) return;
    if (auto error = task.error()) {
      race->outcome.fail(error);
    } else if constexpr (std::is_void_v<T>) {
      race->outcome.complete();
    } else {
      race->outcome.complete(task.result());
    }
  });
  return result;
}

}  // namespace harbright
