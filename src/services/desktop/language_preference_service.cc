/*
 * Loads and saves one language code through preference_file and falls back on the process's
 * locale. The locale source is asked again on each call of systemDefault, so nothing is cached
 * between loads.
 */
#include "services/desktop/language_preference_service.h"

#include "core/text/text.h"
#include "services/desktop/preference_file.h"

namespace harbright {

LanguagePreferenceService::LanguagePreferenceService(AppPaths paths, std::function<std::string()> localeName)
    : _paths(std::move(paths)), _localeName(std::move(localeName)) {
  if (!_localeName) _localeName = [] { return localeNameFrom(&processEnvironment); };
}

std::string LanguagePreferenceService::localeNameFrom(const EnvironmentLookup& environment) {
  // The variables that choose the language of messages, in POSIX order.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty variable counts as unset: with LC_ALL empty and LANG "th_TH.UTF-8", the result is
    // the value of LANG.
    auto value = environment(name);
    if (value && !value->empty()) return *value;
  }
  return "C";
}

AppLanguage LanguagePreferenceService::systemDefault() const {
  // Only the lowered prefix counts, so "zh_TW.UTF-8" gives Chinese, and "C" gives English.
  std::string locale = text::toLower(_localeName());
  if (locale.starts_with("th")) return AppLanguage::thai;
  if (locale.starts_with("zh")) return AppLanguage::chinese;
  return AppLanguage::english;
}

AppLanguage LanguagePreferenceService::loadSync() const {
  auto stored = preference_file::readObject(_paths.file(kFileName));
  if (!stored) return systemDefault();
  auto it = stored->find("language");
  // An object without the key goes to fromCode with no code, whereas a value that is not a string
  // takes the system default.
  if (it == stored->end()) return AppLanguageInfo::fromCode(std::nullopt);
  if (!it->is_string()) return systemDefault();
  return AppLanguageInfo::fromCode(it->get<std::string>());
}

Task<void> LanguagePreferenceService::save(AppLanguage language) const {
  Json value;
  value["language"] = std::string(AppLanguageInfo::code(language));
  preference_file::writeObject(_paths.directory(), _paths.file(kFileName), value);
  co_return;
}

}  // namespace harbright
