/*
 * Keeps the theme choice as one string under "themeMode" in a JSON file. A missing object, a
 * missing key or a value that is not a string reads as system, and saving starts from a new object
 * holding just that key.
 */
#include "services/desktop/theme_preference_service.h"

#include <string>

#include "services/desktop/preference_file.h"

namespace harbright {

ThemePreference ThemePreferenceService::loadSync() const {
  auto stored = preference_file::readObject(_paths.file(kFileName));
  if (!stored) return ThemePreference::system;
  auto it = stored->find("themeMode");
  if (it == stored->end() || !it->is_string()) return ThemePreference::system;
  return ThemePreferenceLabel::fromStorage(it->get<std::string>());
}

Task<void> ThemePreferenceService::save(ThemePreference preference) const {
  Json value;
  value["themeMode"] = std::string(ThemePreferenceLabel::name(preference));
  preference_file::writeObject(_paths.directory(), _paths.file(kFileName), value);
  co_return;
}

}  // namespace harbright
