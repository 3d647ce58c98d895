#pragma once

// Where the running program was started from.  Several parts of the program
// need it (assets beside the executable, the launch-at-login entry); they all
// take an ExecutablePathSource so tests can name any path.

#include <functional>
#include <optional>
#include <string>

namespace harbright {

struct ExecutablePath {
  std::string path;      // the file the program was started from
  bool deleted = false;  // that file has since been removed or replaced
  std::string directory() const;
};

// Reads a /proc/<pid>/exe link.  The kernel marks an executable whose file
// has gone with " (deleted)"; the mark is removed from path and reported in
// deleted, unless a file of that literal name is the running one.  nullopt
// when the link cannot be read.
std::optional<ExecutablePath> readExecutableLink(const std::string& link);

// The running executable, from /proc/self/exe.
std::optional<ExecutablePath> runningExecutable();

using ExecutablePathSource = std::function<std::optional<ExecutablePath>()>;

// A source that always answers path (for tests and callers that know it).
ExecutablePathSource fixedExecutablePath(std::string path, bool deleted = false);

}  // namespace harbright
