#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace harbright {

// Writes a whole file without a moment in which the target is missing or
// partial: a unique temporary sibling is written, flushed with fsync and
// renamed over the target; the directory is then synced.  The old file is
// never deleted first.  mode applies to a newly created file; an existing
// target's mode is kept.  Throws AppError with the path in its text.
// After a write, temporary siblings of the target that earlier writes left
// behind (killed mid-write) are removed once they are ten minutes old.
void writeFileAtomically(const std::string& path, const std::string& content,
                         std::optional<mode_t> mode = std::nullopt);
// The same for content that write puts into the temporary file's descriptor
// itself, so that a large copy streams; write gives false with errno set
// when it fails.
void writeFileAtomicallyWith(const std::string& path, const std::function<bool(int fd)>& write,
                             std::optional<mode_t> mode = std::nullopt);

// Reads a whole file; std::nullopt when it does not exist.  Throws AppError
// when it exists but cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// Building blocks for writers that need their own temporary names or rename
// rules (profile files keep their backups and refuse to replace a name).
// Writes all of content to fd, retrying on EINTR; false with errno set.
bool writeAllToDescriptor(int fd, const std::string& content);
// fsyncs the directory that holds path, so a rename in it is durable.
void syncParentDirectory(const std::string& path);
// Throws AppError "Could not <what> <path>: <strerror>."
[[noreturn]] void throwFileError(const std::string& what, const std::string& path, int error);

}  // namespace harbright
