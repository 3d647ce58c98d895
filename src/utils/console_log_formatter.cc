#include "utils/console_log_formatter.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/text/regex.h"
#include "core/text/text.h"

namespace harbright {
namespace {

using Tone = ConsoleLogTone;

constexpr std::size_t kMaxConsoleCharacters = kConsoleShownCharacters;
constexpr std::size_t kHeadCharacters = 30000;
constexpr std::size_t kTailCharacters = 90000;
constexpr std::size_t kMaxLineCharacters = kConsoleLineCharacters;
constexpr std::size_t kLineHeadCharacters = 6000;
constexpr std::size_t kLineTailCharacters = 10000;
constexpr std::size_t kMaxWordCharacters = 28;

// UTF-16 measures of text that is already well-formed UTF-8.

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t unitsOfLead(char c) { return static_cast<unsigned char>(c) >= 0xF0 ? 2 : 1; }

std::size_t utf16Units(std::string_view v) {
  std::size_t units = 0;
  for (char c : v) {
    if (!isContinuation(c)) units += unitsOfLead(c);
  }
  return units;
}

std::size_t codePoints(std::string_view v) {
  std::size_t count = 0;
  for (char c : v) count += isContinuation(c) ? 0 : 1;
  return count;
}

// Byte end of the longest prefix of at most `units` units.
std::size_t prefixEnd(std::string_view v, std::size_t units) {
  std::size_t taken = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t next = taken + unitsOfLead(v[i]);
    if (next > units) break;
    taken = next;
    ++i;
    while (i < v.size() && isContinuation(v[i])) ++i;
  }
  return i;
}

// Byte start of the longest suffix of at most `units` units.
std::size_t suffixStart(std::string_view v, std::size_t units) {
  std::size_t taken = 0;
  std::size_t start = v.size();
  while (start > 0) {
    std::size_t lead = start - 1;
    while (lead > 0 && isContinuation(v[lead])) --lead;
    std::size_t next = taken + unitsOfLead(v[lead]);
    if (next > units) break;
    taken = next;
    start = lead;
  }
  return start;
}

// "\r\n" and then "\r" become "\n".
std::string normalizeBreaks(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Calls `visit` with every line of a text split at "\n".
template <typename Visit>
void forEachLine(std::string_view v, Visit visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = v.find('\n', start);
    if (end == std::string_view::npos) {
      visit(v.substr(start));
      return;
    }
    visit(v.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> splitLines(std::string_view v) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = v.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(v.substr(start));
      return lines;
    }
    lines.push_back(v.substr(start, end - start));
    start = end + 1;
  }
}

// The patterns are ECMAScript ones ported to PCRE: "\s" is ECMAScript's
// white space (with U+FEFF, without U+0085), "." stops at the four line
// terminators, "\d" and "\b" are ASCII, and "$" is the end of the text.
constexpr std::string_view kWhiteSpace =
    R"re(\t\n\x0B\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})re";
const std::string kSpace = "[" + std::string(kWhiteSpace) + "]";
const std::string kAny = R"re([^\n\r\x{2028}\x{2029}])re";
const std::string kDateTime = R"re([0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}(?:[,.][0-9]+)?)re";

// The key is spelled out in ASCII cases: a caseless UTF match would also
// take "ſ" (U+017F) for "s", which ECMAScript does not.
const text::Regex& _jsonFieldPattern() {
  static const text::Regex pattern(R"re(("([Tt][Ii][Mm][Ee]|[Ll][Ee][Vv][Ee][Ll]|[Mm][Ss][Gg])")re" + kSpace +
                                   "*:" + kSpace + R"re(*")([^"\\]*(?:\\)re" + kAny + R"re([^"\\]*)*)("))re");
  return pattern;
}

const text::Regex& _rawSerenaPattern() {
  static const text::Regex pattern("^(DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)(" + kSpace + "+)(" + kDateTime + ")(" +
                                   kAny + R"re(*)\z)re");
  return pattern;
}

const text::Regex& _structuredTimestampPattern() {
  static const text::Regex pattern(R"re(^\[([^\]]+)\]()re" + kAny + R"re(*)\z)re");
  return pattern;
}

