/*
 * Turns two fixed palettes into GTK style sheets and keeps the screen on the one that fits the
 * user's preference and the desktop's setting. themeCss() fills a template with a palette's
 * colours, appends the rules of other parts, then scans the result to add colour fades where rules
 * set a colour. ThemeState builds both sheets once, as providers, and apply() swaps the installed
 * one. A new preference and a change of the desktop's setting both end in apply(), which notifies
 * listeners when the brightness differs.
 */
#include "app/theme.h"

#include <cmath>
#include <cstdio>

#include "app/theme_parts.h"
#include "core/text/text.h"

namespace harbright {

namespace {

constexpr ThemeColor c(std::uint32_t value) { return ThemeColor::rgb(value); }

// Scheme roles: the tonal-spot scheme of the seed 0xFF4F8CFF at standard
// contrast (Material 3, 2021 colour spec).
const ThemePalette kLight{
    .brightness = Brightness::light,
    .page = c(0xF6F8FB),
    .card = c(0xFFFFFF),
    .cardOutline = c(0xDCE3EC),
    .fieldFill = c(0xF9FBFD),
    .fieldOutline = c(0xD7DFE8),
    .rail = c(0xFFFFFF),
    .dialog = c(0xFFFFFF),
    .popupMenu = c(0xFFFFFF),
    .primary = c(0x465D91),
    .onPrimary = c(0xFFFFFF),
    .primaryContainer = c(0xD9E2FF),
    .onPrimaryContainer = c(0x2D4678),
    .secondary = c(0x575E71),
    .onSecondary = c(0xFFFFFF),
    .secondaryContainer = c(0xDBE2F9),
    .onSecondaryContainer = c(0x3F4759),
    .tertiary = c(0x725573),
    .tertiaryContainer = c(0xFCD7FB),
    .onTertiaryContainer = c(0x583E5A),
    .surface = c(0xFAF9FF),
    .onSurface = c(0x1A1B20),
    .surfaceVariant = c(0xE1E2EC),
    .onSurfaceVariant = c(0x44474F),
    .surfaceContainerHigh = c(0xE8E7EF),
    .surfaceContainerHighest = c(0xE2E2E9),
    .inverseSurface = c(0x2F3036),
    .onInverseSurface = c(0xF1F0F7),
    .inversePrimary = c(0xAFC6FF),
    .outline = c(0x757780),
    .outlineVariant = c(0xC5C6D0),
    .error = c(0xBA1A1A),
    .onError = c(0xFFFFFF),
    .errorContainer = c(0xFFDAD6),
    .onErrorContainer = c(0x93000A),
};

// The fields have to stay in the struct's declared order, as designated initializers require. Each
// container pair is the light one swapped: primaryContainer is 0x2D4678 with 0xD9E2FF on it here,
// and the reverse there. Likewise inversePrimary is the other palette's primary, so a change to
// one palette usually needs its counterpart changed too.
const ThemePalette kDark{
    .brightness = Brightness::dark,
    .page = c(0x0D1117),
    .card = c(0x151B23),
    .cardOutline = c(0x27313D),
    .fieldFill = c(0x111820),
    .fieldOutline = c(0x303B48),
    .rail = c(0x10161D),
    .dialog = c(0x151B23),
    .popupMenu = c(0x151B23),
    .primary = c(0xAFC6FF),
    .onPrimary = c(0x132F60),
    .primaryContainer = c(0x2D4678),
    .onPrimaryContainer = c(0xD9E2FF),
    .secondary = c(0xBFC6DC),
    .onSecondary = c(0x293042),
    .secondaryContainer = c(0x3F4759),
    .onSecondaryContainer = c(0xDBE2F9),
    .tertiary = c(0xDFBBDE),
    .tertiaryContainer = c(0x583E5A),
    .onTertiaryContainer = c(0xFCD7FB),
    .surface = c(0x121318),
    .onSurface = c(0xE2E2E9),
    .surfaceVariant = c(0x44474F),
    .onSurfaceVariant = c(0xC5C6D0),
    .surfaceContainerHigh = c(0x282A2F),
    .surfaceContainerHighest = c(0x33353A),
    .inverseSurface = c(0xE2E2E9),
    .onInverseSurface = c(0x2F3036),
    .inversePrimary = c(0x465D91),
    .outline = c(0x8F9099),
    .outlineVariant = c(0x44474F),
    .error = c(0xFFB4AB),
    .onError = c(0x690005),
    .errorContainer = c(0x93000A),
    .onErrorContainer = c(0xFFDAD6),
};

// The cross-fade of a theme change.  Colour fades only where a rule sets it:
// a node that inherits its colour and fades it too starts a new fade from
// its parent's colour of the moment on every frame, so each level of nesting
// lags behind the one above and deep labels stay near the old colour for
// seconds.  Inheriting nodes follow their parent frame by frame instead.
constexpr const char kFillTransitions[] =
    "background-color 200ms ease-out, border-color 200ms ease-out, box-shadow 200ms ease-out";
// Repeats the three fades above because a transition declaration replaces the one from the "*"
// rule instead of adding to it. With colour alone here, backgrounds and borders of these nodes
// would jump.
constexpr const char kColorTransitions[] =
    "background-color 200ms ease-out, color 200ms ease-out, border-color 200ms ease-out, box-shadow 200ms ease-out";

// The selectors of every rule that sets a colour of its own (not "inherit").
std::string colorSettingSelectors(const std::string& css) {
  // The style sheet without its comments. The scan below looks for bare braces and semicolons and
  // would otherwise take those in a comment for CSS.
  std::string plain;
  // Comments out first, so a brace inside one cannot mislead.
  for (std::size_t at = 0; at < css.size();) {
    std::size_t open = css.find("/*", at);
    // Copies the text up to the next comment, or all that remains when there is none.
    plain.append(css, at, open == std::string::npos ? std::string::npos : open - at);
    if (open == std::string::npos) break;
    std::size_t close = css.find("*/", open + 2);
    // A comment that is never closed swallows the rest of the sheet; otherwise the search resumes
    // just behind the closing mark.
    at = close == std::string::npos ? css.size() : close + 2;
  }
  std::string selectors;
  // Pairs each opening brace with the next closing one, so the sheet has to be a flat list of
  // rules. A nested block such as @keyframes would be split in the wrong places.
  for (std::size_t at = 0;;) {
    std::size_t open = plain.find('{', at);
    if (open == std::string::npos) break;
    std::size_t close = plain.find('}', open);
    if (close == std::string::npos) break;
    // Everything between the previous rule's closing brace and this opening one. A list such as
    // "window, .background, .hb-page" is kept whole, since its selectors share the same body.
    std::string selector = text::trim(plain.substr(at, open - at));
    std::string body = plain.substr(open + 1, close - open - 1);
    at = close + 1;
    bool sets = false;
    // The bound includes body.size(), and the last piece sets start one past it to end the loop.
    // For the body "color: red", 10 characters without a semicolon, the whole text is examined
    // once and start becomes 11.
    for (std::size_t start = 0; start <= body.size();) {
      std::size_t end = body.find(';', start);
      std::string declaration = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? body.size() + 1 : end + 1;
      std::size_t colon = declaration.find(':');
      // The whole property name is compared, so "background-color" and "border-color" do not
      // count. Splitting at the first colon leaves later ones, as in a resource URL, inside the
      // value.
      if (colon == std::string::npos || text::trim(declaration.substr(0, colon)) != "color") continue;
      // Assigned rather than accumulated: when a rule names the colour twice, the last declaration
      // decides, as it does in CSS.
      sets = text::trim(declaration.substr(colon + 1)) != "inherit";
    }
    // Rules that leave the colour alone or inherit it are passed over: ".hb-muted" is collected,
    // "label, image" is not.
    if (!sets || selector.empty()) continue;
    // The comma joins the collected selectors into one list that can head a single rule; an empty
    // result tells the caller to add no rule.
    if (!selectors.empty()) selectors += ",\n";
    selectors += selector;
  }
  return selectors;
}

// The template; "@role" is replaced by the palette's colour.  Longer role
// names come first in the replacement list so a prefix never matches early.
constexpr const char kCssTemplate[] = R"css(
* {
  transition: @fills;
}
window, .background, .hb-page {
  background-color: @page;
  color: @onSurface;
}
label, image { color: inherit; }
/* GTK's own theme grounds lists, views and text views in its neutral white
   or grey, which shows between and below rows inside a card: here they take
   the surface they lie on, and the rows and tiles inside them too. */
list, row, flowbox, flowboxchild, viewport, .view, iconview, textview, textview text, textview border,
scrolledwindow, scrolledwindow junction {
  background-color: transparent;
  background-image: none;
  box-shadow: none;
  color: inherit;
}
scrolledwindow overshoot, scrolledwindow undershoot { background: none; border: none; box-shadow: none; }
frame > border, .frame { border-color: @cardOutline; }
selection { background-color: @selection; color: @onSurface; }
spinner { color: inherit; }
expander title > arrow { color: inherit; }
entry image { color: @onSurfaceVariant; }
check {
  background-image: none;
  background-color: transparent;
  border: 2px solid @onSurfaceVariant;
  border-radius: 2px;
  box-shadow: none;
  color: transparent;
  -gtk-icon-shadow: none;
}
check:checked { background-color: @primary; border-color: @primary; color: @onPrimary; }
check:disabled { border-color: @disabledContent; }
check:checked:disabled { background-color: @disabledContent; border-color: transparent; color: @card; }
progressbar { color: @onSurfaceVariant; }
progressbar trough { background-color: @secondaryContainer; border-color: @secondaryContainer; box-shadow: none; }
progressbar progress { background-color: @primary; border-color: @primary; background-image: none; }
.hb-muted { color: @onSurfaceVariant; }
.hb-title { font-weight: bold; font-size: 20px; }
.hb-card {
  background-color: @card;
  border: 1px solid @cardOutline;
  border-radius: 14px;
  box-shadow: none;
}
.hb-divider, separator {
  background-color: @cardOutline;
  min-width: 1px;
  min-height: 1px;
}
.hb-rail { background-color: @rail; }
.hb-rail-item {
  background-image: none;
  background-color: transparent;
  border: none;
  border-radius: 16px;
  color: @onSurfaceVariant;
  padding: 6px 12px;
}
.hb-rail-item:hover { background-color: @surfaceVariant; }
.hb-rail-item:checked {
  background-color: @primaryContainer;
  color: @onPrimaryContainer;
}
.hb-status-bar { background-color: @rail; color: @onSurfaceVariant; padding: 4px 12px; }
entry, .hb-field {
  background-color: @fieldFill;
  background-image: none;
  color: @onSurface;
  border: 1px solid @fieldOutline;
  border-radius: 10px;
  box-shadow: none;
  padding: 8px 12px;
}
entry:focus, .hb-field:focus { border-color: @primary; }
entry:disabled { color: @onSurfaceVariant; }
button {
  background-image: none;
  background-color: @card;
  color: @primary;
  border: 1px solid @outline;
  border-radius: 20px;
  text-shadow: none;
  -gtk-icon-shadow: none;
  padding: 6px 14px;
}
button:hover { background-color: @surfaceVariant; }
button.hb-filled {
  background-color: @primary;
  color: @onPrimary;
  border-color: @primary;
}
button.hb-destructive { color: @error; border-color: @error; }
button.hb-filled.hb-destructive { background-color: @error; color: @onError; border-color: @error; }
/* Disabled, filled or not: on-surface at 38 %, containers and outlines at 12 %. */
button:disabled, button.hb-destructive:disabled { color: @disabledContent; border-color: @disabledContainer; }
button.hb-filled:disabled {
  background-color: @disabledContainer;
  color: @disabledContent;
  border-color: transparent;
}
button.hb-flat { border-color: transparent; background-color: transparent; }
button.hb-tonal {
  background-color: @secondaryContainer;
  color: @onSecondaryContainer;
  border-color: @secondaryContainer;
}
button.hb-tonal:disabled { background-color: @disabledContainer; color: @disabledContent; border-color: transparent; }
.hb-accent-primary { color: @primary; }
.hb-accent-error { color: @error; }
.hb-tint-primary { background-color: @primaryTint; border-radius: 12px; }
.hb-tint-error { background-color: @errorTint; border-radius: 12px; }
.hb-report-box { padding: 12px 14px; }
.hb-tertiary-text { color: @tertiary; }
.hb-id-box { border: 1px solid @outlineVariant; border-radius: 10px; padding: 10px 12px; }
.hb-id-text { font-family: monospace; font-size: 14px; letter-spacing: 0.2px; }
.hb-scrim { background-color: rgba(0,0,0,0.45); }
.hb-dialog {
  background-color: @dialog;
  color: @onSurface;
  border: 1px solid @cardOutline;
  border-radius: 28px;
  padding: 24px;
}
.hb-snackbar {
  background-color: @inverseSurface;
  color: @onInverseSurface;
  border-radius: 4px;
  padding: 10px 16px;
}
.hb-snackbar button { color: @inversePrimary; background-color: transparent; border-color: transparent; }
menu, .menu, .context-menu, popover, popover.background {
  background-color: @popupMenu;
  color: @onSurface;
  border-color: @cardOutline;
}
menu menuitem { color: @onSurface; text-shadow: none; }
menuitem:hover { background-color: @surfaceVariant; color: @onSurface; }
menu menuitem:disabled { color: @disabledContent; }
/* A check menu item shows its tick alone, in the item's colour. */
menu menuitem check, menu menuitem check:checked {
  background-color: transparent;
  border-color: transparent;
  color: inherit;
}
menu > arrow { background-color: @popupMenu; border-color: @cardOutline; color: @onSurfaceVariant; }
tooltip, tooltip.background {
  background-color: @inverseSurface;
  color: @onInverseSurface;
  border-radius: 4px;
}
tooltip * { color: @onInverseSurface; }
/* GTK's own theme dims overlay indicators by an opacity of their own; the
   thumb colours below carry theirs. */
scrollbar, scrollbar.overlay-indicator { background-color: transparent; border: none; opacity: 1; }
scrollbar slider {
  min-width: 8px;
  min-height: 8px;
  border-radius: 8px;
  border: none;
  background-color: @sliderIdle;
}
scrollbar slider:hover { background-color: @sliderHover; }
scrollbar slider:active { background-color: @sliderActive; }
/* Switches in the palette: the track apart from the card and the knob apart
   from the track in either state; no on/off glyphs on the track. */
switch {
  background-image: none;
  background-color: @outline;
  border: 1px solid @outline;
  border-radius: 14px;
  color: transparent;
}
switch:checked { background-color: @primary; border-color: @primary; }
switch slider {
  background-image: none;
  background-color: @card;
  border: 1px solid @card;
  border-radius: 12px;
  box-shadow: none;
  margin: 3px;
  min-width: 18px;
  min-height: 18px;
}
switch:checked slider { background-color: @onPrimary; border-color: @onPrimary; }
switch:disabled { opacity: 0.5; }
.hb-badge {
  color: @onSurfaceVariant;
  background-color: @surfaceContainerHighest;
  border: 0 solid transparent;
  border-radius: 999px;
  padding: 4px 10px;
}
.hb-badge.hb-highlighted { color: @onTertiaryContainer; background-color: @tertiaryContainer; }
.hb-badge label { font-size: 12px; font-weight: 600; }
.hb-section-title { font-weight: bold; font-size: 24px; }
flowbox.hb-actions > flowboxchild { padding: 0; background-color: transparent; }
.hb-metric-icon {
  background-color: @primaryContainer;
  color: @onPrimaryContainer;
  border-radius: 10px;
}
.hb-metric-label, .hb-metric-detail { font-size: 12px; }
.hb-metric-value { font-weight: bold; font-size: 20px; }
.hb-empty-title { font-weight: bold; font-size: 16px; }
.hb-top-bar { padding: 10px 20px; }
.hb-brand-mark {
  background-image: url("resource:///app/harbright/brand/app_icon.png");
  background-size: cover;
  background-repeat: no-repeat;
  border-radius: 12px;
}
.hb-token-counter {
  background-color: @surfaceContainerHighest;
  color: @onSurface;
  border-radius: 18px;
  padding: 0 14px;
}
.hb-token-dot {
  background-color: @primary;
  border-radius: 4px;
  min-width: 8px;
  min-height: 8px;
}
.hb-token-number { font-weight: bold; }
.hb-tnum { font-feature-settings: "tnum"; }
button.hb-menu-button {
  background-color: transparent;
  border-color: transparent;
  color: @onSurfaceVariant;
  padding: 6px;
}
button.hb-menu-button:hover { background-color: @surfaceVariant; }
.hb-rail-item.hb-compact { padding: 8px; }
.hb-avatar { border-radius: 18px; }
.hb-card-title { font-weight: bold; font-size: 16px; }
.hb-heatmap-tip { padding: 0; }
button.hb-range {
  background-color: transparent;
  border-color: transparent;
  color: @onSurfaceVariant;
  padding: 2px 8px;
}
button.hb-range.hb-selected { color: @primary; }
.hb-heatmap-label { font-size: 11px; }
.hb-field-label { font-size: 12px; color: @onSurfaceVariant; }
.hb-error-text { color: @error; }
button.hb-input-frame {
  background-color: @fieldFill;
  color: @onSurface;
  border: 1px solid @fieldOutline;
  border-radius: 10px;
  padding: 8px 12px;
}
button.hb-input-frame:disabled { color: @disabledContent; border-color: @disabledContainer; }
button.hb-icon-button {
  background-color: transparent;
  border-color: transparent;
  color: @onSurfaceVariant;
  padding: 6px;
}
button.hb-icon-button:disabled { color: @disabledContent; }
.hb-chip {
  background-color: @surfaceContainerHighest;
  color: @onSurface;
  border: 1px solid @outlineVariant;
  border-radius: 8px;
  padding: 3px 10px;
}
.hb-chip button.hb-icon-button { padding: 0; min-width: 0; min-height: 0; }
.hb-console-log, .hb-console-log textview, .hb-console-log textview text, .hb-console-log textview border {
  background-color: transparent;
}
.hb-console-log textview { font-family: monospace; font-size: 12.5px; }
/* Keyboard focus: a solid ring in the primary colour that follows the
   control's rounded shape 2 px outside it, where GTK's own theme draws a
   dotted square inside.  GTK clips a widget's drawing to its box grown by
   its shadows: the clear shadow keeps room for the ring. */
* {
  outline-color: @primary;
  outline-style: solid;
  outline-width: 2px;
  outline-offset: -2px;
  -gtk-outline-radius: 6px;
}
button {
  outline-offset: 2px;
  box-shadow: 0 0 0 4px transparent;
  -gtk-outline-radius: 22px;
}
button.hb-input-frame { -gtk-outline-radius: 12px; }
button.hb-rail-item { -gtk-outline-radius: 18px; }
/* Rows of a list and tabs of a strip stand at its clipped edges: their ring
   lies inside them. */
button.hb-profile-row, button.hb-activity-tab { outline-offset: -4px; -gtk-outline-radius: 8px; }
/* A switch shows its focus on the knob: a ring inside it, clear of the
   track whatever its state. */
switch slider { outline-offset: -4px; -gtk-outline-radius: 8px; }
)css";

}  // namespace

