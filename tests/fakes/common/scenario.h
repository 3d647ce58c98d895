#pragma once

// Each test describes what a fake should do in a JSON scenario file whose
// path is in an environment variable.  The file is read again at every use,
// so a test may change the behaviour of a fake that is already running.

#include <string>

#include <nlohmann/json.hpp>

namespace fake {

// The scenario named by envVar; an empty object when unset, missing or broken.
nlohmann::json loadScenario(const char* envVar);

// json[key] when json is an object holding key, else fallback.
template <typename T>
T valueOr(const nlohmann::json& json, const char* key, T fallback) {
  if (!json.is_object()) return fallback;
  auto it = json.find(key);
  if (it == json.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// json[key] when it is an object, else an empty object.
nlohmann::json objectAt(const nlohmann::json& json, const char* key);

}  // namespace fake
