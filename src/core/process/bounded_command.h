#pragma once

// Running a command to completion in its own process group, with a cap on
// the output kept in memory.  On time-out the whole group is killed and the
// child reaped before the task fails, so no helper it started stays behind.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/async/task.h"
#include "core/process/process.h"

namespace harbright {

struct BoundedCommandLimits {
  uint32_t timeoutMs = 0;                    // 0: no limit
  std::size_t maxOutputBytes = 1024 * 1024;  // per stream; the rest is read and dropped
};

// Fails with TimeoutError (timeoutMessage, or a sentence naming the program)
// or with AppError when the program cannot be started.
Task<CommandResult> runBoundedCommand(CommandSpec spec, BoundedCommandLimits limits, std::string timeoutMessage = {});

namespace process_detail {

// What runCommand and runBoundedCommand share: a child started with pipes
// (without fork), read to the end and reaped.
struct WatchedRunOptions {
  uint32_t timeoutMs = 0;          // 0: no limit
  std::size_t maxOutputBytes = 0;  // per stream; 0: all of it
  // Its own session and process group, which a time-out kills whole; a child
  // that had exited by then, leaving only helpers on its pipes, keeps what it
  // wrote.  Otherwise only the child is killed and a time-out always fails.
  bool ownGroup = false;
};
Task<CommandResult> runWatched(CommandSpec spec, WatchedRunOptions options, std::string timeoutMessage);

}  // namespace process_detail

}  // namespace harbright