// Replaces the alpha rather than scaling the one already there. The opacity is limited to 0 to 1
// before the conversion, so the result fits a byte: 0.12 gives 30.6, rounded to 31.
ThemeColor ThemeColor::withAlpha(double opacity) const {
  ThemeColor out = *this;
  out.a = static_cast<std::uint8_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 255.0));
  return out;
}

std::string ThemeColor::css() const {
  // Room to spare: the longest result, such as "rgba(255,255,255,0.996)", has 23 characters.
  char buffer[48];
  if (a == 255) {
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", r, g, b);
  } else {
    // Three decimals, written without the locale.
    int milli = static_cast<int>(std::lround(a * 1000.0 / 255.0));
    // The fraction is printed from integers because printf would write a decimal comma in some
    // locales, which CSS does not accept. An alpha of 31 gives 122 thousandths and "0.122"; an
    // alpha of 10 gives 39, and the padding to three digits makes that "0.039" instead of "0.39".
    std::snprintf(buffer, sizeof buffer, "rgba(%d,%d,%d,%d.%03d)", r, g, b, milli / 1000, milli % 1000);
  }
  return buffer;
}

Gdk::RGBA ThemeColor::rgba() const {
  Gdk::RGBA out;
  // GDK takes each channel as a fraction from 0 to 1, so 255 maps to exactly 1.
  out.set_rgba(r / 255.0, g / 255.0, b / 255.0, a / 255.0);
  return out;
}

