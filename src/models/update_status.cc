/*
 * Treats updates as enabled when the feed URL is not blank, and makes copies that replace only
 * message and phase.
 */
#include "models/update_status.h"

#include "core/text/text.h"

namespace harbright {

bool UpdateStatus::enabled() const { return !text::isBlank(_f.feedUrl); }

UpdateStatus UpdateStatus::copyWith(std::string message, UpdatePhase phase) const {
  return UpdateStatus(
      Fields{.phase = phase, .feedUrl = _f.feedUrl, .version = _f.version, .message = std::move(message)});
}

}  // namespace harbright
