/*
 * Checks the regular expression wrapper from compiling a pattern to reading matched text and
 * offsets. Each test builds a Regex, then asks for a yes or no, the first match, the first group
 * or every match. A pattern that does not compile and a subject that is not valid UTF-8 both end
 * as no match rather than an exception, so valid() is what tells a broken pattern from an ordinary
 * miss.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/regex.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using text::Regex;

TEST(RegexTest, OptionsChangeAnchorsAndCase) {
  struct Case {
    const char* pattern;
    Regex::Options options;
    std::string subject;
    bool matches;
  };
  // Without multiLine both anchors refer to the whole subject, so the b in the middle matches only
  // once the option is on. LF, CRLF and a lone CR each end a line.
  const std::vector<Case> cases = {
      {"^b$", {}, "a\nb\nc", false},
      {"^b$", {.multiLine = true}, "a\nb\nc", true},
      {"^b$", {.multiLine = true}, "a\r\nb\r\nc", true},  // CRLF ends a line, "\r" is not part of it
      {"^b$", {.multiLine = true}, "a\rb\rc", true},
      {"ABC", {}, "xabcx", false},
      {"ABC", {.caseless = true}, "xabcx", true},
      {"[0-9]+", {}, "\xD9\xA3", false},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& c : cases) {
    Regex regex(c.pattern, c.options);
    ASSERT_TRUE(regex.valid()) << c.pattern;
    EXPECT_EQ(regex.matches(c.subject), c.matches) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexTest, GroupsCarryPositionsAndUnsetGroupsAreAbsent) {
  Regex regex(R"re(k=(?:"([^"]*)"|(\w+)))re");
  auto quoted = regex.firstMatch("x k=\"v w\" y");
  ASSERT_TRUE(quoted);
  // The k sits at offset 2 and the opening quote at 4, so group 1 starts at 5 and the match ends
  // at 9, one past the closing quote.
  EXPECT_EQ(quoted->start(), 2u);
  EXPECT_EQ(quoted->end(), 9u);
  ASSERT_TRUE(quoted->has(1));
  EXPECT_EQ(quoted->groups[1]->start, 5u);
  EXPECT_EQ(quoted->group(1), "v w");
  EXPECT_FALSE(quoted->has(2));
  // group() gives an empty string for an unset group as well as for an empty one; has() tells them
  // apart.
  EXPECT_EQ(quoted->group(2), "");

  EXPECT_EQ(regex.firstGroup("k=\"\""), "");
  EXPECT_EQ(regex.firstMatch("k=bare")->group(2), "bare");
  EXPECT_FALSE(regex.firstMatch("nothing"));
}

TEST(RegexTest, AllMatchesWalksLeftToRightWithoutOverlap) {
  Regex regex("^port: ([0-9]+)$", {.multiLine = true});
  std::vector<text::RegexMatch> matches = regex.allMatches("port: 1\nport: 22\r\nnot port: 3\nport: 333");
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].group(1), "1");
  EXPECT_EQ(matches[1].group(1), "22");
  EXPECT_EQ(matches[2].group(1), "333");
  EXPECT_LT(matches[0].end(), matches[1].start());

  // Empty matches advance instead of looping.
  EXPECT_EQ(Regex("x*").allMatches("ab").size(), 3u);
}

TEST(RegexTest, MatchErrorsAndBadPatternsCountAsNoMatch) {
  // GRegex refuses a subject that is not valid UTF-8.
  Regex word("a");
  EXPECT_FALSE(word.matches("a\xFF"));
  // The literal is split because a directly following "a" would be read as another hex digit of
  // \xFF.
  EXPECT_TRUE(word.allMatches("a\xFF"
                              "a")
                  .empty());
  // NUL is a character like any other.
  EXPECT_EQ(Regex("a.b").allMatches(std::string("a\0b a\0b", 7)).size(), 2u);

  Regex broken("(unclosed");
  EXPECT_FALSE(broken.valid());
  EXPECT_FALSE(broken.matches("(unclosed"));
  EXPECT_TRUE(broken.allMatches("x").empty());
}

TEST(RegexTest, EscapedLiteralMatchesItselfOnly) {
  const std::string literal = "a.b{c}(d)+";
  Regex regex("^" + Regex::escape(literal) + "$");
  EXPECT_TRUE(regex.matches(literal));
  EXPECT_FALSE(regex.matches("aXb{c}(d)+"));
}

TEST(RegexTest, SubjectMayBeAViewIntoALargerText) {
  const std::string whole = "abc123def";
  std::string_view part = std::string_view(whole).substr(0, 5);
  // The view holds "abc12", so $ has to match after the 2 although a 3 follows in memory. This
  // pattern has no group, hence the empty result despite a match.
  EXPECT_EQ(Regex("[0-9]+$").firstGroup(part), "");
  EXPECT_EQ(Regex("([0-9]+)$").firstGroup(part), "12");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
