#pragma once

// Small questions about paths and the process's own directories, asked the
// same way wherever the services need them.

#include <optional>
#include <string>

namespace harbright {

// stat follows links: a link to a directory is a directory, a link to a
// file is a file; a dangling link is neither.
bool isDirectory(const std::string& path);
// Anything there that is not a directory.
bool existsAsFile(const std::string& path);
// Something is there, a dangling link included (lstat).
bool entryExists(const std::string& path);

// The parent folder of path, as GLib names it ("." for a bare name).
std::string directoryOf(const std::string& path);

// HOME, else USERPROFILE; nullopt when neither is set.
std::optional<std::string> homeDirectory();
std::string currentDirectory();

}  // namespace harbright
