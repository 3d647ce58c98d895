#pragma once

// Extracting a downloaded archive (zip, tar and the other formats libarchive
// reads) into a folder without letting any entry escape it.  Only plain
// files and directories are written; links, devices, absolute names and ".."
// components refuse the whole archive, and the number of entries and the
// bytes written are capped.

#include <cstdint>
#include <string>

namespace harbright {

struct ExtractLimits {
  uint64_t maxEntries = 10000;
  uint64_t maxTotalBytes = 1024ull * 1024 * 1024;
};

// Throws AppError with the reason.  What was written before a refusal stays;
// the caller removes the folder.
void extractArchiveSafely(const std::string& archivePath, const std::string& targetDirectory,
                          ExtractLimits limits = {});

}  // namespace harbright
