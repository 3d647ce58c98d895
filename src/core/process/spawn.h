#pragma once

// Starting children from a CommandSpec; shared by the process helpers.

#include <sys/types.h>

#include <utility>

#include "core/process/process.h"

namespace harbright::process_detail {

// A child that only we reap (through a child watch), so its pid stays ours
// until then and can be signalled safely.  Throws AppError (a sentence with
// the text GLib's spawn gives for the same failure) when the program cannot
// be started.
struct WatchedChild {
  pid_t pid = 0;
  int stdoutFd = -1;  // close-on-exec in this process
  int stderrFd = -1;
};
enum class ChildStreams { pipes, devNull, files };
// With files: outputFds are the child's standard output and error (ours,
// still to be closed by the caller).
WatchedChild spawnWatched(const CommandSpec& spec, ChildStreams streams, bool ownSession,
                          std::pair<int, int> outputFds = {-1, -1});

// The exit code of a finished process; -1 when a signal ended it.
int exitCodeOfWaitStatus(int status);

}  // namespace harbright::process_detail
