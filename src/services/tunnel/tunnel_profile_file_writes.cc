/*
 * Puts file content in place through a temporary sibling that is renamed once complete, so a
 * reader of the target finds the old text or the new, not a part. writeThroughTemporary does all
 * the writing; copyWithMode and backUp feed it the source's bytes and mode. Failures leave as
 * exceptions, except a name already taken under noReplace, which returns false so that backUp can
 * try another.
 */
#include "services/tunnel/tunnel_profile_file_writes.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "core/storage/bounded_reader.h"

namespace harbright::profile_files {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throwFileError(what, path, error);
}

bool writeAll(int fd, const std::string& content) { return writeAllToDescriptor(fd, content); }

void syncDirectoryOf(const std::string& path) { syncParentDirectory(path); }

// Moves temp to target without ever replacing a file there.
int renameNoReplace(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag is unsupported; any other, EEXIST included, is the
  // real result and goes back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link refuses an existing name too.
  if (::link(temp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

std::string readSource(const std::string& path) {
  std::optional<std::string> bytes = readBoundedFile(path, kMaxFileBytes);
  // An empty result from the reader is reported as a missing file.
  if (!bytes) fail("read", path, ENOENT);
  return *bytes;
}

int64_t micros(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.wallNow().time_since_epoch()).count();
}

}  // namespace

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("read", path, errno);
  // Drops the file type and keeps the permission, set-id and sticky bits, as fchmod expects.
  return info.st_mode & 07777;
}

bool writeThroughTemporary(const std::string& target, const std::string& content, mode_t mode, Clock& clock,
                           bool noReplace) {
  int64_t stamp = micros(clock);
  std::string temp;
  int fd = -1;
  // Two writes in the same microsecond take the next free stamp.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target + ".tmp-" + std::to_string(stamp + attempt);
    // O_EXCL makes sure the file is new. It starts as 0600, so the content is not exposed to
    // others before fchmod sets the final mode, which the umask does not alter.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) fail("create a temporary file for", target, errno);
  }
  if (fd < 0) fail("create a temporary file for", target, EEXIST);

  // The error number is passed in by value, since close and unlink may overwrite errno. fd is -1
  // once closed, so it is not closed twice.
  auto abandon = [&](const std::string& what, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    fail(what, target, error);
  };
  if (::fchmod(fd, mode) != 0) abandon("keep the mode of", errno);
  if (!writeAll(fd, content)) abandon("write", errno);
  // Flushed before the rename, so that a crash cannot leave the target name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) abandon("flush", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) abandon("write", errno);
  if (noReplace) {
    int error = renameNoReplace(temp, target);
    if (error == EEXIST) {
      ::unlink(temp.c_str());
      return false;
    }
    if (error != 0) abandon("rename to", error);
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    abandon("replace", errno);
  }
  // The rename is a change to the directory, which needs its own flush to last through a crash.
  syncDirectoryOf(target);
  return true;
}

void copyWithMode(const std::string& source, const std::string& backup, Clock& clock) {
  mode_t mode = modeOf(source);
  writeThroughTemporary(backup, readSource(source), mode, clock);
}

std::string backUp(const std::string& source, const std::string& prefix, Clock& clock) {
  mode_t mode = modeOf(source);
  std::string content = readSource(source);
  int64_t stamp = micros(clock);
  // A taken name moves on to the next stamp: if prefix1000 exists, prefix1001 is tried. After 100
  // taken names it fails with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = prefix + std::to_string(stamp + attempt);
    if (writeThroughTemporary(path, content, mode, clock, true)) return path;
  }
  fail("back up", source, EEXIST);
}

}  // namespace harbright::profile_files
