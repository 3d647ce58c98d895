/*
 * Builds an installation id by hashing a fixed prefix and a machine fingerprint, and keeps a JSON
 * record of it. getOrCreate computes the id, compares it with the recorded one, rewrites the
 * record when they differ and then caches the id for later calls. The recorded file is never the
 * source of the id, so a damaged or outdated one is simply replaced.
 */
#include "services/usage/installation_identity_service.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>

#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "core/storage/bounded_reader.h"
#include "core/text/json.h"
#include "core/text/text.h"

namespace harbright {
namespace {

// Part of every id; changing it changes every installation's id.
constexpr const char kNamespace[] = "glowmarsh:quilted-ferro-bantam-skivel-oxbow:pendra:v7:";

std::string defaultHostName() { return g_get_host_name(); }

void createDirectory(const std::string& path) {
  // An existing directory counts as success. errno is saved at once, since building the message
  // could change it.
  if (g_mkdir_with_parents(path.c_str(), 0777) != 0) {
    int error = errno;
    throw AppError("Could not create the directory " + path + ": " + g_strerror(error) + ".");
  }
}

}  // namespace

InstallationIdentityService::InstallationIdentityService(AppPaths paths)
    : InstallationIdentityService(std::move(paths), Options{}) {}

InstallationIdentityService::InstallationIdentityService(AppPaths paths, Options options)
    : _paths(std::move(paths)), _options(std::move(options)) {
  if (!_options.hostName) _options.hostName = &defaultHostName;
}

// Any change to the trimming, filtering, order or separator here changes the hash and so the id of
// existing installations.
std::string InstallationIdentityService::_machineFingerprint() const {
  std::vector<std::string> values;
  for (const auto& path : _options.machineFiles) {
    // A file that cannot be read as text (such as a serial number readable
    // only by the administrator) is skipped.
    std::optional<std::string> content;
    try {
      content = readBoundedUtf8File(path, kMaxMachineFileBytes);
    } catch (const AppError&) {
    }
    if (!content) continue;
    std::string value = text::trim(text::toLower(text::trim(*content)));
    // Placeholder values are dropped because different machines can share them.
    if (value.empty() || value == "none" || value == "unknown") continue;
    values.push_back(std::move(value));
  }
  // Sorting makes the order of machineFiles irrelevant and brings equal values together for
  // unique, which removes only neighbours. Values ab, ab and 7f become 7f|ab.
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  if (!values.empty()) {
    std::string joined;
    for (const auto& value : values) {
      if (!joined.empty()) joined += '|';
      joined += value;
    }
    return joined;
  }

  // Used when no file gave a value. Blank parts are skipped but repeats stay: host name Box with
  // HOSTNAME also Box gives linux|box|box. The fixed first part keeps the result from being empty.
  std::vector<std::string> parts = {"linux", _options.hostName(), _options.environment("COMPUTERNAME").value_or(""),
                                    _options.environment("HOSTNAME").value_or("")};
  std::string joined;
  for (const auto& part : parts) {
    if (text::isBlank(part)) continue;
    if (!joined.empty()) joined += '|';
    joined += part;
  }
  return text::toLower(joined);
}

std::string InstallationIdentityService::_installationIdFor(const std::string& fingerprint) {
  std::string input = std::string(kNamespace) + fingerprint;
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(input.data()),
                                              input.size());
  // Keeps 32 of the 64 hex digits, so an id has 37 characters.
  std::string id = "inst_" + std::string(digest, 32);
  g_free(digest);
  return id;
}

// Whatever goes wrong gives nothing, which getOrCreate treats as a record to be rewritten.
std::optional<std::string> InstallationIdentityService::_recordedId() const {
  try {
    auto content = readWholeFile(_paths.file(kFileName));
    if (!content) return std::nullopt;
    Json decoded = json::parse(*content);
    if (!decoded.is_object()) return std::nullopt;
    auto it = decoded.find("installationId");
    if (it == decoded.end() || !it->is_string()) return std::nullopt;
    std::string id = text::trim(it->get<std::string>());
    if (!id.starts_with("inst_") || text::utf16Length(id) < 20) return std::nullopt;
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

Task<std::string> InstallationIdentityService::getOrCreate() {
  if (_cachedId) co_return *_cachedId;
  std::string id = _installationIdFor(_machineFingerprint());
  // An absent record compares unequal to any id, so the first run writes one too.
  if (_recordedId() != id) {
    createDirectory(_paths.directory());
    Json record;
    record["installationId"] = id;
    record["algorithm"] = kAlgorithm;
    writeFileAtomically(_paths.file(kFileName), json::dump(record));
  }
  _cachedId = id;
  co_return id;
}

}  // namespace harbright
