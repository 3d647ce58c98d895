#pragma once

#include <string>

#include "core/async/task.h"

namespace harbright {

// The per-user data directory and the paths inside it.  Paths are joined
// with "/"; nothing is normalised.
class AppPaths {
 public:
  explicit AppPaths(std::string directory) : _directory(std::move(directory)) {}

  // XDG_CONFIG_HOME (set and not empty), else HOME/.config, else the current
  // directory's .config; then HarbrightDesktop.  Creates nothing.
  static AppPaths current();

  const std::string& directory() const { return _directory; }
  std::string logsDirectory() const { return _directory + "/logs"; }
  std::string projectsFile() const { return file("projects.json"); }
  std::string file(const std::string& name) const { return _directory + "/" + name; }

  // Creates the data directory and logs with all parents; throws AppError.
  Task<void> ensureCreated() const;

 private:
  std::string _directory;
};

}  // namespace harbright
