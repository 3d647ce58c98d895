#pragma once

#include "core/async/task.h"
#include "core/storage/app_paths.h"
#include "models/preferences.h"

namespace harbright {

// The chosen theme, kept in appearance.json in the data directory.
class ThemePreferenceService {
 public:
  static constexpr const char kFileName[] = "appearance.json";

  explicit ThemePreferenceService(AppPaths paths) : _paths(std::move(paths)) {}

  // Never fails: anything unreadable gives system.
  ThemePreference loadSync() const;
  Task<void> save(ThemePreference preference) const;

 private:
  AppPaths _paths;
};

}  // namespace harbright
