#pragma once

// Splits a byte stream into lines as it arrives.  LF, CR and CRLF each end one
// line, also when a CRLF is split between two chunks; lines are decoded
// leniently as UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbright {

class LineSplitter {
 public:
  // The lines that the chunk completes, in order.
  std::vector<std::string> feed(std::string_view chunk);
  // The unterminated last line at the end of the stream, if any.
  std::optional<std::string> finish();

 private:
  std::string _partial;
  bool _afterCr = false;  // an LF right after a CR ends no further line
};

}  // namespace harbright
