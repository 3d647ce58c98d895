#pragma once

#include <string>
#include <vector>

namespace harbright {

// The outcome of one tool uninstall with its step lines.
class ToolUninstallReport {
 public:
  struct Fields {
    std::string tool;  // "uv", "Serena Agent" or "tunnel-client"
    bool succeeded;
    std::string message;
    std::vector<std::string> details;  // the step lines

    bool operator==(const Fields&) const = default;
  };

  explicit ToolUninstallReport(Fields fields) : _f(std::move(fields)) {}

  const std::string& tool() const { return _f.tool; }
  bool succeeded() const { return _f.succeeded; }
  const std::string& message() const { return _f.message; }
  const std::vector<std::string>& details() const { return _f.details; }

  // The text put on the clipboard; no trailing white space.
  std::string copyText() const;

  bool operator==(const ToolUninstallReport&) const = default;

 private:
  Fields _f;
};

}  // namespace harbright
