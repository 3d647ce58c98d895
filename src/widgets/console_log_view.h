#pragma once

// The console's text: one read-only text view that mirrors a
// ConsoleRenderBuffer, in a scrolled window whose vertical bar is always
// shown.  One selection runs across lines (Copy in its menu), long lines
// wrap, and only what is shown is laid out.  The view applies the buffer's
// change record (appends, lines dropped at the front, a cut single line) and
// reads the buffer's lines whole only after a replace or clear.
//
// Text reaches the text buffer as plain text, each piece under one of
// sixteen tags (eight tones, bold or not) whose colours follow the theme's
// brightness.  Its owner calls sync() when the stream rebuilds and forwards
// onScroll to ConsoleStream::handleScroll; jumpToEnd() is the stream's
// scroll to the tail.  The buffer must outlive the view.
//
// Appends go in at most kAppendBytesPerFrame bytes of text a frame, those
// shown at once included: the text view lays out every line it is given
// before the next frame, so a batch of thousands of lines (a queue drained
// at its bound) is spread over the frames after it instead of stalling one;
// the lines it pushes out of the front go at most kDropLinesPerFrame a
// frame.  When more waits than the buffer holds (a flood faster than the
// frames), the view takes the buffer's lines whole instead, as after a
// replace: what waited is gone from the buffer anyway.  A replace shows its last
// lines at once and the lines before them a share a frame, newest first, so
// the end is in view from the start; a clear is shown at once.

#include <gtkmm.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/theme.h"
#include "core/async/event_stream.h"
#include "core/async/lifetime.h"
#include "utils/console_log_formatter.h"
#include "widgets/frame_scheduler.h"

namespace harbright {

class ConsoleLogView : public Gtk::ScrolledWindow {
 public:
  static constexpr double kFontPx = 12.5;
  static constexpr double kLineHeightPx = 12.5 * 1.45;  // 18.125
  static constexpr std::size_t kAppendBytesPerFrame = 5000;
  static constexpr std::size_t kDropLinesPerFrame = 64;

  // `inset` is the inner spacing on every side.  `frames` paces appends
  // (the page's scheduler; by default the frame clock of the view's window).
  ConsoleLogView(ConsoleRenderBuffer& buffer, ThemeState& theme, int inset, FrameScheduler* frames = nullptr);
  ~ConsoleLogView() override;

  // Applies what changed in the buffer since the last sync: a replace or
  // clear at once, appends up to a frame's share now and the rest after the
  // next frames.
  void sync();
  // Nothing of the buffer waits to be shown.
  bool caughtUp() const { return _waiting.empty() && _frontBegin == _frontEnd && !_buffer.hasChanges(); }
  // Scrolls, without animation, to the largest offset.
  void jumpToEnd();

  // The vertical position changed (value, upper, page size); never called
  // for content growth alone.
  void setOnScroll(std::function<void(double, double, double)> onScroll) { _onScroll = std::move(onScroll); }

  // The text view's accessible name (by default the process console's title).
  void setAccessibleName(const std::string& name);

  Gtk::TextView& textView() { return _view; }
  // The tone colour in force (for tests and the pages' legends).
  static ThemeColor toneColor(const ThemePalette& palette, ConsoleLogTone tone);
  // Pixel height of one text line as laid out.
  int lineHeight() const { return _lineHeight; }
  // Takes only the height of whole lines (and the top inset) of what it is
  // given, so the top line is whole while the view follows its end; the
  // rest of the allocation shows the parent behind it.
  void setWholeLines(bool whole);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void _applyTheme();
  void _resetFromBuffer();
  void _flushAppends();
  void _flushPending(bool atFront);
  void _showFront(std::ptrdiff_t budget);
  void _apply(const ConsoleRenderChange::Step& step);
  void _applyWaiting();
  void _requestFrame();
  void _stickToEnd();
  void _scheduleStick();
  Glib::RefPtr<Gtk::TextTag>& _tag(ConsoleLogTone tone, bool bold);

