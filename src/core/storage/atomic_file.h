#pragma once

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
void writeFileAtomically(const std::string& path, const std::string& content, std::optional<mode_t> mode = std::nullopt);

// Reads a whole file; std::nullopt when it does not exist.  Throws AppError
// when it exists but cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace harbright
