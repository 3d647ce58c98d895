#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include "core/text/json.h"
#include "services/tunnel/tunnel_observer_service.h"
#include "utils/console_log_formatter.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// How an /api/logs body is told apart event by event before it is parsed: a
// body that is not plainly a list of events gives none, and the full parse
// then decides on it.
TEST(RawLogEventsTest, SplitsTheEventListOfAWellFormedBody) {
  using Events = std::optional<std::vector<std::string>>;
  struct Case {
    const char* label;
    std::string body;
    Events events;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"events":[{"a":1},{"b":"x"}]})", std::vector<std::string>{R"({"a":1})", R"({"b":"x"})"}},
      {"blanks and other members",
       " \n{ \"next\" : 3 ,\"events\" : [ 1 , \"s\" , null,[2] ] , \"more\":{\"x\":[]}}\r\n",
       std::vector<std::string>{"1", R"("s")", "null", "[2]"}},
      {"empty list", R"({"events":[]})", std::vector<std::string>{}},
      {"brackets, quotes and escapes inside strings", R"({"events":[{"m":"a]}\"{[","n":"\\"},{"m":"\\\"]"}]})",
       std::vector<std::string>{R"({"m":"a]}\"{[","n":"\\"})", R"({"m":"\\\"]"})"}},
      {"no events", R"({"other":[]})", std::nullopt},
      {"events twice", R"({"events":[],"events":[]})", std::nullopt},
      {"an escaped member name", R"({"ev\u0065nts":[1]})", std::nullopt},
      {"events not a list", R"({"events":{"a":1}})", std::nullopt},
      {"a list at the top", R"([{"events":[]}])", std::nullopt},
      {"an open string", R"({"events":["abc]})", std::nullopt},
      {"an open list", R"({"events":[1,2)", std::nullopt},
      {"a missing comma", R"({"events":[1 2]})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto spans = TunnelObserverService::_rawLogEvents(c.body);
    ASSERT_EQ(spans.has_value(), c.events.has_value());
    if (!spans) continue;
    std::vector<std::string> texts(spans->begin(), spans->end());
    EXPECT_EQ(texts, *c.events);
  }
}

// JSON text of a long message (inside its quotes), and the text it stands
// for.
struct LongMessageCase {
  const char* label;
  std::string raw;
  std::optional<std::string> text;  // none: the body is not an event list
};

std::vector<LongMessageCase> longMessageCases() {
  const std::string x16k(16000, 'x');
  const std::string x40k(40000, 'y');
  const std::string pair = "\\ud83d\\ude00";  // U+1F600
  return {
      {"one long line", "a" + std::string(300000, 'x') + "z", "a" + std::string(300000, 'x') + "z"},
      {"escapes and characters beyond the BMP",
       "\\\"q\\\" \\/ \\t\\u00e9" + pair + "\\u0000é😀" + x40k + pair + "\\u0000" + x40k + "é😀\\\\" + pair,
       "\"q\" / \té😀é😀" + x40k + "😀" + x40k + "é😀\\😀"},
      // The line starts with 31 characters; its cut keeps 6000 and 9968.
      {"a wide character on each cut", std::string(5968, 'a') + pair + x40k + x40k + pair + std::string(9967, 'b'),
       std::string(5968, 'a') + "😀" + x40k + x40k + "😀" + std::string(9967, 'b')},
      {"lines of every break",
       "short\\n" + x40k + "\\r\\n" + x40k + x40k + "\\r" + x16k + "\\u000a\\n" + std::string(32000, 'w') + "\\n" +
           std::string(32001, 'v') + "\\r",
       "short\n" + x40k + "\r\n" + x40k + x40k + "\r" + x16k + "\n\n" + std::string(32000, 'w') + "\n" +
           std::string(32001, 'v') + "\r"},
      {"a lone surrogate", x40k + "\\ud800" + x40k, std::nullopt},
      {"a control character", x40k + "\t" + x40k, std::nullopt},
      {"a bad escape", x40k + "\\x" + x40k, std::nullopt},
  };
}

