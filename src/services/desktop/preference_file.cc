/*
 * Keeps JSON objects in files: reading turns any failure into nullopt, so callers need one
 * fallback, while writing throws so that a lost save is noticed.
 */
#include "services/desktop/preference_file.h"

#include <glib.h>

#include <cerrno>

#include "core/errors.h"
#include "core/storage/atomic_file.h"

namespace harbright::preference_file {

std::optional<Json> readObject(const std::string& path) {
  try {
    auto content = readWholeFile(path);
    if (!content) return std::nullopt;
    Json decoded = json::parse(*content);
    if (!decoded.is_object()) return std::nullopt;
    return decoded;
  } catch (...) {
    return std::nullopt;
  }
}

void writeObject(const std::string& directory, const std::string& path, const Json& value) {
  if (g_mkdir_with_parents(directory.c_str(), 0777) != 0) {
    // Copied at once, because building the message may change errno.
    int error = errno;
    throw AppError("Could not create the directory " + directory + ": " + g_strerror(error) + ".");
  }
  writeFileAtomically(path, json::dump(value));
}

}  // namespace harbright::preference_file
