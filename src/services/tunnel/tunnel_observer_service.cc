#include "services/tunnel/tunnel_observer_service.h"

#include <glib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/errors.h"
#include "core/http/http_client.h"
#include "core/process/bounded_command.h"
#include "core/process/process.h"
#include "core/process/start_pacer.h"
#include "core/storage/bounded_reader.h"
#include "core/text/local_time.h"
#include "core/text/regex.h"
#include "core/text/text.h"
#include "services/tunnel/serena_log_reader.h"
#include "utils/console_log_formatter.h"

namespace harbright {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kRequestLimitMs = 2000;
// Profile files and the scripts they call are small; anything bigger is not
// one of them.
constexpr std::size_t kMaxObservedFileBytes = 1024 * 1024;
constexpr int64_t kConsoleSerenaOrderBase = 1000000;
// An /api/logs event this large, met again at the next read, is taken from
// what the read before found instead of being decoded and formatted again.
constexpr std::size_t kKnownLogEventBytes = 16 * 1024;

// Time from `then` to `now`; negative counts as zero.
milliseconds elapsed(WallTime now, WallTime then) {
  auto d = std::chrono::duration_cast<milliseconds>(now - then);
  return d.count() < 0 ? milliseconds(0) : d;
}

bool within(WallTime now, WallTime then, seconds limit) { return elapsed(now, then) <= limit; }

constexpr text::Regex::Options kLines{.multiLine = true};
constexpr text::Regex::Options kLinesCaseless{.multiLine = true, .caseless = true};

// ---- files ----

// A small profile or script file.  Nothing when no file (or a directory) is
// there; AppError when something else is there or it is not readable UTF-8
// within the bound.
std::optional<std::string> readSmallUtf8File(const std::string& path) {
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return std::nullopt;
  return readBoundedUtf8File(path, kMaxObservedFileBytes);
}

// A profile file's bytes as they are, within the bound: a stray byte that is
// not UTF-8 in one file must not hide every profile.  Its fields are read
// from the lenient decoding and the editor shows that.
std::optional<std::string> readSmallProfileFile(const std::string& path) {
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return std::nullopt;
  return readBoundedFile(path, kMaxObservedFileBytes);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(current));
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// ---- HTTP ----

// A probe's GET, its limits set; the body is checked by the caller.
HttpRequest probeRequest(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.limits.connectMs = kRequestLimitMs;
  request.limits.responseMs = kRequestLimitMs;
  request.limits.bodyMs = kRequestLimitMs;
  return request;
}

Task<HttpResponse> getUnchecked(std::string url) { return httpRequest(probeRequest(std::move(url))); }

Task<HttpResponse> getStrictUtf8(std::string url) {
  Task<HttpResponse> request = getUnchecked(url);
  HttpResponse response = co_await std::move(request);
  if (!text::isValidUtf8(response.body)) {
    throw AppError("The response body of " + url + " is not valid UTF-8.");
  }
  co_return response;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// ---- JSON values as console text ----

std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

std::optional<WallTime> parseIsoTime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return text::parseIsoTime(value.get<std::string>(), text::IsoDefaultZone::local);
}

std::string localStamp(WallTime time) {
  text::LocalDateTimeParts p = text::localParts(time);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return out;
}

std::string padRight(std::string value, std::size_t width) {
  std::size_t length = text::utf16Length(value);
  if (length < width) value.append(width - length, ' ');
  return value;
}

// What a console line shows before the event's message.
std::string tunnelEventLineStart(const Json& event, const Json& attrs, const std::optional<WallTime>& time) {
  std::string level = event.contains("level") && !event["level"].is_null() ? textOf(event["level"]) : "INFO";
  std::string seq = event.contains("seq") && !event["seq"].is_null() ? textOf(event["seq"]) : "-";
  std::string component = attrs.contains("component") && !attrs["component"].is_null()
                              ? text::trim(textOf(attrs["component"]))
                              : "";
  std::string line = "[" + (time ? localStamp(*time) : std::string("unknown-time")) + "] #" + seq + " " +
                     padRight(level, 5) + " ";
  if (!component.empty()) line += component + "  ";
  return line;
}

std::string formatTunnelEventLine(const Json& event, const Json& attrs, const std::optional<WallTime>& time) {
  std::string message = event.contains("message") && !event["message"].is_null() ? textOf(event["message"]) : "";
  std::string line = tunnelEventLineStart(event, attrs, time);
  line += message;
  line += TunnelObserverService::formatTunnelEventAttrs(attrs);
  // A "\u0000" escape in the event JSON must not reach the console.
  return text::decodeLenient(line);
}

// ---- a long message, read from its JSON text only as far as it is shown ----

// A message this long is not parsed: its lines are taken from the JSON text,
// and a line the console cuts is decoded only where the cut keeps it.
constexpr std::size_t kLongMessageBytes = 64 * 1024;
// Decoded of a line the console cuts, at its start and at its end: more than
// the cut keeps.
constexpr std::size_t kLineEndUnits = kConsoleLineCharacters;

struct RawChar {
  std::size_t end = 0;  // just past it in the JSON text
  char32_t codePoint = 0;
  bool bad = false;  // not a character of a well-formed JSON string
};

std::optional<char32_t> hexQuad(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = g_ascii_xdigit_value(s[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// The character at i of the text inside a JSON string's quotes.
RawChar rawCharAt(std::string_view s, std::size_t i) {
  RawChar out;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20) return {i, 0, true};
  if (c >= 0x80) {
    gunichar decoded = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
    if (decoded == static_cast<gunichar>(-1) || decoded == static_cast<gunichar>(-2)) return {i, 0, true};
    return {i + static_cast<std::size_t>(g_utf8_skip[c]), decoded, false};
  }
  if (c != '\\') return {i + 1, c, false};
  if (i + 1 >= s.size()) return {i, 0, true};
  switch (s[i + 1]) {
    case '"':
      return {i + 2, '"', false};
    case '\\':
      return {i + 2, '\\', false};
    case '/':
      return {i + 2, '/', false};
    case 'b':
      return {i + 2, '\b', false};
    case 'f':
      return {i + 2, '\f', false};
    case 'n':
      return {i + 2, '\n', false};
    case 'r':
      return {i + 2, '\r', false};
    case 't':
      return {i + 2, '\t', false};
    case 'u':
      break;
    default:
      return {i, 0, true};
  }
  std::optional<char32_t> unit = hexQuad(s, i + 2);
  if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return {i, 0, true};
  if (*unit < 0xD800 || *unit > 0xDBFF) return {i + 6, *unit, false};
  std::optional<char32_t> low = i + 8 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? hexQuad(s, i + 8)
                                                                                         : std::nullopt;
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return {i, 0, true};
  return {i + 12, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), false};
}

struct RawWalk {
  std::size_t at;     // where the walk stopped in the JSON text
  std::size_t units;  // characters passed (a NUL, which the console drops, counts none)
  bool bad = false;
};

// How many bytes from p, of the n there, are plain: ASCII other than a
// control character, a quote or a backslash, each a character of a JSON
// string's text by itself.  A large body is mostly such bytes: they are
// checked sixteen at a time.
std::size_t plainPrefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  // A signed compare: bytes from 0x80 count as below the space too.
  const __m128i space = _mm_set1_epi8(0x20);
  auto notPlain = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
  };
  while (i + 64 <= n) {
    const __m128i any = _mm_or_si128(_mm_or_si128(notPlain(i), notPlain(i + 16)),
                                     _mm_or_si128(notPlain(i + 32), notPlain(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  for (; i + 16 <= n; i += 16) {
    if (const int mask = _mm_movemask_epi8(notPlain(i))) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // Eight at a time: a byte flagged only by a borrow from one before it is
  // past a byte that was flagged itself.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    const uint64_t slash = word ^ (kOnes * '\\');
    const uint64_t quote = word ^ (kOnes * '"');
    if ((word | ((word - kOnes * 0x20) & ~word) | ((slash - kOnes) & ~slash) | ((quote - kOnes) & ~quote)) & kHighs) {
      break;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

// Stands, with the decimal count between two of it, for characters of a
// line that LogsBodyReader left out.  A control character is never raw in a
// well-formed JSON string, so the mark cannot be one of the body's own.
constexpr char kLeftOutMark = '\x01';

// Where a walk was, every so many units, so that a later walk to a unit
// count starts near it.
struct RawMark {
  std::size_t at;
  std::size_t units;
};
constexpr std::size_t kMarkUnits = 4096;

// Walks the text inside a JSON string's quotes from `at` up to the next line
// break (not taken) or the end, or until one more character would pass
// `limit` units; appends what it passes to `out` and its marks to `marks`
// when given.
RawWalk walkRawLine(std::string_view s, std::size_t at, std::size_t limit, std::string* out,
                    std::vector<RawMark>* marks = nullptr) {
  std::size_t units = 0;
  std::size_t nextMark = kMarkUnits;
  while (at < s.size()) {
    if (marks && units >= nextMark) {
      marks->push_back({at, units});
      nextMark = units + kMarkUnits;
    }
    if (s[at] == kLeftOutMark) {
      std::size_t count = 0;
      std::size_t i = at + 1;
      for (; i < s.size() && g_ascii_isdigit(s[i]); ++i) count = count * 10 + static_cast<std::size_t>(s[i] - '0');
      if (i >= s.size() || s[i] != kLeftOutMark) return {at, units, true};
      units += count;
      at = i + 1;
      continue;
    }
    // Plain characters in runs, none past the next mark.
    std::size_t room = std::min(s.size() - at, limit - units);
    if (marks) room = std::min(room, nextMark - units);
    if (const std::size_t block = plainPrefix(s.data() + at, room)) {
      if (out) out->append(s.data() + at, block);
      at += block;
      units += block;
      continue;
    }
    RawChar c = rawCharAt(s, at);
    if (c.bad) return {at, units, true};
    if (c.codePoint == '\n' || c.codePoint == '\r') break;
    std::size_t width = c.codePoint == 0 ? 0 : (c.codePoint >= 0x10000 ? 2 : 1);
    if (units + width > limit) break;
    if (out && width > 0) {
      char bytes[6];
      out->append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c.codePoint, bytes)));
    }
    units += width;
    at = c.end;
  }
  return {at, units};
}

// The console line of an event whose message is the long JSON string text
// `raw` (inside its quotes), before the attribute suffix: `start` and the
// message, each line of it cut as boundedConsoleLines cuts it.  None when
// `raw` is not a well-formed JSON string.
std::optional<std::string> longMessageLine(const std::string& start, std::string_view raw) {
  std::string out;
  // The line the message's first line continues.
  std::size_t open = start.find_last_of("\r\n");
  std::string lead = open == std::string::npos ? start : start.substr(open + 1);
  out.append(start, 0, start.size() - lead.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t begin = at;
    std::string head = lead;
    RawWalk first = walkRawLine(raw, begin, 2 * kLineEndUnits, &head);
    if (first.bad) return std::nullopt;
    at = first.at;
    if (at < raw.size() && !(rawCharAt(raw, at).codePoint == '\n' || rawCharAt(raw, at).codePoint == '\r')) {
      // Longer than the console keeps whole: count the rest, decode its end.
      std::vector<RawMark> marks;
      RawWalk rest = walkRawLine(raw, at, std::numeric_limits<std::size_t>::max(), nullptr, &marks);
      if (rest.bad) return std::nullopt;
      const std::size_t units = first.units + rest.units;
      // The tail starts after units - kLineEndUnits; from the last mark before.
      const std::size_t tailStart = units - kLineEndUnits;
      RawMark from = first.units <= tailStart ? RawMark{first.at, first.units} : RawMark{begin, 0};
      for (const RawMark& mark : marks) {
        if (first.units + mark.units <= tailStart) from = {mark.at, first.units + mark.units};
      }
      RawWalk skipped = walkRawLine(raw, from.at, tailStart - from.units, nullptr);
      std::string tail;
      walkRawLine(raw, skipped.at, std::numeric_limits<std::size_t>::max(), &tail);
      at = rest.at;
      appendCutConsoleLine(out, head, tail, text::utf16Length(lead) + units);
    } else {
      out += head;
    }
    lead.clear();
    if (at >= raw.size()) return out;
    RawChar lineBreak = rawCharAt(raw, at);
    out.push_back(static_cast<char>(lineBreak.codePoint));
    at = lineBreak.end;
    if (lineBreak.codePoint == '\r' && at < raw.size()) {
      RawChar next = rawCharAt(raw, at);
      if (!next.bad && next.codePoint == '\n') {
        out.push_back('\n');
        at = next.end;
      }
    }
  }
}

// ---- the /api/logs body, event by event ----

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Just past the JSON string that opens at i; npos when it never closes.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (std::size_t from = i + 1; from < s.size();) {
    const void* hit = std::memchr(s.data() + from, '"', s.size() - from);
    if (!hit) return std::string_view::npos;
    std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    std::size_t slashes = 0;
    while (quote - slashes > i + 1 && s[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return std::string_view::npos;
}

// Just past the JSON value that starts at i, for well-formed input; npos or
// i itself when it cannot be one.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  auto delimiter = [](char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  while (i < s.size() && !delimiter(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::vector<std::string_view>> TunnelObserverService::_rawLogEvents(std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  std::optional<std::vector<std::string_view>> events;
  std::size_t i = skipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipBlanks(s, i + 1);
  while (true) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::size_t keyEnd = skipString(s, i);
    if (keyEnd == npos) return std::nullopt;
    std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    if (key.find('\\') != npos) return std::nullopt;  // an escaped name: the full parse decides
    i = skipBlanks(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipBlanks(s, i + 1);
    if (key == "events") {
      if (events || i >= s.size() || s[i] != '[') return std::nullopt;
      events.emplace();
      i = skipBlanks(s, i + 1);
      if (i < s.size() && s[i] == ']') {
        ++i;
      } else {
        while (true) {
          std::size_t end = skipValue(s, i);
          if (end == npos || end == i) return std::nullopt;
          events->push_back(s.substr(i, end - i));
          i = skipBlanks(s, end);
          if (i < s.size() && s[i] == ',') {
            i = skipBlanks(s, i + 1);
            continue;
          }
          if (i < s.size() && s[i] == ']') {
            ++i;
            break;
          }
          return std::nullopt;
        }
      }
    } else {
      std::size_t end = skipValue(s, i);
      if (end == npos || end == i) return std::nullopt;
      i = end;
    }
    i = skipBlanks(s, i);
    if (i < s.size() && s[i] == ',') {
      i = skipBlanks(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return events;
    return std::nullopt;
  }
}

// ---- an /api/logs body as it arrives ----

namespace {

// What LogsBodyReader keeps of a message's line that it cuts: more of its
// head than the first walk of longMessageLine takes, and more of its tail
// than the cut shows, so the cut comes out as from the whole line.
constexpr std::size_t kKeptHeadUnits = 2 * kLineEndUnits + 2;
constexpr std::size_t kKeptTailUnits = kLineEndUnits + 2;
// The tail of a cut line is let grow to this before its older part goes.
constexpr std::size_t kTailSpillBytes = 256 * 1024;
// The longest character of a JSON string's text: an escaped surrogate pair.
constexpr std::size_t kLongestRawChar = 12;

}  // namespace

void TunnelObserverService::LogsBodyReader::add(std::string_view piece) {
  if (_bad) return;
  std::size_t at = 0;
  if (!_carry.empty()) {
    // Only the few bytes that can complete the carried character join it;
    // the rest of the piece is read where it lies.
    std::string joined = std::move(_carry);
    _carry.clear();
    const std::size_t carried = joined.size();
    const std::size_t borrowed = std::min(piece.size(), kLongestRawChar);
    joined.append(piece.substr(0, borrowed));
    const std::size_t stopped = _take(joined, 0, false);
    if (stopped < carried) {
      // Still not complete: the piece was shorter than a character.
      _carry.assign(joined, stopped).append(piece.substr(borrowed));
      return;
    }
    at = stopped - carried;
  }
  const std::size_t stopped = _take(piece, at, false);
  _carry.assign(piece.substr(stopped));
}

std::optional<std::string> TunnelObserverService::LogsBodyReader::finish() {
  if (!_bad && !_carry.empty()) _take(_carry, 0, true);
  _carry.clear();
  if (_in == In::message) _endRun();
  if (_bad) return std::nullopt;
  return std::move(_kept);
}

std::size_t TunnelObserverService::LogsBodyReader::_take(std::string_view s, std::size_t at, bool last) {
  while (at < s.size() && !_bad) {
    if (_in == In::structure) {
      const char c = s[at++];
      _kept.push_back(c);
      if (c == '{' || c == '[') {
        Frame frame;
        frame.object = c == '{';
        _frames.push_back(std::move(frame));
        continue;
      }
      if (_frames.empty()) {
        if (c == '"') _in = In::string;
        continue;
      }
      Frame& top = _frames.back();
      if (c == '}' || c == ']') {
        _frames.pop_back();
      } else if (c == ':' && top.object) {
        top.valueNext = true;
      } else if (c == ',' && top.object) {
        top.valueNext = false;
        top.key.clear();
      } else if (c == '"') {
        if (top.object && !top.valueNext) {
          _in = In::key;
        } else if (_frames.size() == 3 && _frames[0].object && _frames[0].key == "events" && !_frames[1].object &&
                   top.object && top.key == "message") {
          _in = In::message;
        } else {
          _in = In::string;
        }
      }
      continue;
    }
    if (_in != In::message) {
      // Kept as it is: the parse reads it.
      const std::size_t from = at;
      bool closed = false;
      while (at < s.size() && !closed) {
        const char c = s[at++];
        if (_escaped) {
          _escaped = false;
        } else if (c == '\\') {
          _escaped = true;
        } else if (c == '"') {
          closed = true;
        }
      }
      _kept.append(s, from, at - from);
      if (_in == In::key && !_frames.empty()) {
        // Long enough to tell "events" and "message" from any other name.
        std::string& key = _frames.back().key;
        const std::size_t name = at - from - (closed ? 1 : 0);
        if (key.size() < 16) key.append(s, from, std::min(name, 16 - key.size()));
      }
      if (closed) _in = In::structure;
      continue;
    }
    // A message, character by character, plain ones in runs.
    const std::size_t run = at + plainPrefix(s.data() + at, s.size() - at);
    if (run > at) {
      _plainRun(s.substr(at, run - at));
      at = run;
      continue;
    }
    if (s[at] == '"') {
      _endRun();
      _kept.push_back('"');
      ++at;
      _in = In::structure;
      continue;
    }
    RawChar c = rawCharAt(s, at);
    if (c.bad) {
      if (!last && s.size() - at < kLongestRawChar) return at;
      _bad = true;
      break;
    }
    if (c.codePoint == '\n' || c.codePoint == '\r') {
      _endRun();
      _kept.append(s, at, c.end - at);
    } else {
      _messageCharacter(s.substr(at, c.end - at), c.codePoint == 0 ? 0 : (c.codePoint >= 0x10000 ? 2 : 1));
    }
    at = c.end;
  }
  return _bad ? s.size() : at;
}

void TunnelObserverService::LogsBodyReader::_messageCharacter(std::string_view bytes, std::size_t units) {
  if (!_inTail) {
    _kept.append(bytes);
    _runUnits += units;
    _inTail = _runUnits >= kKeptHeadUnits;
    return;
  }
  const std::size_t nextMark = _tailMarks.empty() ? kMarkUnits : _tailMarks.back().second + kMarkUnits;
  if (_tailUnits >= nextMark) _tailMarks.emplace_back(_tail.size(), _tailUnits);
  _tail.append(bytes);
  _tailUnits += units;
  if (_tail.size() >= _spillAt) {
    _spillTail();
    _spillAt = _tail.size() + kTailSpillBytes;
  }
}

// Plain characters are one byte each: of a run longer than the tail keeps,
// only its end is copied.
void TunnelObserverService::LogsBodyReader::_plainRun(std::string_view run) {
  if (!_inTail) {
    const std::size_t head = std::min(run.size(), std::max(kKeptHeadUnits, _runUnits + 1) - _runUnits);
    _messageCharacter(run.substr(0, head), head);
    run.remove_prefix(head);
  }
  if (run.size() < kKeptTailUnits) {
    if (!run.empty()) _messageCharacter(run, run.size());
    return;
  }
  _leftOut += _tailUnits + run.size() - kKeptTailUnits;
  _tail.assign(run.substr(run.size() - kKeptTailUnits));
  _tailUnits = kKeptTailUnits;
  _tailMarks.clear();
}

// Leaves out the tail's older part, from its start to its last mark that
// still has enough characters after it.
void TunnelObserverService::LogsBodyReader::_spillTail() {
  std::size_t cut = 0;
  while (cut < _tailMarks.size() && _tailUnits - _tailMarks[cut].second >= kKeptTailUnits) ++cut;
  if (cut == 0) return;
  const auto [bytes, units] = _tailMarks[cut - 1];
  _tail.erase(0, bytes);
  _tailUnits -= units;
  _leftOut += units;
  _tailMarks.erase(_tailMarks.begin(), _tailMarks.begin() + static_cast<std::ptrdiff_t>(cut));
  for (auto& mark : _tailMarks) mark = {mark.first - bytes, mark.second - units};
}

void TunnelObserverService::LogsBodyReader::_endRun() {
  if (_inTail) {
    _spillTail();
    if (_leftOut > 0) _kept.append(1, kLeftOutMark).append(std::to_string(_leftOut)).append(1, kLeftOutMark);
    _kept += _tail;
  }
  _runUnits = 0;
  _inTail = false;
  _tail.clear();
  _tailUnits = 0;
  _tailMarks.clear();
  _leftOut = 0;
  _spillAt = 0;
}

namespace {

// The presence windows: AI activity this recent is "active", and activity
// (or a forwarded command) this recent still reads as "connected".
constexpr auto kAiActiveWindow = std::chrono::seconds(25);
constexpr auto kAiConnectedWindow = std::chrono::seconds(120);

// Where the value of an event's "message" member lies in its JSON text,
// when it is a string too long to be parsed (quotes included); of several
// such members the last is the one a parse keeps.
std::optional<std::pair<std::size_t, std::size_t>> longMessageValue(std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  std::optional<std::pair<std::size_t, std::size_t>> found;
  std::size_t i = skipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipBlanks(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    std::size_t keyEnd = skipString(s, i);
    if (keyEnd == npos) return std::nullopt;
    std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    if (key.find('\\') != npos) return std::nullopt;  // an escaped name: the parse decides
    i = skipBlanks(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipBlanks(s, i + 1);
    std::size_t end = skipValue(s, i);
    if (end == npos || end == i) return std::nullopt;
    if (key == "message") {
      found.reset();
      if (s[i] == '"' && (end - i > kLongMessageBytes || std::memchr(s.data() + i, kLeftOutMark, end - i))) {
        found.emplace(i, end);
      }
    }
    i = skipBlanks(s, end);
    if (i < s.size() && s[i] == ',') i = skipBlanks(s, i + 1);
  }
  return found;
}

// What a probe takes from one element of the event list; `longMessage` is
// the JSON text of a message left out of `event` for its length.  None when
// that text is not a well-formed JSON string.
std::optional<TunnelObserverService::LogEvent> logEventOf(const Json& event,
                                                          std::optional<std::string_view> longMessage = {}) {
  TunnelObserverService::LogEvent out;
  if (!event.is_object()) return out;
  out.isObject = true;
  std::string message = event.contains("message") && !event["message"].is_null() ? textOf(event["message"]) : "";
  out.time = event.contains("time") ? parseIsoTime(event["time"]) : std::nullopt;
  Json attrs = event.contains("attrs") && event["attrs"].is_object() ? event["attrs"] : Json::object();
  if (!longMessage && text::toLower(message) == "dispatcher forwarded command to mcp server") {
    out.forward = true;
    out.discover = attrs.contains("rpc_request_id") &&
                   text::toLower(textOf(attrs["rpc_request_id"])) == "openai-mcp-discover";
  }
  // Cut here, once, to what a console shows of a line.
  if (longMessage) {
    std::optional<std::string> line = longMessageLine(text::decodeLenient(tunnelEventLineStart(event, attrs, out.time)),
                                                      *longMessage);
    if (!line) return std::nullopt;
    *line += text::decodeLenient(TunnelObserverService::formatTunnelEventAttrs(attrs));
    out.line = boundedConsoleLines(*line);
  } else {
    out.line = boundedConsoleLines(formatTunnelEventLine(event, attrs, out.time));
  }
  return out;
}

// Skips blank lines and repeats of an exact line, keeping the first.
std::vector<std::string> distinctLines(const std::vector<TunnelConsoleRecord>& records) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& record : records) {
    if (text::isBlank(record.line)) continue;
    if (!seen.insert(record.line).second) continue;
    lines.push_back(record.line);
  }
  return lines;
}

bool serenaActive(const SerenaActivityState& marker, WallTime now) {
  return within(now, marker.time, seconds(marker.toolRunning ? 900 : 20));
}

}  // namespace

// ---- the Serena seam's empty answer ----

Task<SerenaPresenceInputs> NoSerenaPresenceSource::readPresenceInputs(TunnelProfile) {
  co_return SerenaPresenceInputs{};
}

Task<std::optional<WallTime>> NoSerenaPresenceSource::historicalLastActivity(TunnelProfile) {
  co_return std::optional<WallTime>{};
}

std::string tunnelBaseUrl(const std::string& healthAddress) {
  std::string base = text::trim(healthAddress);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!text::startsWith(text::toLower(base), "http")) base = "http://" + base;
  return base;
}

TunnelObserverService::TunnelObserverService() : TunnelObserverService(Options{}) {}

TunnelObserverService::TunnelObserverService(Options options)
    : _options(std::move(options)),
      _resolver(AppPaths::current()),
      _clock(_options.clock ? *_options.clock : systemClock()),
      _processes(_clock),
      _serena(_options.serena),
      _sessionStartedAt(_clock.wallNow()) {
  // Observers share nothing: each reads the logs with its own caches, and
  // counts tokens from its own start.
  if (!_serena) _serena = std::make_shared<SerenaLogReader>(SerenaLogReader::Options{&_clock, _sessionStartedAt});
}

TunnelObserverService::~TunnelObserverService() { dispose(); }

void TunnelObserverService::dispose() {
  _life.dispose();
  _displayFailures.clear();
  _serena->dispose();
}

// ---- discovery ----

Task<TunnelObserverResult> TunnelObserverService::discover() {
  // A caller that comes while a discovery runs shares the next one, begun
  // when that one ends: each caller still sees profiles listed after it
  // asked, and projects started together do not each list and probe every
  // profile.
  if (std::optional<Task<TunnelObserverResult>> running = _discovery.current()) {
    if (!_nextDiscovery) _nextDiscovery = _discoverAfter(std::move(*running));
    return *_nextDiscovery;
  }
  return _discovery.run([this] { return _discoverNow(); });
}

Task<TunnelObserverResult> TunnelObserverService::_discoverAfter(Task<TunnelObserverResult> running) {
  Lifetime life = _life.lifetime();
  co_await settle(std::move(running));
  ensureAlive(life);
  // Callers from now on wait for the one after this.
  _nextDiscovery.reset();
  Task<TunnelObserverResult> next = _discovery.run([this] { return _discoverNow(); });
  TunnelObserverResult result = co_await next;
  co_return result;
}

Task<TunnelObserverResult> TunnelObserverService::_discoverNow() {
  Lifetime life = _life.lifetime();
  std::optional<std::string> executable = _options.locateTunnelClient ? _options.locateTunnelClient()
                                                                      : _resolver.resolveTunnelClient();
  if (!executable) co_return TunnelObserverResult{{}, std::nullopt, "tunnel-client executable was not found."};

  CommandSpec spec;
  spec.program = *executable;
  spec.args = {"profiles", "list"};
  // The child is killed and reaped at the limit, never left running.
  Task<Settled<CommandResult>> listing = settle(
      runCommand(spec, _options.profilesListTimeoutMs, "tunnel-client profiles list timed out."));
  Settled<CommandResult> listed = co_await listing;
  ensureAlive(life);
  if (!listed.ok()) {
    std::string error = listed.errorText();
    try {
      std::rethrow_exception(listed.error);
    } catch (const TimeoutError&) {
      error = "tunnel-client profiles list timed out.";
    } catch (...) {
      // Any other failure keeps its own text.
    }
    co_return TunnelObserverResult{{}, executable, error};
  }
  const CommandResult& result = *listed.value;
  if (result.exitCode != 0) {
    std::string error = text::trim(result.stderrText);
    if (error.empty()) error = text::trim(result.stdoutText);
    if (error.empty()) error = "tunnel-client profiles list exited with code " + std::to_string(result.exitCode) + ".";
    co_return TunnelObserverResult{{}, executable, error};
  }

  Task<Settled<std::vector<TunnelProfile>>> reading = settle(_readListedProfiles(result.stdoutText));
  Settled<std::vector<TunnelProfile>> read = co_await reading;
  ensureAlive(life);
  if (!read.ok()) co_return TunnelObserverResult{{}, executable, read.errorText()};
  co_return TunnelObserverResult{std::move(*read.value), executable, std::nullopt};
}

Task<std::vector<TunnelProfile>> TunnelObserverService::_readListedProfiles(std::string listOutput) {
  Lifetime life = _life.lifetime();
  std::vector<TunnelProfile> parsed;
  for (const std::string& raw : splitLines(listOutput)) {
    std::string line = text::trim(raw);
    if (line.empty()) continue;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::string name = text::trim(std::string_view(line).substr(0, tab));
    std::string path = text::trim(std::string_view(line).substr(tab + 1));
    if (name.empty() || path.empty()) continue;
    std::optional<std::string> content = readSmallProfileFile(path);
    if (!content) continue;
    Task<TunnelProfile> parsing = parseProfileYaml(path, name, *content);
    TunnelProfile profile = co_await parsing;
    ensureAlive(life);
    parsed.push_back(std::move(profile));
  }

  std::vector<Task<TunnelProfile>> probes;
  probes.reserve(parsed.size());
  for (const auto& profile : parsed) probes.push_back(probeDisplayHealth(profile));
  Task<std::vector<TunnelProfile>> all = whenAll(std::move(probes));
  std::vector<TunnelProfile> probed = co_await all;
  ensureAlive(life);

  std::stable_sort(probed.begin(), probed.end(), [](const TunnelProfile& a, const TunnelProfile& b) {
    return text::compareIgnoreCase(a.name(), b.name()) < 0;
  });
  co_return probed;
}

Task<TunnelProfile> TunnelObserverService::parseProfileYaml(std::string path, std::string name, std::string text) {
  static const text::Regex listenAddr(R"re(^\s*listen_addr\s*:\s*["']?([^"'\r\n#]+))re", kLines);
  static const text::Regex tunnelIdKey(R"re(^\s*(?:tunnel_id|tunnel-id)\s*:\s*["']?([^"'\r\n#]+))re", kLines);
  static const text::Regex commandKey(R"re(^\s*command\s*:\s*"((?:\\.|[^"])*)")re", kLines);
  static const text::Regex urlKey(R"re(^\s*url\s*:\s*["']?([^"'\r\n#]+))re", kLines);
  static const text::Regex scriptCall(R"re(\bcall\s+"([^"]+\.cmd)")re", kLinesCaseless);
  static const text::Regex projectFlag(R"re(--project\s+(?:"([^"]+)"|(\S+)))re", kLinesCaseless);

  // The regular expressions read only well-formed text.
  const std::string lenient = text::isValidUtf8(text) ? std::string() : text::decodeLenient(text);
  const std::string& fields = lenient.empty() ? text : lenient;
  std::string command = text::replaceAll(text::replaceAll(commandKey.firstGroup(fields), "\\\"", "\""), "\\\\", "\\");

  std::string searched = command;
  if (!text::contains(text::toLower(command), "--project")) {
    std::string script = scriptCall.firstGroup(command);
    if (!script.empty()) {
      try {
        if (std::optional<std::string> body = readSmallUtf8File(script)) searched = std::move(*body);
      } catch (const std::exception&) {
        // An unreadable script leaves the command itself to search.
      }
    }
  }
  std::string projectPath;
  if (auto match = projectFlag.firstMatch(searched)) {
    projectPath = match->has(1) ? match->group(1) : match->group(2);
  }

  co_return TunnelProfile::fromFile(std::move(name), std::move(path), text, text::trim(listenAddr.firstGroup(fields)),
                                    command, text::trim(urlKey.firstGroup(fields)), projectPath,
                                    text::trim(tunnelIdKey.firstGroup(fields)));
}

// ---- health ----

Task<TunnelProfile> TunnelObserverService::probeHealth(TunnelProfile profile) {
  return _probeHealth(std::move(profile), false);
}

Task<TunnelProfile> TunnelObserverService::probeDisplayHealth(TunnelProfile profile) {
  return _probeHealth(std::move(profile), true);
}

void TunnelObserverService::_forgetLiveness(const std::string& key) {
  _lastLogsFetchAt.erase(key);
  _transportHealth.erase(key);
}

void TunnelObserverService::_store(const std::string& key, const TunnelProfile& profile) {
  _lastProfiles.insert_or_assign(key, profile);
}

Task<TunnelProfile> TunnelObserverService::_probeHealth(TunnelProfile profile, bool display) {
  Lifetime life = _life.lifetime();
  const std::string key = profile.observerKey();
  std::optional<TunnelProfile> cached;
  if (auto it = _lastProfiles.find(key); it != _lastProfiles.end()) cached = it->second;

  // Every outcome but ready and the kept-ready one goes through
  // _preserveLastActivity; the copies are made before any co_await.
  std::optional<TunnelProfile> outcome;
  if (text::isBlank(profile.healthAddress())) {
    _forgetLiveness(key);
    TunnelProfileChanges changes{.lastMessage = "health.listen_addr is not configured",
                                 .state = TunnelProfileState::attention};
    outcome = profile.copyWith(changes);
  } else {
    const std::string base = tunnelBaseUrl(profile.healthAddress());
    Task<Settled<HttpResponse>> request = settle(getStrictUtf8(base + "/readyz"));
    Settled<HttpResponse> readyz = co_await request;
    ensureAlive(life);
    if (readyz.ok()) {
      _displayFailures.erase(key);
      const HttpResponse& response = *readyz.value;
      if (isSuccess(response.status) && text::contains(text::toLower(response.body), "ready")) {
        TunnelProfileChanges changes{.lastMessage = "Tunnel is ready", .state = TunnelProfileState::ready};
        TunnelProfile ready = profile.copyWith(changes);
        Task<TunnelProfile> presence = _probeAiPresence(profile, ready, base);
        TunnelProfile result = co_await presence;
        co_return result;
      }
      _forgetLiveness(key);
      TunnelProfileChanges changes{.lastMessage = text::trim("readyz returned " + std::to_string(response.status) +
                                                             " " + text::trim(text::decodeLenient(response.body))),
                                   .state = TunnelProfileState::attention};
      outcome = profile.copyWith(changes);
    } else {
      _forgetLiveness(key);
      bool firstDisplayFailure = false;
      if (display) {
        int& failures = _displayFailures[key];
        firstDisplayFailure = failures == 0;
        if (failures < 1000000) ++failures;
      }
      if (firstDisplayFailure && cached && cached->state() == TunnelProfileState::ready) {
        TunnelProfileChanges changes{
            .aiClientName = cached->aiClientName(),
            .isAiActive = cached->isAiActive(),
            .isAiConnected = cached->isAiConnected(),
            .lastAiActivityAt = cached->lastAiActivityAt(),
            .lastMessage = "Tunnel health probe delayed; keeping the last known ready state while confirming",
            .state = TunnelProfileState::ready,
        };
        TunnelProfile kept = profile.copyWith(changes);
        _store(key, kept);
        co_return kept;
      }
      TunnelProfileChanges changes{.isAiActive = false, .isAiConnected = false};
      if (firstDisplayFailure) {
        changes.lastMessage = "Tunnel health probe delayed once; confirming before marking offline";
        changes.state = TunnelProfileState::unknown;
      } else {
        changes.lastMessage = "Tunnel is not responding";
        changes.state = TunnelProfileState::stopped;
      }
      outcome = profile.copyWith(changes);
    }
  }
  Task<TunnelProfile> preserving = _preserveLastActivity(profile, cached, *outcome);
  TunnelProfile result = co_await preserving;
  co_return result;
}

Task<TunnelProfile> TunnelObserverService::_preserveLastActivity(TunnelProfile passed,
                                                                 std::optional<TunnelProfile> cached,
                                                                 TunnelProfile result) {
  Lifetime life = _life.lifetime();
  std::optional<WallTime> activity = cached && cached->lastAiActivityAt() ? cached->lastAiActivityAt()
                                                                          : passed.lastAiActivityAt();
  std::string client = cached ? cached->aiClientName() : passed.aiClientName();
  if (!activity && !text::isBlank(passed.projectPath())) {
    Task<SerenaPresenceInputs> reading = _serena->readPresenceInputs(passed);
    SerenaPresenceInputs serena = co_await reading;
    ensureAlive(life);
    if (serena.newestToolMarker) {
      activity = serena.newestToolMarker->time;
    } else {
      Task<std::optional<WallTime>> history = _serena->historicalLastActivity(passed);
      activity = co_await history;
      ensureAlive(life);
    }
  }
  TunnelProfile preserved = result.copyWith({.aiClientName = client, .lastAiActivityAt = activity});
  _store(passed.observerKey(), preserved);
  co_return preserved;
}

// ---- AI presence ----

Task<TunnelProfile> TunnelObserverService::_probeAiPresence(TunnelProfile passed, TunnelProfile ready,
                                                            std::string baseUrl) {
  Lifetime life = _life.lifetime();
  const std::string key = passed.observerKey();
  std::optional<TunnelProfile> latest;
  if (auto it = _lastProfiles.find(key); it != _lastProfiles.end()) latest = it->second;
  const WallTime now = _clock.wallNow();

  Task<SerenaPresenceInputs> reading = _serena->readPresenceInputs(passed);
  SerenaPresenceInputs serena = co_await reading;
  ensureAlive(life);
  const std::optional<SerenaActivityState>& marker = serena.newestToolMarker;

  if (!serena.records.empty() && latest && latest->isAiConnected()) {
    auto fetched = _lastLogsFetchAt.find(key);
    if (fetched != _lastLogsFetchAt.end() && elapsed(now, fetched->second) < seconds(15)) {
      co_return _mergeCachedPresence(ready, *latest, serena, now);
    }
  }

  Task<std::optional<bool>> polling = _probePresenceControlPlane(baseUrl, now);
  std::optional<bool> polled = co_await polling;
  ensureAlive(life);
  bool connectedByPoll = polled ? *polled : (latest ? latest->isAiConnected() : false);

  // The body is taken as it arrives, a line too long for a console cut as
  // it streams: a poll never holds the whole of a large body.
  auto reader = std::make_shared<LogsBodyReader>();
  HttpRequest logsRequest = probeRequest(baseUrl + "/api/logs");
  logsRequest.onBody = [reader](std::string_view piece) { reader->add(piece); };
  Task<Settled<HttpResponse>> request = settle(httpRequest(std::move(logsRequest)));
  Settled<HttpResponse> logs = co_await std::move(request);
  ensureAlive(life);
  std::optional<std::vector<LogEvent>> events;
  if (logs.ok() && isSuccess(logs.value->status)) {
    if (std::optional<std::string> body = reader->finish()) events = _readLogEvents(key, *body);
  }
  if (!events) {
    if (latest) co_return _mergeCachedPresence(ready, *latest, serena, now);
    co_return ready;
  }

  _lastLogsFetchAt.insert_or_assign(key, now);
  std::optional<WallTime> activity = latest && latest->lastAiActivityAt() ? latest->lastAiActivityAt()
                                                                          : ready.lastAiActivityAt();
  bool chatGptSeen = latest && latest->aiClientName() == "ChatGPT";
  bool recentForward = false;
  std::optional<WallTime> lastForward;
  std::vector<TunnelConsoleRecord> records = serena.records;
  int64_t order = 0;
  for (const LogEvent& event : *events) {
    if (!event.isObject) continue;
    if (event.forward) {
      if (const auto& time = event.time) {
        if (within(now, *time, kAiConnectedWindow)) recentForward = true;
        if (!lastForward || *time > *lastForward) lastForward = time;
        if (!activity || *time > *activity) activity = time;
      }
      if (event.discover) chatGptSeen = true;
    }
    records.push_back({event.time ? *event.time : WallTime{}, event.line, order++});
  }
  std::optional<WallTime> markerTime = marker ? std::optional<WallTime>(marker->time) : std::nullopt;
  if (markerTime && (!activity || *activity < *markerTime)) activity = markerTime;

  std::stable_sort(records.begin(), records.end(), [](const TunnelConsoleRecord& a, const TunnelConsoleRecord& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.order < b.order;
  });
  std::vector<std::string> lines = distinctLines(records);
  std::size_t from = lines.size() > kConsoleLineLimit ? lines.size() - kConsoleLineLimit : 0;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
  std::string console = text::join(lines, "\n");

  bool active;
  if (!markerTime || (lastForward && *lastForward > *markerTime)) {
    active = lastForward ? within(now, *lastForward, kAiActiveWindow)
                         : (activity && within(now, *activity, kAiActiveWindow));
  } else {
    active = serenaActive(*marker, now);
  }
  bool connected = connectedByPoll || active || recentForward ||
                   (activity && within(now, *activity, kAiConnectedWindow));
  std::string client = chatGptSeen ? "ChatGPT" : (latest ? latest->aiClientName() : ready.aiClientName());

  TunnelProfile result = ready.copyWith({.aiClientName = client,
                                         .consoleText = console,
                                         .isAiActive = active,
                                         .isAiConnected = connected,
                                         .lastAiActivityAt = activity});
  _store(key, result);
  co_return result;
}

// The event list of an /api/logs body (strict UTF-8, a JSON object whose
// "events" is a list), or none when the body is not one.  Work follows what
// is new: a large event met at the read before is taken from that read, its
// bytes neither checked nor decoded again (they were when it came).
std::optional<std::vector<TunnelObserverService::LogEvent>> TunnelObserverService::_readLogEvents(
    const std::string& key, const std::string& body) {
  std::optional<uint64_t> bodyDigest;
  if (body.size() >= kKnownLogEventBytes) {
    bodyDigest = text::fingerprint(body);
    auto seen = _knownLogBodies.find(key);
    if (seen != _knownLogBodies.end() && seen->second.digest == *bodyDigest && seen->second.bytes == body.size()) {
      return seen->second.events;
    }
  }
  _knownLogBodies.erase(key);
  std::vector<KnownLogEvent>& known = _knownLogEvents[key];
  std::optional<std::vector<std::string_view>> spans = _rawLogEvents(body);
  // The body with each known event replaced by a placeholder.
  std::string skeleton;
  std::vector<const KnownLogEvent*> reused;
  std::vector<std::optional<uint64_t>> digests;
  // The JSON text of each long message left out of the skeleton.
  std::vector<std::optional<std::string_view>> longMessages;
  if (spans) {
    skeleton.reserve(std::min<std::size_t>(body.size(), 64 * 1024));
    std::size_t copied = 0;
    for (std::string_view span : *spans) {
      const KnownLogEvent* found = nullptr;
      std::optional<uint64_t> digest;
      std::optional<std::string_view> longMessage;
      const std::size_t at = static_cast<std::size_t>(span.data() - body.data());
      if (span.size() >= kKnownLogEventBytes) {
        digest = text::fingerprint(span);
        for (const KnownLogEvent& entry : known) {
          if (entry.digest == *digest && entry.bytes == span.size()) found = &entry;
        }
        if (!found) {
          if (auto value = longMessageValue(span)) {
            skeleton.append(body, copied, at + value->first - copied).append("\"\"");
            copied = at + value->second;
            longMessage = span.substr(value->first + 1, value->second - value->first - 2);
          }
        }
      }
      if (found) {
        skeleton.append(body, copied, at - copied).append("null");
        copied = at + span.size();
      }
      reused.push_back(found);
      digests.push_back(digest);
      longMessages.push_back(longMessage);
    }
    skeleton.append(body, copied);
  } else {
    skeleton = body;
  }
  auto parseBody = [](const std::string& text) -> std::optional<Json> {
    if (!text::isValidUtf8(text)) return std::nullopt;
    try {
      Json parsed = json::parse(text);
      if (parsed.is_object() && parsed.contains("events") && parsed["events"].is_array()) return parsed;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  const bool shortened = skeleton.size() != body.size();
  std::optional<Json> parsed = parseBody(skeleton);
  if (!parsed && !shortened) return std::nullopt;
  bool aligned = parsed && spans && (*parsed)["events"].size() == spans->size();
  std::vector<LogEvent> events;
  if (aligned) {
    const Json& list = (*parsed)["events"];
    events.reserve(list.size());
    for (std::size_t i = 0; i < list.size() && aligned; ++i) {
      std::optional<LogEvent> event = reused[i] ? reused[i]->event : logEventOf(list[i], longMessages[i]);
      if (event) {
        events.push_back(std::move(*event));
      } else {
        aligned = false;
      }
    }
  }
  if (!aligned && shortened) {
    // The events were not told apart as the parse sees them: read it all.
    parsed = parseBody(body);
    if (!parsed) return std::nullopt;
    events.clear();
  }
  std::vector<KnownLogEvent> next;
  if (!aligned) {
    for (const Json& element : (*parsed)["events"]) events.push_back(*logEventOf(element));
  }
  for (std::size_t i = 0; aligned && i < events.size(); ++i) {
    if (digests[i]) next.push_back({*digests[i], (*spans)[i].size(), events[i]});
  }
  // Only what this read holds is kept.
  known = std::move(next);
  if (bodyDigest) _knownLogBodies.insert_or_assign(key, KnownLogBody{*bodyDigest, body.size(), events});
  return events;
}

TunnelProfile TunnelObserverService::_mergeCachedPresence(const TunnelProfile& ready, const TunnelProfile& cached,
                                                          const SerenaPresenceInputs& serena, WallTime now) {
  const std::optional<SerenaActivityState>& marker = serena.newestToolMarker;
  const std::optional<WallTime>& cachedTime = cached.lastAiActivityAt();
  std::optional<WallTime> merged;
  if (!cachedTime) {
    if (marker) merged = marker->time;
  } else if (!marker) {
    merged = cachedTime;
  } else {
    merged = std::max(*cachedTime, marker->time);
  }

  bool active;
  if (!marker) {
    active = merged && within(now, *merged, kAiActiveWindow);
  } else if (!cachedTime || *cachedTime <= marker->time) {
    active = serenaActive(*marker, now);
  } else {
    active = within(now, *cachedTime, kAiActiveWindow);
  }

  std::string console = text::join(distinctLines(serena.records), "\n");
  if (console.empty()) console = cached.consoleText();
  bool connected = cached.isAiConnected() || active || (merged && within(now, *merged, kAiConnectedWindow));

  TunnelProfile result = ready.copyWith({.aiClientName = cached.aiClientName(),
                                         .consoleText = console,
                                         .isAiActive = active,
                                         .isAiConnected = connected,
                                         .lastAiActivityAt = merged});
  _store(ready.observerKey(), result);
  return result;
}

Task<std::optional<bool>> TunnelObserverService::_probePresenceControlPlane(std::string baseUrl, WallTime now) {
  Lifetime life = _life.lifetime();
  Task<Settled<HttpResponse>> request = settle(getStrictUtf8(baseUrl + "/metrics"));
  Settled<HttpResponse> metrics = co_await request;
  ensureAlive(life);
  if (!metrics.ok() || !isSuccess(metrics.value->status)) co_return std::nullopt;
  std::optional<double> gauge = metricGauge(metrics.value->body, "commands_poll_last_successful_timestamp_seconds");
  if (!gauge || !(*gauge > 0)) co_return false;
  std::optional<WallTime> polled = text::wallTimeFromUnixSeconds(*gauge);
  if (!polled) co_return std::nullopt;
  co_return within(now, *polled, seconds(60));
}

std::optional<double> TunnelObserverService::metricGauge(const std::string& metrics, const std::string& name) {
  // One line at a time: over the whole text "[^}]*" and "\s+" would run
  // across line ends, and every line that opens a label list without closing
  // it would be rescanned to the end of the text.
  // Compiled once per name (the names are a handful of constants), and only
  // when a line could match.
  static std::map<std::string, text::Regex, std::less<>> gauges;
  const text::Regex* gauge = nullptr;
  std::string number;
  std::string_view rest(metrics);
  while (!rest.empty() && number.empty()) {
    std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only a line that starts with the name can match.
    if (!line.starts_with(name)) continue;
    if (!gauge) {
      auto found = gauges.find(name);
      if (found == gauges.end()) {
        found = gauges.try_emplace(name, "^" + text::Regex::escape(name) + R"re((?:\{[^}]*\})?\s+([0-9eE+\-.]+)\s*$)re")
                    .first;
      }
      gauge = &found->second;
    }
    number = gauge->firstGroup(line);
  }
  if (number.empty()) return std::nullopt;
  // Metrics use "." whatever the user's locale says.
  char* end = nullptr;
  double value = g_ascii_strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  return value;
}

std::string TunnelObserverService::formatTunnelEventAttrs(const Json& attrs) {
  if (!attrs.is_object() || attrs.empty()) return "";
  static const std::vector<std::string> preferred = {
      "rpc_request_id", "cmd_request_id",  "request_id",       "session_id",     "transport",
      "target",         "mcp_target_kind", "mcp_target_value", "http_endpoint",  "health_url",
      "profile_name",   "profile_path",    "server_name",      "server_version", "protocol_version",
      "function",       "caller",          "callee",           "kind",           "error"};
  std::vector<std::string> keys;
  for (const auto& key : preferred) {
    if (attrs.contains(key)) keys.push_back(key);
  }
  std::vector<std::string> others;
  for (const auto& [key, value] : attrs.items()) {
    if (std::find(preferred.begin(), preferred.end(), key) == preferred.end()) others.push_back(key);
  }
  std::sort(others.begin(), others.end(),
            [](const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; });
  keys.insert(keys.end(), others.begin(), others.end());

  std::vector<std::string> kept;
  std::size_t keptLength = 0;
  for (const auto& key : keys) {
    if (key == "component" || key == "client_instance_id" || key == "tunnel_id") continue;
    const Json& value = attrs[key];
    if (value.is_null()) continue;
    std::string shown = value.is_string() ? text::trim(value.get<std::string>()) : json::dump(value);
    if (shown.empty()) continue;
    if (text::utf16Length(shown) > 180) shown = text::utf16Prefix(shown, 177) + "...";
    std::string entry = key + "=" + shown;
    std::size_t length = text::utf16Length(entry);
    if (!kept.empty() && length + keptLength > 900) break;
    kept.push_back(std::move(entry));
    keptLength += length;
  }
  if (kept.empty()) return "";
  std::string suffix = "\n    ↳ ";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) suffix += "  ·  ";
    suffix += kept[i];
  }
  return suffix;
}

// ---- control plane and liveness ----

namespace {

// What the `health` command may print; its JSON is far smaller.
constexpr std::size_t kProbeOutputLimit = 64 * 1024;
// 9999-12-31T23:59:59Z: a poll time beyond it is not a time.
constexpr double kLatestPollSeconds = 253402300799.0;
// Counts beyond this lose integer precision in a double; sums stop there.
constexpr double kCountLimit = 9007199254740992.0;

TunnelControlPlaneProbeResult unhealthy(std::string message, std::optional<WallTime> lastPollAt = std::nullopt,
                                        bool requiresRestart = false) {
  return TunnelControlPlaneProbeResult{false, std::move(message), lastPollAt, requiresRestart};
}

// A member as text; absent and null give empty.
std::string memberText(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return "";
  return textOf(object[key]);
}

// A decimal integer with an optional sign; nothing when it does not parse or
// does not fit a pid.
std::optional<int> parsePid(const std::string& value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  int64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (negative) number = -number;
  if (number > std::numeric_limits<int>::max() || number < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(number);
}

double clampCount(double value) {
  if (std::isnan(value)) return 0;
  return std::clamp(value, -kCountLimit, kCountLimit);
}

}  // namespace

bool TunnelObserverService::_controlPlaneFailureRequiresRestart(const std::string& failure) {
  const std::string lower = text::toLower(failure);
  for (const char* phrase :
       {"session terminated", "session has terminated", "session expired", "tunnel session terminated",
        "tunnel session expired", "unknown tunnel", "no such tunnel", "tunnel not found"}) {
    if (text::contains(lower, phrase)) return true;
  }
  // Whole status numbers only: never part of a longer number, a decimal
  // fraction, a timestamp or a port.
  static const text::Regex goneStatus(R"re((?<![0-9.])(?:404|410)(?![0-9]|\.[0-9]))re");
  if (!goneStatus.matches(lower)) return false;
  for (const char* word : {"session", "tunnel", "control-plane", "control plane", "sse"}) {
    if (text::contains(lower, word)) return true;
  }
  return false;
}

namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
bool isSampleChar(char c) { return (c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '+' || c == '-' || c == '.'; }
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// What one sample's labels say about the response it counts.
struct ResponseLabels {
  bool post = false;
  bool responsePath = false;
  int status = 0;  // 0 unless a three-digit code is given
};

// name="value" pairs; escapes in values are kept as written.  Anything that
// is not a pair is stepped over, as a search for pairs would.
ResponseLabels readResponseLabels(std::string_view labels) {
  ResponseLabels out;
  std::size_t i = 0;
  while (i < labels.size()) {
    if (!isNameStart(labels[i]) || (i > 0 && isNameChar(labels[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t nameStart = i;
    while (i < labels.size() && isNameChar(labels[i])) ++i;
    std::string_view name = labels.substr(nameStart, i - nameStart);
    std::size_t j = i;
    while (j < labels.size() && isBlankChar(labels[j])) ++j;
    if (j >= labels.size() || labels[j] != '=') continue;
    ++j;
    while (j < labels.size() && isBlankChar(labels[j])) ++j;
    if (j >= labels.size() || labels[j] != '"') continue;
    std::size_t valueStart = ++j;
    while (j < labels.size() && labels[j] != '"') j += labels[j] == '\\' && j + 1 < labels.size() ? 2 : 1;
    if (j >= labels.size()) continue;  // unterminated: not a pair
    std::string_view value = labels.substr(valueStart, j - valueStart);
    i = j + 1;
    if (name == "http_request_method" && value == "POST") out.post = true;
    if (value.size() >= 9 && value.substr(value.size() - 9) == "/response") out.responsePath = true;
    if (name == "http_response_status_code" && value.size() == 3 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.status = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
    }
  }
  return out;
}

// The sample value of one line, 0 when it does not parse.
double sampleValue(std::string_view number) {
  char buffer[64];
  if (number.size() >= sizeof buffer) return 0;
  number.copy(buffer, number.size());
  buffer[number.size()] = '\0';
  char* end = nullptr;
  double value = g_ascii_strtod(buffer, &end);
  return end == buffer + number.size() ? value : 0;
}

}  // namespace

// One pass over the lines (CR, LF or CRLF end one), without a regular
// expression per line: the metrics text is read on every probe.
TunnelObserverService::ResponseCounts TunnelObserverService::_responseStatusCount(const std::string& metrics) {
  static constexpr std::string_view kSample = "http_client_request_duration_seconds_count{";
  double ok = 0;
  double errors = 0;
  const std::string_view text = metrics;
  // The next LF and CR are found with memchr and kept until passed, so the
  // scan stays linear whichever line ends the text uses.
  std::size_t nextLf = text.find('\n');
  std::size_t nextCr = text.find('\r');
  std::size_t start = 0;
  while (start < text.size()) {
    if (nextLf != std::string_view::npos && nextLf < start) nextLf = text.find('\n', start);
    if (nextCr != std::string_view::npos && nextCr < start) nextCr = text.find('\r', start);
    std::size_t end = std::min(std::min(nextLf, nextCr), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    if (line.size() <= kSample.size() || line.substr(0, kSample.size()) != kSample) continue;
    std::size_t close = line.find('}', kSample.size());
    if (close == std::string_view::npos) continue;
    std::size_t at = close + 1;
    std::size_t blanks = at;
    while (at < line.size() && isBlankChar(line[at])) ++at;
    if (at == blanks) continue;
    std::size_t numberStart = at;
    while (at < line.size() && isSampleChar(line[at])) ++at;
    if (at == numberStart) continue;
    std::size_t numberEnd = at;
    while (at < line.size() && isBlankChar(line[at])) ++at;
    if (at != line.size()) continue;

    ResponseLabels labels = readResponseLabels(line.substr(kSample.size(), close - kSample.size()));
    if (!labels.post || !labels.responsePath || labels.status == 0) continue;
    double value = sampleValue(line.substr(numberStart, numberEnd - numberStart));
    if (labels.status >= 200 && labels.status <= 299) {
      ok = clampCount(ok + clampCount(value));
    } else if (labels.status >= 500) {
      errors = clampCount(errors + clampCount(value));
    }
  }
  return ResponseCounts{static_cast<int64_t>(std::llround(ok)), static_cast<int64_t>(std::llround(errors))};
}

Task<TunnelControlPlaneProbeResult> TunnelObserverService::probeControlPlane(TunnelProfile profile) {
  return _probeControlPlane(std::move(profile));
}

Task<TunnelControlPlaneProbeResult> TunnelObserverService::_probeControlPlane(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  if (text::isBlank(profile.healthAddress())) co_return unhealthy("Tunnel health endpoint is not configured.");
  std::optional<std::string> executable = _options.locateTunnelClient ? _options.locateTunnelClient()
                                                                      : _resolver.resolveTunnelClient();
  if (!executable) co_return unhealthy("tunnel-client executable was not found.");

  const std::string base = tunnelBaseUrl(profile.healthAddress());
  CommandSpec spec;
  spec.program = *executable;
  spec.args = {"health", "--url", base, "--require-control-plane-poll", "--json"};
  // Many profiles' checks fall due in one monitor pass: their starts are
  // spread out, and none waits for another's to end.
  co_await pacedStart(life);
  // Killed and reaped at the limit, never left running.
  Task<Settled<CommandResult>> running = settle(
      runBoundedCommand(spec, BoundedCommandLimits{_options.controlPlaneProbeTimeoutMs, kProbeOutputLimit},
                        "Tunnel control-plane probe timed out."));
  Settled<CommandResult> ran = co_await running;
  ensureAlive(life);
  if (!ran.ok()) {
    if (isTimeout(ran.error)) co_return unhealthy("Tunnel control-plane probe timed out.");
    co_return unhealthy("Tunnel control-plane probe failed: " + ran.errorText());
  }
  const std::string stdoutText = text::trim(ran.value->stdoutText);
  const std::string stderrText = text::trim(ran.value->stderrText);
  const std::string output = stdoutText.empty() ? stderrText : stdoutText;
  if (ran.value->exitCode != 0) {
    std::string message = output.empty() ? "Tunnel control-plane probe exited with code " +
                                               std::to_string(ran.value->exitCode) + "."
                                         : output;
    bool restart = _controlPlaneFailureRequiresRestart(message);
    co_return unhealthy(std::move(message), std::nullopt, restart);
  }

  Json answer;
  try {
    answer = json::parse(stdoutText);
  } catch (const std::exception& error) {
    co_return unhealthy("Tunnel control-plane probe failed: " + errorText(error));
  }
  if (!answer.is_object()) co_return unhealthy("Tunnel control-plane probe returned invalid JSON.");

  const Json poll = answer.contains("control_plane_poll") ? answer["control_plane_poll"] : Json();
  const bool pollOk = poll.is_object() && poll.contains("ok") && poll["ok"].is_boolean() && poll["ok"].get<bool>();
  if (!pollOk) {
    // The phrase rule reads the poll's own error, not our sentence around it.
    std::string error = text::trim(memberText(poll, "error"));
    if (error.empty()) co_return unhealthy("Tunnel has not completed a successful control-plane poll.");
    co_return unhealthy("Tunnel control-plane poll failed: " + error, std::nullopt,
                        _controlPlaneFailureRequiresRestart(error));
  }

  const Json value = poll.contains("value") ? poll["value"] : Json();
  double pollSeconds = value.is_number() ? value.get<double>() : std::nan("");
  if (!std::isfinite(pollSeconds) || pollSeconds < 0 || pollSeconds > kLatestPollSeconds) {
    co_return unhealthy("Tunnel control-plane poll timestamp is unavailable.");
  }
  const WallTime lastPollAt{std::chrono::seconds(static_cast<int64_t>(pollSeconds))};
  const auto age = _clock.wallNow() - lastPollAt;
  if (age > seconds(60)) {
    co_return unhealthy("Tunnel control-plane poll is stale (" +
                            std::to_string(std::chrono::duration_cast<seconds>(age).count()) + "s old).",
                        lastPollAt);
  }

  Task<std::optional<std::string>> status = _probeRuntimeStatus(profile, base);
  std::optional<std::string> statusFailure = co_await status;
  ensureAlive(life);
  if (statusFailure) co_return unhealthy(std::move(*statusFailure), lastPollAt);

  Task<std::optional<std::string>> transport = _probeTransportMetrics(profile.observerKey(), base);
  std::optional<std::string> transportFailure = co_await transport;
  ensureAlive(life);
  if (transportFailure) co_return unhealthy(std::move(*transportFailure), lastPollAt);
  co_return TunnelControlPlaneProbeResult{true, "Tunnel control plane and MCP runtime are healthy.", lastPollAt, false};
}

Task<std::optional<std::string>> TunnelObserverService::_probeRuntimeStatus(TunnelProfile profile,
                                                                            std::string baseUrl) {
  Lifetime life = _life.lifetime();
  Task<Settled<HttpResponse>> request = settle(getStrictUtf8(baseUrl + "/api/status"));
  Settled<HttpResponse> answered = co_await request;
  ensureAlive(life);
  if (!answered.ok()) {
    if (isTimeout(answered.error)) co_return "Tunnel runtime status probe timed out.";
    co_return "Tunnel runtime status probe failed: " + answered.errorText();
  }
  if (!isSuccess(answered.value->status)) {
    co_return "Tunnel runtime status returned HTTP " + std::to_string(answered.value->status) + ".";
  }
  Json status;
  try {
    status = json::parse(answered.value->body);
  } catch (const std::exception& error) {
    co_return "Tunnel runtime status probe failed: " + errorText(error);
  }
  if (!status.is_object()) co_return "Tunnel runtime status returned invalid JSON.";
  if (text::trim(memberText(status, "client_instance_id")).empty()) {
    co_return "Tunnel runtime has no active client instance ID.";
  }
  const std::string attached = text::trim(memberText(status, "control_plane_tunnel_id"));
  const std::string expected = text::trim(profile.tunnelId());
  if (!attached.empty() && !expected.empty() && attached != expected) {
    co_return "Tunnel runtime is attached to " + attached + " instead of " + expected + ".";
  }
  if (!status.contains("channels") || !status["channels"].is_array()) {
    co_return "Tunnel runtime channel status is unavailable.";
  }

  const Json channels = status["channels"];
  int counted = 0;
  for (const Json& channel : channels) {
    if (!channel.is_object() || !channel.contains("enabled") || channel["enabled"] != Json(true)) continue;
    const std::string name = text::trim(memberText(channel, "name"));
    if (text::toLower(name) == "harpoon") continue;
    const std::string shownName = name.empty() ? "(unnamed)" : name;
    const std::string probeStatus = text::toLower(text::trim(memberText(channel, "probe_status")));
    if (!probeStatus.empty() && probeStatus != "ok") {
      co_return "MCP channel " + shownName + " probe is " + probeStatus + ".";
    }
    ++counted;
    if (text::toLower(text::trim(memberText(channel, "transport_kind"))) != "stdio") continue;
    if (!channel.contains("details") || !channel["details"].is_array()) continue;
    std::optional<int> pid;
    for (const Json& detail : channel["details"]) {
      if (!detail.is_object() || text::toLower(text::trim(memberText(detail, "key"))) != "pid") continue;
      pid = parsePid(text::trim(memberText(detail, "value")));
      break;
    }
    if (!pid || *pid < 1) continue;
    const int childPid = *pid;
    Task<bool> checking = _processes.pidExists(childPid);
    bool exists = co_await checking;
    ensureAlive(life);
    if (!exists) {
      co_return "MCP channel " + shownName + " child PID " + std::to_string(childPid) + " is no longer running.";
    }
  }
  if (counted == 0) co_return "Tunnel runtime has no enabled MCP channel.";
  co_return std::nullopt;
}

Task<std::optional<std::string>> TunnelObserverService::_probeTransportMetrics(std::string key, std::string baseUrl) {
  Lifetime life = _life.lifetime();
  Task<Settled<HttpResponse>> request = settle(getStrictUtf8(baseUrl + "/metrics"));
  Settled<HttpResponse> answered = co_await request;
  ensureAlive(life);
  if (!answered.ok()) {
    if (isTimeout(answered.error)) co_return "Tunnel metrics probe timed out.";
    co_return "Tunnel metrics probe failed: " + answered.errorText();
  }
  if (!isSuccess(answered.value->status)) {
    co_return "Tunnel metrics returned HTTP " + std::to_string(answered.value->status) + ".";
  }
  // The per-profile state is looked up only now, after the last wait.
  co_return _judgeTransportMetrics(key, answered.value->body);
}

std::optional<std::string> TunnelObserverService::_judgeTransportMetrics(const std::string& key,
                                                                         const std::string& metrics) {
  const ResponseCounts counts = _responseStatusCount(metrics);
  const auto now = _clock.monotonicNow();
  TransportHealthState& state = _transportHealth[key];
  if (!state.initialized || counts.errors < state.errorResponses || counts.ok < state.okResponses) {
    // First sight, or the tunnel client restarted and its counters began anew.
    state = TransportHealthState{};
    state.initialized = true;
  } else if (counts.errors > state.errorResponses) {
    state.errorMarkOkResponses = counts.ok;
    state.errorAt = now;
  }
  state.errorResponses = counts.errors;
  state.okResponses = counts.ok;

  std::optional<std::string> message;
  if (state.errorMarkOkResponses) {
    if (counts.ok <= *state.errorMarkOkResponses) {
      message = now - *state.errorAt < seconds(3)
                    ? "Tunnel response path just reported a server error; confirming recovery."
                    : "Tunnel response path reported a server error and has not recovered.";
    } else {
      state.errorMarkOkResponses.reset();
      state.errorAt.reset();
    }
  }

  // Saturation is tracked on every probe, even while a server error is the
  // message reported.
  std::optional<double> queue = metricGauge(metrics, "commands_queue_length");
  std::optional<double> occupancy = metricGauge(metrics, "dispatcher_worker_pool_occupancy");
  std::optional<double> capacity = metricGauge(metrics, "dispatcher_worker_pool_capacity");
  if (queue && occupancy && capacity && *queue > 0 && *capacity > 0 && *occupancy >= *capacity) {
    if (!state.saturatedSince) state.saturatedSince = now;
    const auto lasted = now - *state.saturatedSince;
    if (!message && lasted >= seconds(120)) {
      message = "Tunnel dispatcher has been saturated for " +
                std::to_string(std::chrono::duration_cast<seconds>(lasted).count()) + "s with queued commands.";
    }
  } else {
    state.saturatedSince.reset();
  }
  return message;
}

Task<bool> TunnelObserverService::probeLocalLiveness(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  if (text::isBlank(profile.healthAddress())) co_return false;
  Task<Settled<HttpResponse>> request = settle(getStrictUtf8(tunnelBaseUrl(profile.healthAddress()) + "/healthz"));
  Settled<HttpResponse> answered = co_await request;
  ensureAlive(life);
  co_return answered.ok() && isSuccess(answered.value->status) &&
      text::contains(text::toLower(answered.value->body), "live");
}

}  // namespace harbright
