#pragma once

// Path texts as the tunnel client and Serena are given them.

#include <string>

namespace harbright {

// An absolute path unchanged; a relative one joined to the working
// directory.  No "." or ".." segment is resolved.
std::string absolutePath(const std::string& path);
// absolutePath with every backslash turned into "/".
std::string absoluteForwardSlashes(const std::string& path);

}  // namespace harbright
