/*
 * Reads the scenario JSON for the fakes and reduces whatever cannot be used to an empty object, so
 * callers can look up keys without checking first.
 */
#include "common/scenario.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fake {

nlohmann::json loadScenario(const char* envVar) {
  const char* path = std::getenv(envVar);
  if (!path || !*path) return nlohmann::json::object();
  std::ifstream file(path);
  if (!file) return nlohmann::json::object();
  std::stringstream content;
  content << file.rdbuf();
  // The false turns parse exceptions off: broken text gives a discarded value, which is not an
  // object.
  auto json = nlohmann::json::parse(content.str(), nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

nlohmann::json objectAt(const nlohmann::json& json, const char* key) {
  if (json.is_object()) {
    auto it = json.find(key);
    if (it != json.end() && it->is_object()) return *it;
  }
  return nlohmann::json::object();
}

}  // namespace fake
