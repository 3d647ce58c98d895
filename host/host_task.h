#pragma once

// Awaiting a plug-in's reply from a coroutine:
//   auto shown = co_await ask<void>([&](Reply<void> r) { window->show(std::move(r)); });

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/task.h"
#include "host/host_result.h"

namespace harbright::host {

namespace detail {
template <typename T>
struct ReplySlot {
  std::optional<HostResult<T>> result;
  std::coroutine_handle<> waiter;
  void set(HostResult<T> value) {
    if (result) return;  // a plug-in replies once; ignore a stray second call
    result.emplace(std::move(value));
    if (auto handle = waiter) {
      waiter = {};
      handle.resume();
    }
  }
};

template <typename T>
struct ReplyAwaiter {
  std::shared_ptr<ReplySlot<T>> slot;
  bool await_ready() const noexcept { return slot->result.has_value(); }
  void await_suspend(std::coroutine_handle<> handle) noexcept { slot->waiter = handle; }
  HostResult<T> await_resume() { return std::move(*slot->result); }
};
}  // namespace detail

// Starts a plug-in call and completes with its reply.  start runs at once,
// before the first suspension, so it may capture the caller's locals by
// reference.
template <typename T>
Task<HostResult<T>> ask(std::function<void(Reply<T>)> start) {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  start([slot](HostResult<T> result) { slot->set(std::move(result)); });
  detail::ReplyAwaiter<T> awaiter{slot};
  HostResult<T> result = co_await awaiter;
  co_return result;
}

}  // namespace harbright::host
