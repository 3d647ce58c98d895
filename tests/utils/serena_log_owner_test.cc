/*
 * Tests the helpers that work out which project a Serena log belongs to and what its lines and
 * file name tell. serenaActivationProjectPath reads the folder from one activation line, and
 * serenaLogOwnerProjectPath searches a whole text for such a line, falling back to a project_root
 * value. serenaProjectPathBelongs then compares a path with a project key. Line stamps, process
 * ids and line splitting are checked separately, mostly through tables in which std::nullopt means
 * that nothing was recognised.
 */
#include "utils/serena_log_owner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A complete line head: level, stamp, thread in brackets, method with line number, and dash. The
// rejected rows below break one of these parts or put text before them.
const std::string kHead = "INFO  2024-05-01 12:00:00,123 [MainThread] serena.agent:_activate_project:312 - ";

TEST(SerenaLogOwnerTest, ActivationLinesNameTheirFolder) {
  struct Case {
    std::string line;
    std::optional<std::string> folder;
  };
  // Blanks around the line and a final "\r" are ignored. An " at " followed by an absolute path
  // wins over a later one, otherwise "meet at noon" would end as "noon". "Activating  at /x"
  // passes with an empty name between its two blanks; with one blank there is no " at " left after
  // the verb.
  const std::vector<Case> cases = {
      {kHead + "Activating app at /src/app", "/src/app"},
      {"   " + kHead + "Activating app at /src/app  \r", "/src/app"},
      {"DEBUG 2024-05-01 12:00:00 [T] serena.agent:_activate_project:1 - Activating x at /x", "/x"},
      {"CRITICAL   2024-05-01  12:00:00.5  [Thread-1]  serena.agent:_activate_project:9   - Activating x at /x", "/x"},
      {"WARN 2024-05-01 12:00:00 [T] serena.agent:_activate_project:1 - Activating x at C:\\work\\app",
       "C:\\work\\app"},
      // A folder whose name holds " at " is read whole.
      {kHead + "Activating meet at noon at /home/u/meet at noon", "/home/u/meet at noon"},
      // Without an absolute path the last " at " decides.
      {kHead + "Activating a at b at c", "c"},
      {kHead + "Activating  at /x", "/x"},
      {kHead + "Activating at /x", std::nullopt},
      {"TRACE 2024-05-01 12:00:00 [T] serena.agent:_activate_project:1 - Activating x at /x", std::nullopt},
      {"INFO  2024-05-01 12:00:00 serena.agent:_activate_project:1 - Activating x at /x", std::nullopt},
      {"INFO  2024-05-01 12:00:00 [T] serena.agent:_activate:1 - Activating x at /x", std::nullopt},
      {"INFO  2024-05-01 12:00:00 [T] serena.agent:_activate_project:x - Activating x at /x", std::nullopt},
      {"x " + kHead + "Activating app at /src/app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serenaActivationProjectPath(c.line), c.folder) << c.line;
}

TEST(SerenaLogOwnerTest, OwnerIsTheFirstActivationElseTheFirstProjectRoot) {
  struct Case {
    std::string text;
    std::optional<std::string> owner;
  };
  // An activation wins even when a project_root stands earlier in the text, as in the second row.
  // The root value ends at a comma or "]" and loses its outer blanks, so "= /src/root ]" gives
  // "/src/root", and a value of blanks alone counts as none. A lone "\r" ends a line too.
  const std::vector<Case> cases = {
      {"INFO  noise\r\n" + kHead + "Activating a at /src/a\r\n" + kHead + "Activating b at /src/b\n", "/src/a"},
      {"INFO  x\rconfig project_root=/src/root, other=1\n" + kHead + "Activating b at /src/b", "/src/b"},
      {"config project_root= /src/root ]\nlater project_root=/src/second\n", "/src/root"},
      {"Config(project_root=/src/root]\n", "/src/root"},
      {"project_root=  ,\n", std::nullopt},
      {"INFO  nothing here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serenaLogOwnerProjectPath(c.text), c.owner) << c.text;
}

TEST(SerenaLogOwnerTest, BelongsRuleTakesTheKeyAndWhatLiesUnderIt) {
  struct Case {
    std::string path;
    std::string key;
    bool belongs;
  };
  // A shared prefix is not enough: "/src/apple" starts with "/src/app" but does not go on with a
  // slash. A slash at the end of the key makes no difference, and an empty key matches the empty
  // path but not "/src/app".
  const std::vector<Case> cases = {
      {"/src/app", "/src/app", true},    {"/src/app/sub", "/src/app", true},
      {"/src/apple", "/src/app", false}, {"/src/app/sub", "/src/app/", true},
      {"/src", "/src/app", false},       {"", "", true},
      {"/src/app", "", false},           {"c:/work/app/x", "c:/work/app", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serenaProjectPathBelongs(c.path, c.key), c.belongs) << c.path << " / " << c.key;
  }
}

TEST(SerenaLogOwnerTest, LineStampsReadAsLocalTime) {
  // POSIX zone strings count hours west of UTC as positive, hence the minus sign. 14:00 in the
  // lines below is therefore 12:00 UTC, the instant in noonUtc.
  test::ScopedTimeZone zone("XYZ-2");  // two hours east of UTC
  const auto noonUtc = std::chrono::system_clock::time_point(seconds(1714564800));
  struct Case {
    std::string line;
    std::optional<std::string> stamp;
    std::optional<std::chrono::system_clock::time_point> time;
  };
  // The stamp is returned as written even when no time can be read from it. Fractions count from
  // the left, so ".5" is 500 ms, and digits past microseconds are cut, not rounded: ".1234567"
  // gives 123456. 38:00 on 30 April is 14:00 on 1 May. Unlike activation lines, these may not
  // start with a blank.
  const std::vector<Case> cases = {
      {"INFO  2024-05-01 14:00:00,123 [T] x - y", "2024-05-01 14:00:00,123", noonUtc + milliseconds(123)},
      {"WARNING 2024-05-01 14:00:00.5 rest", "2024-05-01 14:00:00.5", noonUtc + milliseconds(500)},
      {"ERROR 2024-05-01 14:00:00", "2024-05-01 14:00:00", noonUtc},
      {"DEBUG 2024-05-01 14:00:00.1234567", "2024-05-01 14:00:00.1234567", noonUtc + std::chrono::microseconds(123456)},
      // Out-of-range fields roll over.
      {"INFO 2024-04-30 38:00:00", "2024-04-30 38:00:00", noonUtc},
      // The pattern allows any blanks; the date reader wants one.
      {"INFO  2024-05-01\t14:00:00 x", "2024-05-01\t14:00:00", std::nullopt},
      {"INFO  2024-05-01  14:00:00 x", "2024-05-01  14:00:00", std::nullopt},
      {"INFO2024-05-01 14:00:00", std::nullopt, std::nullopt},
      {" INFO  2024-05-01 14:00:00", std::nullopt, std::nullopt},
      {"continuation without a stamp", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serenaLogLineStamp(c.line), c.stamp) << c.line;
    EXPECT_EQ(serenaLogLineTime(c.line), c.time) << c.line;
  }
}

TEST(SerenaLogOwnerTest, ProcessIdComesFromTheFileNameEnd) {
  struct Case {
    std::string name;
    std::optional<int> pid;
  };
  // The id is the run of digits between the last underscore and ".txt". "20240501-120000" fails
  // because of its dash, leading zeros are dropped, and a number beyond the int range gives no id
  // instead of a wrapped one.
  const std::vector<Case> cases = {
      {"mcp_20240501-120000_4242.txt", 4242},
      {"mcp_x_0012.txt", 12},
      {"mcp_20240501-120000.txt", std::nullopt},
      {"mcp_20240501_4242.log", std::nullopt},
      {"mcp__.txt", std::nullopt},
      {"_7.txt", 7},
      {"mcp_1_99999999999.txt", std::nullopt},
      {"mcp_1_2147483647.txt", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(serenaLogFilePid(c.name), c.pid) << c.name;
}

TEST(SerenaLogOwnerTest, LineEndsAndSplitting) {
  // "\r\n" must become one newline, not two, so the pair has to be recognised before a lone "\r".
  EXPECT_EQ(normalizeLineEnds("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  // The pieces are views into the argument, which must outlive them; a literal does. Three
  // newlines give four pieces, the last one empty.
  std::vector<std::string_view> pieces = splitAtNewlines("a\n\nb\n");
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "", "b", ""}));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
