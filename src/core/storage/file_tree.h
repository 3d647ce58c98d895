#pragma once

// Temporary folders and their removal.

#include <string>

namespace harbright {

// A new private directory (mode 0700) made with mkdtemp inside parent, whose
// name is prefix followed by random characters.  Throws AppError.
std::string makeTemporaryDirectory(const std::string& parent, const std::string& prefix);

// Removes a directory tree without following symbolic links: a link is
// removed itself, never what it points to.  Errors are ignored.
void removeTreeNoFollow(const std::string& path);

}  // namespace harbright
