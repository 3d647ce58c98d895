#include "core/process/start_pacer.h"

#include <glib.h>

#include <algorithm>

#include "core/async/delay.h"

namespace harbright {

Task<void> pacedStart(Lifetime life) {
  // One schedule for the whole program: the starts compete for one machine.
  static gint64 nextTurnAt = 0;  // monotonic microseconds
  const gint64 now = g_get_monotonic_time();
  const gint64 turn = std::max(now, nextTurnAt);
  nextTurnAt = turn + gint64(kPacedStartSpacingMs) * 1000;
  if (turn > now) co_await delay(static_cast<uint32_t>((turn - now + 999) / 1000), life);
}

}  // namespace harbright
