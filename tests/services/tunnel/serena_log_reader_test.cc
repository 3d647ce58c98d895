/*
 * Table tests for three pure functions of the log reader: a token estimate for payload text, the
 * undoing of escapes in log lines, and the reading of a running or idle state from console
 * records. Each test walks a list of inputs and expected results and streams the input or its
 * index into the failure, so a broken row can be found. No file, clock or process is involved, and
 * the rows share no state.
 */
#include "services/tunnel/serena_log_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::seconds;

TEST(McpPayloadTokensTest, QuarterPerAsciiTwoThirdsPerOtherCodePoint) {
  struct Case {
    std::string text;
    int64_t tokens;
  };
  // The estimate sums the whole text first and then rounds up once. Five ASCII letters give 1.25
  // and so 2; three letters and one Chinese character give 0.75 + 0.67 = 1.42, also 2. Weights go
  // by code point, not by byte, so a four-byte emoji costs the same as a three-byte letter.
  const std::vector<Case> cases = {
      {"", 0},
      {"abcd", 1},
      {"abcde", 2},
      {"\xE0\xB8\x81", 1},                          // one Thai letter
      {"\xE0\xB8\x81\xE0\xB8\x82", 2},              // two
      {"abc\xE4\xB8\xAD", 2},                       // three ASCII letters and one Chinese character
      {"\xF0\x9F\x98\x80", 1},                      // one code point outside the basic plane
      {"\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", 2},  // exactly 2.0
      {std::string(4000, 'x'), 1000},
  };
  std::string mixed;
  std::string emoji;
  for (int i = 0; i < 10; ++i) mixed += "abc\xE4\xB8\xAD";   // 30 ASCII, 10 others: 7.5 + 6.67
  for (int i = 0; i < 5; ++i) emoji += "a\xF0\x9F\x98\x80";  // 5 and 5: 1.25 + 3.33
  EXPECT_EQ(estimateMcpPayloadTokens(mixed), 15);
  EXPECT_EQ(estimateMcpPayloadTokens(emoji), 5);
  // Dropping the first byte removes one ASCII letter and leaves valid UTF-8. The sum falls from
  // 14.17 to 13.92, which moves the rounded result from 15 to 14.
  EXPECT_EQ(estimateMcpPayloadTokens(mixed.substr(1)), 14);  // 29 ASCII: 7.25 + 6.67
  for (const auto& c : cases) EXPECT_EQ(estimateMcpPayloadTokens(c.text), c.tokens) << c.text;
}

TEST(SerenaRawLayoutTest, RestoresEscapesOnlyInToolLines) {
  const std::string tool = "INFO  2024-05-01 12:00:00 [T] serena.tools.tools_base:_log_tool_application:9 - ";
  struct Case {
    std::string line;
    std::string restored;
  };
  // Escapes are read from left to right: three backslashes and an n become one backslash and a
  // line break. Unknown escapes such as those in a Windows path stay, and so does a pair of
  // backslashes that ends the line.
  const std::vector<Case> cases = {
      {tool + "a\\nb", tool + "a\nb"},
      // An escaped backslash before n stays a backslash and n.
      {tool + "first\\nsecond\\\\nthird", tool + "first\nsecond\\nthird"},
      {tool + "\\\\\\n", tool + "\\\n"},
      {tool + "tab\\tcr\\r", tool + "tab\tcr\r"},
      {tool + "path C:\\dir\\x", tool + "path C:\\dir\\x"},
      {tool + "ends with \\\\", tool + "ends with \\\\"},
      {"INFO  x - Result: {\"a\": \"1\\n2\"}", "INFO  x - Result: {\"a\": \"1\n2\"}"},
      {"INFO  other line with \\n", "INFO  other line with \\n"},
      {tool + "no backslash", tool + "no backslash"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerenaLogReader::_restoreSerenaRawLayout(c.line), c.restored) << c.line;
}

TEST(SerenaToolStateTest, NewestMarkerDecides) {
  const WallTime t = WallTime(seconds(1714564800));
  auto record = [](WallTime time, std::string line, int64_t order) { return TunnelConsoleRecord{time, line, order}; };
  struct Case {
    std::vector<TunnelConsoleRecord> records;
    std::optional<SerenaActivityState> state;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{record(t, "INFO  task-3:FindSymbolTool started", 0),
        record(t + seconds(2), "INFO  task-3:FindSymbolTool completed in 0.1 seconds", 1)},
       SerenaActivityState{t + seconds(2), false}},
      {{record(t, "INFO  task-3:FindSymbolTool completed in 0.1 seconds", 0),
        record(t + seconds(2), "INFO  Scheduling task-4:ReadFileTool", 1)},
       SerenaActivityState{t + seconds(2), true}},
      {{record(t, "INFO  task-9:X FAILED because", 0)}, SerenaActivityState{t, false}},
      {{record(t, "INFO  task-9:X cancelled", 0)}, SerenaActivityState{t, false}},
      {{record(t, "INFO  received CallToolRequest", 0), record(t + seconds(1), "INFO  nothing to see", 1)},
       SerenaActivityState{t, true}},
      {{record(t, "INFO  running ExecuteShellCommandTool", 0)}, SerenaActivityState{t, true}},
      {{record(t, "INFO  replace_content on x", 0)}, SerenaActivityState{t, true}},
      // Records without a time of their own never count.
      {{record(t, "INFO  Scheduling task-1:A", 0), record(WallTime{}, "task-1:A completed in 1s", 1)},
       SerenaActivityState{t, true}},
      {{record(WallTime{}, "INFO  Scheduling task-1:A", 0)}, std::nullopt},
      {{record(t, "task-1 completed in 1s", 0)}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto state = SerenaLogReader::_latestSerenaToolState(cases[i].records);
    // A mismatch must end the test here, because the lines below dereference the expected state
    // whenever the reader returned one.
    ASSERT_EQ(state.has_value(), cases[i].state.has_value()) << i;
    if (state) {
      EXPECT_EQ(state->time, cases[i].state->time) << i;
      EXPECT_EQ(state->toolRunning, cases[i].state->toolRunning) << i;
    }
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
