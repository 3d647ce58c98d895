/*
 * Renders an uninstall outcome as plain text: a status line, the message and, when there are
 * details, a blank line with dashed rows.
 */
#include "models/tool_uninstall_report.h"

#include "core/text/text.h"

namespace harbright {

std::string ToolUninstallReport::copyText() const {
  std::string out = _f.tool + " uninstall: " + (_f.succeeded ? "completed" : "failed") + "\n";
  out += _f.message + "\n";
  if (!_f.details.empty()) {
    out += "\n";
    for (const auto& line : _f.details) out += "- " + line + "\n";
  }
  return text::trimEnd(out);
}

}  // namespace harbright
