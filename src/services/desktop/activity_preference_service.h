#pragma once

#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/storage/app_paths.h"

namespace harbright {

// The tunnel profile last shown on the activity page, kept in
// activity-view.json in the data directory.
class ActivityPreferenceService {
 public:
  static constexpr const char kFileName[] = "activity-view.json";

  explicit ActivityPreferenceService(AppPaths paths) : _paths(std::move(paths)) {}

  // Never fails: nothing when there is no usable name.
  std::optional<std::string> loadLastProfileNameSync() const;
  // Stores the trimmed name; a blank one writes nothing.
  Task<void> saveLastProfileName(std::string name) const;

 private:
  AppPaths _paths;
};

}  // namespace harbright
