/*
 * Logs background failures and joins void tasks.
 */
#include "core/async/task.h"

#include <glib.h>

namespace harbright {

void reportSpawnError(std::exception_ptr error) {
  g_warning("Unhandled error in background task: %s", errorText(error).c_str());
}

Task<void> whenAll(std::vector<Task<void>> tasks) {
  for (auto& task : tasks) {
    // settle captures a failure, so the remaining tasks are still awaited.
    auto result = co_await settle(task);
    (void)result;
  }
  for (auto& task : tasks) task.result();
}

}  // namespace harbright
