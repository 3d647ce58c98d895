#pragma once

// Launch at login through an XDG autostart entry that starts the program
// hidden ("--background").

#include <string>

#include "core/async/task.h"
#include "core/environment.h"
#include "core/storage/executable_path.h"

namespace harbright {

class StartupService {
 public:
  static constexpr const char kFileName[] = "harbright.desktop";

  struct Options {
    ExecutablePathSource executablePath = &runningExecutable;
    EnvironmentLookup environment = &processEnvironment;
  };

  StartupService() : StartupService(Options{}) {}
  explicit StartupService(Options options) : _options(std::move(options)) {}

  // Whether the entry exists.
  Task<bool> isEnabled() const;
  // true writes the entry for the running executable, false removes it.
  Task<void> setEnabled(bool enabled) const;
  // false when there is no entry; otherwise brings it up to date with the
  // running executable and answers true.
  Task<bool> repairIfEnabled() const;

  // Building blocks, public so that they are tested directly.
  // Throws StateError "HOME is unavailable." without a HOME.
  std::string _entryPath() const;
  // The entry for an executable; throws StateError for a path that cannot
  // be written into one.
  static std::string _entryText(const std::string& executablePath);

 private:
  // The running executable's entry; throws StateError when there is none to
  // write (unknown path, replaced executable, unusable path).
  std::string _currentEntryText() const;
  static void _write(const std::string& path, const std::string& text);

  Options _options;
};

}  // namespace harbright
