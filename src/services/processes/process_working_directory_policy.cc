/*
 * Tries the candidate directories in order and falls back to the temporary folder when each is
 * blank, missing or not a directory.
 */
#include "services/processes/process_working_directory_policy.h"

#include <glib.h>

#include <filesystem>

#include "core/text/text.h"

namespace harbright {

namespace {

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  gchar* cwd = g_get_current_dir();
  std::string out = std::string(cwd) + "/" + path;
  g_free(cwd);
  return out;
}

}  // namespace

std::string ProcessWorkingDirectoryPolicy::forLongRunningChild(const std::string& primary,
                                                               const std::string& secondaryDirectory) {
  for (const auto* candidate : {&primary, &secondaryDirectory}) {
    std::string trimmed = text::trim(*candidate);
    if (trimmed.empty()) continue;
    std::string path = absolute(trimmed);
    // The error_code form reports a path it cannot examine instead of throwing, so the loop goes
    // on to the next candidate.
    std::error_code error;
    if (std::filesystem::is_directory(path, error) && !error) return path;
  }
  return absolute(g_get_tmp_dir());
}

}  // namespace harbright
