#pragma once

#include <string>

#include "core/async/task.h"

namespace harbright {

// Hands URLs and files to the desktop's opener.
class ShellService {
 public:
  // Starts xdg-open with target as its one argument and completes once it
  // has started; its exit is not awaited.  Fails when it cannot be started.
  Task<void> open(std::string target) const;
};

}  // namespace harbright
