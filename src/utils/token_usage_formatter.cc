#include "utils/token_usage_formatter.h"

#include <array>
#include <charconv>

namespace harbright {

namespace {

struct Unit {
  std::int64_t value;
  char letter;
};
constexpr std::array<Unit, 4> kUnits{{{1'000'000'000'000, 'T'}, {1'000'000'000, 'B'}, {1'000'000, 'M'}, {1'000, 'K'}}};

std::string decimal(std::int64_t value) {
  std::array<char, 24> buffer{};
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// n / unit in thousandths, rounded to nearest with a tie rounding up, in
// integers: 1,062,500 gives 1063 (printf's binary rounding of 1.0625 gives
// 1.062, and of 1.0005 would give 1.000).
std::int64_t thousandths(std::int64_t n, std::int64_t unit) {
  const std::int64_t step = unit / 1000;
  return static_cast<std::int64_t>((static_cast<unsigned __int128>(n) + step / 2) / step);
}

}  // namespace

std::string formatEstimatedTokens(std::int64_t n) {
  if (n < 1000) return "≈" + decimal(n);
  std::size_t index = 0;
  while (kUnits[index].value > n) ++index;  // K is at most n here
  std::int64_t q = thousandths(n, kUnits[index].value);
  // 999.9995 and above would read 1000.000: the next larger unit instead.
  if (index > 0 && q >= 1'000'000) {
    --index;
    q = thousandths(n, kUnits[index].value);
  }
  std::string fraction = decimal(q % 1000);
  return "≈" + decimal(q / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction + kUnits[index].letter;
}

}  // namespace harbright