// Returns a reference to one of the two constant palettes above, which last as long as the
// program, so callers may keep it.
const ThemePalette& ThemePalette::of(Brightness brightness) { return brightness == Brightness::dark ? kDark : kLight; }

std::string themeCss(const ThemePalette& p) {
  std::string css = kCssTemplate;
  // Order matters as names are replaced as plain text. Were "@primary" to come before
  // "@primaryContainer", the light sheet would contain "#465d91Container", which is no colour. A
  // new role goes above any role whose name begins its own. A role used in the template without a
  // row here stays as "@name", which GTK reads as a reference to a named colour.
  const std::pair<const char*, ThemeColor> roles[] = {
      {"@sliderActive", p.primary.withAlpha(0.75)},
      {"@selection", p.primary.withAlpha(0.40)},
      {"@sliderHover", p.primary.withAlpha(0.55)},
      {"@sliderIdle", p.onSurfaceVariant.withAlpha(0.28)},
      {"@disabledContainer", p.onSurface.withAlpha(0.12)},
      {"@disabledContent", p.onSurface.withAlpha(0.38)},
      {"@onPrimaryContainer", p.onPrimaryContainer},
      {"@primaryContainer", p.primaryContainer},
      {"@surfaceContainerHighest", p.surfaceContainerHighest},
      {"@onTertiaryContainer", p.onTertiaryContainer},
      {"@tertiaryContainer", p.tertiaryContainer},
      {"@tertiary", p.tertiary},
      {"@onSecondaryContainer", p.onSecondaryContainer},
      {"@secondaryContainer", p.secondaryContainer},
      {"@primaryTint", p.primary.withAlpha(0.12)},
      {"@errorTint", p.error.withAlpha(0.12)},
      {"@onInverseSurface", p.onInverseSurface},
      {"@inverseSurface", p.inverseSurface},
      {"@inversePrimary", p.inversePrimary},
      {"@onSurfaceVariant", p.onSurfaceVariant},
      {"@surfaceVariant", p.surfaceVariant},
      {"@outlineVariant", p.outlineVariant},
      {"@cardOutline", p.cardOutline},
      {"@fieldOutline", p.fieldOutline},
      {"@fieldFill", p.fieldFill},
      {"@popupMenu", p.popupMenu},
      {"@onError", p.onError},
      {"@error", p.error},
      {"@onSurface", p.onSurface},
      {"@onPrimary", p.onPrimary},
      {"@primary", p.primary},
      {"@outline", p.outline},
      {"@dialog", p.dialog},
      {"@page", p.page},
      {"@card", p.card},
      {"@rail", p.rail},
  };
  // Opaque roles become hex and derived ones rgba. In the light palette "@disabledContent" is
  // onSurface 0x1A1B20 at 0.38: the alpha becomes 97, and the text "rgba(26,27,32,0.380)".
  for (const auto& [name, color] : roles) css = text::replaceAll(css, name, color.css());
  // The role replacement has already run, so these parts must bring their colours as finished
  // values; an "@role" in them would not be filled in. They stand after the template, so at equal
  // specificity their rules win over it.
  css += presenceCss(p);
  css += dialogCss(p);
  css += profileActivityCss(p);
  // The profile console's body and its live status, fixed per brightness.
  bool dark = p.brightness == Brightness::dark;
  css += ".hb-console-body { background-color: " + ThemeColor::rgb(dark ? 0x090D12 : 0xF3F6FA).css() + "; }\n";
  // The same green pair as the ready row in presence_table.h, written out again here, so a change
  // of that row does not carry over by itself.
  css += ".hb-live-text { color: " + ThemeColor::rgb(dark ? 0x6FD99A : 0x147A43).css() + "; }\n";
  css += ".hb-primary-text { color: " + p.primary.css() + "; }\n";
  css += ".hb-console-title { font-weight: bold; font-size: 12px; letter-spacing: 1px; }\n";
  // Kept out of the role table because it stands for a list of transitions, not a colour. Running
  // after the parts are appended, it also fills in any "@fills" they use.
  css = text::replaceAll(css, "@fills", kFillTransitions);
  // Has to see the complete sheet: a rule appended after this point would get no colour fade, and
  // its text would switch at once while its background still fades.
  std::string fading = colorSettingSelectors(css);
  // The added rule reuses the original selectors, so it matches the same nodes and outranks the
  // "*" rule that gives everything else the shorter list.
  if (!fading.empty()) css += fading + " {\n  transition: " + kColorTransitions + ";\n}\n";
  return css;
}

