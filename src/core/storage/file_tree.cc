/*
 * Creates uniquely named temporary directories and deletes trees from the inside out. Deletion
 * works relative to open directory descriptors, so a parent renamed or swapped for a link midway
 * cannot redirect it elsewhere.
 */
#include "core/storage/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/errors.h"

namespace harbright {

namespace {

// Empties the directory open as dirFd, then closes it.
void clearDirectory(int dirFd, int depth) {
  // On success the stream takes over dirFd, and closedir at the end closes it too.
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  // Names are collected first, because removing entries while readdir is still going may upset the
  // listing.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) {
    struct stat info {};
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) && depth < 256) {
      // O_NOFOLLOW makes this fail if the entry became a link after the check above. One
      // descriptor stays open per level, which the depth limit bounds.
      int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) clearDirectory(child, depth + 1);
      unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirFd, name.c_str(), 0);
    }
  }
  closedir(dir);
}

}  // namespace

std::string makeTemporaryDirectory(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X characters in pattern.
  if (!mkdtemp(pattern.data())) {
    int error = errno;
    throw AppError("Could not create a temporary directory in " + parent + ": " + g_strerror(error) + ".");
  }
  return pattern;
}

void removeTreeNoFollow(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    unlink(path.c_str());
    return;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) clearDirectory(fd, 0);
  rmdir(path.c_str());
}

}  // namespace harbright
