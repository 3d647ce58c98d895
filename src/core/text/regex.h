#pragma once

// Regular expressions over GRegex (PCRE2); std::regex overflows its stack on
// long log lines.  A Regex is compiled once and is safe to keep as a
// function-local static.  Patterns and subjects are UTF-8.  In GRegex "\d",
// "\s", "\w" and "\b" are Unicode-aware: write [0-9] where ASCII digits are
// meant.  Newlines are recognised as CR, LF or CRLF (for "^", "$" and ".").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GRegex GRegex;

namespace harbright::text {

struct RegexGroup {
  std::size_t start = 0;  // byte offsets into the subject
  std::size_t end = 0;
  std::string text;
};

struct RegexMatch {
  // Group 0 is the whole match; a group that took no part is absent.
  std::vector<std::optional<RegexGroup>> groups;

  std::size_t start() const { return groups[0]->start; }
  std::size_t end() const { return groups[0]->end; }
  bool has(std::size_t group) const { return group < groups.size() && groups[group].has_value(); }
  // The group's text, or empty when it is absent.
  std::string group(std::size_t group) const { return has(group) ? groups[group]->text : std::string(); }
};

class Regex {
 public:
  struct Options {
    bool multiLine = false;  // "^" and "$" at every line, not only at the ends
    bool caseless = false;
  };

  // A pattern that does not compile gives a Regex that never matches
  // (valid() is false); patterns are the program's own, so this is a fault
  // the tests catch, not a user error.
  explicit Regex(std::string_view pattern);
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool valid() const { return _regex != nullptr; }

  // A match error (an invalid UTF-8 subject, a backtracking limit) counts as
  // no match.
  bool matches(std::string_view subject) const;
  std::optional<RegexMatch> firstMatch(std::string_view subject) const;
  // Group 1 of the first match, or empty.
  std::string firstGroup(std::string_view subject) const;
  // Every non-overlapping match, left to right.  A match error anywhere
  // gives no matches at all, so a caller that needs "exactly one" never acts
  // on a partial scan.
  std::vector<RegexMatch> allMatches(std::string_view subject) const;

  // The text with every character that means something in a pattern escaped.
  static std::string escape(std::string_view literal);

 private:
  GRegex* _regex = nullptr;
};

}  // namespace harbright::text
