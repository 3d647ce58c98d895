/*
 * Tests how queued console output is paced and cut into pieces. consoleStreamPacingFor maps the
 * queue length to a tier with interval, batch size and catch-up flag, and compactConsoleBacklog
 * turns a count into a short text. SmoothConsoleBuffer holds added text back until a word is
 * followed by a break; what it releases plus what flush returns must give the input again. The
 * tests keep one buffer across several add calls, because pending text carries over from call to
 * call.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "utils/console_stream_pacing.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

TEST(ConsoleStreamPacingTest, TiersChangeJustAfterEachBound) {
  struct Case {
    std::size_t queued;
    int intervalMs;
    int batchSize;
    bool catchingUp;
  };
  // Upper bounds are inclusive, so the rows sit on both sides of each one: 24 still gives interval
  // 107 and batch 1, while 25 gives 80 and 3. Batches keep growing with the queue, but the
  // interval rises again to 67 in the last tier.
  const std::vector<Case> cases = {
      {0, 107, 1, false},    {24, 107, 1, false},      {25, 80, 3, false},    {80, 80, 3, false},
      {81, 67, 8, true},     {240, 67, 8, true},       {241, 60, 24, true},   {800, 60, 24, true},
      {801, 54, 64, true},   {2000, 54, 64, true},     {2001, 54, 192, true}, {8000, 54, 192, true},
      {8001, 67, 512, true}, {1000000, 67, 512, true},
  };
  for (const auto& c : cases) {
    const ConsoleStreamPacing& tier = consoleStreamPacingFor(c.queued);
    EXPECT_EQ(tier.intervalMs(), c.intervalMs) << c.queued;
    EXPECT_EQ(tier.batchSize(), c.batchSize) << c.queued;
    EXPECT_EQ(tier.catchingUp(), c.catchingUp) << c.queued;
  }
  EXPECT_EQ(&consoleStreamPacingFor(30), &consoleStreamPacingFor(80));  // one constant per tier
}

TEST(ConsoleStreamPacingTest, BacklogTextRoundsHalvesUp) {
  struct Case {
    std::size_t count;
    const char* text;
  };
  // Counts below 1000 stay plain, those below 10000 get one decimal, larger ones none. The count
  // picks the form before rounding: 9950 becomes "10.0k" but 10000 "10k", and 999500 becomes
  // "1000k" as there is no larger unit.
  const std::vector<Case> cases = {
      {0, "0"},       {950, "950"},   {999, "999"},   {1000, "1.0k"},   {1234, "1.2k"},    {1249, "1.2k"},
      {1250, "1.3k"}, {9940, "9.9k"}, {9949, "9.9k"}, {9950, "10.0k"},  {9999, "10.0k"},   {10000, "10k"},
      {10499, "10k"}, {10500, "11k"}, {12345, "12k"}, {999499, "999k"}, {999500, "1000k"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactConsoleBacklog(c.count), c.text) << c.count;
  // Adding 500 before dividing would wrap around at the largest 64-bit value and give a tiny
  // result.
  EXPECT_EQ(compactConsoleBacklog(static_cast<std::size_t>(-1)), "18446744073709552k");  // no overflow
}

TEST(SmoothConsoleBufferTest, ReleasesUpToTheLastBreakOnceAWordIsThere) {
  struct Step {
    std::string add;
    std::string released;
    std::string pending;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The part up to the last break must itself hold a word. After "x" and a no-break space are
  // added, the last break is still the blank before "x" with only white space up to it, so nothing
  // is released until the next blank. The literals around "\x0B" are split because a following "c"
  // would be read as a hex digit.
  const std::vector<Case> cases = {
      {"word without a blank, then a blank", {{"word", "", "word"}, {" ", "word ", ""}}},
      {"only blanks stay pending", {{"  \t", "", "  \t"}, {"\n", "", "  \t\n"}, {"go ", "  \t\ngo ", ""}}},
      {"the word being written stays", {{"a b", "a ", "b"}, {"c", "", "bc"}, {"\nd", "bc\n", "d"}}},
      {"all breaks count",
       {{"a\rb", "a\r", "b"},
        {"\x0B"
         "c\x0C",
         "b\x0B"
         "c\x0C",
         ""}}},
      // Unicode blanks are white space for the release test but no break.
      {"no-break space alone",
       {{"\xC2\xA0 ", "", "\xC2\xA0 "}, {"x\xC2\xA0", "", "\xC2\xA0 x\xC2\xA0"}, {" ", "\xC2\xA0 x\xC2\xA0 ", ""}}},
      // A code point split over two texts is whole again at the break.
      {"split code point", {{"caf\xC3", "", "caf\xC3"}, {"\xA9 ok", "caf\xC3\xA9 ", "ok"}}},
      {"empty text", {{"", "", ""}, {"x", "", "x"}, {"", "", "x"}}},
  };
  for (const auto& c : cases) {
    SmoothConsoleBuffer buffer;
    for (const auto& step : c.steps) {
      EXPECT_EQ(buffer.add(step.add), step.released) << c.name << " adding " << step.add;
      EXPECT_EQ(buffer.pending(), step.pending) << c.name << " adding " << step.add;
    }
  }
}

TEST(SmoothConsoleBufferTest, FlushGivesEverythingAndClearDropsIt) {
  SmoothConsoleBuffer buffer;
  // The leading blanks are breaks, but with no word before them they wait together with the text.
  EXPECT_EQ(buffer.add("  par"), "");
  EXPECT_EQ(buffer.add("tial"), "");
  EXPECT_EQ(buffer.flush(), "  partial");
  EXPECT_EQ(buffer.pending(), "");
  EXPECT_EQ(buffer.flush(), "");
  // After a flush the held blanks are gone too: a new word is released alone.
  EXPECT_EQ(buffer.add("next "), "next ");

  EXPECT_EQ(buffer.add(" \n"), "");
  buffer.clear();
  EXPECT_EQ(buffer.pending(), "");
  EXPECT_EQ(buffer.add("w "), "w ");
}

TEST(SmoothConsoleBufferTest, ReleasedTextJoinsBackToTheInput) {
  std::string input;
  for (int i = 0; i < 200; ++i) input += "word" + std::to_string(i) + (i % 7 == 0 ? "\n" : "  ");
  for (std::size_t chunk : {1u, 3u, 64u, 4096u}) {
    SmoothConsoleBuffer buffer;
    std::string out;
    // The input is under 4096 bytes, so the largest chunk adds it in one call. With chunk 1 the
    // first blank after a word releases it, and the second waits for the next word.
    for (std::size_t i = 0; i < input.size(); i += chunk) {
      std::string released = buffer.add(input.substr(i, chunk));
      if (!released.empty()) {
        EXPECT_TRUE(released.back() == ' ' || released.back() == '\n') << chunk;
      }
      out += released;
    }
    // The input ends in two blanks; with chunk 1 the last one is still held here and would be lost
    // without the flush.
    out += buffer.flush();
    EXPECT_EQ(out, input) << chunk;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
