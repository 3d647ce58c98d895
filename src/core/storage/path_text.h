#pragma once

// Path texts as the tunnel client and Serena are given them.

#include <string>

namespace harbright {

// The path made absolute against the working directory, with every
// backslash turned into "/".
std::string absoluteForwardSlashes(const std::string& path);

}  // namespace harbright
