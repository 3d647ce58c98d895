#pragma once

// Reading files that other programs own (logs, profile files, configuration)
// without letting them stall or flood the loop: only regular files are read,
// they are opened non-blocking (a FIFO or device at the path cannot block)
// and close-on-exec, and every read is capped.
//
// Convention: std::nullopt means "no file at this path" (ENOENT, ENOTDIR);
// anything else that prevents the read (a directory, FIFO or device at the
// path, no permission, a file above the cap, an I/O error) throws AppError
// whose text names the path.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace harbright {

struct BoundedFileInfo {
  uint64_t size = 0;
  std::chrono::system_clock::time_point modifiedAt;
  mode_t mode = 0;  // permission bits only
};

// An open regular file.  Movable, not copyable; closes on destruction.
class BoundedFile {
 public:
  static std::optional<BoundedFile> open(const std::string& path);

  BoundedFile(BoundedFile&& other) noexcept;
  BoundedFile& operator=(BoundedFile&& other) noexcept;
  BoundedFile(const BoundedFile&) = delete;
  BoundedFile& operator=(const BoundedFile&) = delete;
  ~BoundedFile();

  const std::string& path() const { return _path; }
  // Taken afresh from the open file on each call.
  BoundedFileInfo info() const;
  // The whole file; throws when it holds more than maxBytes (checked while
  // reading too, so a file that grows meanwhile is still caught).
  std::string readAll(std::size_t maxBytes) const;
  // At most length bytes from offset (fewer at the end of the file; empty
  // past it), by pread, so the file position is not used.
  std::string readRange(uint64_t offset, std::size_t length) const;

 private:
  BoundedFile(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}
  int _fd = -1;
  std::string _path;
};

// The whole regular file at path, at most maxBytes.
std::optional<std::string> readBoundedFile(const std::string& path, std::size_t maxBytes);
// The same, and throws AppError when the bytes are not valid UTF-8.
std::optional<std::string> readBoundedUtf8File(const std::string& path, std::size_t maxBytes);
// Size, modification time and mode of the regular file at path.
std::optional<BoundedFileInfo> boundedFileInfo(const std::string& path);

}  // namespace harbright
