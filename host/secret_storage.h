#pragma once

#include <map>
#include <optional>
#include <string>

#include "host/host_result.h"
#include "host/plugin_registry.h"

namespace harbright::host {

// The desktop user's keyring.
class SecretStorage : public Plugin {
 public:
  virtual ~SecretStorage() = default;
  // The value stored under key, or nullopt when there is none.
  virtual void read(const std::string& key, Reply<std::optional<std::string>> reply) = 0;
  // Every key and value this program stored.
  virtual void readAll(Reply<std::map<std::string, std::string>> reply) = 0;
  virtual void write(const std::string& key, const std::string& value, Reply<void> reply) = 0;
  // Deleting a missing key is no error.
  virtual void remove(const std::string& key, Reply<void> reply) = 0;
};

}  // namespace harbright::host
