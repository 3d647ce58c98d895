#pragma once

// The window's two themes.  Each brightness has one fixed palette; a complete
// CSS text is generated from it and installed as the screen's provider, so
// tooltips and pop-up menus (their own toplevels) get it too.  A change of
// brightness swaps the provider; CSS transitions cross-fade the colours over
// 200 ms.
//
// Views style themselves with the classes below (themeCss documents them)
// and read palette colours where they draw by hand.

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/system_brightness.h"
#include "controllers/change_notifier.h"
#include "models/preferences.h"

namespace harbright {

struct ThemeColor {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;

  static constexpr ThemeColor rgb(std::uint32_t value) {
    return ThemeColor{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                      static_cast<std::uint8_t>(value), 255};
  }
  ThemeColor withAlpha(double opacity) const;
  // "#rrggbb", or "rgba(r,g,b,a)" when not opaque.
  std::string css() const;
  Gdk::RGBA rgba() const;
  bool operator==(const ThemeColor&) const = default;
};

struct ThemePalette {
  Brightness brightness;
  // Fixed roles.
  ThemeColor page, card, cardOutline, fieldFill, fieldOutline, rail, dialog, popupMenu;
  // Scheme roles of the seed colour 0xFF4F8CFF.
  ThemeColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  ThemeColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  ThemeColor tertiary, tertiaryContainer, onTertiaryContainer;
  ThemeColor surface, onSurface, surfaceVariant, onSurfaceVariant, surfaceContainerHigh, surfaceContainerHighest;
  ThemeColor inverseSurface, onInverseSurface, inversePrimary;
  ThemeColor outline, outlineVariant;
  ThemeColor error, onError, errorContainer, onErrorContainer;

  static const ThemePalette& of(Brightness brightness);
};

// The complete CSS of one palette.  Classes: "hb-page", "hb-card", "hb-rail",
// "hb-rail-item" (":checked" is the selection), "hb-divider", "hb-field",
// "hb-dialog", "hb-scrim", "hb-snackbar", "hb-title", "hb-muted",
// "hb-status-bar", "hb-badge" (with "hb-highlighted" and a presence class of
// presenceCssClass), "hb-section-title", "hb-actions", "hb-metric-icon",
// "hb-metric-label", "hb-metric-value", "hb-metric-detail", "hb-empty-title",
// "hb-field-label", "hb-error-text", "hb-chip"; "hb-top-bar", "hb-brand-mark",
// "hb-token-counter", "hb-token-dot", "hb-token-number", "hb-tnum" (tabular
// figures), "hb-card-title", "hb-avatar" (with a presence class),
// "hb-heatmap-label", "hb-heatmap-tip"; buttons take "hb-filled",
// "hb-destructive", "hb-input-frame" (a field that opens a picker),
// "hb-icon-button", "hb-menu-button" and "hb-range" (with "hb-selected");
// GTK's own nodes (entry, menu, popover, tooltip, scrollbar, list and row,
// viewport, text view, check, progress bar, selection) are themed directly,
// so nothing shows a colour of the toolkit's own theme.
std::string themeCss(const ThemePalette& palette);

// The brightness the window shows for a preference: light and dark force it,
// system follows the desktop.
Brightness effectiveBrightness(ThemePreference preference, Brightness system);

// Installs the theme on a screen and keeps it current: the preference is set
// by the root view, the desktop's brightness comes from SystemBrightness.
class ThemeState {
 public:
  // Without a brightness source, the desktop counts as light.
  explicit ThemeState(std::unique_ptr<SystemBrightness> system = nullptr,
                      Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default());
  ~ThemeState();
  ThemeState(const ThemeState&) = delete;
  ThemeState& operator=(const ThemeState&) = delete;

  ThemePreference preference() const { return _preference; }
  void setPreference(ThemePreference preference);

  Brightness brightness() const { return _brightness; }
  const ThemePalette& palette() const { return ThemePalette::of(_brightness); }
  Brightness systemBrightness() const;

  // Called after the installed brightness changed.
  [[nodiscard]] Subscription onChanged(std::function<void()> listener) {
    return _changed.addListener(std::move(listener));
  }

 private:
  void apply();

  std::unique_ptr<SystemBrightness> _system;
  Subscription _systemSubscription;
  Glib::RefPtr<Gdk::Screen> _screen;
  Glib::RefPtr<Gtk::CssProvider> _providers[2];
  Glib::RefPtr<Gtk::CssProvider> _installed;
  ThemePreference _preference = ThemePreference::system;
  Brightness _brightness = Brightness::light;
  std::optional<bool> _preferDarkWritten;
  ChangeNotifier _changed;
};

}  // namespace harbright
