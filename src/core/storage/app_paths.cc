/*
 * Derives the per-user data directory from the environment and creates it with its logs folder;
 * the work is done before the returned task exists.
 */
#include "core/storage/app_paths.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "core/errors.h"

namespace harbright {
namespace {

void makeDirectory(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0777) != 0) {
    // Saved first, because building the message can change errno.
    int error = errno;
    throw AppError("Could not create the directory " + path + ": " + g_strerror(error) + ".");
  }
}

}  // namespace

AppPaths AppPaths::current() {
  const char* config = g_getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && *config) {
    base = config;
  } else if (const char* home = g_getenv("HOME")) {
    base = std::string(home) + "/.config";
  } else {
    gchar* cwd = g_get_current_dir();
    base = std::string(cwd) + "/.config";
    g_free(cwd);
  }
  return AppPaths(base + "/HarbrightDesktop");
}

Task<void> AppPaths::ensureCreated() const {
  try {
    makeDirectory(_directory);
    makeDirectory(logsDirectory());
  } catch (...) {
    // A failure travels inside the task, so callers meet it on awaiting, not at the call itself.
    return Task<void>::fromError(std::current_exception());
  }
  return completedTask();
}

}  // namespace harbright
