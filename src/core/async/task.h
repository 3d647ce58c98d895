#pragma once

// Eager coroutine tasks on the one GLib main loop.
//
// A Task<T> starts running when it is called and runs until its first real
// suspension.  Any number of awaiters (and onDone callbacks) may wait for it;
// each gets its value or its exception.  The coroutine frame frees itself when
// the body ends, so a Task handle may be dropped while the work goes on.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace harbright {

template <typename T = void>
class Task;

namespace detail {

template <typename T>
struct TaskStorage {
  std::optional<T> value;
};
template <>
struct TaskStorage<void> {};

template <typename T>
class TaskState {
 public:
  bool done() const { return _done; }

  void addContinuation(std::function<void()> continuation) {
    if (_done) {
      continuation();
    } else {
      _continuations.push_back(std::move(continuation));
    }
  }

  void finish() {
    _done = true;
    // Continuations may add more or drop the last Task handle; keep ourselves
    // alive and take the list first.
    auto continuations = std::move(_continuations);
    _continuations.clear();
    for (auto& continuation : continuations) continuation();
  }

  std::exception_ptr error;
  TaskStorage<T> storage;
  // Task handles and awaiters that may still read the value.  An awaiter of
  // a task nobody else can read moves the value out instead of copying it.
  int readers = 0;
  bool taken = false;

 private:
  bool _done = false;
  std::vector<std::function<void()>> _continuations;
};

template <typename T>
struct PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) noexcept {
      auto state = handle.promise().state;
      handle.destroy();
      state->finish();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { state->error = std::current_exception(); }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using ValueType = T;
  using State = detail::TaskState<T>;

  struct promise_type : detail::PromiseBase<T> {
    Task get_return_object() { return Task(this->state); }
    template <typename U>
    void return_value(U&& value) {
      this->state->storage.value.emplace(std::forward<U>(value));
    }
  };

