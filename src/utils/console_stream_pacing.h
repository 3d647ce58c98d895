#pragma once

// How fast queued console words move onto the screen, the short backlog
// text, and the buffer that holds text back until a word boundary.

#include <cstddef>
#include <string>
#include <string_view>

namespace harbright {

// One tier of the pacing table; only the constant tiers exist.
class ConsoleStreamPacing {
 public:
  int intervalMs() const { return _intervalMs; }
  int batchSize() const { return _batchSize; }
  bool catchingUp() const { return _catchingUp; }

  bool operator==(const ConsoleStreamPacing&) const = default;

 private:
  friend const ConsoleStreamPacing& consoleStreamPacingFor(std::size_t queued);
  constexpr ConsoleStreamPacing(int intervalMs, int batchSize, bool catchingUp)
      : _intervalMs(intervalMs), _batchSize(batchSize), _catchingUp(catchingUp) {}

  int _intervalMs;
  int _batchSize;
  bool _catchingUp;
};

// The tier for a queue of `queued` waiting segments.
const ConsoleStreamPacing& consoleStreamPacingFor(std::size_t queued);

// "950", "1.2k", "12k": rounded half up.
std::string compactConsoleBacklog(std::size_t count);

// Holds text back until a word is complete, so a word is never streamed in
// two halves.
class SmoothConsoleBuffer {
 public:
  // The text that may be streamed now (possibly empty).
  std::string add(std::string_view text);
  // All pending text; the buffer is empty afterwards.
  std::string flush();
  void clear();

  const std::string& pending() const { return _pending; }

 private:
  std::string _pending;
  // _pending[0, _checked) is known to be white space only, so each add
  // looks at every character once.
  std::size_t _checked = 0;
};

}  // namespace harbright
