/*
 * Words the default time-out message, giving the limit in milliseconds.
 */
#include "core/async/timeout.h"

namespace harbright {

std::string defaultTimeoutMessage(uint32_t ms) {
  return "The operation did not finish within " + std::to_string(ms) + " ms.";
}

}  // namespace harbright