  Task() = default;
  explicit Task(std::shared_ptr<State> state) : _state(std::move(state)) { enter(); }
  Task(const Task& other) : _state(other._state) { enter(); }
  Task(Task&& other) noexcept : _state(std::move(other._state)) {}
  Task& operator=(const Task& other) {
    if (this != &other) {
      leave();
      _state = other._state;
      enter();
    }
    return *this;
  }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      leave();
      _state = std::move(other._state);
    }
    return *this;
  }
  ~Task() { leave(); }

  bool valid() const { return _state != nullptr; }
  bool done() const { return _state && _state->done(); }
  bool failed() const { return done() && _state->error != nullptr; }
  std::exception_ptr error() const { return _state ? _state->error : nullptr; }

  // Calls continuation once the task has finished (at once when it has).
  void onDone(std::function<void()> continuation) const { _state->addContinuation(std::move(continuation)); }

  // The value of a finished task; rethrows its error.
  const T& result() const {
    if (_state->error) std::rethrow_exception(_state->error);
    return valueOf(*_state);
  }

  class Awaiter {
   public:
    Awaiter(std::shared_ptr<State> state, bool mayTake) : _state(std::move(state)), _mayTake(mayTake) {
      if (_state) ++_state->readers;
    }
    // Taking over a handle's place among the readers.
    struct Adopt {};
    Awaiter(std::shared_ptr<State> state, Adopt) : _state(std::move(state)), _mayTake(true) {}
    Awaiter(const Awaiter& other) : Awaiter(other._state, other._mayTake) {}
    Awaiter(Awaiter&& other) noexcept : _state(std::move(other._state)), _mayTake(other._mayTake) {}
    Awaiter& operator=(const Awaiter&) = delete;
    Awaiter& operator=(Awaiter&&) = delete;
    ~Awaiter() {
      if (_state) --_state->readers;
    }

    bool await_ready() const noexcept { return _state->done(); }
    void await_suspend(std::coroutine_handle<> handle) {
      _state->addContinuation([handle] { handle.resume(); });
    }
    T await_resume() {
      State& state = *_state;
      if (state.error) std::rethrow_exception(state.error);
      if (_mayTake && state.readers == 1 && !state.taken) {
        state.taken = true;
        return std::move(*state.storage.value);
      }
      return valueOf(state);
    }

   private:
    std::shared_ptr<State> _state;
    bool _mayTake;
  };

  // Awaiting a handle that stays copies the value; awaiting one given up
  // (a call's result, or std::move of a handle) moves it when no other
  // handle or awaiter is left to read it.
  Awaiter operator co_await() const& noexcept { return Awaiter(_state, false); }
  Awaiter operator co_await() && noexcept { return Awaiter(std::move(_state), typename Awaiter::Adopt{}); }

  static Task fromValue(T value) {
    auto state = std::make_shared<State>();
    state->storage.value.emplace(std::move(value));
    state->finish();
    return Task(std::move(state));
  }
  static Task fromError(std::exception_ptr error) {
    auto state = std::make_shared<State>();
    state->error = std::move(error);
    state->finish();
    return Task(std::move(state));
  }

 private:
  static const T& valueOf(const State& state) {
    if (state.taken) throw StateError("The task's value was already taken by its last awaiter.");
    return *state.storage.value;
  }
  void enter() {
    if (_state) ++_state->readers;
  }
  void leave() {
    if (_state) --_state->readers;
  }

  std::shared_ptr<State> _state;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  using ValueType = void;
  using State = detail::TaskState<void>;

  struct promise_type : detail::PromiseBase<void> {
    Task get_return_object() { return Task(this->state); }
    void return_void() {}
  };

  Task() = default;
  explicit Task(std::shared_ptr<State> state) : _state(std::move(state)) {}

  bool valid() const { return _state != nullptr; }
  bool done() const { return _state && _state->done(); }
  bool failed() const { return done() && _state->error != nullptr; }
  std::exception_ptr error() const { return _state ? _state->error : nullptr; }
  void onDone(std::function<void()> continuation) const { _state->addContinuation(std::move(continuation)); }
  void result() const {
    if (_state->error) std::rethrow_exception(_state->error);
  }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done(); }
      void await_suspend(std::coroutine_handle<> handle) {
        state->addContinuation([handle] { handle.resume(); });
      }
      void await_resume() {
        if (state->error) std::rethrow_exception(state->error);
      }
    };
    return Awaiter{_state};
  }

  static Task done_() {
    auto state = std::make_shared<State>();
    state->finish();
    return Task(std::move(state));
  }
  static Task fromError(std::exception_ptr error) {
    auto state = std::make_shared<State>();
    state->error = std::move(error);
    state->finish();
    return Task(std::move(state));
  }

 private:
  std::shared_ptr<State> _state;
};

// A task that has already finished without a value.
inline Task<void> completedTask() { return Task<void>::done_(); }

// Value or error of a settled task; lets callers branch without co_await in a
// catch block.
template <typename T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok() const { return error == nullptr; }
  std::string errorText() const { return harbright::errorText(error); }
};
template <>
struct Settled<void> {
  std::exception_ptr error;
  bool ok() const { return error == nullptr; }
  std::string errorText() const { return harbright::errorText(error); }
};

template <typename T>
Task<Settled<T>> settle(Task<T> task) {
  Settled<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Where errors of spawned tasks go (cancellations are dropped): a warning
// through GLib's log.
void reportSpawnError(std::exception_ptr error);

// Starts a task without waiting for it.
template <typename T>
void spawn(Task<T> task) {
  if (!task.valid()) return;
  task.onDone([task] {
    auto error = task.error();
    if (error && !isCancellation(error)) reportSpawnError(error);
  });
}

// Waits for all tasks, then rethrows the first failure (in list order).
template <typename T>
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) {
  for (auto& task : tasks) {
    auto result = co_await settle(task);
    (void)result;
  }
  std::vector<T> values;
  values.reserve(tasks.size());
  for (auto& task : tasks) values.push_back(task.result());
  co_return values;
}

Task<void> whenAll(std::vector<Task<void>> tasks);

}  // namespace harbright
