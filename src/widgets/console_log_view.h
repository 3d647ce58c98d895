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

#include <gtkmm.h>

#include <array>
#include <functional>

#include "app/theme.h"
#include "core/async/event_stream.h"
#include "utils/console_log_formatter.h"

namespace harbright {

class ConsoleLogView : public Gtk::ScrolledWindow {
 public:
  static constexpr double kFontPx = 12.5;
  static constexpr double kLineHeightPx = 12.5 * 1.45;  // 18.125

  // `inset` is the inner spacing on every side (the text margins).
  ConsoleLogView(ConsoleRenderBuffer& buffer, ThemeState& theme, int inset);
  ~ConsoleLogView() override;

  // Applies what changed in the buffer since the last sync.
  void sync();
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

 private:
  void _applyTheme();
  void _insert(const std::string& text, ConsoleLogTone tone, bool bold);
  void _resetFromBuffer();
  void _stickToEnd();
  Glib::RefPtr<Gtk::TextTag>& _tag(ConsoleLogTone tone, bool bold);

  ConsoleRenderBuffer& _buffer;
  ThemeState& _theme;
  Gtk::TextView _view;
  Glib::RefPtr<Gtk::TextBuffer> _text;
  Glib::RefPtr<Gtk::TextTag> _base;
  std::array<Glib::RefPtr<Gtk::TextTag>, 16> _tags;
  Subscription _themeSubscription;
  std::function<void(double, double, double)> _onScroll;
  sigc::connection _valueChanged;
  sigc::connection _sizeChanged;
  bool _pinned = false;  // put at the end by jumpToEnd and not moved since
  int _lineHeight = 18;
};

}  // namespace harbright
