/*
 * Finds out from Serena's log text and log file names which project folder, time and process a log
 * belongs to. The folder search first turns the text into lines with uniform breaks, tries each
 * one as an activation message, and only then falls back to a `project_root=` value. Line times
 * come in two steps, cutting the stamp out of the line and then converting it as local time, with
 * the last converted second cached per thread. What can't be read comes back as an empty optional.
 */
#include "utils/serena_log_owner.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "core/text/regex.h"
#include "core/text/text.h"

namespace harbright {

namespace {

// A drive letter counts only with a separator after the colon: "C:/work" passes, "C:work" and "C:"
// do not.
bool isAbsolutePathStart(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/' || text[0] == '\\') return true;
  char drive = text[0];
  bool letter = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
  return letter && text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// Empty text is not a number, so a stamp ending right after its fraction mark is rejected.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only and has no overflow check; the callers here pass at most four checked
// digits.
int digitsValue(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

// Both the project name and the folder may contain " at ", so the first one followed by an
// absolute path splits them: "Look at me at /srv/a at b" gives "/srv/a at b".
std::optional<std::string> serenaActivationProjectPath(std::string_view rawLine) {
  // Cheap test first: most lines are not activations.
  if (rawLine.find("_activate_project:") == std::string_view::npos) return std::nullopt;
  static const text::Regex activation(
      R"re(^(?:DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)\s+[0-9]{4}-[0-9]{2}-[0-9]{2}\s+[0-9]{2}:[0-9]{2}:[0-9]{2}(?:[,.][0-9]+)?\s+\[[^\]]+\]\s+serena\.agent:_activate_project:[0-9]+\s+- Activating (.*)$)re");
  std::string line = text::trim(rawLine);
  std::optional<text::RegexMatch> match = activation.firstMatch(line);
  if (!match || !match->has(1)) return std::nullopt;
  std::string_view rest = match->groups[1]->text;
  constexpr std::string_view kAt = " at ";
  std::size_t chosen = std::string_view::npos;
  std::size_t last = std::string_view::npos;
  // Resuming one character further, not four, also finds separators that share a blank, as in "x
  // at at /srv".
  for (std::size_t at = rest.find(kAt); at != std::string_view::npos; at = rest.find(kAt, at + 1)) {
    last = at;
    if (chosen == std::string_view::npos && isAbsolutePathStart(rest.substr(at + kAt.size()))) chosen = at;
  }
  // Without an absolute path the last separator decides: "a at b at c" gives "c".
  if (chosen == std::string_view::npos) chosen = last;
  if (chosen == std::string_view::npos) return std::nullopt;
  std::string folder = text::trim(rest.substr(chosen + kAt.size()));
  if (folder.empty()) return std::nullopt;
  return folder;
}

// The topmost activation wins, and later ones are not looked at. The pieces are views into
// `normalized`, which must outlive the loop.
std::optional<std::string> serenaLogOwnerProjectPath(std::string_view rawText) {
  std::string normalized = normalizeLineEnds(rawText);
  for (std::string_view line : splitAtNewlines(normalized)) {
    if (auto folder = serenaActivationProjectPath(line)) return folder;
  }
  // The value ends before a comma, a closing bracket or a line break.
  static const text::Regex projectRoot(R"re(project_root=([^,\]\n]+))re");
  std::string root = text::trim(projectRoot.firstGroup(normalized));
  if (root.empty()) return std::nullopt;
  return root;
}

// Compares bytes, so both paths must already be in the same normalized form with '/'. The added
// slash keeps the match to whole folder names: "/srv/app" owns "/srv/app/logs" but not
// "/srv/app2". An empty key matches only an empty path.
bool serenaProjectPathBelongs(std::string_view normalizedPath, std::string_view projectKey) {
  if (normalizedPath == projectKey) return true;
  if (projectKey.empty()) return false;
  std::string prefix(projectKey);
  if (prefix.back() != '/') prefix += '/';
  return normalizedPath.substr(0, prefix.size()) == prefix;
}

// The stamp pattern allows several blanks between date and time, the parser exactly one, so a line
// can have a stamp and still no time.
std::optional<WallTime> serenaLogLineTime(std::string_view line) {
  std::optional<std::string> stamp = serenaLogLineStamp(line);
  if (!stamp) return std::nullopt;
  return parseLocalLogStamp(*stamp);
}

std::optional<std::string> serenaLogLineStamp(std::string_view line) {
  if (line.empty()) return std::nullopt;
  // Spares the regex for lines that cannot start with a level name; the line is not trimmed, so a
  // leading blank also ends here.
  switch (line[0]) {
    case 'D':
    case 'I':
    case 'W':
    case 'E':
    case 'C':
      break;
    default:
      return std::nullopt;
  }
  static const text::Regex stamp(
      R"re(^(?:DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)\s+([0-9]{4}-[0-9]{2}-[0-9]{2}\s+[0-9]{2}:[0-9]{2}:[0-9]{2}(?:[,.][0-9]+)?))re");
  // Only the head of a line can hold the stamp; long tool results are not
  // searched further.
  std::size_t head = std::min<std::size_t>(line.size(), 256);
  while (head < line.size() && head > 0 && (static_cast<unsigned char>(line[head]) & 0xC0) == 0x80) --head;
  // If byte 256 fell inside a UTF-8 sequence, `head` has moved back to its start, so the regex
  // gets whole code points.
  std::optional<text::RegexMatch> match = stamp.firstMatch(line.substr(0, head));
  if (!match || !match->has(1)) return std::nullopt;
  return match->groups[1]->text;
}

std::optional<WallTime> parseLocalLogStamp(std::string_view stamp) {
  // YYYY-MM-DD HH:MM:SS, then an optional fraction; one blank between.
  if (stamp.size() < 19 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != ' ' || stamp[13] != ':' ||
      stamp[16] != ':') {
    return std::nullopt;
  }
  for (std::size_t at : {0u, 5u, 8u, 11u, 14u, 17u}) {
    std::size_t width = at == 0 ? 4 : 2;
    if (!allDigits(stamp.substr(at, width))) return std::nullopt;
  }
  // Short fractions are padded with zeros on the right: ",5" becomes 500000 and ",123" becomes
  // 123000.
  int micros = 0;
  if (stamp.size() > 19) {
    if (stamp[19] != '.' && stamp[19] != ',') return std::nullopt;
    std::string_view fraction = stamp.substr(20);
    if (!allDigits(fraction)) return std::nullopt;
    // Microseconds: later digits are dropped.
    for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  // Neighbouring lines mostly share their second; mktime is the costly part.
  thread_local std::string lastKey;
  thread_local std::time_t lastSeconds = 0;
  const char* zone = std::getenv("TZ");
  // The zone is part of the key because the same clock time means another instant once TZ changes.
  // The fraction is left out and added on return, so lines within one second share the entry.
  std::string key = std::string(stamp.substr(0, 19)) + '|' + (zone ? zone : "");
  if (key == lastKey) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(lastSeconds) +
                                                                   std::chrono::microseconds(micros)));
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2024-03 is stored as 124 and 2.
  tm.tm_year = digitsValue(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = digitsValue(stamp.substr(5, 2)) - 1;
  tm.tm_mday = digitsValue(stamp.substr(8, 2));
  tm.tm_hour = digitsValue(stamp.substr(11, 2));
  tm.tm_min = digitsValue(stamp.substr(14, 2));
  tm.tm_sec = digitsValue(stamp.substr(17, 2));
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  std::time_t seconds = std::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    return std::nullopt;
  }
  // Stored only after a successful conversion, so a hit never returns a failed one.
  lastKey = std::move(key);
  lastSeconds = seconds;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) +
                                                                 std::chrono::microseconds(micros)));
}

