#pragma once

// Runtime API keys: secrets in the keyring (through host::SecretStorage),
// their public descriptions in runtime-credentials.json.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/storage/app_paths.h"
#include "host/secret_storage.h"
#include "models/runtime_credential.h"

namespace harbright {

class CredentialService {
 public:
  static constexpr const char* secretKeyPrefix = "harbright.runtime.";
  static constexpr const char* metadataFileName = "runtime-credentials.json";

  using IdGenerator = std::function<std::string()>;

  // The storage must outlive the service.  Without an id generator, new ids
  // are random version 4 UUIDs.
  CredentialService(AppPaths paths, host::SecretStorage& storage, Clock& clock = systemClock(), IdGenerator newId = {});
  CredentialService(const CredentialService&) = delete;
  CredentialService& operator=(const CredentialService&) = delete;

  // The environment's key first (when set), then the stored ones in file order.
  Task<std::vector<RuntimeCredential>> list();
  Task<RuntimeCredential> save(std::string platform, std::string name, std::string value);
  // `delete` in the system's own words; the word is taken in C++.
  Task<void> deleteCredential(std::string id);
  // The secret, trimmed, or nothing when there is none or it is blank.
  Task<std::optional<std::string>> resolveSecret(std::string id);

  static std::string previewSecret(std::string_view value);

  std::string metadataPath() const { return _paths.file(metadataFileName); }

 private:
  Task<std::optional<std::map<std::string, std::string>>> _readSecureEntriesWithRetry(Lifetime life);
  // Throws CancelledError when the service went away during a wait.
  static void _ensureAlive(const Lifetime& life);

  std::vector<RuntimeCredential> _loadMetadata() const;
  void _saveMetadata(const std::vector<RuntimeCredential>& credentials) const;

  AppPaths _paths;
  host::SecretStorage& _storage;
  Clock& _clock;
  IdGenerator _newId;
  LifeToken _life;
};

}  // namespace harbright