// An explicit light or dark choice ignores the desktop; the system choice leaves the switch and
// returns the desktop's value. With no default case, a compiler can warn when a new preference is
// not handled.
Brightness effectiveBrightness(ThemePreference preference, Brightness system) {
  switch (preference) {
    case ThemePreference::light:
      return Brightness::light;
    case ThemePreference::dark:
      return Brightness::dark;
    case ThemePreference::system:
      break;
  }
  return system;
}

ThemeState::ThemeState(std::unique_ptr<SystemBrightness> system, Glib::RefPtr<Gdk::Screen> screen)
    : _system(std::move(system)), _screen(std::move(screen)) {
  // Both sheets are parsed up front, so a later switch only exchanges providers. The enum value is
  // the index, light 0 and dark 1, and apply() looks them up the same way.
  for (Brightness brightness : {Brightness::light, Brightness::dark}) {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(themeCss(ThemePalette::of(brightness)));
    _providers[static_cast<int>(brightness)] = provider;
  }
  // The source may be null; the theme then follows the preference alone, with light standing in
  // for the desktop's setting.
  if (_system) _systemSubscription = _system->onChanged([this] { apply(); });
  // Set before apply() so that the first call sees no change and notifies nobody. It still
  // installs a provider, because that step compares providers and none is installed yet.
  _brightness = effectiveBrightness(_preference, systemBrightness());
  apply();
}

