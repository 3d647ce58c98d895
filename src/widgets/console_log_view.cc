#include "widgets/console_log_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/app_localizations.h"
#include "app/guarded_slot.h"
#include "core/async/task.h"

namespace harbright {

namespace {

constexpr int kToneCount = 8;
// Below the text view's background layout (GDK_PRIORITY_REDRAW + 5).
constexpr int kAfterLayoutPriority = G_PRIORITY_DEFAULT_IDLE;

int toneIndex(ConsoleLogTone tone) { return static_cast<int>(tone); }

ThemeColor pick(Brightness brightness, std::uint32_t dark, std::uint32_t light) {
  return ThemeColor::rgb(brightness == Brightness::dark ? dark : light);
}

}  // namespace

ThemeColor ConsoleLogView::toneColor(const ThemePalette& palette, ConsoleLogTone tone) {
  const Brightness b = palette.brightness;
  switch (tone) {
    case ConsoleLogTone::normal:
      return palette.onSurface;
    case ConsoleLogTone::muted:
      return palette.onSurfaceVariant.withAlpha(0.76);
    case ConsoleLogTone::timestamp:
      return pick(b, 0x79C6FF, 0x006A8E);
    case ConsoleLogTone::info:
      return pick(b, 0x82AAFF, 0x285EA8);
    case ConsoleLogTone::success:
      return pick(b, 0x6FD99A, 0x147A43);
    case ConsoleLogTone::warning:
      return pick(b, 0xFFC857, 0x9A6700);
    case ConsoleLogTone::error:
      return pick(b, 0xFF7B72, 0xB3261E);
    case ConsoleLogTone::accent:
      return pick(b, 0x8EADFF, 0x315FA8);
  }
  return palette.onSurface;
}

ConsoleLogView::ConsoleLogView(ConsoleRenderBuffer& buffer, ThemeState& theme, int inset, FrameScheduler* frames)
    : _buffer(buffer), _theme(theme), _inset(inset), _frames(frames) {
  if (!_frames) {
    _ownFrames = std::make_unique<WidgetFrameScheduler>(*this);
    _frames = _ownFrames.get();
  }
  get_style_context()->add_class("hb-console-log");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  set_overlay_scrolling(false);
  set_shadow_type(Gtk::SHADOW_NONE);

  _view.set_editable(false);
  _view.set_cursor_visible(false);
  _view.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  _view.set_left_margin(inset);
  _view.set_right_margin(inset);
  _view.set_top_margin(inset);
  // The bottom inset is a border strip, not a text margin: with a margin the
  // view at its end reaches below the laid-out text, and every frame drawn
  // before the idle layout has caught up shapes all the lines appended since.
  _view.set_border_window_size(Gtk::TEXT_WINDOW_BOTTOM, inset);
  _view.set_accepts_tab(false);
  _text = _view.get_buffer();

  // Sixteen tags: eight tones, bold (600) or regular (400).
  for (int tone = 0; tone < kToneCount; ++tone) {
    for (int bold = 0; bold < 2; ++bold) {
      auto tag = Gtk::TextTag::create();
      tag->property_weight() = bold ? 600 : 400;
      _text->get_tag_table()->add(tag);
      _tags[static_cast<std::size_t>(tone * 2 + bold)] = tag;
    }
  }
  _applyTheme();
  _themeSubscription = _theme.onChanged([this] { _applyTheme(); });

  // Line spacing to the console's line height, kept when the font changes.
  _view.signal_style_updated().connect([this] {
    auto layout = _view.create_pango_layout("Xg");
    int width = 0;
    int height = 0;
    layout->get_pixel_size(width, height);
    int target = static_cast<int>(std::lround(kLineHeightPx));
    int extra = std::max(0, target - height);
    _view.set_pixels_above_lines(extra / 2);
    _view.set_pixels_below_lines(extra - extra / 2);
    _view.set_pixels_inside_wrap(extra);
    _lineHeight = height + extra;
  });

  _valueChanged = get_vadjustment()->signal_value_changed().connect(guardedSlot([this] {
    auto adjustment = get_vadjustment();
    // The text view reports its bounds through here too as its layout
    // grows; only a new position counts.
    double value = adjustment->get_value();
    if (value == _lastValue) return;
    double distance = adjustment->get_upper() - adjustment->get_page_size() - value;
    bool movedUp = value < _lastValue && distance > _lastDistance;
    _lastValue = value;
    _lastDistance = distance;
    // Our own move to the end stays pinned though the text view, laying out
    // the lines it now shows, has grown the bounds before this runs.
    if (_sticking || distance < 1) {
      _pinned = true;
    } else if (_pinned && !movedUp) {
      // Lines going in above the shown ones carry the position down with
      // them: no scroll of the user's, and the view goes back to its end.
      _scheduleStick();
      return;
    } else {
      _pinned = false;
    }
    if (_onScroll) _onScroll(value, adjustment->get_upper(), adjustment->get_page_size());
  }));
  // The text view lays lines out in the background and the height it
  // reports grows as it does: a view that was put at the end stays there.
  // It moves once the layout has caught up: moving at every growth would lay
  // out, line by line and at once, what the background layout was about to
  // do in its own time.  Whether the console follows is still decided only
  // where the position changes (above).
  _sizeChanged = get_vadjustment()->signal_changed().connect([this] {
    if (_pinned) _scheduleStick();
  });

  setAccessibleName(l10n().t("processConsole"));
  add(_view);
  _view.show();
  _buffer.trackChanges(true);
  sync();
}

void ConsoleLogView::setWholeLines(bool whole) {
  if (_wholeLines == whole) return;
  _wholeLines = whole;
  queue_resize();
}

void ConsoleLogView::on_size_allocate(Gtk::Allocation& allocation) {
  // The text scrolls under the top inset and ends above the bottom one (a
  // border strip), so whole lines need inset + n * lineHeight.
  if (_wholeLines && _lineHeight > 0 && allocation.get_height() > _inset + _lineHeight) {
    int lines = (allocation.get_height() - _inset) / _lineHeight;
    allocation.set_height(_inset + lines * _lineHeight);
  }
  Gtk::ScrolledWindow::on_size_allocate(allocation);
}

ConsoleLogView::~ConsoleLogView() {
  _life.dispose();
  _valueChanged.disconnect();
  _sizeChanged.disconnect();
  _stickIdle.disconnect();
  _buffer.trackChanges(false);
}

Glib::RefPtr<Gtk::TextTag>& ConsoleLogView::_tag(ConsoleLogTone tone, bool bold) {
  return _tags[static_cast<std::size_t>(toneIndex(tone) * 2 + (bold ? 1 : 0))];
}

void ConsoleLogView::_applyTheme() {
  const ThemePalette& palette = _theme.palette();
  for (int tone = 0; tone < kToneCount; ++tone) {
    Gdk::RGBA color = toneColor(palette, static_cast<ConsoleLogTone>(tone)).rgba();
    for (int bold = 0; bold < 2; ++bold)
      _tags[static_cast<std::size_t>(tone * 2 + bold)]->property_foreground_rgba() = color;
  }
}

void ConsoleLogView::_resetFromBuffer() {
  _waiting.clear();
  _pendingText.clear();
  _pendingRuns.clear();
  _pendingChars = 0;
  _text->set_text("");
  _spent = 0;  // what went in before is gone before it was laid out
  // The text view lays out every line it is given before the next frame: a
  // replace of thousands of lines goes in a share a frame, its end first.
  const auto& lines = _buffer.lines();
  _front.assign(lines.begin(), lines.end());
  _frontBegin = 0;
  _frontEnd = _front.size();
  _showFront(kAppendBytesPerFrame);
  _requestFrame();
}

void ConsoleLogView::_showFront(std::ptrdiff_t budget) {
  if (_frontBegin == _frontEnd) return;
  _flushAppends();
  // Whole lines, at least one, from the newest not shown back.
  std::size_t first = _frontEnd;
  std::size_t bytes = 0;
  while (first > _frontBegin && (static_cast<std::ptrdiff_t>(bytes) < budget || first == _frontEnd)) {
    --first;
    for (const auto& segment : _front[first]) bytes += segment.text().size();
    ++bytes;
  }
  _spent += bytes;
  using Kind = ConsoleRenderChange::Step::Kind;
  const bool above = _frontEnd < _front.size();  // some of the text is shown already
  for (std::size_t i = first; i < _frontEnd; ++i) {
    if (i > first) _apply({Kind::lineBreak});
    for (const auto& segment : _front[i]) _apply({Kind::append, segment.text(), segment.tone(), segment.bold()});
  }
  if (above) _apply({Kind::lineBreak});
  for (std::size_t i = first; i < _frontEnd; ++i) _front[i] = {};
  _frontEnd = first;
  if (_frontBegin == _frontEnd) {
    _front.clear();
    _frontBegin = _frontEnd = 0;
  }
  _flushPending(true);
}

void ConsoleLogView::_flushAppends() { _flushPending(false); }

void ConsoleLogView::_flushPending(bool atFront) {
  if (_pendingText.empty()) return;
  // One insert for the whole run, then one tag per piece: every insert costs
  // the text view (and its accessible) a round of signals.
  const int base = atFront ? 0 : _text->end().get_offset();
  _text->insert(atFront ? _text->begin() : _text->end(), _pendingText);
  for (const PendingRun& run : _pendingRuns) {
    _text->apply_tag(_tag(run.tone, run.bold), _text->get_iter_at_offset(base + run.start),
                     _text->get_iter_at_offset(base + run.start + run.length));
  }
  _pendingText.clear();
  _pendingRuns.clear();
  _pendingChars = 0;
}

void ConsoleLogView::_apply(const ConsoleRenderChange::Step& step) {
  using Kind = ConsoleRenderChange::Step::Kind;
  switch (step.kind) {
    case Kind::append: {
      int length = static_cast<int>(g_utf8_strlen(step.text.data(), static_cast<gssize>(step.text.size())));
      _pendingRuns.push_back({_pendingChars, length, step.tone, step.bold});
      _pendingText += step.text;
      _pendingChars += length;
      break;
    }
    case Kind::lineBreak:
      _pendingText += '\n';
      ++_pendingChars;
      break;
    case Kind::dropLines:
      if (step.count == 0) break;
      _flushAppends();
      _text->erase(_text->begin(), _text->get_iter_at_line(static_cast<int>(step.count)));
      break;
    case Kind::cutFront:
      _flushAppends();
      _text->erase(_text->begin(), _text->get_iter_at_offset(static_cast<int>(step.count)));
      break;
  }
}

void ConsoleLogView::sync() {
  if (!_buffer.hasChanges()) return;
  ConsoleRenderChange change = _buffer.takeChanges();
  if (change.reset) {
    _resetFromBuffer();
    return;
  }
  bool idle = _waiting.empty();
  const std::size_t before = _waiting.bytes();
  using Kind = ConsoleRenderChange::Step::Kind;
  for (auto& step : change.steps) {
    // Lines dropped from the front that were not shown yet simply go.
    if (step.kind == Kind::dropLines && _frontBegin < _frontEnd) {
      std::size_t gone = std::min(step.count, _frontEnd - _frontBegin);
      for (std::size_t i = _frontBegin; i < _frontBegin + gone; ++i) _front[i] = {};
      _frontBegin += gone;
      step.count -= gone;  // none left: a drop of nothing
    }
    // A cut applies to the one line left; whatever is above it goes first.
    if (step.kind == Kind::cutFront) _showFront(PTRDIFF_MAX);
  }
  _waiting.push(std::move(change.steps));
  const std::size_t bytes = _waiting.bytes() - before;
  // More waits than the buffer holds: the lines shown and the oldest of
  // those waiting are gone from it, and its lines whole are less work.
  if (_waiting.lines() > ConsoleRenderBuffer::maxLines || _waiting.bytes() > ConsoleRenderBuffer::maxCharacters) {
    _resetFromBuffer();
    return;
  }
  if (_frontBegin == _frontEnd && !_front.empty()) {
    _front.clear();
    _frontBegin = _frontEnd = 0;
  }
  // A small change is shown at once; a larger one, or one behind others,
  // waits for the frames (the tick that brought it has its own work).
  if (idle && _spent + bytes <= kAppendBytesPerFrame) {
    _applyWaiting();
  } else {
    _requestFrame();
  }
}

void ConsoleLogView::_requestFrame() {
  // A frame also comes to renew the share spent since the last one.
  if ((_waiting.empty() && _frontBegin == _frontEnd && _spent == 0) || _frameRequested) return;
  _frameRequested = true;
  Lifetime life = _life.lifetime();
  _frames->afterNextFrame([this, life] {
    if (!life.alive()) return;
    _frameRequested = false;
    _spent = 0;
    _applyWaiting();
  });
}

void ConsoleLogView::_applyWaiting() {
  using Kind = ConsoleRenderChange::Step::Kind;
  // The lines the buffer dropped from its front go a share a frame as well,
  // ahead of the appends before them: they are the oldest lines either way,
  // as long as the last line (which those appends may extend) stays.
  _waiting.visit([this](ConsoleRenderChange::Step& step) {
    if (step.kind == Kind::cutFront) return false;
    if (step.kind != Kind::dropLines || step.count == 0) return true;
    auto shown = static_cast<std::size_t>(std::max(0, _text->get_line_count() - 1));
    std::size_t now = std::min({step.count, shown, kDropLinesPerFrame});
    if (now > 0) {
      _text->erase(_text->begin(), _text->get_iter_at_line(static_cast<int>(now)));
      step.count -= now;
    }
    return false;
  });
  std::size_t bytes = 0;
  while (!_waiting.empty() && _spent + bytes < kAppendBytesPerFrame) {
    ConsoleRenderChange::Step step = _waiting.take();
    bytes += Steps::bytesOf(step);
    _apply(step);
  }
  _flushAppends();
  _spent += bytes;
  std::ptrdiff_t budget = static_cast<std::ptrdiff_t>(kAppendBytesPerFrame) - static_cast<std::ptrdiff_t>(_spent);
  // What is left of the frame's share goes to the lines of a replace above.
  if (budget > 0) _showFront(budget);
  _requestFrame();
}

void ConsoleLogView::setAccessibleName(const std::string& name) {
  if (auto accessible = _view.get_accessible()) accessible->set_name(name);
}

void ConsoleLogView::_scheduleStick() {
  if (_stickIdle.connected()) return;
  _stickIdle = Glib::signal_idle().connect(guardedSlot([this] {
                                             if (_pinned) _stickToEnd();
                                             return false;
                                           }),
                                           kAfterLayoutPriority);
}

void ConsoleLogView::jumpToEnd() {
  _pinned = true;
  _stickToEnd();
}

void ConsoleLogView::_stickToEnd() {
  auto adjustment = get_vadjustment();
  double end = std::max(0.0, adjustment->get_upper() - adjustment->get_page_size());
  if (adjustment->get_value() == end) return;
  _sticking = true;
  adjustment->set_value(end);
  _sticking = false;
}

}  // namespace harbright
