/*
 * Feeds chunks of text to a LineSplitter and compares the lines it gives back with the expected
 * ones. The table test goes through split(), which feeds the chunks in order and then takes from
 * finish() whatever no line end has closed. The second test looks at each feed() result by itself,
 * since split() hides which call gave out a line.
 */
#include "core/process/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // the unterminated last line included
};

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    for (auto& line : splitter.feed(chunk)) lines.push_back(line);
  }
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

TEST(LineSplitterTest, SplitsAtEveryKindOfLineEnd) {
  using namespace std::string_literals;
  // The NUL case needs the s suffix: as a plain literal the string would end at the NUL and only
  // "a" would reach the splitter.
  const std::vector<SplitCase> cases = {
      {"lf", {"a\nb\n"}, {"a", "b"}},
      {"cr", {"a\rb\r"}, {"a", "b"}},
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"crlf split between chunks", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
      {"cr cr is two breaks", {"a\r\rb\n"}, {"a", "", "b"}},
      {"lf cr is two breaks", {"a\n\rb"}, {"a", "", "b"}},
      {"empty lines kept", {"\n\n"}, {"", ""}},
      {"trailing partial line", {"a\nrest"}, {"a", "rest"}},
      {"line across chunks", {"he", "llo", "\n"}, {"hello"}},
      {"nul dropped", {"a\0b\n"s}, {"ab"}},
      {"invalid utf-8 replaced",
       {"a\xff"
        "b\n"},
       {"a\xEF\xBF\xBD"
        "b"}},
      {"code point split between chunks", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}},
      {"truncated code point at the end", {"ok\n\xE2\x82"}, {"ok", "\xEF\xBF\xBD"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.chunks), c.lines) << c.name;
  }
}

TEST(LineSplitterTest, CrAtTheEndOfAChunkEndsTheLineAtOnce) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.feed("50%\r"), std::vector<std::string>{"50%"});
  // The leading LF completes the CR of the chunk before; counted as a break of its own, it would
  // put an empty line before "60%".
  EXPECT_EQ(splitter.feed("\n60%\r"), std::vector<std::string>{"60%"});
  EXPECT_FALSE(splitter.finish().has_value());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
