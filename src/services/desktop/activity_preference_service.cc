/*
 * Reads and writes the last profile name as a one-key JSON object, trimming both ways so that a
 * blank name is neither stored nor returned.
 */
#include "services/desktop/activity_preference_service.h"

#include "core/text/text.h"
#include "services/desktop/preference_file.h"

namespace harbright {

std::optional<std::string> ActivityPreferenceService::loadLastProfileNameSync() const {
  auto stored = preference_file::readObject(_paths.file(kFileName));
  if (!stored) return std::nullopt;
  auto it = stored->find("lastProfileName");
  if (it == stored->end() || !it->is_string()) return std::nullopt;
  std::string name = text::trim(it->get<std::string>());
  if (name.empty()) return std::nullopt;
  return name;
}

// The name is taken by value, so the coroutine owns it however late its body runs.
Task<void> ActivityPreferenceService::saveLastProfileName(std::string name) const {
  std::string trimmed = text::trim(name);
  if (trimmed.empty()) co_return;
  Json value;
  value["lastProfileName"] = trimmed;
  preference_file::writeObject(_paths.directory(), _paths.file(kFileName), value);
}

}  // namespace harbright
