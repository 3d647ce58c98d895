#include "utils/console_stream_pacing.h"

#include "core/text/text.h"

namespace harbright {
namespace {

// Blank, tab and the line breaks (code units 9 to 13 and 32).
bool isBreakingSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

const ConsoleStreamPacing& consoleStreamPacingFor(std::size_t queued) {
  static constexpr ConsoleStreamPacing tiers[] = {
      {107, 1, false}, {80, 3, false}, {67, 8, true}, {60, 24, true}, {54, 64, true}, {54, 192, true}, {67, 512, true},
  };
  static constexpr std::size_t bounds[] = {24, 80, 240, 800, 2000, 8000};
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    if (queued <= bounds[i]) return tiers[i];
  }
  return tiers[std::size(bounds)];
}

std::string compactConsoleBacklog(std::size_t count) {
  if (count < 1000) return std::to_string(count);
  if (count < 10000) {
    // Tenths of a thousand; integer halves round up (1250 is "1.3k").
    std::size_t tenths = count / 100 + (count % 100 >= 50 ? 1 : 0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "k";
  }
  return std::to_string(count / 1000 + (count % 1000 >= 500 ? 1 : 0)) + "k";
}

std::string SmoothConsoleBuffer::add(std::string_view text) {
  if (text.empty()) return {};
  std::size_t old = _pending.size();
  _pending.append(text);
  // Only the new text can move the last break: the part before it was
  // either released already or held as nothing but white space.
  std::size_t last = std::string_view::npos;
  for (std::size_t i = text.size(); i > 0; --i) {
    if (isBreakingSpace(text[i - 1])) {
      last = old + i;
      break;
    }
  }
  if (last == std::string_view::npos) return {};
  // A break sits on a code point boundary, so the part is whole text.
  if (text::isBlank(std::string_view(_pending).substr(_checked, last - _checked))) {
    _checked = last;
    return {};
  }
  std::string released = _pending.substr(0, last);
  _pending.erase(0, last);
  _checked = 0;
  return released;
}

std::string SmoothConsoleBuffer::flush() {
  std::string all;
  all.swap(_pending);
  _checked = 0;
  return all;
}

void SmoothConsoleBuffer::clear() {
  _pending.clear();
  _checked = 0;
}

}  // namespace harbright
