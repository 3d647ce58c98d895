/*
 * Replaces files by writing a temporary sibling and renaming it over the target, and reads whole
 * files back. The string form wraps its content in a callback and hands it to the streaming form,
 * which does the real work in a fixed order: create, copy the mode, write, fsync, close, rename. A
 * failure before the rename unlinks the temporary and throws, leaving the target untouched. Once
 * renamed, the directory sync and the sweep of old temporaries run without reporting errors.
 */
#include "core/storage/atomic_file.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/errors.h"

namespace harbright {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throwFileError(what, path, error);
}

std::string parentOf(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out = dir;
  g_free(dir);
  return out;
}

// Temporary siblings left by saves that were killed mid-write.  Only names
// of the writer's own pattern (target + ".tmp-" + six mkstemp characters)
// and only ones untouched for a while: a save in flight, in this or another
// process, keeps writing its file and so keeps it fresh.
void removeStaleTemporaries(const std::string& path, const std::string& ownTemp) {
  constexpr gint64 kStaleAfterUs = 10LL * 60 * G_USEC_PER_SEC;
  const std::string dir = parentOf(path);
  gchar* base = g_path_get_basename(path.c_str());
  const std::string prefix = std::string(base) + ".tmp-";
  g_free(base);
  GDir* listing = g_dir_open(dir.c_str(), 0, nullptr);
  if (!listing) return;
  const gint64 now = g_get_real_time();
  while (const char* name = g_dir_read_name(listing)) {
    std::string_view entry(name);
    // For a target "a.json", "a.json.tmp-Ab12Cd" passes this test, while "a.json.tmp-backup1" is
    // too long and stays.
    if (!entry.starts_with(prefix) || entry.size() != prefix.size() + 6) continue;
    bool own = true;
    for (char c : entry.substr(prefix.size())) own = own && g_ascii_isalnum(c);
    if (!own) continue;
    const std::string candidate = dir + "/" + name;
    if (candidate == ownTemp) continue;
    struct stat info {};
    // lstat keeps a symbolic link from counting as a regular file, so links and directories with a
    // matching name are left alone.
    if (::lstat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const gint64 modifiedUs = static_cast<gint64>(info.st_mtim.tv_sec) * G_USEC_PER_SEC + info.st_mtim.tv_nsec / 1000;
    // A modification time in the future gives a negative age, which also counts as fresh.
    if (now - modifiedUs < kStaleAfterUs) continue;
    ::unlink(candidate.c_str());
  }
  g_dir_close(listing);
}

}  // namespace

void throwFileError(const std::string& what, const std::string& path, int error) {
  throw AppError("Could not " + what + " " + path + ": " + g_strerror(error) + ".");
}

bool writeAllToDescriptor(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the data: if 4 of 10 bytes go through, the next round starts
    // at byte 4 with 6 left.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void syncParentDirectory(const std::string& path) {
  int fd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void writeFileAtomically(const std::string& path, const std::string& content, std::optional<mode_t> mode) {
  // content is captured by reference, which holds because the callback is run before this call
  // returns.
  writeFileAtomicallyWith(
      path, [&content](int fd) { return writeAllToDescriptor(fd, content); }, mode);
}

void writeFileAtomicallyWith(const std::string& path, const std::function<bool(int fd)>& write,
                             std::optional<mode_t> mode) {
  // The sibling shares the target's directory and so normally its filesystem, which rename
  // requires.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, static_cast<int>(mode.value_or(0644)));
  if (fd < 0) fail("create a temporary file for", path, errno);

  auto abandon = [&](const std::string& what) {
    // errno is kept before close and unlink, either of which may overwrite the reason to be
    // reported.
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    fail(what, path, error);
  };

  struct stat existing {};
  // With no target to stat, the mode given at creation stands. The copy comes before any content
  // is written, so the data never sits under a different mode than the old file had.
  if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) abandon("keep the mode of");
  if (!write(fd)) abandon("write");
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (::fsync(fd) != 0) abandon("flush");
  // abandon is not used from here on, since it would close fd a second time, and that number may
  // by then belong to another file.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail("write", path, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    fail("replace", path, error);
  }
  // The new file is in place; syncing the directory only makes the rename
  // durable, and clearing leftovers is housekeeping, so failures here are
  // not the write's failure.
  syncParentDirectory(path);
  removeStaleTemporaries(path, temp);
}

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("read", path, errno);
  }
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      fail("read", path, error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace harbright
