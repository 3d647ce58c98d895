#pragma once

// Spreads out the starts of short-lived helper processes that fall due
// together (one per profile in the same monitor pass): a burst of dozens of
// programs starting at once costs several times the CPU of the same starts
// a few milliseconds apart.  Only the start moves; nothing waits for another
// start's process to finish.

#include <cstdint>

#include "core/async/lifetime.h"
#include "core/async/task.h"

namespace harbright {

// The least real time between two paced starts.
constexpr uint32_t kPacedStartSpacingMs = 5;

// Completes when this start's turn has come: at once when no paced start
// was given a turn within the spacing, else after the starts before it.
Task<void> pacedStart(Lifetime life = {});

}  // namespace harbright
