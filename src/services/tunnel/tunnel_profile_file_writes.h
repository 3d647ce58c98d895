#pragma once

// Writing tunnel profile files, which the tunnel client owns and the user
// may edit: every replacement goes through a temporary sibling named with
// ".tmp-" and the time in microseconds, carries the source's mode (profile
// files may hold secrets), is flushed and renamed into place, and leaves no
// temporary file behind when it fails.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/async/clock.h"

namespace harbright::profile_files {

// The most of a profile file that is read; a larger file is no profile.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// The permission bits of an existing file; AppError when it cannot be read.
mode_t modeOf(const std::string& path);

// Writes content to target through target + ".tmp-" + stamp.  noReplace:
// the rename fails instead of replacing a file that is there by then, and
// the result is false; otherwise the result is true.  AppError on every
// other failure.
bool writeThroughTemporary(const std::string& target, const std::string& content, mode_t mode, Clock& clock,
                           bool noReplace = false);

// Copies source to backup (replacing an older backup) with source's mode.
void copyWithMode(const std::string& source, const std::string& backup, Clock& clock);

// Copies source to prefix + stamp, a new file beside it; returns its path.
std::string backUp(const std::string& source, const std::string& prefix, Clock& clock);

}  // namespace harbright::profile_files