const text::Regex& _inlineTimestampPattern() {
  static const text::Regex pattern("(?<![A-Za-z0-9_])" + kDateTime + "(?:[+-][0-9]{2}:?[0-9]{2}|Z)?(?![A-Za-z0-9_])");
  return pattern;
}

const text::Regex& _bracketPrefixPattern() {
  static const text::Regex pattern("^" + kSpace + R"re(*\[[^\]]+\])re");
  return pattern;
}

// ECMAScript's white space (kWhiteSpace) as one code point.
bool isWhiteSpace(gunichar c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The next word with the blanks after it, from `from` on ("\S+[ \t]*" in
// the pattern grammar, scanned by hand: the tokenizer meets it once per
// word of every streamed text).  Pieces of at most 28 UTF-16 units are cut
// by the caller.  `v` is well-formed UTF-8.
struct WordMatch {
  std::size_t start;
  std::size_t end;
};
std::optional<WordMatch> nextSmoothWord(std::string_view v, std::size_t from) {
  auto codePointAt = [&](std::size_t i, std::size_t& length) -> gunichar {
    auto lead = static_cast<unsigned char>(v[i]);
    if (lead < 0x80) {
      length = 1;
      return lead;
    }
    const char* at = v.data() + i;
    length = static_cast<std::size_t>(g_utf8_next_char(at) - at);
    return g_utf8_get_char(at);
  };
  std::size_t i = from;
  std::size_t length = 0;
  while (i < v.size() && isWhiteSpace(codePointAt(i, length))) i += length;
  if (i >= v.size()) return std::nullopt;
  std::size_t start = i;
  while (i < v.size() && !isWhiteSpace(codePointAt(i, length))) i += length;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  return WordMatch{start, i};
}

bool contains(std::string_view text, std::string_view keyword) { return text.find(keyword) != std::string_view::npos; }

Tone _messageTone(std::string_view text) {
  struct Keywords {
    Tone tone;
    std::vector<std::string_view> words;
  };
  static const std::array<Keywords, 4> lists = {{
      {Tone::error, {"error", "critical", "traceback", "exception", " failed"}},
      {Tone::warning, {"warn", "warning"}},
      {Tone::success,
       {"executeshellcommandtool", "execute_shell_command", "openai-mcp-discover", "forwarded command to mcp server",
        "acknowledged notification", "result:", "result=", "completed", "ready"}},
      {Tone::accent, {"command", "task_executor", "tool", "control-plane", "request"}},
  }};
  std::string lower = text::toLower(text);
  for (const auto& list : lists) {
    for (std::string_view word : list.words) {
      if (contains(lower, word)) return list.tone;
    }
  }
  return Tone::normal;
}

Tone _levelTone(std::string_view level) {
  std::string upper = text::toUpper(level);
  if (contains(upper, "ERROR") || contains(upper, "CRITICAL")) return Tone::error;
  if (contains(upper, "WARN")) return Tone::warning;
  return Tone::info;
}

// Appends a segment the way _mergeAdjacent would leave it: empty text is
// dropped and a neighbour of the same tone and boldness is extended, so the
// list is merged as it grows instead of copied once more.
void add(ConsoleLogSegments& out, std::string_view text, Tone tone, bool bold = false) {
  if (text.empty()) return;
  if (!out.empty() && out.back().tone() == tone && out.back().bold() == bold) {
    ConsoleLogSegment& last = out.back();
    std::string joined = std::move(last).text();
    joined.append(text);
    last = ConsoleLogSegment(std::move(joined), tone, bold);
    return;
  }
  out.emplace_back(std::string(text), tone, bold);
}

void _formatJsonLine(ConsoleLogSegments& out, std::string_view line, const std::vector<text::RegexMatch>& matches) {
  Tone lineTone = _messageTone(line);
  std::size_t previous = 0;
  for (const auto& match : matches) {
    add(out, line.substr(previous, match.start() - previous), lineTone);
    add(out, match.group(1), Tone::muted);
    std::string key = text::toLower(match.group(2));
    std::string value = match.group(3);
    if (key == "time") {
      add(out, value, Tone::timestamp, true);
    } else if (key == "level") {
      add(out, value, _levelTone(value), true);
    } else {
      add(out, value, _messageTone(value));
    }
    add(out, match.group(4), Tone::muted);
    previous = match.end();
  }
  add(out, line.substr(previous), lineTone);
}

void _formatRawRest(ConsoleLogSegments& out, std::string_view rest, std::string_view line) {
  if (rest.empty()) return;
  if (auto prefix = _bracketPrefixPattern().firstMatch(rest)) {
    add(out, rest.substr(0, prefix->end()), Tone::muted);
    rest.remove_prefix(prefix->end());
  }
  std::size_t dash = rest.find(" - ");
  if (dash != std::string_view::npos) {
    add(out, rest.substr(0, dash + 3), Tone::accent);
    std::string_view message = rest.substr(dash + 3);
    add(out, message, _messageTone(message));
  } else {
    add(out, rest, _messageTone(line));
  }
}

void _formatGenericWithInlineTime(ConsoleLogSegments& out, std::string_view text, std::string_view line) {
  Tone tone = _messageTone(line);
  std::size_t previous = 0;
  for (const auto& match : _inlineTimestampPattern().allMatches(text)) {
    if (match.start() > previous) add(out, text.substr(previous, match.start() - previous), tone);
    add(out, text.substr(match.start(), match.end() - match.start()), Tone::timestamp, true);
    previous = match.end();
  }
  if (previous < text.size()) add(out, text.substr(previous), tone);
}

void _formatLine(ConsoleLogSegments& out, std::string_view line) {
  if (line.empty()) return;
  std::vector<text::RegexMatch> fields = _jsonFieldPattern().allMatches(line);
  if (!fields.empty()) {
    _formatJsonLine(out, line, fields);
    return;
  }
  if (auto serena = _rawSerenaPattern().firstMatch(line)) {
    std::string level = serena->group(1);
    add(out, level, _levelTone(level), true);
    add(out, serena->group(2), Tone::muted);
    add(out, serena->group(3), Tone::timestamp, true);
    _formatRawRest(out, line.substr(serena->groups[4]->start), line);
    return;
  }
  if (auto bracketed = _structuredTimestampPattern().firstMatch(line)) {
    add(out, "[", Tone::muted);
    add(out, bracketed->group(1), Tone::timestamp, true);
    add(out, "]", Tone::muted);
    _formatGenericWithInlineTime(out, line.substr(bracketed->groups[2]->start), line);
    return;
  }
  _formatGenericWithInlineTime(out, line, line);
}

bool isOnlyWhiteSpace(std::string_view text) { return text::isBlank(text); }

}  // namespace

namespace {

// A line of `units` characters (more than 16000) cut to its head and tail
// around a note of what was left out; `head` starts the line and `tail` ends
// it, each holding at least what is kept of it.
void appendCutLine(std::string& out, std::string_view head, std::string_view tail, std::size_t units, bool noteWithin) {
  std::size_t kept = kLineTailCharacters;
  auto noteFor = [&](std::size_t keptTail) {
    return " ... [" + std::to_string(units - kLineHeadCharacters - keptTail) + " chars omitted] ... ";
  };
  std::string note = noteFor(kept);
  if (noteWithin) {
    kept -= note.size() + 1;  // the count may gain a digit
    note = noteFor(kept);
  }
  out.append(head.substr(0, prefixEnd(head, kLineHeadCharacters)));
  out += note;
  out.append(tail.substr(suffixStart(tail, kept)));
}

// Each line of text (with "\n" as its only break) beyond 16000 characters
// cut to its head and tail around a note of what was left out.  With
// noteWithin the note takes its room from the tail, so that the cut line is
// within the limit itself and a later cut leaves it as it is.
std::string cutLongLines(std::string text, bool noteWithin = false) {
  bool cut = false;
  std::vector<std::string_view> lines = splitLines(text);
  for (std::string_view line : lines) {
    if (line.size() > kMaxLineCharacters && utf16Units(line) > kMaxLineCharacters) {
      cut = true;
      break;
    }
  }
  if (!cut) return text;
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    std::string_view line = lines[i];
    std::size_t units = line.size() > kMaxLineCharacters ? utf16Units(line) : 0;
    if (units <= kMaxLineCharacters) {
      joined.append(line);
      continue;
    }
    appendCutLine(joined, line, line, units, noteWithin);
  }
  return joined;
}

}  // namespace

