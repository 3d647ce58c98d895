#pragma once

// Reading environment variables through a seam, so tests can give any
// environment without touching the process's own.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace harbright {

// The value of a variable, nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

inline std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace harbright
