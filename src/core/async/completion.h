#pragma once

// A task finished from callback code (GIO callbacks, signal handlers), for
// wrapping callback-style operations without a coroutine.

#include <exception>
#include <memory>
#include <utility>

#include "core/async/task.h"

namespace harbright {

template <typename T>
class Completion {
 public:
  Completion() : _state(std::make_shared<typename Task<T>::State>()) {}

  Task<T> task() const { return Task<T>(_state); }
  bool done() const { return _state->done(); }

  // Awaiters resume inline; the caller must not rely on anything the awaiter
  // may destroy.  Later calls are ignored.
  template <typename U = T>
  void complete(U&& value) requires(!std::is_void_v<T>) {
    if (done()) return;
    _state->storage.value.emplace(std::forward<U>(value));
    finish();
  }
  void complete() requires std::is_void_v<T> {
    if (!done()) finish();
  }
  void fail(std::exception_ptr error) {
    if (done()) return;
    _state->error = std::move(error);
    finish();
  }

 private:
  void finish() {
    auto state = _state;  // the continuation may destroy this Completion
    state->finish();
  }

  std::shared_ptr<typename Task<T>::State> _state;
};

}  // namespace harbright