std::string boundedConsoleText(std::string_view text) {
  std::string capped;
  std::size_t total = text.size() > kMaxConsoleCharacters ? utf16Units(text) : 0;
  if (total > kMaxConsoleCharacters) {
    capped.reserve(kMaxConsoleCharacters * 2);
    capped.append(text.substr(0, prefixEnd(text, kHeadCharacters)));
    capped += "\n... [" + std::to_string(total - kMaxConsoleCharacters) +
              " characters omitted from UI; raw log is preserved] ...\n";
    capped.append(text.substr(suffixStart(text, kTailCharacters)));
  } else {
    capped.assign(text);
  }
  if (capped.find('\r') != std::string::npos) capped = normalizeBreaks(capped);
  return cutLongLines(std::move(capped));
}

void appendCutConsoleLine(std::string& out, std::string_view head, std::string_view tail, std::size_t units) {
  appendCutLine(out, head, tail, units, true);
}

std::string boundedConsoleLines(std::string_view text) {
  std::string lines(text);
  if (lines.find('\r') != std::string::npos) lines = normalizeBreaks(lines);
  return cutLongLines(std::move(lines), true);
}

ConsoleLogSegments formatConsoleLog(std::string_view text) {
  if (text.empty()) return {};
  // Outside text is decoded before anything is measured or matched, so a
  // stray byte or NUL neither shifts a cut nor reaches the toolkit.
  std::string bounded = boundedConsoleText(text::decodeLenient(text));
  std::vector<std::string_view> lines = splitLines(bounded);
  ConsoleLogSegments segments;
  segments.reserve(lines.size() * 4);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) add(segments, "\n", Tone::muted);
    _formatLine(segments, lines[i]);
  }
  return segments;
}

