#include "models/tool_uninstall_report.h"

#include "core/text/text.h"

namespace harbright {

std::string ToolUninstallReport::copyText() const {
  std::string out = tool + " uninstall: " + (succeeded ? "completed" : "failed") + "\n";
  out += message + "\n";
  if (!details.empty()) {
    out += "\n";
    for (const auto& line : details) out += "- " + line + "\n";
  }
  return text::trimEnd(out);
}

}  // namespace harbright
