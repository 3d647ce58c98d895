#pragma once

// Builds zip archives for tests, hostile ones included.

#include <string>
#include <vector>

namespace harbright::test {

struct ArchiveEntry {
  enum class Kind { file, directory, symlink, hardlink, characterDevice };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::file;
  unsigned mode = 0755;
};

// format: "zip" (default) or "tar".
void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, const std::string& format = "zip");

// Lower-case hexadecimal SHA-256 of a file's bytes.
std::string sha256OfFile(const std::string& path);

}  // namespace harbright::test