ConsoleLogSegments tokenizeConsoleLog(std::string_view text) {
  ConsoleLogSegments result;
  result.reserve(text.size() / 6 + 1);  // words of a log run about as long
  std::string pending;
  for (const auto& segment : formatConsoleLog(text)) {
    const std::string& value = segment.text();
    if (value.empty()) continue;
    if (isOnlyWhiteSpace(value)) {
      if (!result.empty()) {
        ConsoleLogSegment& last = result.back();
        last = last.copyWith(std::move(last).text() + value);
      } else {
        pending += value;
      }
      continue;
    }
    std::string_view v = value;
    std::size_t previous = 0;
    for (auto match = nextSmoothWord(v, 0); match; match = nextSmoothWord(v, match->end)) {
      pending.append(v.substr(previous, match->start - previous));
      std::size_t wordEnd = match->end;
      while (v[wordEnd - 1] == ' ' || v[wordEnd - 1] == '\t') --wordEnd;
      // Pieces of at most 28 units; one that would split a surrogate pair
      // ends before it, and the last piece takes the blanks.
      std::size_t start = match->start;
      while (start < wordEnd) {
        std::size_t end = start + prefixEnd(v.substr(start, wordEnd - start), kMaxWordCharacters);
        if (end == wordEnd) end = match->end;
        pending.append(v.substr(start, end - start));
        result.push_back(segment.copyWith(std::move(pending)));
        pending.clear();
        start = end;
      }
      previous = match->end;
    }
    pending.append(v.substr(previous));
  }
  if (!pending.empty() && !result.empty()) {
    ConsoleLogSegment& last = result.back();
    last = last.copyWith(std::move(last).text() + pending);
  }
  return result;
}

