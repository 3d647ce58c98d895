#pragma once

#include <string>
#include <vector>

namespace harbright {

// The outcome of one tool uninstall with its step lines.
struct ToolUninstallReport {
  std::string tool;  // "uv", "Serena Agent" or "tunnel-client"
  bool succeeded;
  std::string message;
  std::vector<std::string> details;

  // The text put on the clipboard; no trailing white space.
  std::string copyText() const;

  bool operator==(const ToolUninstallReport&) const = default;
};

}  // namespace harbright
