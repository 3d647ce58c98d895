/*
 * Answers each path question with a fresh stat or lstat and keeps no state, so an answer can be
 * outdated as soon as it is returned. A failed call, for lack of permission too, reads as "no".
 */
#include "core/storage/file_system.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>

namespace harbright {

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool existsAsFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool entryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string directoryOf(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out = dir;
  g_free(dir);
  return out;
}

std::optional<std::string> homeDirectory() {
  // A HOME that is set but empty is returned as an empty string; USERPROFILE is not consulted
  // then.
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

std::string currentDirectory() {
  gchar* cwd = g_get_current_dir();
  std::string out(cwd);
  g_free(cwd);
  return out;
}

}  // namespace harbright