std::string rollingConsoleDelta(std::string_view previous, std::string_view current) {
  if (current.empty() || current == previous) return {};
  if (previous.empty()) return std::string(current);
  if (current.starts_with(previous)) return std::string(current.substr(previous.size()));

  std::string beforeStore;
  std::string afterStore;
  std::string_view before = previous;
  std::string_view after = current;
  if (before.find('\r') != std::string_view::npos) before = beforeStore = normalizeBreaks(before);
  if (after.find('\r') != std::string_view::npos) after = afterStore = normalizeBreaks(after);

  // Lines of `current` become numbers, and the largest k for which the last
  // k lines of `previous` equal the first k of `current` comes from the
  // prefix function of `current` run over `previous`: linear, where trying
  // every k is quadratic on repetitive logs.
  constexpr std::uint32_t kNoLine = UINT32_MAX;
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> now;
  forEachLine(after, [&](std::string_view line) {
    now.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
  });
  std::vector<std::uint32_t> border(now.size(), 0);
  for (std::size_t i = 1, k = 0; i < now.size(); ++i) {
    while (k > 0 && now[i] != now[k]) k = border[k - 1];
    if (now[i] == now[k]) ++k;
    border[i] = static_cast<std::uint32_t>(k);
  }
  std::size_t k = 0;
  forEachLine(before, [&](std::string_view text) {
    auto found = ids.find(text);
    std::uint32_t line = found == ids.end() ? kNoLine : found->second;
    if (k == now.size()) k = border[k - 1];
    while (k > 0 && line != now[k]) k = border[k - 1];
    if (line == now[k]) ++k;
  });
  if (k == 0) return std::string(current);
  // Joined again with "\n", the lines after the first k are the text after
  // the k-th line break.
  std::size_t start = 0;
  for (std::size_t i = 0; i < k && start != std::string_view::npos; ++i) {
    start = after.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos || start == after.size()) return {};
  std::string delta;
  delta.reserve(after.size() - start + 1);
  delta.push_back('\n');
  delta.append(after.substr(start));
  return delta;
}

ConsoleRenderBuffer::ConsoleRenderBuffer() { clear(); }

void ConsoleRenderBuffer::clear() {
  _lines.assign(1, Line{});
  _lineLengths.assign(1, 0);
  _totalCharacters = 0;
  _recordReset();
}

void ConsoleRenderBuffer::replace(const ConsoleLogSegments& segments) {
  clear();
  for (const auto& segment : segments) _appendInternal(segment);
  _trim();
}

void ConsoleRenderBuffer::trackChanges(bool on) {
  _tracking = on;
  _changes = ConsoleRenderChange{};
  _recordedUnits = 0;
  if (on) _changes.reset = true;  // the view starts from the lines as they are
}

ConsoleRenderChange ConsoleRenderBuffer::takeChanges() {
  ConsoleRenderChange out = std::move(_changes);
  _changes = ConsoleRenderChange{};
  _recordedUnits = 0;
  return out;
}

void ConsoleRenderBuffer::_recordReset() {
  if (!_tracking) return;
  _changes.reset = true;
  _changes.steps.clear();
  _recordedUnits = 0;
}

void ConsoleRenderBuffer::_record(ConsoleRenderChange::Step step) {
  // After a reset the view reads the lines whole; steps would only repeat them.
  if (!_tracking || _changes.reset) return;
  using Kind = ConsoleRenderChange::Step::Kind;
  auto& steps = _changes.steps;
  if (step.kind == Kind::append && !steps.empty() && steps.back().kind == Kind::append &&
      steps.back().tone == step.tone && steps.back().bold == step.bold) {
    steps.back().text += step.text;
  } else if (step.kind == Kind::dropLines && !steps.empty() && steps.back().kind == Kind::dropLines) {
    steps.back().count += step.count;
  } else {
    steps.push_back(std::move(step));
  }
  // A record that nobody takes stays bounded: past the buffer's own cap it
  // is cheaper for the view to read the lines whole (twice the cap: one
  // append may hold more than the buffer keeps).
  if (_recordedUnits > 2 * maxCharacters || steps.size() > 4 * maxLines) _recordReset();
}

void ConsoleRenderBuffer::appendSegments(const ConsoleLogSegments& segments) {
  if (_tracking && !_changes.reset) _changes.steps.reserve(_changes.steps.size() + segments.size());
  bool appended = false;
  for (const auto& segment : segments) {
    if (segment.text().empty()) continue;
    _appendInternal(segment);
    appended = true;
  }
  if (appended) _trim();
}