std::string longMessageBody(const std::string& raw) {
  return R"({"events":[{"seq":7,"message":")" + raw +
         R"(","attrs":{"component":" relay ","k":"v"}},{"message":"next"}]})";
}

// A message too long to be parsed whole gives the console line that parsing
// it would give: each of its lines as the console cuts it, escapes, NULs,
// characters beyond the BMP and line breaks of every kind read as a parse
// reads them.  A malformed one fails the body as the parse does.
TEST(LongLogMessageTest, GivesTheLineAParseWouldGive) {
  const std::vector<LongMessageCase> cases = longMessageCases();
  TunnelObserverService::Options options;
  options.serena = std::make_shared<NoSerenaPresenceSource>();
  TunnelObserverService observer(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto events = observer._readLogEvents("key", longMessageBody(c.raw));
    ASSERT_EQ(events.has_value(), c.text.has_value());
    if (!events) continue;
    ASSERT_EQ(events->size(), 2u);
    std::string text;
    for (char ch : *c.text) {
      if (ch != '\0') text.push_back(ch);
    }
    const std::string& line = (*events)[0].line;
    const std::string expected = boundedConsoleLines("[unknown-time] #7 INFO  relay  " + text + "\n    ↳ k=v");
    // Where they part, not the texts: they run to many kilobytes.
    auto parted = std::mismatch(line.begin(), line.end(), expected.begin(), expected.end());
    EXPECT_TRUE(line == expected) << "sizes " << line.size() << " and " << expected.size() << ", parting at "
                                  << (parted.first - line.begin()) << ": "
                                  << std::string(parted.first, line.end()).substr(0, 80) << " | "
                                  << std::string(parted.second, expected.end()).substr(0, 80);
    EXPECT_EQ((*events)[1].line, "[unknown-time] #- INFO  next");
  }
  // Of two message members a parse keeps the last.
  const std::string twice = R"({"events":[{"message":")" + std::string(100000, 'x') + R"(","message":"kept"}]})";
  auto events = observer._readLogEvents("key", twice);
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_EQ((*events)[0].line, "[unknown-time] #- INFO  kept");
}

// A body taken as it arrives keeps of a message's line too long for a
// console only its head, its tail and the count of what lies between: the
// events read from what it keeps are those of the whole body, however the
// body was cut into pieces, and a malformed part it left out still fails
// the body.
TEST(LogsBodyReaderTest, KeepsOfALongLineWhatItsCutShows) {
  struct Case {
    std::string label;
    std::string raw;
  };
  std::vector<Case> cases;
  for (const auto& c : longMessageCases()) cases.push_back({c.label, c.raw});
  const std::string x300k(300000, 'x');
  cases.push_back({"a stray byte where the line is left out", x300k + "\xff" + x300k});
  cases.push_back({"a bad escape where the line is left out", x300k + "\\q" + x300k});
  const std::string megabytes = "a line of megabytes";
  cases.push_back({megabytes, std::string(2 * 1024 * 1024, 'x')});
  TunnelObserverService::Options options;
  options.serena = std::make_shared<NoSerenaPresenceSource>();
  TunnelObserverService observer(options);
  for (const auto& c : cases) {
    const std::string body = longMessageBody(c.raw);
    const auto whole = observer._readLogEvents("whole", body);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, std::size_t{65536}}) {
      if (c.label == megabytes && piece == 1) continue;
      SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece));
      TunnelObserverService::LogsBodyReader reader;
      for (std::size_t at = 0; at < body.size(); at += piece) reader.add(std::string_view(body).substr(at, piece));
      std::optional<std::string> kept = reader.finish();
      ASSERT_EQ(kept.has_value(), whole.has_value());
      if (!kept) continue;
      EXPECT_LE(kept->size(), body.size());
      if (c.label == megabytes) {
        EXPECT_LT(kept->size(), 64u * 1024);
      }
      const auto events = observer._readLogEvents("streamed", *kept);
      ASSERT_TRUE(events && events->size() == whole->size());
      for (std::size_t i = 0; i < events->size(); ++i) {
        EXPECT_TRUE((*events)[i].line == (*whole)[i].line) << i;
        EXPECT_EQ((*events)[i].time, (*whole)[i].time) << i;
      }
    }
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
