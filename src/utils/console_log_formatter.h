#pragma once

// Styling of raw console text (tunnel-client output, Serena's MCP log lines,
// the program's own console lines) and the bounded list of styled lines a
// console view draws.  Lengths, cuts and positions count UTF-16 code units;
// a cut never splits a code point.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace harbright {

enum class ConsoleLogTone { normal, muted, timestamp, info, success, warning, error, accent };

class ConsoleLogSegment {
 public:
  ConsoleLogSegment(std::string text, ConsoleLogTone tone, bool bold = false)
      : _text(std::move(text)), _tone(tone), _bold(bold) {}

  // May contain line breaks.
  const std::string& text() const& { return _text; }
  std::string text() && { return std::move(_text); }
  ConsoleLogTone tone() const { return _tone; }
  bool bold() const { return _bold; }

  // The same style with another text.
  ConsoleLogSegment copyWith(std::string text) const { return {std::move(text), _tone, _bold}; }
  bool sameStyle(const ConsoleLogSegment& other) const { return _tone == other._tone && _bold == other._bold; }

  bool operator==(const ConsoleLogSegment&) const = default;

 private:
  std::string _text;
  ConsoleLogTone _tone;
  bool _bold;
};

using ConsoleLogSegments = std::vector<ConsoleLogSegment>;

// The styled segments of a console text, capped for the screen at 120000
// characters in all and 16000 per line; empty text gives no segments.
ConsoleLogSegments formatConsoleLog(std::string_view text);
inline constexpr std::size_t kConsoleShownCharacters = 120000;

// The console text as shown, without styling: beyond 120000 characters its
// head and tail around a line saying how much was left out, lines beyond
// 16000 characters cut likewise, and "\n" as the only line break.
std::string boundedConsoleText(std::string_view text);

// Only the cut of long lines, for text that becomes part of a console text:
// "\n" as the only line break, each line beyond 16000 characters cut so.
std::string boundedConsoleLines(std::string_view text);

// One line of `units` characters (more than 16000) appended to `out` as
// boundedConsoleLines cuts it, for a line too long to be held whole: `head`
// holds at least its first 6000 characters and `tail` at least its last
// 10000.
void appendCutConsoleLine(std::string& out, std::string_view head, std::string_view tail, std::size_t units);
inline constexpr std::size_t kConsoleLineCharacters = 16000;

// The same styling cut into word-sized pieces (at most 28 characters of a
// word each, with the blanks that follow) for streaming word by word.
ConsoleLogSegments tokenizeConsoleLog(std::string_view text);

// The part of `current` that is new compared with `previous`, for console
// texts that grow at the end and roll over at the beginning; empty when
// nothing is new.
std::string rollingConsoleDelta(std::string_view previous, std::string_view current);

// What changed in a ConsoleRenderBuffer since its view last looked, in
// order, so a view mirrors the buffer without reading it again after an
// append.  `reset` means the view takes the buffer's lines whole (after
// replace and clear, or when a record nobody took grew past the cap); the
// steps are then empty.
struct ConsoleRenderChange {
  struct Step {
    enum class Kind {
      append,     // `text` (no line break) in `tone`/`bold` at the end of the last line
      lineBreak,  // a new empty last line
      dropLines,  // `count` lines gone from the front
      cutFront,   // `count` code points gone from the front of the one line left
    };
    Kind kind;
    std::string text{};
    ConsoleLogTone tone = ConsoleLogTone::normal;
    bool bold = false;
    std::size_t count = 0;
  };
  bool reset = false;
  std::vector<Step> steps;

  bool empty() const { return !reset && steps.empty(); }
};

// The visible lines of one console, bounded in lines and characters; the
// oldest lines go first.
class ConsoleRenderBuffer {
 public:
  using Line = std::vector<ConsoleLogSegment>;

  static constexpr std::size_t maxLines = 5000;
  static constexpr std::size_t maxCharacters = 400000;

  ConsoleRenderBuffer();

  // Never empty; no segment holds a line break.
  const std::deque<Line>& lines() const { return _lines; }
  const std::deque<std::size_t>& lineLengths() const { return _lineLengths; }
  std::size_t totalCharacters() const { return _totalCharacters; }
  // One line without text: the views show their waiting placeholder.
  bool empty() const { return _lines.size() == 1 && _totalCharacters == 0; }

  void appendSegments(const ConsoleLogSegments& segments);
  void replace(const ConsoleLogSegments& segments);
  void clear();

  // The changes since the last call (or since tracking began); the record
  // starts empty again.  Nothing is recorded until a view starts tracking.
  void trackChanges(bool on);
  ConsoleRenderChange takeChanges();
  bool hasChanges() const { return !_changes.empty(); }

 private:
  std::deque<Line> _lines;
  std::deque<std::size_t> _lineLengths;
  std::size_t _totalCharacters = 0;
  bool _tracking = false;
  ConsoleRenderChange _changes;
  std::size_t _recordedUnits = 0;  // text held by _changes.steps

  void _record(ConsoleRenderChange::Step step);
  void _recordReset();

  void _appendInternal(const ConsoleLogSegment& segment);
  void _appendPiece(std::string_view piece, const ConsoleLogSegment& style);
  void _trim();
  void _trimSingleLineFromFront();
};

}  // namespace harbright
