#include "widgets/console_log_view.h"

#include <algorithm>
#include <cmath>

#include "app/app_localizations.h"

namespace harbright {

namespace {

constexpr int kToneCount = 8;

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

ConsoleLogView::ConsoleLogView(ConsoleRenderBuffer& buffer, ThemeState& theme, int inset)
    : _buffer(buffer), _theme(theme) {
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
  _view.set_bottom_margin(inset);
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

  _valueChanged = get_vadjustment()->signal_value_changed().connect([this] {
    try {
      auto adjustment = get_vadjustment();
      _pinned = adjustment->get_upper() - adjustment->get_page_size() - adjustment->get_value() < 1;
      if (_onScroll) _onScroll(adjustment->get_value(), adjustment->get_upper(), adjustment->get_page_size());
    } catch (...) {
    }
  });
  // The text view lays lines out in the background and the height it
  // reports grows as it does: a view that was put at the end stays there.
  // Whether the console follows is still decided only where the position
  // changes (above).
  _sizeChanged = get_vadjustment()->signal_changed().connect([this] {
    try {
      if (_pinned) _stickToEnd();
    } catch (...) {
    }
  });

  setAccessibleName(l10n().t("processConsole"));
  add(_view);
  _view.show();
  _buffer.trackChanges(true);
  sync();
}

ConsoleLogView::~ConsoleLogView() {
  _valueChanged.disconnect();
  _sizeChanged.disconnect();
  _buffer.trackChanges(false);
}

Glib::RefPtr<Gtk::TextTag>& ConsoleLogView::_tag(ConsoleLogTone tone, bool bold) {
  return _tags[static_cast<std::size_t>(toneIndex(tone) * 2 + (bold ? 1 : 0))];
}

void ConsoleLogView::_applyTheme() {
  const ThemePalette& palette = _theme.palette();
  for (int tone = 0; tone < kToneCount; ++tone) {
    Gdk::RGBA color = toneColor(palette, static_cast<ConsoleLogTone>(tone)).rgba();
    for (int bold = 0; bold < 2; ++bold) _tags[static_cast<std::size_t>(tone * 2 + bold)]->property_foreground_rgba() = color;
  }
}

void ConsoleLogView::_insert(const std::string& text, ConsoleLogTone tone, bool bold) {
  _text->insert_with_tag(_text->end(), text, _tag(tone, bold));
}

void ConsoleLogView::_resetFromBuffer() {
  _text->set_text("");
  const auto& lines = _buffer.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) _text->insert(_text->end(), "\n");
    for (const auto& segment : lines[i]) _insert(segment.text(), segment.tone(), segment.bold());
  }
}

void ConsoleLogView::sync() {
  if (!_buffer.hasChanges()) return;
  ConsoleRenderChange change = _buffer.takeChanges();
  if (change.reset) {
    _resetFromBuffer();
    return;
  }
  using Kind = ConsoleRenderChange::Step::Kind;
  for (const auto& step : change.steps) {
    switch (step.kind) {
      case Kind::append:
        _insert(step.text, step.tone, step.bold);
        break;
      case Kind::lineBreak:
        _text->insert(_text->end(), "\n");
        break;
      case Kind::dropLines:
        _text->erase(_text->begin(), _text->get_iter_at_line(static_cast<int>(step.count)));
        break;
      case Kind::cutFront:
        _text->erase(_text->begin(), _text->get_iter_at_offset(static_cast<int>(step.count)));
        break;
    }
  }
}

void ConsoleLogView::setAccessibleName(const std::string& name) {
  if (auto accessible = _view.get_accessible()) accessible->set_name(name);
}

void ConsoleLogView::jumpToEnd() {
  _pinned = true;
  _stickToEnd();
}

void ConsoleLogView::_stickToEnd() {
  auto adjustment = get_vadjustment();
  double end = std::max(0.0, adjustment->get_upper() - adjustment->get_page_size());
  if (adjustment->get_value() != end) adjustment->set_value(end);
}

}  // namespace harbright
