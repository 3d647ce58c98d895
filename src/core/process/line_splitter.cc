/*
 * Cuts each chunk at line ends and carries the unfinished tail, and a CR just seen, over to the
 * next call.
 */
#include "core/process/line_splitter.h"

#include "core/text/text.h"

namespace harbright {

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  for (char c : chunk) {
    // With "a\r" then "\nb", the CR has already ended "a", so this LF is dropped.
    if (c == '\n' && _afterCr) {
      _afterCr = false;
      continue;
    }
    _afterCr = c == '\r';
    if (c == '\n' || c == '\r') {
      // Decoding waits for the whole line, so a character split between chunks stays intact.
      lines.push_back(text::decodeLenient(_partial));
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
  std::string line = text::decodeLenient(_partial);
  _partial.clear();
  return line;
}

}  // namespace harbright
