/*
 * Suspends coroutines on a clock timer or until a later main loop turn, and posts plain callbacks
 * to the loop. A delay can end by its timer or by the end of its lifetime; both callbacks share
 * one DelayState, and the first to set finished wins. Cancellation surfaces as CancelledError in
 * the awaiting coroutine.
 */
#include "core/async/delay.h"

#include <glib.h>

namespace harbright {

namespace {

struct Posted {
  std::function<void()> fn;
  Lifetime life;
};

// The lifetime is tested when the callback runs, not when it was posted, so an owner that has
// ended in between is not called.
gboolean runPosted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->life.alive()) posted->fn();
  return G_SOURCE_REMOVE;
}

// The loop holds only the bare handle address, so the coroutine must still exist when the idle
// source runs.
void resumeLater(std::coroutine_handle<> handle) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::coroutine_handle<>::from_address(data).resume();
        return G_SOURCE_REMOVE;
      },
      handle.address(), nullptr);
}

struct DelayState {
  std::coroutine_handle<> handle;
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;
  bool finished = false;
  bool cancelled = false;
  LifeRegistration registration;
};

struct DelayAwaiter {
  uint32_t ms;
  Lifetime life;
  Clock* clock;
  std::shared_ptr<DelayState> state = std::make_shared<DelayState>();

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    state->handle = handle;
    state->clock = clock;
    // Weak, so the callbacks do not keep the state alive; once the awaiter is gone they find
    // nothing and do nothing.
    std::weak_ptr<DelayState> weak = state;
    state->timer = clock->schedule(ms, [weak] {
      auto s = weak.lock();
      if (!s || s->finished) return false;
      s->finished = true;
      s->timer = 0;
      // Dropped before resuming, since the coroutine may run on to its end inside resume and the
      // lifetime callback is no longer wanted.
      s->registration.reset();
      s->handle.resume();
      return false;
    });
    state->registration = life.onEnd([weak] {
      auto s = weak.lock();
      if (!s || s->finished) return;
      s->finished = true;
      s->cancelled = true;
      s->clock->cancel(s->timer);
      s->timer = 0;
      // Not inline: the owner is in the middle of disposing itself.
      resumeLater(s->handle);
    });
  }

  void await_resume() const {
    if (state->cancelled) throw CancelledError();
  }
};

struct NextTurnAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) { resumeLater(handle); }
  void await_resume() const noexcept {}
};

}  // namespace

Task<void> delay(uint32_t ms, Lifetime life, Clock& clock) {
  // A lifetime that has already ended fails the task at once, without scheduling a timer.
  if (!life.alive()) throw CancelledError();
  // A named awaiter: g++ 12 destroys a temporary aggregate awaiter twice.
  DelayAwaiter awaiter{ms, std::move(life), &clock};
  co_await awaiter;
}

Task<void> nextTurn() { co_await NextTurnAwaiter{}; }

// The destroy callback frees the Posted whether the function ran, was skipped or the source was
// removed early.
void post(std::function<void()> fn, Lifetime life) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &runPosted, new Posted{std::move(fn), std::move(life)},
                  [](gpointer data) { delete static_cast<Posted*>(data); });
}

}  // namespace harbright