// The id is the digit run after the last underscore: "mcp_20240102_4711.txt" gives 4711, while
// "4711.txt" and "log4711.txt" give nothing.
std::optional<int> serenaLogFilePid(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".txt";
  if (fileName.size() < kSuffix.size() || fileName.substr(fileName.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view stem = fileName.substr(0, fileName.size() - kSuffix.size());
  std::size_t digits = 0;
  while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' && stem[stem.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // The test for an all-digit stem must come before the index, which would otherwise wrap below
  // zero.
  if (digits == 0 || digits == stem.size() || stem[stem.size() - 1 - digits] != '_') return std::nullopt;
  std::string_view number = stem.substr(stem.size() - digits);
  while (number.size() > 1 && number[0] == '0') number.remove_prefix(1);
  // No process id has more than ten digits.
  if (number.size() > 10) return std::nullopt;
  // strtoll needs a terminating null, which a view into the file name does not have, hence the
  // copy.
  long long value = std::strtoll(std::string(number).c_str(), nullptr, 10);
  // Ten digits can still exceed an int, so the range is checked before the cast.
  if (value > 0x7fffffff) return std::nullopt;
  return static_cast<int>(value);
}

// "\r\n" becomes one break and a lone "\r" also one: "a\r\n\rb" turns into "a\n\nb".
std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Gives one piece more than there are newlines: "a\n" yields "a" and "", empty text one empty
// piece. The pieces point into `text` and are valid only as long as it is.
std::vector<std::string_view> splitAtNewlines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    std::size_t newline = text.find('\n', from);
    if (newline == std::string_view::npos) {
      pieces.push_back(text.substr(from));
      return pieces;
    }
    pieces.push_back(text.substr(from, newline - from));
    from = newline + 1;
  }
}

}  // namespace harbright
