/*
 * Builds stylesheet text from a palette by appending one rule after another to a string. Presence
 * rules are generated by looping over the presence table, with the colour and class name of each
 * row taken from the same two helpers that other code can call, so selectors and widgets agree on
 * them. The dialog and activity rules are fixed lists into which palette colours are inserted. The
 * functions keep no state between calls apart from one constant colour, so the same palette gives
 * the same text. Many rules refine an earlier one by adding a class, which relies on CSS
 * specificity rather than on order.
 */
#include "app/theme_parts.h"

#include "app/presence_table.h"

namespace harbright {

ThemeColor presenceStatusColor(const ThemePalette& palette, TunnelPresenceState state) {
  // A row may carry no colours of its own; such a state takes a faded neutral from the palette, so
  // its css() text is the rgba form instead of "#rrggbb".
  const auto& colors = presenceRow(state).colors;
  if (!colors) return palette.onSurfaceVariant.withAlpha(0.72);
  return ThemeColor::rgb(palette.brightness == Brightness::dark ? colors->dark : colors->light);
}

// The selectors below are built from this result, so a changed prefix reaches them, but not class
// names written out elsewhere.
std::string presenceCssClass(TunnelPresenceState state) {
  return std::string("hb-presence-") + presenceRow(state).cssName;
}

std::string presenceCss(const ThemePalette& palette) {
  std::string css;
  for (const auto& row : kPresenceRows) {
    ThemeColor color = presenceStatusColor(palette, row.state);
    std::string selector = ".hb-badge." + presenceCssClass(row.state);
    // The two classes are joined without a space, so both must sit on the same widget, as in
    // ".hb-badge.hb-presence-ai-active".
    css += selector + " { color: " + color.css() + "; background-color: " + color.withAlpha(0.12).css() +
           "; border: 1px solid " + color.withAlpha(0.42).css() + "; }\n";
    // The third class outranks the rule above, and only the background is replaced; text colour
    // and border carry over.
    css += selector + ".hb-highlighted { background-color: " + color.withAlpha(0.18).css() + "; }\n";
    css += selector + " image, " + selector + " label { color: " + color.css() + "; }\n";
    // The presence avatar: the colour at 16 % behind the glyph in the colour.
    std::string avatar = ".hb-avatar." + presenceCssClass(row.state);
    css += avatar + " { background-color: " + color.withAlpha(0.16).css() + "; }\n";
    css += avatar + " image { color: " + color.css() + "; }\n";
    // Glyphs and labels in the presence colour.
    css += ".hb-presence-text." + presenceCssClass(row.state) + " { color: " + color.css() + "; }\n";
    // A profile list row and an activity tab: tinted and bordered in the
    // colour while selected.
    std::string rowSel = ".hb-profile-row.hb-selected." + presenceCssClass(row.state);
    // Only the border's colour is set here; its style and width come from the shared row rules
    // after the loop. Those come later but have fewer classes, so they don't reset this colour.
    css += rowSel + " { background-color: " + color.withAlpha(0.10).css() +
           "; border-color: " + color.withAlpha(0.55).css() + "; }\n";
    std::string tabSel = ".hb-activity-tab.hb-selected." + presenceCssClass(row.state);
    css += tabSel + " { background-color: " + color.withAlpha(0.12).css() + "; border-color: " + color.css() + "; }\n";
  }
  // The transparent border holds its space while a row is unselected, so selecting widens it from
  // 1px to 1.5px instead of adding a whole border.
  css += ".hb-profile-row { border: 1px solid transparent; border-radius: 12px; padding: 8px 10px; }\n";
  css += ".hb-profile-row.hb-selected { border-width: 1.5px; }\n";
  // The transition sits on the base class so that it runs both when a tab is selected and when it
  // is deselected. Border width isn't listed, so it changes at once.
  css += ".hb-activity-tab { border: 1px solid " + palette.outlineVariant.css() +
         "; border-radius: 12px; padding: 8px 12px;"
         " background-color: " +
         palette.surface.css() +
         "; transition: background-color 200ms ease-in-out,"
         " border-color 200ms ease-in-out; }\n";
  css += ".hb-activity-tab.hb-selected { border-width: 1.5px; }\n";
  return css;
}

std::string dialogCss(const ThemePalette& p) {
  // Green 500 of the Material palette marks a passed step in both themes.
  static const ThemeColor passed = ThemeColor::rgb(0x4CAF50);
  std::string css;
  css += ".hb-provision-panel { background-color: " + p.surfaceContainerHighest.withAlpha(0.55).css() +
         "; border: 1px solid " + p.outlineVariant.css() + "; border-radius: 12px; padding: 14px; }\n";
  // Overrides just the two colours; radius, padding and border width still come from the panel
  // rule.
  css += ".hb-provision-panel.hb-failed { background-color: " + p.errorContainer.withAlpha(0.55).css() +
         "; border-color: " + p.error.withAlpha(0.55).css() + "; }\n";
  css += ".hb-step-pending { color: " + p.outline.css() + "; }\n";
  css += ".hb-step-running { color: " + p.primary.css() + "; }\n";
  css += ".hb-step-passed { color: " + passed.css() + "; }\n";
  css += ".hb-step-warning, .hb-mark-warning { color: " + p.tertiary.css() + "; }\n";
  css += ".hb-step-failed, .hb-mark-failed { color: " + p.error.css() + "; }\n";
  css += ".hb-success-box { background-color: " + p.primaryContainer.css() + "; color: " + p.onSurface.css() +
         "; border-radius: 12px; padding: 14px; }\n";
  // As a descendant selector with two classes, this outranks a plain ".hb-muted" rule wherever
  // that one stands.
  css += ".hb-success-box .hb-muted { color: " + p.onSurfaceVariant.css() + "; }\n";
  css += ".hb-bold { font-weight: bold; }\n";
  css += ".hb-extra-bold { font-weight: 800; }\n";
  // GTK draws a text view's content in a child node named "text", hence the second selector.
  css += ".hb-mono, .hb-mono text { font-family: monospace; }\n";
  // The frame fills itself; the text view inside is clear, so its square
  // corners never paint over the frame's rounded ones.
  css += ".hb-outlined-text { border: 1px solid " + p.outline.css() +
         "; border-radius: 10px; background-color: " + p.fieldFill.css() + "; }\n";
  css += ".hb-outlined-text textview, .hb-outlined-text textview text { background-color: transparent; color: " +
         p.onSurface.css() + "; }\n";
  return css;
}

std::string profileActivityCss(const ThemePalette& p) {
  std::string css;
  // A radius far larger than the chip is scaled down to fit, which gives fully rounded ends at any
  // height.
  css += ".hb-activity-chip { border-radius: 999px; padding: 3px 9px; border: 1px solid " +
         p.outlineVariant.withAlpha(0.45).css() +
         "; background-color: " + p.surfaceContainerHighest.withAlpha(0.65).css() + "; }\n";
  css += ".hb-activity-chip image, .hb-activity-chip label { color: " + p.onSurfaceVariant.css() + "; }\n";
  css += ".hb-activity-chip.hb-has-time { border-color: " + p.secondary.withAlpha(0.28).css() +
         "; background-color: " + p.secondaryContainer.withAlpha(0.42).css() + "; }\n";
  css += ".hb-activity-chip.hb-has-time image { color: " + p.secondary.css() + "; }\n";
  // Three classes beat the general chip label rule, while the age label lacks this class and keeps
  // its muted colour.
  css += ".hb-activity-chip.hb-has-time label.hb-activity-label { color: " + p.onSecondaryContainer.css() + "; }\n";
  css += ".hb-activity-chip label.hb-activity-age { color: " + p.onSurfaceVariant.css() + "; }\n";
  // The node has no content to size it, so the minimums make it 4px square, and a 2px radius turns
  // that into a circle.
  css += ".hb-activity-chip .hb-activity-dot { background-color: " + p.onSurfaceVariant.css() +
         "; border-radius: 2px; min-width: 4px; min-height: 4px; }\n";
  css += ".hb-activity-label { font-size: 12px; }\n";
  css += ".hb-activity-chip.hb-compact label.hb-activity-label { font-size: 11px; }\n";
  css += ".hb-activity-chip label.hb-activity-age { font-size: 12px; }\n";
  css += ".hb-activity-inline image, .hb-activity-inline label { color: " + p.onSurfaceVariant.css() + "; }\n";
  // Without a time the inline form fades to 72 %, the same fade presenceStatusColor uses for a
  // state without colours.
  css += ".hb-activity-inline.hb-no-time image, .hb-activity-inline.hb-no-time label { color: " +
         p.onSurfaceVariant.withAlpha(0.72).css() + "; }\n";
  return css;
}

}  // namespace harbright
