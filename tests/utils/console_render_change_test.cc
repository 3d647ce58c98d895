/*
 * Checks that a view can follow a ConsoleRenderBuffer from its change records alone. Mirror plays
 * the part of such a view: it starts with one empty line, takes what takeChanges returns and
 * either rereads the whole buffer on a reset or replays the steps in order. The result is compared
 * with linesOf, which breaks the buffer's lines into the same styled characters. Records have to
 * be applied in the order they were taken, and a reset before the buffer changes again, since it
 * reads the buffer's current lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/console_log_formatter.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Tone = ConsoleLogTone;
using Kind = ConsoleRenderChange::Step::Kind;

// A view that keeps styled characters per line, as a text view does.
struct StyledChar {
  std::string text;  // one code point
  Tone tone;
  bool bold;
  bool operator==(const StyledChar&) const = default;
};
using MirrorLine = std::vector<StyledChar>;

// Splits UTF-8 into code points by attaching the continuation bytes (binary 10xxxxxx) to the byte
// before them. The four bytes F0 9F 98 80 thus give one entry, while a plain letter gives one
// entry per byte.
std::vector<StyledChar> chars(const std::string& text, Tone tone, bool bold) {
  std::vector<StyledChar> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back({text.substr(i, n), tone, bold});
    i += n;
  }
  return out;
}

// Going down to single characters makes segment borders irrelevant: two appended pieces of one
// style equal the single merged segment the buffer may hold.
std::vector<MirrorLine> linesOf(const ConsoleRenderBuffer& buffer) {
  std::vector<MirrorLine> out;
  for (const auto& line : buffer.lines()) {
    MirrorLine mirror;
    for (const auto& segment : line) {
      auto piece = chars(segment.text(), segment.tone(), segment.bold());
      mirror.insert(mirror.end(), piece.begin(), piece.end());
    }
    out.push_back(std::move(mirror));
  }
  return out;
}

class Mirror {
 public:
  void apply(const ConsoleRenderChange& change, const ConsoleRenderBuffer& buffer) {
    // A reset stands for everything recorded so far, so it must come without steps; replaying
    // steps on top of the fresh copy would add text twice.
    if (change.reset) {
      EXPECT_TRUE(change.steps.empty());
      lines = linesOf(buffer);
      ++resets;
      return;
    }
    for (const auto& step : change.steps) {
      switch (step.kind) {
        case Kind::append: {
          EXPECT_EQ(step.text.find('\n'), std::string::npos);
          auto piece = chars(step.text, step.tone, step.bold);
          // Text goes into the last line, which exists because the mirror starts with one line and
          // the drop step below must leave at least one.
          lines.back().insert(lines.back().end(), piece.begin(), piece.end());
          break;
        }
        case Kind::lineBreak:
          lines.emplace_back();
          break;
        case Kind::dropLines:
          // Strictly less: dropping all lines would leave no last line for the next append. A
          // failure here ends only apply, not the test.
          ASSERT_LT(step.count, lines.size());
          lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(step.count));
          break;
        case Kind::cutFront:
          // A cut applies only while there is a single line, so it has to be replayed before any
          // later line break. The count is taken as code points, the unit of the mirror's entries,
          // although the buffer's cap counts UTF-16 units.
          ASSERT_EQ(lines.size(), 1u);
          ASSERT_LE(step.count, lines[0].size());
          lines[0].erase(lines[0].begin(), lines[0].begin() + static_cast<std::ptrdiff_t>(step.count));
          break;
      }
    }
  }
  std::vector<MirrorLine> lines{MirrorLine{}};
  int resets = 0;
};

std::string manyLines(int count, const std::string& tag) {
  std::string out;
  for (int i = 0; i < count; ++i) out += tag + std::to_string(i) + "\n";
  return out;
}

TEST(ConsoleRenderChangeTest, AppliedRecordsMirrorTheBufferThroughAppendsAndTrims) {
  const std::string grin = "\xF0\x9F\x98\x80";  // two UTF-16 units, one code point
  using Batch = std::vector<ConsoleLogSegments>;
  struct Case {
    const char* name;
    Batch batches;  // each one appendSegments; taken after each when takeEach
    bool takeEach;
  };
  // In the late case 4000 lines plus 1500 leave 5501 with the open one, so 501 are dropped at the
  // front. In the long-line case 300000 + 2 + 150000 units exceed the cap by 50002, the ten "z"
  // force a further cut of 10, and the last batch pushes the whole first line out.
  const std::vector<Case> cases = {
      {"styles and breaks",
       {{{"INFO", Tone::info, true}, {"  ", Tone::muted}, {"start\nnext", Tone::normal}},
        {{" more", Tone::normal}, {"\n\n", Tone::muted}, {"", Tone::error}},
        {{"a\r\nb\rc", Tone::warning}}},
       true},
      {"lines dropped at the front, taken late",
       {{{manyLines(4000, "a"), Tone::normal}}, {{manyLines(1500, "b"), Tone::accent, true}}, {{"end", Tone::error}}},
       false},
      {"single long line cut from the front, then more lines",
       {{{std::string(300000, 'x'), Tone::normal}, {grin + std::string(150000, 'y'), Tone::success}},
        {{std::string(10, 'z'), Tone::timestamp, true}},
        {{"\nfresh\n", Tone::muted}, {std::string(99999, 'q'), Tone::normal}}},
       false},
      {"same, taken after each batch",
       {{{std::string(300000, 'x'), Tone::normal}, {grin + std::string(150000, 'y'), Tone::success}},
        {{std::string(10, 'z'), Tone::timestamp, true}},
        {{"\nfresh\n", Tone::muted}, {std::string(99999, 'q'), Tone::normal}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleRenderBuffer buffer;
    buffer.trackChanges(true);
    Mirror mirror;
    // Turning tracking on makes the first record a reset; this is the one reset counted below.
    mirror.apply(buffer.takeChanges(), buffer);
    for (const auto& batch : c.batches) {
      buffer.appendSegments(batch);
      if (c.takeEach) mirror.apply(buffer.takeChanges(), buffer);
    }
    // With takeEach the record is already empty here, so this call must change nothing and must
    // not count as a reset.
    mirror.apply(buffer.takeChanges(), buffer);
    EXPECT_EQ(mirror.resets, 1) << "only the first look reads the lines whole";
    EXPECT_TRUE(mirror.lines == linesOf(buffer));
    EXPECT_FALSE(buffer.hasChanges());
  }
}

TEST(ConsoleRenderChangeTest, ReplaceAndClearAskForAWholeRead) {
  ConsoleRenderBuffer buffer;
  // Text added before tracking leaves no record and reaches the mirror only through the first
  // reset.
  buffer.appendSegments({{"before tracking", Tone::normal}});
  EXPECT_FALSE(buffer.hasChanges());
  buffer.trackChanges(true);
  Mirror mirror;
  mirror.apply(buffer.takeChanges(), buffer);
  EXPECT_TRUE(mirror.lines == linesOf(buffer));

  buffer.appendSegments({{" one", Tone::normal}});
  // The replace in the middle turns the whole record into a reset, covering the append before it
  // and the one after it.
  buffer.replace({{"replaced\ntext", Tone::accent}});
  buffer.appendSegments({{" after", Tone::normal}});
  ConsoleRenderChange change = buffer.takeChanges();
  EXPECT_TRUE(change.reset);
  mirror.apply(change, buffer);
  EXPECT_TRUE(mirror.lines == linesOf(buffer));

  buffer.clear();
  change = buffer.takeChanges();
  EXPECT_TRUE(change.reset);
  mirror.apply(change, buffer);
  EXPECT_TRUE(mirror.lines == linesOf(buffer));
  // Taking a record empties it, so a second take right away no longer asks for a reset.
  EXPECT_FALSE(buffer.takeChanges().reset);
}

TEST(ConsoleRenderChangeTest, RecordNobodyTakesStaysBounded) {
  ConsoleRenderBuffer buffer;
  buffer.trackChanges(true);
  (void)buffer.takeChanges();
  // 50 batches of 20000 letters make 1000000 characters, well past the cap of 400000, so the
  // pending steps are given up for a reset.
  for (int i = 0; i < 50; ++i) buffer.appendSegments({{std::string(20000, 'a') + "\n", Tone::normal}});
  ConsoleRenderChange change = buffer.takeChanges();
  EXPECT_TRUE(change.reset) << "past the buffer's own cap the view reads the lines whole";
  EXPECT_TRUE(change.steps.empty());
  buffer.trackChanges(false);
  buffer.appendSegments({{"untracked", Tone::normal}});
  EXPECT_FALSE(buffer.hasChanges());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
