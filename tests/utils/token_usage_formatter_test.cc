/*
 * Checks formatEstimatedTokens, which shortens a token count to three decimals with a unit, first
 * over a table of edge values and then under a locale whose decimal sign is a comma.
 */
#include "utils/token_usage_formatter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>

#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

TEST(TokenUsageFormatterTest, ShortApproximateTexts) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // The unit is chosen after rounding: 999'999'500 is 999.9995M, which would round to 1000.000, so
  // B is used. K needs no such step, since three decimals show thousands exactly.
  const Case cases[] = {
      {0, "≈0"},
      {-5, "≈-5"},
      {-1'000'000, "≈-1000000"},  // negative numbers stay whole
      {999, "≈999"},
      {1'000, "≈1.000K"},
      {1'234, "≈1.234K"},
      {999'999, "≈999.999K"},
      {1'000'000, "≈1.000M"},
      {1'062'500, "≈1.063M"},  // a tie rounds up
      {1'000'500, "≈1.001M"},  // 1.0005 has no exact binary form: still up
      {1'000'499, "≈1.000M"},
      {999'999'499, "≈999.999M"},
      {999'999'500, "≈1.000B"},  // M would read 1000.000
      {999'999'500'000, "≈1.000T"},
      {1'000'000'000'000'000, "≈1000.000T"},  // no unit above T
      {std::numeric_limits<std::int64_t>::max(), "≈9223372.037T"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatEstimatedTokens(c.n), c.text) << c.n;
}

TEST(TokenUsageFormatterTest, ADecimalCommaLocaleStillWritesAPoint) {
  test::TempDir dir;
  std::string build = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "cannot build a comma-decimal locale here";
  test::ScopedEnv locpath("LOCPATH", dir.path().c_str());
  // A later setlocale call may overwrite the returned string, so it is copied.
  std::string previous = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "comma-decimal locale not loadable";
  std::string text = formatEstimatedTokens(1'234'567);
  // Restored before the check, so that later tests run under the previous locale.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(text, "≈1.235M");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
