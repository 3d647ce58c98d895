/*
 * Logs a callback's exception as a GLib warning, swallowing failures while logging because an
 * exception leaving noexcept code terminates the process.
 */
#include "app/guarded_slot.h"

#include <glib.h>

#include "core/async/task.h"

namespace harbright {

void reportViewError(std::exception_ptr error) noexcept {
  try {
    g_warning("View error: %s", errorText(error).c_str());
  } catch (...) {
  }
}

}  // namespace harbright
