#include "core/text/regex.h"

#include <glib.h>

namespace harbright::text {

namespace {

RegexMatch collect(GMatchInfo* info, std::string_view subject) {
  RegexMatch match;
  int count = g_match_info_get_match_count(info);
  match.groups.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) {
    int start = -1, end = -1;
    if (g_match_info_fetch_pos(info, i, &start, &end) && start >= 0 && end >= start) {
      auto from = static_cast<std::size_t>(start);
      auto to = static_cast<std::size_t>(end);
      match.groups.push_back(RegexGroup{from, to, std::string(subject.substr(from, to - from))});
    } else {
      match.groups.emplace_back(std::nullopt);
    }
  }
  return match;
}

// Invalid UTF-8 is a match error for GRegex, and undefined for its JIT.  NUL
// is valid UTF-8 (g_utf8_validate_len alone would refuse it).
bool validSubject(std::string_view subject) {
  while (!subject.empty()) {
    std::size_t nul = subject.find('\0');
    std::string_view part = subject.substr(0, nul);
    if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    subject.remove_prefix(nul + 1);
  }
  return true;
}

}  // namespace

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) {
  // Optimised (JIT) matching also keeps allMatches linear: without it each
  // further match re-validates the whole subject as UTF-8.  The JIT does
  // not validate at all, so subjects are checked once per call below.
  int flags = G_REGEX_NEWLINE_ANYCRLF | G_REGEX_OPTIMIZE;
  if (options.multiLine) flags |= G_REGEX_MULTILINE;
  if (options.caseless) flags |= G_REGEX_CASELESS;
  std::string owned(pattern);
  _regex = g_regex_new(owned.c_str(), static_cast<GRegexCompileFlags>(flags), static_cast<GRegexMatchFlags>(0),
                       nullptr);
}

Regex::~Regex() {
  if (_regex) g_regex_unref(_regex);
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view subject) const {
  if (!_regex || !validSubject(subject)) return std::nullopt;
  GMatchInfo* info = nullptr;
  GError* error = nullptr;
  std::optional<RegexMatch> out;
  // GRegex needs a terminated string even when the length is given.
  std::string owned(subject);
  if (g_regex_match_full(_regex, owned.c_str(), static_cast<gssize>(owned.size()), 0, static_cast<GRegexMatchFlags>(0),
                         &info, &error) &&
      !error) {
    out = collect(info, owned);
  }
  if (error) g_error_free(error);
  g_match_info_free(info);
  return out;
}

bool Regex::matches(std::string_view subject) const { return firstMatch(subject).has_value(); }

std::string Regex::firstGroup(std::string_view subject) const {
  std::optional<RegexMatch> match = firstMatch(subject);
  return match ? match->group(1) : std::string();
}

std::vector<RegexMatch> Regex::allMatches(std::string_view subject) const {
  std::vector<RegexMatch> out;
  if (!_regex || !validSubject(subject)) return out;
  std::string owned(subject);
  GMatchInfo* info = nullptr;
  GError* error = nullptr;
  bool matched = g_regex_match_full(_regex, owned.c_str(), static_cast<gssize>(owned.size()), 0,
                                    static_cast<GRegexMatchFlags>(0), &info, &error);
  while (matched && !error) {
    out.push_back(collect(info, owned));
    matched = g_match_info_next(info, &error);
  }
  if (error) {
    g_error_free(error);
    out.clear();
  }
  g_match_info_free(info);
  return out;
}

std::string Regex::escape(std::string_view literal) {
  gchar* escaped = g_regex_escape_string(literal.data(), static_cast<gint>(literal.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace harbright::text
