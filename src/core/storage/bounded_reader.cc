/*
 * Opens a path once, checks what was opened, and does all later queries and reads on that same
 * descriptor, so replacing the path meanwhile cannot change which file is read. BoundedFile owns
 * the descriptor, with -1 standing for none. The free functions at the end open, do one thing and
 * close again, passing on nullopt for a missing file. Failures become AppErrors through the two
 * fail helpers.
 */
#include "core/storage/bounded_reader.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/text/text.h"

namespace harbright {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw AppError("Could not read " + path + ": " + why + ".");
}

[[noreturn]] void failErrno(const std::string& path, int error) { fail(path, g_strerror(error)); }

std::string tooLarge(std::size_t maxBytes) { return "larger than " + std::to_string(maxBytes) + " bytes"; }

}  // namespace

std::optional<BoundedFile> BoundedFile::open(const std::string& path) {
  // The type is only known after opening, so the flags must make opening harmless: O_NONBLOCK
  // returns at once on a FIFO without a writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    failErrno(path, error);
  }
  // Owned from here, so the throws below close the descriptor.
  BoundedFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) failErrno(path, errno);
  if (S_ISDIR(st.st_mode)) fail(path, "it is a directory");
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  return file;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
BoundedFile::BoundedFile(BoundedFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _path(std::move(other._path)) {}

BoundedFile& BoundedFile::operator=(BoundedFile&& other) noexcept {
  // Without this test, assigning an object to itself would close its own descriptor.
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(other._fd, -1);
    _path = std::move(other._path);
  }
  return *this;
}

BoundedFile::~BoundedFile() {
  if (_fd >= 0) ::close(_fd);
}

BoundedFileInfo BoundedFile::info() const {
  struct stat st {};
  if (::fstat(_fd, &st) != 0) failErrno(_path, errno);
  BoundedFileInfo out;
  out.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  out.modifiedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  out.mode = st.st_mode & 07777;
  return out;
}

std::string BoundedFile::readAll(std::size_t maxBytes) const {
  // Refuses an oversized file before reading any of it. The reported size is not relied on alone:
  // files under /proc, for instance, report 0 yet have content.
  if (info().size > maxBytes) fail(_path, tooLarge(maxBytes));
  std::string bytes;
  char buffer[16384];
  uint64_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(_fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno(_path, errno);
    }
    if (n == 0) break;
    offset += static_cast<uint64_t>(n);
    // Tested before appending, so bytes never exceeds the cap. A file of exactly maxBytes passes:
    // with a cap of 10, 10 bytes are returned and an 11th throws.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) fail(_path, tooLarge(maxBytes));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string BoundedFile::readRange(uint64_t offset, std::size_t length) const {
  std::string bytes;
  // pread takes a signed off_t; a larger offset would turn negative in the cast, so it is treated
  // as past the end.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return bytes;
  // The full length is allocated up front, whatever the file holds, so callers must keep length
  // reasonable.
  bytes.resize(length);
  std::size_t done = 0;
  while (done < length) {
    uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    ssize_t n = ::pread(_fd, bytes.data() + done, length - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno(_path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the unread zero bytes: asking for 100 bytes at offset 90 of a 120-byte file returns
  // 30.
  bytes.resize(done);
  return bytes;
}

std::optional<std::string> readBoundedFile(const std::string& path, std::size_t maxBytes) {
  std::optional<BoundedFile> file = BoundedFile::open(path);
  if (!file) return std::nullopt;
  return file->readAll(maxBytes);
}

std::optional<std::string> readBoundedUtf8File(const std::string& path, std::size_t maxBytes) {
  std::optional<std::string> bytes = readBoundedFile(path, maxBytes);
  if (bytes && !text::isValidUtf8(*bytes)) fail(path, "the file is not valid UTF-8");
  return bytes;
}

std::optional<BoundedFileInfo> boundedFileInfo(const std::string& path) {
  std::optional<BoundedFile> file = BoundedFile::open(path);
  if (!file) return std::nullopt;
  return file->info();
}

}  // namespace harbright