ThemeState::~ThemeState() {
  // Cancelled first, so a change of the desktop's setting cannot call apply() while this object is
  // being taken apart.
  _systemSubscription.cancel();
  // The screen keeps a reference of its own to the provider, so without this the style would stay
  // in force after the object is gone.
  if (_installed && _screen) Gtk::StyleContext::remove_provider_for_screen(_screen, _installed);
}

Brightness ThemeState::systemBrightness() const { return _system ? _system->current() : Brightness::light; }

void ThemeState::setPreference(ThemePreference preference) {
  // Stored even when the visible result stays the same. Going from system to dark on a dark
  // desktop changes nothing on screen now, but a later switch of the desktop to light is then
  // ignored.
  _preference = preference;
  apply();
}

void ThemeState::apply() {
  Brightness next = effectiveBrightness(_preference, systemBrightness());
  auto provider = _providers[static_cast<int>(next)];
  // Compared before _brightness is overwritten below; afterwards the two would be equal and
  // listeners would never hear of a change.
  bool changed = next != _brightness;
  _brightness = next;
  // Without a screen no provider is installed, yet the brightness is still tracked and listeners
  // are still told. Comparing providers instead of brightness lets the first call through.
  if (_screen && provider != _installed) {
    // Add the new one before removing the old, so no frame is unstyled.
    Gtk::StyleContext::add_provider_for_screen(_screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (_installed) Gtk::StyleContext::remove_provider_for_screen(_screen, _installed);
    _installed = provider;
  }
  // Setting it, even to the same value, makes GTK reload its theme.
  auto settings = Gtk::Settings::get_default();
  bool dark = next == Brightness::dark;
  // Remembers the value last written so that repeated calls, for instance from a preference that
  // leads to the same brightness, do not trigger that reload.
  if (settings && _preferDarkWritten != dark) {
    settings->property_gtk_application_prefer_dark_theme() = dark;
    _preferDarkWritten = dark;
  }
  // Last, so that a listener finds the new brightness, style sheet and GTK setting already in
  // place.
  if (changed) _changed.notifyListeners();
}

}  // namespace harbright
