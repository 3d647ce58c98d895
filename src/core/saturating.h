#pragma once

#include <cstdint>
#include <limits>

namespace harbright {

// a + b, held at the largest or smallest value instead of wrapping: totals
// read from outside never turn negative by overflow.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace harbright
