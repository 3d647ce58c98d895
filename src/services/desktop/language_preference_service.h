#pragma once

#include <functional>
#include <string>

#include "core/async/task.h"
#include "core/environment.h"
#include "core/storage/app_paths.h"
#include "models/preferences.h"

namespace harbright {

// The chosen interface language, kept in language.json in the data directory.
class LanguagePreferenceService {
 public:
  static constexpr const char kFileName[] = "language.json";

  // localeName: the process's locale name (from LC_ALL, LC_MESSAGES or LANG
  // when not given).
  explicit LanguagePreferenceService(AppPaths paths, std::function<std::string()> localeName = {});

  // Never fails: without a usable file, the system default.
  AppLanguage loadSync() const;
  Task<void> save(AppLanguage language) const;

  // The locale's language: Thai or Chinese when the locale name begins so,
  // else English.
  AppLanguage systemDefault() const;
  static std::string localeNameFrom(const EnvironmentLookup& environment);

 private:
  AppPaths _paths;
  std::function<std::string()> _localeName;
};

}  // namespace harbright
