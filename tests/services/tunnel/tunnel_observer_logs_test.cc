#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/tunnel/tunnel_observer_service.h"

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

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
