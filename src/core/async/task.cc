#include "core/async/task.h"

#include <glib.h>

namespace harbright {

namespace {
std::function<void(std::exception_ptr)>& sink() {
  static std::function<void(std::exception_ptr)> fn;
  return fn;
}
}  // namespace

void setSpawnErrorSink(std::function<void(std::exception_ptr)> fn) { sink() = std::move(fn); }

void reportSpawnError(std::exception_ptr error) {
  if (sink()) {
    sink()(error);
  } else {
    g_warning("Unhandled error in background task: %s", errorText(error).c_str());
  }
}

Task<void> whenAll(std::vector<Task<void>> tasks) {
  for (auto& task : tasks) {
    auto result = co_await settle(task);
    (void)result;
  }
  for (auto& task : tasks) task.result();
}

}  // namespace harbright
