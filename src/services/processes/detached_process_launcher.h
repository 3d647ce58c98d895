#pragma once

// Starts long-running programs fully detached from the application.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbright {

// A launched process: its pid and, so that a later signal never hits a
// process that merely reuses the pid, the start time the kernel gave it.
struct LaunchedProcess {
  int pid = 0;
  std::optional<uint64_t> startTime;  // field 22 of /proc/<pid>/stat
  bool operator==(const LaunchedProcess&) const = default;
};

// The start time of a running process (clock ticks since boot), or nothing
// when it does not exist or cannot be read.
std::optional<uint64_t> processStartTime(int pid);

class DetachedProcessLauncher {
 public:
  // Own session, /dev/null on the standard streams, none of our descriptors,
  // never waited for; it keeps running when the application ends.  The
  // variables of environment are set over the inherited environment.  Throws
  // AppError when the program cannot be started.
  static LaunchedProcess start(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::optional<std::map<std::string, std::string>>& environment,
                               const std::string& workingDirectory);
};

}  // namespace harbright
