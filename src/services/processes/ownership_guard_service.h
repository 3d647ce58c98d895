#pragma once

#include "core/async/task.h"

namespace harbright {

struct RuntimeControlGuard {
  const bool runtimeControlEnabled = true;
};

// The hook every mutating runtime operation awaits before it acts.
class OwnershipGuardService {
 public:
  explicit OwnershipGuardService(RuntimeControlGuard guard = {}) : _guard(guard) {}

  const RuntimeControlGuard& guard() const { return _guard; }
  // Completes at once; never fails.
  Task<void> ensureExclusiveOwnership() const { return completedTask(); }

 private:
  RuntimeControlGuard _guard;
};

}  // namespace harbright
