/*
 * Keeps each API key in two places: the secret in the keyring under a prefixed id, and its
 * description in a JSON file under the same id. Keyring calls answer through callbacks, which are
 * turned into tasks for the coroutines to await; after each keyring reply the code checks that the
 * service is still alive before going on. Saving and deleting change the keyring first and the
 * file second, so a failed keyring call leaves the file as it was. The environment's key has a
 * reserved id: it is listed and resolved like the others, but cannot be deleted here.
 */
#include "services/store/credential_service.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "core/async/completion.h"
#include "core/async/delay.h"
#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "core/text/json.h"
#include "core/text/text.h"
#include "core/text/uuid.h"

namespace harbright {

namespace {

constexpr const char* kEnvironmentVariable = "CONTROL_PLANE_API_KEY";
constexpr const char* kDefaultPlatform = "OpenAI";
constexpr const char* kBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Bridges a keyring call to a task that completes with its reply.
template <typename T>
Task<host::HostResult<T>> ask(const std::function<void(host::Reply<T>)>& call) {
  using Result = host::HostResult<T>;
  // Shared between this frame and the reply callback, because the reply may come after this
  // function has returned.
  auto completion = std::make_shared<Completion<Result>>();
  auto reply = [completion](Result result) { completion->complete(std::move(result)); };
  try {
    call(reply);
  } catch (const std::exception& error) {
    // An exception from the call itself becomes a failed result, so callers have one error path to
    // handle.
    reply(Result::failure(error.what()));
  }
  return completion->task();
}

std::string secretKey(const std::string& id) { return std::string(CredentialService::secretKeyPrefix) + id; }

std::optional<std::string> environmentSecret() {
  const char* value = g_getenv(kEnvironmentVariable);
  // A variable that is set but blank counts as no key at all.
  if (!value || text::isBlank(value)) return std::nullopt;
  return text::trim(value);
}

bool hasValue(const std::map<std::string, std::string>& entries, const std::string& key) {
  auto it = entries.find(key);
  return it != entries.end() && !text::isBlank(it->second);
}

void sortByPlatformThenName(std::vector<RuntimeCredential>& credentials) {
  // Case is ignored, and entries that compare equal keep their earlier order.
  std::stable_sort(credentials.begin(), credentials.end(), [](const auto& a, const auto& b) {
    auto pa = text::toLower(a.platform()), pb = text::toLower(b.platform());
    if (pa != pb) return pa < pb;
    return text::toLower(a.name()) < text::toLower(b.name());
  });
}

void sortByName(std::vector<RuntimeCredential>& credentials) {
  std::stable_sort(credentials.begin(), credentials.end(),
                   [](const auto& a, const auto& b) { return text::toLower(a.name()) < text::toLower(b.name()); });
}

void removeId(std::vector<RuntimeCredential>& credentials, const std::string& id) {
  std::erase_if(credentials, [&id](const auto& c) { return c.id() == id; });
}

}  // namespace

CredentialService::CredentialService(AppPaths paths, host::SecretStorage& storage, Clock& clock, IdGenerator newId)
    : _paths(std::move(paths)),
      _storage(storage),
      _clock(clock),
      _newId(newId ? std::move(newId) : &text::randomUuid) {}

// Static, and given a Lifetime held in the caller's frame, so the check touches no member of a
// service that may be gone.
void CredentialService::_ensureAlive(const Lifetime& life) {
  if (!life.alive()) throw CancelledError();
}

// Lengths are counted in UTF-16 units after trimming. Up to 8 units, only the first two are shown:
// "abcdefgh" gives "ab" and the bullets. Beyond that both ends are shown: "abcdefghijkl" gives
// "abcd", the bullets and "ijkl". The number of bullets is fixed and does not follow the key's
// length.
std::string CredentialService::previewSecret(std::string_view value) {
  std::string trimmed = text::trim(value);
  std::size_t length = text::utf16Length(trimmed);
  if (length == 0) return {};
  if (length <= 8) return text::utf16Prefix(trimmed, 2) + kBullets;
  return text::utf16Prefix(trimmed, 4) + kBullets + text::utf16Suffix(trimmed, 4);
}

std::vector<RuntimeCredential> CredentialService::_loadMetadata() const {
  std::vector<RuntimeCredential> out;
  try {
    auto content = readWholeFile(metadataPath());
    if (!content) return out;
    Json decoded = json::parse(*content);
    if (!decoded.is_array()) return out;
    for (const auto& element : decoded) {
      if (!element.is_object()) continue;
      auto credential = RuntimeCredential::fromJson(element);
      // The id is what ties a description to its keyring secret, so an entry without one is
      // dropped.
      if (!credential.id().empty()) out.push_back(std::move(credential));
    }
  } catch (const std::exception&) {
    // Tolerant read: a broken file lists as empty (it is kept aside on the next write).
    out.clear();
  }
  return out;
}

void CredentialService::_saveMetadata(const std::vector<RuntimeCredential>& credentials) const {
  const std::string path = metadataPath();
  // A file that cannot be read back is the user's data all the same: move it
  // aside instead of writing over it.
  bool readable = true;
  try {
    auto content = readWholeFile(path);
    if (content && !json::accept(*content)) readable = false;
  } catch (const std::exception&) {
    readable = false;
  }
  if (!readable) {
    // The time in microseconds gives each file moved aside its own name, so an earlier one is not
    // replaced.
    std::string aside = path + ".unreadable-" + std::to_string(g_get_real_time());
    if (g_rename(path.c_str(), aside.c_str()) != 0) {
      // Throwing here ends the save before the write below can replace the unreadable file.
      throw AppError("Could not move the unreadable file " + path + " aside: " + std::strerror(errno) + ".");
    }
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& credential : credentials) array.push_back(credential.toJson());
  // Mode 0600 keeps the file to its owner. The replace handler substitutes invalid UTF-8, where
  // the default one would make dump throw.
  writeFileAtomically(path, array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

// Reads up to three times, waiting 250 ms after the first failure and 750 ms after the second. A
// third failure gives nothing, which list tells apart from a keyring that was read and is empty.
Task<std::optional<std::map<std::string, std::string>>> CredentialService::_readSecureEntriesWithRetry(Lifetime life) {
  static constexpr uint32_t kRetryDelaysMs[] = {250, 750};
  for (int attempt = 0;; ++attempt) {
    auto read = ask<std::map<std::string, std::string>>(
        [this](host::Reply<std::map<std::string, std::string>> reply) { _storage.readAll(std::move(reply)); });
    auto result = co_await read;
    _ensureAlive(life);
    if (result.ok()) co_return std::move(result.value);
    // Must come before the delay: attempt 2 would index past the two entries of the delay table.
    if (attempt == 2) co_return std::nullopt;
    co_await delay(kRetryDelaysMs[attempt], life, _clock);
  }
}

// Joins the file, the keyring and the environment into one list. Keyring secrets that have no
// description are given one, which is saved. When the keyring cannot be read as a whole, nothing
// is recovered and each described secret is looked up by itself.
Task<std::vector<RuntimeCredential>> CredentialService::list() {
  Lifetime life = _life.lifetime();
  auto metadata = _loadMetadata();
  auto entries = co_await _readSecureEntriesWithRetry(life);
  _ensureAlive(life);

  if (entries) {
    std::set<std::string> known;
    for (const auto& c : metadata) known.insert(c.id());
    bool recovered = false;
    const std::string prefix = secretKeyPrefix;
    for (const auto& [key, value] : *entries) {
      if (!text::startsWith(key, prefix) || text::isBlank(value)) continue;
      // The rest of the key after the prefix is the id: "harbright.runtime.abc" gives "abc".
      std::string id = key.substr(prefix.size());
      if (id.empty() || known.count(id)) continue;
      known.insert(id);
      // The original name is not in the keyring, so one is made from the id: "0123456789" becomes
      // "Recovered 01234567".
      metadata.emplace_back(id, kDefaultPlatform, "Recovered " + text::utf16Prefix(id, 8), previewSecret(value), false,
                            true);
      recovered = true;
    }
    // The file is sorted and written only after a recovery; otherwise listing leaves it untouched
    // and keeps its order.
    if (recovered) {
      sortByPlatformThenName(metadata);
      co_await _paths.ensureCreated();
      _ensureAlive(life);
      _saveMetadata(metadata);
    }
  }

  std::vector<RuntimeCredential> out;
  if (auto secret = environmentSecret()) {
    out.emplace_back(RuntimeCredential::environmentId, kDefaultPlatform, kEnvironmentVariable, previewSecret(*secret),
                     true, true);
  }
  for (const auto& credential : metadata) {
    bool present = false;
    if (entries) {
      present = hasValue(*entries, secretKey(credential.id()));
    } else {
      // A failed single read marks the secret as absent in the returned list only; the file is not
      // changed.
      std::string key = secretKey(credential.id());
      auto read = ask<std::optional<std::string>>(
          [this, key](host::Reply<std::optional<std::string>> reply) { _storage.read(key, std::move(reply)); });
      auto result = co_await read;
      _ensureAlive(life);
      // The value is optional twice: the outer level belongs to the result, the inner one tells
      // whether the key has an entry.
      present = result.ok() && result.value && *result.value && !text::isBlank(**result.value);
    }
    out.push_back(credential.withHasSecret(present));
  }
  co_return out;
}

Task<RuntimeCredential> CredentialService::save(std::string platform, std::string name, std::string value) {
  Lifetime life = _life.lifetime();
  name = text::trim(name);
  value = text::trim(value);
  if (name.empty()) throw ArgumentError("Credential name is required.");
  if (value.empty()) throw ArgumentError("Credential value is required.");

  co_await _paths.ensureCreated();
  _ensureAlive(life);
  auto metadata = _loadMetadata();
  platform = text::trim(platform);
  if (platform.empty()) platform = kDefaultPlatform;

  std::string id;
  const std::string lowerPlatform = text::toLower(platform), lowerName = text::toLower(name);
  // Platform and name identify a credential regardless of case, so saving "openai" and "work" over
  // "OpenAI" and "Work" reuses the id and replaces that secret instead of adding a second one.
  for (const auto& c : metadata) {
    if (text::toLower(c.platform()) == lowerPlatform && text::toLower(c.name()) == lowerName) {
      id = c.id();
      break;
    }
  }
  if (id.empty()) id = _newId();

  std::string key = secretKey(id);
  auto write = ask<void>([this, key, value](host::Reply<void> reply) { _storage.write(key, value, std::move(reply)); });
  auto written = co_await write;
  _ensureAlive(life);
  if (!written.ok()) throw AppError(written.error);

  RuntimeCredential saved(id, platform, name, previewSecret(value), false, true);
  // Removing the old entry first leaves one entry per id, carrying the new spelling and preview.
  removeId(metadata, id);
  metadata.push_back(saved);
  sortByName(metadata);
  _saveMetadata(metadata);
  co_return saved;
}

Task<void> CredentialService::deleteCredential(std::string id) {
  Lifetime life = _life.lifetime();
  if (id == RuntimeCredential::environmentId) {
    throw StateError("Environment credentials are managed outside Harbright.");
  }
  std::string key = secretKey(id);
  auto removal = ask<void>([this, key](host::Reply<void> reply) { _storage.remove(key, std::move(reply)); });
  auto removed = co_await removal;
  _ensureAlive(life);
  // The description stays when the removal fails, so the key can be deleted again. Were the
  // description dropped first, list would find the leftover secret and bring it back as a
  // recovered one.
  if (!removed.ok()) throw AppError(removed.error);

  co_await _paths.ensureCreated();
  _ensureAlive(life);
  auto metadata = _loadMetadata();
  removeId(metadata, id);
  _saveMetadata(metadata);
}

Task<std::optional<std::string>> CredentialService::resolveSecret(std::string id) {
  Lifetime life = _life.lifetime();
  if (text::isBlank(id)) co_return std::nullopt;
  if (id == RuntimeCredential::environmentId) co_return environmentSecret();

  std::string key = secretKey(id);
  auto read = ask<std::optional<std::string>>(
      [this, key](host::Reply<std::optional<std::string>> reply) { _storage.read(key, std::move(reply)); });
  auto result = co_await read;
  _ensureAlive(life);
  // Unlike list, this throws on a keyring failure, so the caller can tell it from a secret that
  // does not exist.
  if (!result.ok()) throw AppError(result.error);
  if (!result.value || !*result.value || text::isBlank(**result.value)) co_return std::nullopt;
  co_return text::trim(**result.value);
}

}  // namespace harbright