  ConsoleRenderBuffer& _buffer;
  ThemeState& _theme;
  int _inset;
  bool _wholeLines = false;
  Gtk::TextView _view;
  Glib::RefPtr<Gtk::TextBuffer> _text;
  std::array<Glib::RefPtr<Gtk::TextTag>, 16> _tags;
  Subscription _themeSubscription;
  std::function<void(double, double, double)> _onScroll;
  sigc::connection _valueChanged;
  sigc::connection _sizeChanged;
  sigc::connection _stickIdle;
  // Appends gathered for one insert: their text and each piece's style.
  struct PendingRun {
    int start;
    int length;
    ConsoleLogTone tone;
    bool bold;
  };
  std::string _pendingText;
  std::vector<PendingRun> _pendingRuns;
  int _pendingChars = 0;
  // Steps not yet applied, in order, and the frame that applies the next share.
  // In the chunks the buffer recorded them in: a batch of thousands of
  // steps is taken over whole, not step by step.
  // They count what they hold: bytes of text (a line break counting one)
  // and line breaks.
  class Steps {
   public:
    static std::size_t bytesOf(const ConsoleRenderChange::Step& step) {
      return step.text.size() + (step.kind == ConsoleRenderChange::Step::Kind::lineBreak ? 1 : 0);
    }
    bool empty() const { return _chunks.empty(); }
    std::size_t bytes() const { return _bytes; }
    std::size_t lines() const { return _lines; }
    void clear() {
      _chunks.clear();
      _head = 0;
      _bytes = 0;
      _lines = 0;
    }
    void push(std::vector<ConsoleRenderChange::Step> chunk) {
      for (const auto& step : chunk) _count(step, true);
      if (!chunk.empty()) _chunks.push_back(std::move(chunk));
    }
    // Takes the first step out.
    ConsoleRenderChange::Step take() {
      ConsoleRenderChange::Step step = std::move(_chunks.front()[_head]);
      _count(step, false);
      if (++_head == _chunks.front().size()) {
        _chunks.pop_front();
        _head = 0;
      }
      return step;
    }
    // Calls visit(step) in order until it gives false.
    template <typename Visit>
    void visit(Visit visit) {
      for (std::size_t c = 0; c < _chunks.size(); ++c) {
        for (std::size_t i = c == 0 ? _head : 0; i < _chunks[c].size(); ++i) {
          if (!visit(_chunks[c][i])) return;
        }
      }
    }

   private:
    void _count(const ConsoleRenderChange::Step& step, bool in) {
      const std::size_t bytes = bytesOf(step);
      const std::size_t lines = step.kind == ConsoleRenderChange::Step::Kind::lineBreak ? 1 : 0;
      if (in) {
        _bytes += bytes;
        _lines += lines;
      } else {
        _bytes -= bytes;
        _lines -= lines;
      }
    }
    std::deque<std::vector<ConsoleRenderChange::Step>> _chunks;
    std::size_t _head = 0;
    std::size_t _bytes = 0;
    std::size_t _lines = 0;
  };
  Steps _waiting;
  // Bytes of text put in since the last frame.
  std::size_t _spent = 0;
  // The lines of the last replace not shown yet, [_frontBegin, _frontEnd) of
  // _front: they go in above the shown text, the newest of them first.
  std::vector<ConsoleRenderBuffer::Line> _front;
  std::size_t _frontBegin = 0;
  std::size_t _frontEnd = 0;
  std::unique_ptr<WidgetFrameScheduler> _ownFrames;
  FrameScheduler* _frames;
  bool _frameRequested = false;
  LifeToken _life;
  double _lastValue = -1;    // the position last seen
  double _lastDistance = 0;  // and its distance to the end
  bool _pinned = false;
  bool _sticking = false;  // put at the end by jumpToEnd and not moved since
  int _lineHeight = 18;
};

}  // namespace harbright
