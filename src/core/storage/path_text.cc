/*
 * Makes path texts absolute by string work alone, so the path need not exist; in the slash form a
 * backslash that belongs to a file name is converted as well.
 */
#include "core/storage/path_text.h"

#include <glib.h>

#include <algorithm>

namespace harbright {

std::string absolutePath(const std::string& path) {
  if (g_path_is_absolute(path.c_str())) return path;
  gchar* cwd = g_get_current_dir();
  gchar* joined = g_build_filename(cwd, path.c_str(), nullptr);
  std::string absolute = joined;
  g_free(joined);
  g_free(cwd);
  return absolute;
}

std::string absoluteForwardSlashes(const std::string& path) {
  std::string absolute = absolutePath(path);
  std::replace(absolute.begin(), absolute.end(), '\\', '/');
  return absolute;
}

}  // namespace harbright
