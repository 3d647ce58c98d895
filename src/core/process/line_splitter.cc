#include "core/process/line_splitter.h"

#include <glib.h>

namespace harbright {

namespace process_detail {

std::string decodeOutput(std::string_view bytes) {
  std::string withoutNul;
  withoutNul.reserve(bytes.size());
  for (char c : bytes) {
    if (c != '\0') withoutNul.push_back(c);
  }
  if (g_utf8_validate(withoutNul.data(), static_cast<gssize>(withoutNul.size()), nullptr)) return withoutNul;
  gchar* valid = g_utf8_make_valid(withoutNul.data(), static_cast<gssize>(withoutNul.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace process_detail

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  for (char c : chunk) {
    if (c == '\n' && _afterCr) {
      _afterCr = false;
      continue;
    }
    _afterCr = c == '\r';
    if (c == '\n' || c == '\r') {
      lines.push_back(process_detail::decodeOutput(_partial));
      _partial.clear();
    } else {
      _partial.push_back(c);
    }
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  _afterCr = false;
  if (_partial.empty()) return std::nullopt;
  std::string line = process_detail::decodeOutput(_partial);
  _partial.clear();
  return line;
}

}  // namespace harbright
