#pragma once

// runCommand for programs whose output is not ours to trust: at most
// maxOutputBytes of each stream are kept; the rest is read and dropped, so
// the child never blocks on a full pipe and never fills our memory.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/process/process.h"

namespace harbright {

// As runCommand: on time-out the child is killed and reaped and the task
// fails with TimeoutError(timeoutMessage); a program that cannot be started
// fails with AppError.  Output is decoded leniently as UTF-8.
Task<CommandResult> runCommandBounded(CommandSpec spec, uint32_t timeoutMs, std::string timeoutMessage,
                                      std::size_t maxOutputBytes);

}  // namespace harbright
