#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"

namespace harbright {

// Waits ms milliseconds.  When the lifetime ends first the timer is removed
// and the wait ends with CancelledError in a later loop turn, so the code
// after the co_await never runs.
Task<void> delay(uint32_t ms, Lifetime life = {}, Clock& clock = systemClock());

// Resumes in a later turn of the main loop.
Task<void> nextTurn();

// Runs fn in a later turn of the main loop, unless life has ended by then.
void post(std::function<void()> fn, Lifetime life = {});

}  // namespace harbright
