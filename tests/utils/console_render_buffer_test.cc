/*
 * Feeds styled segments to a ConsoleRenderBuffer through appendSegments, replace and clear, then
 * reads back its lines, line lengths and character total. Each test calls expectConsistent, which
 * recounts the text from the segments and compares it with the buffer's own figures, so stale
 * bookkeeping shows up even when the visible text is right. The tests go from the empty state
 * through line splitting and segment merging to trimming at 5000 lines and 400000 UTF-16 units.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/text.h"
#include "utils/console_log_formatter.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Tone = ConsoleLogTone;
using Segments = std::vector<ConsoleLogSegment>;

const std::string kGrin = "\xF0\x9F\x98\x80";  // two UTF-16 units

// The invariants every operation keeps.
void expectConsistent(const ConsoleRenderBuffer& buffer) {
  // The two size checks are fatal because the loop below uses one index for both vectors. They
  // leave only this helper, so the calling test runs on after a failure.
  ASSERT_GE(buffer.lines().size(), 1u);
  ASSERT_EQ(buffer.lines().size(), buffer.lineLengths().size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < buffer.lines().size(); ++i) {
    std::size_t length = 0;
    for (const auto& segment : buffer.lines()[i]) {
      EXPECT_FALSE(segment.text().empty());
      EXPECT_EQ(segment.text().find('\n'), std::string::npos);
      EXPECT_EQ(segment.text().find('\r'), std::string::npos);
      length += text::utf16Length(segment.text());
    }
    EXPECT_EQ(buffer.lineLengths()[i], length) << "line " << i;
    total += length;
  }
  EXPECT_EQ(buffer.totalCharacters(), total);
  EXPECT_LE(buffer.lines().size(), ConsoleRenderBuffer::maxLines);
  EXPECT_LE(buffer.totalCharacters(), ConsoleRenderBuffer::maxCharacters);
}

// Joins the segments and so ignores tone, bold and where one segment ends; tests that care about
// those compare whole Line values instead.
std::string lineText(const ConsoleRenderBuffer::Line& line) {
  std::string out;
  for (const auto& segment : line) out += segment.text();
  return out;
}

TEST(ConsoleRenderBufferTest, StartsAndClearsAsOneEmptyLine) {
  ConsoleRenderBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  buffer.appendSegments({{"text", Tone::normal}});
  EXPECT_FALSE(buffer.empty());
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  buffer.replace({{"old", Tone::normal}});
  buffer.replace({});
  EXPECT_TRUE(buffer.empty());
  expectConsistent(buffer);

  // A lone line break opens a second line: no text, yet not empty.
  buffer.appendSegments({{"\n", Tone::muted}});
  EXPECT_EQ(buffer.lines().size(), 2u);
  EXPECT_EQ(buffer.totalCharacters(), 0u);
  EXPECT_FALSE(buffer.empty());
  expectConsistent(buffer);
}

TEST(ConsoleRenderBufferTest, SplitsLinesAndExtendsTheLastSegmentOfTheSameStyle) {
  ConsoleRenderBuffer buffer;
  // The first two segments share tone and bold and merge into "one two"; the empty one adds
  // nothing. " three" differs only in bold, yet starts a new segment. "\r\n", a lone "\r" and "\n"
  // each make one break, and the final "\n" opens the fourth line that "six" goes into.
  buffer.appendSegments({{"one ", Tone::info, true},
                         {"two", Tone::info, true},
                         {"", Tone::error},
                         {" three\r\nfour\rfive\n", Tone::info, false},
                         {"six" + kGrin, Tone::error}});
  ASSERT_EQ(buffer.lines().size(), 4u);
  EXPECT_EQ(buffer.lines()[0], (ConsoleRenderBuffer::Line{{"one two", Tone::info, true}, {" three", Tone::info}}));
  EXPECT_EQ(buffer.lines()[1], (ConsoleRenderBuffer::Line{{"four", Tone::info}}));
  EXPECT_EQ(buffer.lines()[2], (ConsoleRenderBuffer::Line{{"five", Tone::info}}));
  EXPECT_EQ(buffer.lines()[3], (ConsoleRenderBuffer::Line{{"six" + kGrin, Tone::error}}));
  EXPECT_EQ(buffer.lineLengths()[3], 5u);  // the emoji counts two
  expectConsistent(buffer);

  // Appending goes on in the last line.
  buffer.appendSegments({{" seven", Tone::error}});
  EXPECT_EQ(buffer.lines()[3], (ConsoleRenderBuffer::Line{{"six" + kGrin + " seven", Tone::error}}));
  expectConsistent(buffer);
}

TEST(ConsoleRenderBufferTest, BadBytesAreDecodedBeforeTheyAreKept) {
  ConsoleRenderBuffer buffer;
  // The explicit length 4 keeps the NUL byte inside the string. The NUL is dropped and the invalid
  // byte 0xFF becomes U+FFFD, three bytes in UTF-8.
  buffer.appendSegments({{std::string("a\0b\xFF", 4), Tone::normal}});
  EXPECT_EQ(lineText(buffer.lines()[0]), "ab\xEF\xBF\xBD");
  expectConsistent(buffer);
}

TEST(ConsoleRenderBufferTest, DropsTheOldestLinesBeyondTheLineCap) {
  ConsoleRenderBuffer buffer;
  Segments segments;
  for (int i = 0; i < 5000; ++i) segments.emplace_back("line " + std::to_string(i) + "\n", Tone::normal);
  segments.emplace_back("last", Tone::normal);  // the 5001st line
  buffer.replace(segments);
  ASSERT_EQ(buffer.lines().size(), 5000u);
  EXPECT_EQ(lineText(buffer.lines().front()), "line 1");
  EXPECT_EQ(lineText(buffer.lines().back()), "last");
  expectConsistent(buffer);

  // Batches keep trimming from the front.
  buffer.appendSegments({{"\nmore\nand more", Tone::muted}});
  EXPECT_EQ(buffer.lines().size(), 5000u);
  EXPECT_EQ(lineText(buffer.lines().front()), "line 3");
  EXPECT_EQ(lineText(buffer.lines().back()), "and more");
  expectConsistent(buffer);
}

TEST(ConsoleRenderBufferTest, KeepsAtMostTheCharacterCap) {
  struct Case {
    const char* name;
    Segments segments;
    std::vector<std::string> lines;  // the expected texts
    std::size_t total;
  };
  const std::string a300 = std::string(300000, 'a');
  const std::string b300 = std::string(300000, 'b');
  // Whole lines go first: 600000 units in two lines lose the first line entirely, though part of
  // it would fit. Only a single remaining line is cut inside: 500000 units lose 100000 at the
  // front. In the emoji case 1 + 2 + 399999 = 400002 units; cutting 2 would land inside the pair,
  // so 3 go.
  const std::vector<Case> cases = {
      {"two long lines leave the second", {{a300 + "\n", Tone::normal}, {b300, Tone::normal}}, {b300}, 300000},
      {"one line keeps its tail", {{std::string(500000, 'x'), Tone::normal}}, {std::string(400000, 'x')}, 400000},
      {"the tail spans segments",
       {{std::string(300000, 'c'), Tone::normal}, {std::string(200000, 'd'), Tone::error}},
       {std::string(200000, 'c') + std::string(200000, 'd')},
       400000},
      // The cut would split a surrogate pair: the pair goes, one unit less stays.
      {"emoji at the cut",
       {{"x" + kGrin + std::string(399999, 'e'), Tone::normal}},
       {std::string(399999, 'e')},
       399999},
      {"exactly at the cap", {{std::string(400000, 'f'), Tone::normal}}, {std::string(400000, 'f')}, 400000},
  };
  for (const auto& c : cases) {
    ConsoleRenderBuffer buffer;
    buffer.replace(c.segments);
    ASSERT_EQ(buffer.lines().size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing strings of several hundred
      // thousand characters.
      EXPECT_TRUE(lineText(buffer.lines()[i]) == c.lines[i]) << c.name << " line " << i;
    }
    EXPECT_EQ(buffer.totalCharacters(), c.total) << c.name;
    expectConsistent(buffer);
  }

  // The styles of the kept segments survive the single-line trim.
  ConsoleRenderBuffer buffer;
  // The cut of 100000 units falls within the first segment, so both segments remain, the first one
  // shorter.
  buffer.replace({{std::string(300000, 'c'), Tone::normal}, {std::string(200000, 'd'), Tone::error, true}});
  ASSERT_EQ(buffer.lines()[0].size(), 2u);
  EXPECT_EQ(buffer.lines()[0][0].tone(), Tone::normal);
  EXPECT_EQ(buffer.lines()[0][1].tone(), Tone::error);
  EXPECT_TRUE(buffer.lines()[0][1].bold());
}

TEST(ConsoleRenderBufferTest, LongStreamsStayWithinBothCaps) {
  ConsoleRenderBuffer buffer;
  // The 12800 words far exceed the character cap, while roughly every fifth word ends a line,
  // giving fewer than 5000 lines in total. Trimming is therefore driven by the characters here.
  for (int batch = 0; batch < 200; ++batch) {
    Segments segments;
    for (int i = 0; i < 64; ++i) {
      std::string word = std::string(static_cast<std::size_t>(1 + (batch * 7 + i) % 400), 'w') +
                         ((batch + i) % 5 == 0 ? "\n" : " ");
      // Bold flips from one word to the next, also across batches, so neighbouring words never
      // merge and the buffer handles many small segments.
      segments.emplace_back(word, i % 3 == 0 ? Tone::accent : Tone::normal, i % 2 == 0);
    }
    buffer.appendSegments(segments);
  }
  expectConsistent(buffer);
  // Dropping a whole line can overshoot the cap by less than that line's length. Lines hold a few
  // words of at most 400 letters, so the total stays within a few thousand of 400000.
  EXPECT_GT(buffer.totalCharacters(), 390000u);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
