/*
 * Checks how console log text is cut to size, split into toned segments, broken into short tokens
 * and compared with an earlier snapshot. Most tests run a table of cases and name the failing one
 * in the message. Segments are compared through describe(), which covers text, tone and boldness,
 * while size tests use joined() to look at the text alone. Lengths and cuts are counted in UTF-16
 * units although the strings are UTF-8, so an emoji of four bytes counts as two.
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

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

std::string joined(const Segments& segments) {
  std::string out;
  for (const auto& segment : segments) out += segment.text();
  return out;
}

std::string describe(const Segments& segments) {
  // Indexed by the tone's numeric value, so the order must follow the enum; a new tone needs its
  // name here at the same position.
  static const char* names[] = {"normal", "muted", "timestamp", "info", "success", "warning", "error", "accent"};
  std::string out;
  for (const auto& s : segments) {
    out += "[" + s.text() + "|" + names[static_cast<int>(s.tone())] + (s.bold() ? "|bold" : "") + "]";
  }
  return out;
}

TEST(ConsoleLogFormatterTest, LineShapesGiveTheirSegments) {
  struct Case {
    const char* name;
    std::string text;
    Segments expected;
  };
  // A level followed by a time makes a Serena line. If " - " ends a logger part, the message alone
  // sets its tone, so "all good" is normal after ERROR; without a logger the whole line counts and
  // the same words turn out as an error. Lower-case "warn" is no level, so that line falls back to
  // plain text with an inline time and takes its warning tone from the keyword. In JSON records
  // the marks between fields carry the tone of the line, and keys and quotes are muted. "\r\n" and
  // a lone "\r" both come out as "\n", and a run of breaks is one segment.
  const std::vector<Case> cases = {
      {"Serena line with thread and logger",
       "INFO  2025-01-02 03:04:05,678 [MainThread] serena.agent:run:12 - Tool call completed",
       {{"INFO", Tone::info, true},
        {"  ", Tone::muted},
        {"2025-01-02 03:04:05,678", Tone::timestamp, true},
        {" [MainThread]", Tone::muted},
        {" serena.agent:run:12 - ", Tone::accent},
        {"Tool call completed", Tone::success}}},
      {"message tone looks at the message alone",
       "ERROR 2025-01-02 03:04:05 worker - all good",
       {{"ERROR", Tone::error, true},
        {" ", Tone::muted},
        {"2025-01-02 03:04:05", Tone::timestamp, true},
        {" worker - ", Tone::accent},
        {"all good", Tone::normal}}},
      {"without a logger the whole line decides",
       "ERROR 2025-01-02T03:04:05.1 all good",
       {{"ERROR", Tone::error, true},
        {" ", Tone::muted},
        {"2025-01-02T03:04:05.1", Tone::timestamp, true},
        {" all good", Tone::error}}},
      {"Serena line ending after the time",
       "WARN 2025-01-02 03:04:05",
       {{"WARN", Tone::warning, true}, {" ", Tone::muted}, {"2025-01-02 03:04:05", Tone::timestamp, true}}},
      {"level is case-sensitive",
       "warn 2025-01-02 03:04:05",
       {{"warn ", Tone::warning}, {"2025-01-02 03:04:05", Tone::timestamp, true}}},
      {"CRITICAL and DEBUG levels",
       "CRITICAL 2025-01-02 03:04:05 x\nDEBUG 2025-01-02 03:04:05 y",
       {{"CRITICAL", Tone::error, true},
        {" ", Tone::muted},
        {"2025-01-02 03:04:05", Tone::timestamp, true},
        {" x", Tone::error},
        {"\n", Tone::muted},
        {"DEBUG", Tone::info, true},
        {" ", Tone::muted},
        {"2025-01-02 03:04:05", Tone::timestamp, true},
        {" y", Tone::normal}}},
      {"JSON record",
       R"({"time":"2025-01-02T03:04:05Z","level":"warning","msg":"Tool failed"})",
       {{"{", Tone::error},
        {R"("time":")", Tone::muted},
        {"2025-01-02T03:04:05Z", Tone::timestamp, true},
        {R"(")", Tone::muted},
        {",", Tone::error},
        {R"("level":")", Tone::muted},
        {"warning", Tone::warning, true},
        {R"(")", Tone::muted},
        {",", Tone::error},
        {R"("msg":")", Tone::muted},
        {"Tool failed", Tone::error},
        {R"(")", Tone::muted},
        {"}", Tone::error}}},
      {"JSON value with escaped quotes, key in capitals",
       R"({"MSG" : "say \"hi\" now", "Level": "Info"})",
       {{"{", Tone::normal},
        {R"("MSG" : ")", Tone::muted},
        {R"(say \"hi\" now)", Tone::normal},
        {R"(")", Tone::muted},
        {", ", Tone::normal},
        {R"("Level": ")", Tone::muted},
        {"Info", Tone::info, true},
        {R"(")", Tone::muted},
        {"}", Tone::normal}}},
      {"bracketed time",
       "[12:00:01] Request received",
       {{"[", Tone::muted},
        {"12:00:01", Tone::timestamp, true},
        {"]", Tone::muted},
        {" Request received", Tone::accent}}},
      {"bracket text need not be a time, inline times after it",
       "[health] ok at 2025-01-02 03:04:05+02:00 ready",
       {{"[", Tone::muted},
        {"health", Tone::timestamp, true},
        {"]", Tone::muted},
        {" ok at ", Tone::success},
        {"2025-01-02 03:04:05+02:00", Tone::timestamp, true},
        {" ready", Tone::success}}},
      {"generic text with two inline times",
       "from 2025-01-02 03:04:05 to 2025-01-02T03:04:06.5+0200",
       {{"from ", Tone::normal},
        {"2025-01-02 03:04:05", Tone::timestamp, true},
        {" to ", Tone::normal},
        {"2025-01-02T03:04:06.5+0200", Tone::timestamp, true}}},
      {"line breaks", "a\n\nb", {{"a", Tone::normal}, {"\n\n", Tone::muted}, {"b", Tone::normal}}},
      {"one line break", "\n", {{"\n", Tone::muted}}},
      {"carriage returns",
       "a\r\nb\rc",
       {{"a", Tone::normal}, {"\n", Tone::muted}, {"b", Tone::normal}, {"\n", Tone::muted}, {"c", Tone::normal}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    // Comparing descriptions makes a failure print readable segments.
    EXPECT_EQ(describe(formatConsoleLog(c.text)), describe(c.expected)) << c.name;
  }
}

TEST(ConsoleLogFormatterTest, KeywordsAreTestedInOrder) {
  struct Case {
    const char* text;
    Tone tone;
  };
  // The pairs fix precedence as well as the words themselves. The texts hold no time, bracket or
  // line break, so nothing but the keyword search can decide the tone.
  const std::vector<Case> cases = {
      {"Traceback (most recent call last)", Tone::error},
      {"warning: tool request", Tone::warning},
      {"the job failed", Tone::error},
      {"jobfailed", Tone::normal},  // " failed" needs its blank
      {"Result: 3 tools", Tone::success},
      {"Forwarded command to MCP server", Tone::success},
      {"control-plane poll", Tone::accent},
      {"task_executor idle", Tone::accent},
      {"hello", Tone::normal},
  };
  for (const auto& c : cases) {
    Segments segments = formatConsoleLog(c.text);
    // Stops the test before segments[0] is read from an empty result.
    ASSERT_EQ(segments.size(), 1u) << c.text;
    EXPECT_EQ(segments[0].tone(), c.tone) << c.text;
    EXPECT_FALSE(segments[0].bold()) << c.text;
  }
}

// The patterns behave as their ECMAScript originals: ASCII digits and word
// boundaries, ECMAScript's white space and line terminators, ASCII case
// folding of the JSON keys.
TEST(ConsoleLogFormatterTest, PatternsKeepTheirOriginalCharacterClasses) {
  struct Case {
    const char* name;
    std::string text;
    Segments expected;
  };
  // Literals are split after an escape such as "\xA9" because a hex escape would swallow the
  // digits that follow. In "05.5x" the fraction cannot end between 5 and x, both word characters,
  // so the match retreats to "05", where the dot gives a boundary. The underscore is a word
  // character too, so "05_" has no boundary at all. U+2028 is a line terminator that the rest of a
  // Serena line may not contain; that shape fails and even "INFO " becomes normal text. U+017F
  // would equal "s" under Unicode case folding, but not under ASCII folding.
  const std::vector<Case> cases = {
      {"time glued to a word is no time",
       "x2025-01-02 03:04:05 y2025-01-02 03:04:05_",
       {{"x2025-01-02 03:04:05 y2025-01-02 03:04:05_", Tone::normal}}},
      {"a letter outside ASCII is a boundary",
       "\xC3\xA9"
       "2025-01-02 03:04:05\xC3\xA9",
       {{"\xC3\xA9", Tone::normal}, {"2025-01-02 03:04:05", Tone::timestamp, true}, {"\xC3\xA9", Tone::normal}}},
      {"the fraction backs off to a boundary",
       "2025-01-02 03:04:05.5x",
       {{"2025-01-02 03:04:05", Tone::timestamp, true}, {".5x", Tone::normal}}},
      {"Arabic-Indic digits are no digits",
       "\xD9\xA2"
       "025-01-02 03:04:05",
       {{"\xD9\xA2"
         "025-01-02 03:04:05",
         Tone::normal}}},
      {"a no-break space separates level and time",
       "INFO\xC2\xA0"
       "2025-01-02 03:04:05",
       {{"INFO", Tone::info, true}, {"\xC2\xA0", Tone::muted}, {"2025-01-02 03:04:05", Tone::timestamp, true}}},
      {"U+0085 is no white space",
       "INFO\xC2\x85"
       "2025-01-02 03:04:05",
       {{"INFO\xC2\x85", Tone::normal}, {"2025-01-02 03:04:05", Tone::timestamp, true}}},
      {"a line separator ends what the rest may hold",
       "INFO 2025-01-02 03:04:05 a\xE2\x80\xA8"
       "b",
       {{"INFO ", Tone::normal},
        {"2025-01-02 03:04:05", Tone::timestamp, true},
        {" a\xE2\x80\xA8"
         "b",
         Tone::normal}}},
      {"long s is no s",
       R"({"m)"
       "\xC5\xBF"
       R"(g":"x"})",
       {{R"({"m)"
         "\xC5\xBF"
         R"(g":"x"})",
         Tone::normal}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(formatConsoleLog(c.text)), describe(c.expected)) << c.name;
  }
}

TEST(ConsoleLogFormatterTest, BadBytesAndNulAreDecodedBeforeMatching) {
  // GRegex refuses invalid UTF-8 and stops at NUL; the line still keeps its shape.
  Segments bad = formatConsoleLog("ERROR 2025-01-02 03:04:05 w - broken \xFF byte");
  // The lone 0xFF is replaced by U+FFFD, written here as its bytes EF BF BD.
  EXPECT_EQ(describe(bad), describe({{"ERROR", Tone::error, true},
                                     {" ", Tone::muted},
                                     {"2025-01-02 03:04:05", Tone::timestamp, true},
                                     {" w - ", Tone::accent},
                                     {"broken \xEF\xBF\xBD byte", Tone::normal}}));
  // The length is given because a plain C string would end at the NUL: 7 characters, the NUL and 6
  // more make 14. The NUL is gone from the result.
  Segments nul = formatConsoleLog(std::string("[12:00]\0 start", 14));
  EXPECT_EQ(
      describe(nul),
      describe({{"[", Tone::muted}, {"12:00", Tone::timestamp, true}, {"]", Tone::muted}, {" start", Tone::normal}}));
}

std::string repeated(std::size_t count, char c = 'a') { return std::string(count, c); }

// Short lines of `count` characters in all.
std::string lines(std::size_t count) {
  std::string text;
  // Every hundredth character is a line break, so lines hold at most 99 letters and the line cap
  // stays out of tests on the whole text.
  for (std::size_t i = 0; i < count; ++i) text.push_back(i % 100 == 99 ? '\n' : 'a');
  return text;
}

// Long texts are compared without printing them whole.
void expectSameText(const std::string& actual, const std::string& expected, const std::string& name) {
  EXPECT_TRUE(actual == expected) << name << ": " << actual.size() << " bytes, expected " << expected.size();
}

TEST(ConsoleLogFormatterTest, CapsTheWholeTextAndLongLines) {
  // Exactly at the limit, nothing is cut and no note is added.
  std::string exact = lines(120000);
  expectSameText(joined(formatConsoleLog(exact)), exact, "120000");

  std::string over = lines(120001);
  // One character over: the first 30000 and the last 90000 stay, and 120001 - 120000 = 1 is
  // reported. The note is not counted against the limit.
  expectSameText(joined(formatConsoleLog(over)),
                 over.substr(0, 30000) + "\n... [1 characters omitted from UI; raw log is preserved] ...\n" +
                     over.substr(over.size() - 90000),
                 "120001");

  // The line limit is inclusive as well. At 16001 the first 6000 and last 10000 characters stay,
  // and the short lines around the long one are untouched.
  expectSameText(joined(formatConsoleLog(repeated(16000))), repeated(16000), "16000");
  expectSameText(joined(formatConsoleLog("x\n" + repeated(16001) + "\ny")),
                 "x\n" + repeated(6000) + " ... [1 chars omitted] ... " + repeated(10000) + "\ny", "16001");
  // Both caps at once: the kept tail is one long line that is cut again.
  std::string both = lines(30000) + repeated(100000);
  // The text has 130000 characters, so the first cut drops 10000 and leaves a tail of 90000 in one
  // line. The second cut then drops 90000 - 16000 = 74000. The order shows in these numbers:
  // cutting lines first would leave a text below the whole cap.
  expectSameText(joined(formatConsoleLog(both)),
                 lines(30000) + "\n... [10000 characters omitted from UI; raw log is preserved] ...\n" +
                     repeated(6000) + " ... [74000 chars omitted] ... " + repeated(10000),
                 "both");
}

// The line cut alone: no cap on the whole text, and a text already cut so
// comes back as it is.
TEST(ConsoleLogFormatterTest, BoundedLinesCutOnlyLongLines) {
  // The note takes its room from the tail: the cut line is within the limit.
  const std::string note = " ... [184033 chars omitted] ... ";
  // The note is 32 characters long, so the tail is 10000 - 32 - 1 = 9967. That makes 6000 + 32 +
  // 9967 = 15999 in all, and 200000 - 6000 - 9967 = 184033 characters omitted, the number in the
  // note.
  std::string cut = repeated(6000) + note + repeated(10000 - note.size() - 1);
  EXPECT_EQ(cut.size(), 15999u);
  expectSameText(boundedConsoleLines("a\r\n" + repeated(200000) + "\rb"), "a\n" + cut + "\nb", "cut");
  // At 15999 the cut line is below the limit, so a second pass must not cut it again or nest a
  // second note.
  expectSameText(boundedConsoleLines(cut), cut, "again");
  expectSameText(boundedConsoleText(cut), cut, "shown");
  // Far above the 120000 cap on the whole text, yet unchanged, since this function looks at line
  // lengths only.
  std::string many = lines(300000);
  expectSameText(boundedConsoleLines(many), many, "short lines");
}

TEST(ConsoleLogFormatterTest, CutsNeverSplitAnEmojiAndKeepTheirCounts) {
  // A surrogate pair across a cut stays out of the kept part; the count
  // stays length - 120000 (or - 16000).
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string note = "\n... [1 characters omitted from UI; raw log is preserved] ...\n";
  const std::string lineNote = " ... [1 chars omitted] ... ";
  // All four inputs are one unit over their limit. In the first the head would end at unit 30000,
  // between the halves of the emoji, so it stops at 29999. In the second the tail would start with
  // the second half, so it shrinks to 89999. The last two do the same to a single line at 6000 and
  // 10000. The emoji's two units are both gone, but the note still says 1.
  const std::vector<Case> cases = {
      {lines(29999) + kGrin + lines(90000), lines(29999) + note + lines(90000)},
      {lines(30000) + kGrin + lines(89999), lines(30000) + note + lines(89999)},
      {repeated(5999) + kGrin + repeated(10000), repeated(5999) + lineNote + repeated(10000)},
      {repeated(6000) + kGrin + repeated(9999), repeated(6000) + lineNote + repeated(9999)},
  };
  for (const auto& c : cases) {
    expectSameText(joined(formatConsoleLog(c.text)), c.shown, std::to_string(text::utf16Length(c.text)));
  }

  std::string emojis;
  for (int i = 0; i < 8001; ++i) emojis += kGrin;  // 16002 units in one line
  std::string cut = joined(formatConsoleLog(emojis));
  std::string head;
  // 6000 units are 3000 emojis and 10000 units are 5000, so both cuts fall between characters and
  // exactly one emoji, 2 units, is dropped.
  for (int i = 0; i < 3000; ++i) head += kGrin;
  std::string tail;
  for (int i = 0; i < 5000; ++i) tail += kGrin;
  expectSameText(cut, head + " ... [2 chars omitted] ... " + tail, "emojis");
}

TEST(ConsoleLogFormatterTest, TokenizerCutsWordsAndKeepsTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  // A token is a word of at most 28 units with the white space after it; blanks at the very start
  // go with the first word. Thirty letters give 28 and then "aa ". After 27 letters an emoji would
  // reach 29, so it moves whole to the next token; after 26 it fits exactly. Text with no word at
  // all gives no token.
  const std::vector<Case> cases = {
      {"words and a line break", "alpha beta\ngamma", {"alpha ", "beta\n", "gamma"}},
      {"long word", repeated(30) + " x", {repeated(28), "aa ", "x"}},
      {"exactly 28", repeated(28) + repeated(28, 'b'), {repeated(28), repeated(28, 'b')}},
      {"leading blanks travel with the first word", "  \tlead on", {"  \tlead ", "on"}},
      {"leading line breaks too", "\n\nstart", {"\n\nstart"}},
      {"trailing break joins the last word", "end\n", {"end\n"}},
      {"emoji at the cut", repeated(27) + kGrin + "b", {repeated(27), kGrin + "b"}},
      {"emoji after the cut", repeated(26) + kGrin + "b", {repeated(26) + kGrin, "b"}},
      {"only blanks", "   ", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    Segments tokens = tokenizeConsoleLog(c.text);
    std::vector<std::string> pieces;
    for (const auto& token : tokens) pieces.push_back(token.text());
    EXPECT_EQ(pieces, c.pieces) << c.name;
    // Trimmed first, because the white space carried by a token does not count towards the 28
    // units.
    for (const auto& piece : pieces) EXPECT_LE(text::utf16Length(text::trim(piece)), 28u) << c.name;
  }
}

TEST(ConsoleLogFormatterTest, TokensKeepTheStyleAndJoinToTheFormattedText) {
  // Mixes a Serena line, a JSON record with a word longer than 28, an empty line and a bracketed
  // line, so tokens have to cross segment borders of differing tones.
  std::string log =
      "INFO  2025-01-02 03:04:05,678 [MainThread] serena.agent:run:12 - Tool call completed\n"
      "{\"time\":\"2025-01-02T03:04:05Z\",\"level\":\"error\",\"msg\":\"" +
      repeated(40) +
      " gone\"}\n\n"
      "[12:00:01] Request received " +
      kGrin + kGrin + "\n";
  Segments tokens = tokenizeConsoleLog(log);
  // Tokenizing may move borders between pieces but must neither lose nor add text.
  EXPECT_EQ(joined(tokens), joined(formatConsoleLog(log)));
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], ConsoleLogSegment("INFO  ", Tone::info, true));  // the muted blanks join the level
  // The time is a single segment when formatted; its inner blank splits it here, and both halves
  // keep tone and boldness.
  EXPECT_EQ(tokens[1], ConsoleLogSegment("2025-01-02 ", Tone::timestamp, true));
  EXPECT_EQ(tokens[2], ConsoleLogSegment("03:04:05,678", Tone::timestamp, true));
  // White space is attached to a neighbouring word, so the blank line inside the log must not
  // appear as a token of its own.
  for (const auto& token : tokens) EXPECT_FALSE(text::isBlank(token.text())) << describe({token});
}

TEST(ConsoleLogFormatterTest, RollingDeltaFindsTheLargestOverlap) {
  struct Case {
    const char* name;
    std::string previous;
    std::string current;
    std::string delta;
  };
  // The delta is what follows the longest run of lines that both ends the previous text and starts
  // the current one. From "a\nb\nc" to "b\nc\nd" the run is "b\nc", and the break before "d" stays
  // in the delta so that it can be appended as is. With "a\na\nb\na" the three-line run beats the
  // single "a". A run followed by other text, such as "x\ny" before "q", does not count, and the
  // whole current text is new. A current text that merely extends the previous one gives the added
  // characters, even within a line.
  const std::vector<Case> cases = {
      {"rolled by one line", "a\nb\nc", "b\nc\nd", "\nd"},
      {"grown at the end", "abc", "abcdef", "def"},
      {"nothing new after the overlap", "a\nb", "b", ""},
      {"no overlap", "x", "y", "y"},
      {"current empty", "a", "", ""},
      {"unchanged", "same\ntext", "same\ntext", ""},
      {"previous empty", "", "new\n", "new\n"},
      {"line breaks normalised", "a\r\nb", "b\rc", "\nc"},
      {"largest of several overlaps", "a\na\nb\na", "a\nb\na\nc", "\nc"},
      {"overlap must reach the end", "x\ny\nx\ny\nq", "x\ny\nz", "x\ny\nz"},
      {"repeated lines", "b\nb\nb", "b\nb", ""},
      {"overlap then a repeat", "p\nx\ny", "x\ny\nx\ny\nz", "\nx\ny\nz"},
      {"trailing empty line", "a\nb\n", "b\n\nc\n", "\nc\n"},
      {"near-identical lines without overlap", "x\nx\nx\ny", "x\nx\nx\nx", "x\nx\nx\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(rollingConsoleDelta(c.previous, c.current), c.delta) << c.name;
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
