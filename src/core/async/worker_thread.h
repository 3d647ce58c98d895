#pragma once

// Running blocking work (the native update library's calls) off the main
// loop.  Each call gets a detached thread of its own; its value or exception
// comes back to the default main context, and the task completes only there,
// so whoever awaits it resumes on the main thread.  A worker still running at
// exit is abandoned, never joined.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/async/completion.h"
#include "core/async/task.h"

namespace harbright {

namespace detail {

// Starts work on a new detached thread; when it returns, done runs on the
// default main context.  Throws StateError when no thread can be started.
void startWorkerThread(std::function<void()> work, std::function<void()> done);

template <typename T>
struct WorkerOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct WorkerOutcome<void> {
  std::exception_ptr error;
};

}  // namespace detail

template <typename T>
Task<T> runOnWorkerThread(std::function<T()> work) {
  Completion<T> completion;
  Task<T> task = completion.task();
  // Only the worker writes the outcome, and only the main loop reads it
  // after the worker is done with it.
  auto outcome = std::make_shared<detail::WorkerOutcome<T>>();
  try {
    detail::startWorkerThread(
        [outcome, work = std::move(work)] {
          try {
            if constexpr (std::is_void_v<T>) {
              work();
            } else {
              outcome->value.emplace(work());
            }
          } catch (...) {
            outcome->error = std::current_exception();
          }
        },
        [outcome, completion]() mutable {
          if (outcome->error) {
            completion.fail(outcome->error);
          } else if constexpr (std::is_void_v<T>) {
            completion.complete();
          } else {
            completion.complete(std::move(*outcome->value));
          }
        });
  } catch (...) {
    return Task<T>::fromError(std::current_exception());
  }
  return task;
}

}  // namespace harbright