void ConsoleRenderBuffer::_appendInternal(const ConsoleLogSegment& segment) {
  // Text the tokenizer made is clean already: no copy for it.
  std::string clean;
  std::string_view v = segment.text();
  if (!text::isValidUtf8(v) || v.find('\0') != std::string_view::npos || v.find('\r') != std::string_view::npos) {
    clean = text::decodeLenient(v);
    if (clean.find('\r') != std::string::npos) clean = normalizeBreaks(clean);
    v = clean;
  }
  std::size_t start = 0;
  for (std::size_t brk = v.find('\n'); brk != std::string_view::npos; brk = v.find('\n', start)) {
    _appendPiece(v.substr(start, brk - start), segment);
    _lines.emplace_back();
    _lineLengths.push_back(0);
    _record({ConsoleRenderChange::Step::Kind::lineBreak});
    start = brk + 1;
  }
  _appendPiece(v.substr(start), segment);
}

void ConsoleRenderBuffer::_appendPiece(std::string_view piece, const ConsoleLogSegment& style) {
  if (piece.empty()) return;
  Line& line = _lines.back();
  if (!line.empty() && line.back().sameStyle(style)) {
    ConsoleLogSegment& last = line.back();
    std::string joined = std::move(last).text();
    joined.append(piece);
    last = style.copyWith(std::move(joined));
  } else {
    line.push_back(style.copyWith(std::string(piece)));
  }
  std::size_t units = utf16Units(piece);
  _totalCharacters += units;
  _lineLengths.back() += units;
  if (_tracking && !_changes.reset) {
    _recordedUnits += units;
    auto& steps = _changes.steps;
    using Kind = ConsoleRenderChange::Step::Kind;
    if (!steps.empty() && steps.back().kind == Kind::append && steps.back().tone == style.tone() &&
        steps.back().bold == style.bold() && _recordedUnits <= 2 * maxCharacters) {
      steps.back().text.append(piece);  // what _record would do, without a copy first
    } else {
      _record({Kind::append, std::string(piece), style.tone(), style.bold()});
    }
  }
}

void ConsoleRenderBuffer::_trim() {
  if (_lines.size() <= maxLines && _totalCharacters <= maxCharacters) return;
  // Count the oldest lines to drop, then drop them in one step.
  std::size_t drop = 0;
  std::size_t dropped = 0;
  while (_lines.size() - drop > 1 && (_lines.size() - drop > maxLines || _totalCharacters - dropped > maxCharacters)) {
    dropped += _lineLengths[drop];
    ++drop;
  }
  _lines.erase(_lines.begin(), _lines.begin() + static_cast<std::ptrdiff_t>(drop));
  _lineLengths.erase(_lineLengths.begin(), _lineLengths.begin() + static_cast<std::ptrdiff_t>(drop));
  _totalCharacters -= dropped;
  if (drop > 0) _record({ConsoleRenderChange::Step::Kind::dropLines, {}, ConsoleLogTone::normal, false, drop});
  if (_lines.size() == 1 && _totalCharacters > maxCharacters) _trimSingleLineFromFront();
}

void ConsoleRenderBuffer::_trimSingleLineFromFront() {
  Line& line = _lines.front();
  std::size_t budget = maxCharacters;
  std::size_t first = line.size();
  std::size_t kept = 0;
  std::optional<ConsoleLogSegment> partial;
  while (first > 0) {
    const ConsoleLogSegment& segment = line[first - 1];
    std::size_t units = utf16Units(segment.text());
    if (units > budget) {
      // Keep the tail that fits, starting on a code point.
      std::string_view text = segment.text();
      std::string_view tail = text.substr(suffixStart(text, budget));
      kept += utf16Units(tail);
      if (!tail.empty()) partial = segment.copyWith(std::string(tail));
      break;
    }
    budget -= units;
    kept += units;
    --first;
  }
  if (_tracking && !_changes.reset) {
    std::size_t before = 0;
    std::size_t after = partial ? codePoints(partial->text()) : 0;
    for (const auto& segment : line) before += codePoints(segment.text());
    for (std::size_t i = first; i < line.size(); ++i) after += codePoints(line[i].text());
    _record({ConsoleRenderChange::Step::Kind::cutFront, {}, ConsoleLogTone::normal, false, before - after});
  }
  Line rebuilt;
  rebuilt.reserve(line.size() - first + 1);
  if (partial) rebuilt.push_back(std::move(*partial));
  for (std::size_t i = first; i < line.size(); ++i) rebuilt.push_back(std::move(line[i]));
  line = std::move(rebuilt);
  _lineLengths.front() = kept;
  _totalCharacters = kept;
}

}  // namespace harbright
