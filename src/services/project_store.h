#pragma once

#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/storage/app_paths.h"
#include "models/project_profile.h"

namespace harbright {

// Loads and saves the managed projects (projects.json) and names each
// project's log file.  Holds no lock: overlapping saves end with the later.
class ProjectStore {
 public:
  explicit ProjectStore(AppPaths paths) : _paths(std::move(paths)) {}

  const AppPaths& paths() const { return _paths; }

  // Missing file: no projects.  Not an array: no projects; elements that are
  // not objects are skipped.  Unreadable or invalid JSON fails and the file
  // is left as it is.
  Task<std::vector<ProjectProfile>> load() const;
  // Writes the list in its order; failures are thrown.
  Task<void> save(std::vector<ProjectProfile> projects) const;
  // The project's file in logs; nothing is created.
  std::string getLogFile(const ProjectProfile& profile) const;

  // The text save writes: two-space indentation, "[]" when empty.
  static std::string encode(const std::vector<ProjectProfile>& projects);

 private:
  AppPaths _paths;
};

}  // namespace harbright
