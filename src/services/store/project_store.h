#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/storage/app_paths.h"
#include "models/project_profile.h"

namespace harbright {

// Loads and saves the managed projects (projects.json) and names each
// project's log file.  Changes go through update, one after another; copies
// of a store share its queue.
class ProjectStore {
 public:
  using Change = std::function<std::vector<ProjectProfile>(std::vector<ProjectProfile>)>;

  explicit ProjectStore(AppPaths paths) : _paths(std::move(paths)), _queue(std::make_shared<UpdateQueue>()) {}

  const AppPaths& paths() const { return _paths; }

  // Missing file: no projects.  Not an array: no projects; elements that are
  // not objects are skipped.  Unreadable or invalid JSON fails and the file
  // is left as it is.
  Task<std::vector<ProjectProfile>> load() const;
  // Writes the list in its order; failures are thrown.
  Task<void> save(std::vector<ProjectProfile> projects) const;
  // The one serialised change of projects.json: waits for every update asked
  // before it, loads the file, applies change to that fresh list, saves the
  // result and gives the list as saved.  Nothing is written when the result
  // encodes to what was loaded.  A failing load, change or save fails this
  // update only; the file keeps its content and the next update runs.
  Task<std::vector<ProjectProfile>> update(Change change) const;
  // The project's file in logs; nothing is created.
  std::string getLogFile(const ProjectProfile& profile) const;
  // The file in logs that the project's Serena appends one of its streams
  // to ("stdout" or "stderr"); named by id alone, so a renamed project still
  // finds the Serena it started.  Nothing is created.
  std::string getSerenaOutputFile(const ProjectProfile& profile, std::string_view stream) const;

  // The text save writes: two-space indentation, "[]" when empty.
  static std::string encode(const std::vector<ProjectProfile>& projects);

 private:
  struct UpdateQueue {
    // Finishes when the last update asked so far has finished.
    Task<void> tail = completedTask();
  };

  AppPaths _paths;
  std::shared_ptr<UpdateQueue> _queue;
};

}  // namespace harbright
