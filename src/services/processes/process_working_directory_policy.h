#pragma once

#include <string>

namespace harbright {

class ProcessWorkingDirectoryPolicy {
 public:
  // The first of primary and secondaryDirectory that, trimmed and made
  // absolute, is an existing directory; else the system's temporary folder.
  static std::string forLongRunningChild(const std::string& primary, const std::string& secondaryDirectory = "");
};

}  // namespace harbright
