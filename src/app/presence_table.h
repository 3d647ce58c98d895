#pragma once

// What the views show of each presence, one row a state: a new state or a
// changed glyph is one row here.  It sits at the bottom of the views so the
// theme (colours, classes), the shared presence style (labels, badge glyphs)
// and the pages (tab glyphs) read the same row.  The English label and
// detail the notifications need stay with the model (models/tunnel_profile).

#include <array>
#include <cstdint>
#include <optional>

#include "core/enum_table.h"
#include "models/tunnel_profile.h"

namespace harbright {

struct PresenceRow {
  TunnelPresenceState state;
  const char* labelKey;  // the localized label
  // Badges, project cards and the overview's avatars.
  const char* badgeGlyph;
  // The Activity page's tabs: an ellipsis, a circled check and an error
  // circle where a badge has an hourglass, a check and a warning.
  const char* tabGlyph;
  struct Colors {
    std::uint32_t dark, light;  // 0xRRGGBB per brightness
  };
  // None: the palette's on-surface-variant, dimmed (theme_parts.h).
  std::optional<Colors> colors;
  const char* cssName;  // the class "hb-presence-" + cssName
};

// In declared order of TunnelPresenceState: state, label key, badge glyph, tab
// glyph, colours (dark, light), CSS name.
inline constexpr std::array<PresenceRow, 8> kPresenceRows{{
    {TunnelPresenceState::checking, "checking", "hourglass-top", "more-horiz", {{0x9BA7B4, 0x627180}}, "checking"},
    {TunnelPresenceState::ready, "ready", "check", "check-circle", {{0x6FD99A, 0x147A43}}, "ready"},
    {TunnelPresenceState::connected, "connected", "cable", "cable", {{0x70E1D1, 0x087F6F}}, "connected"},
    {TunnelPresenceState::aiActive, "aiActive", "sparkles", "sparkles", {{0xD6A7FF, 0x7B2CBF}}, "ai-active"},
    {TunnelPresenceState::starting, "starting", "play", "play", {{0x82AAFF, 0x285EA8}}, "starting"},
    {TunnelPresenceState::reconnecting, "reconnecting", "sync", "sync", {{0xFFC857, 0x9A6700}}, "reconnecting"},
    {TunnelPresenceState::attention, "attention", "warning", "error", {{0xFF7B72, 0xB3261E}}, "attention"},
    {TunnelPresenceState::offline, "offline", "power-off", "power-off", std::nullopt, "offline"},
}};

static_assert(rowsInDeclaredOrder(kPresenceRows, &PresenceRow::state, TunnelPresenceState::offline),
              "one row per presence state, in declared order");

constexpr const PresenceRow& presenceRow(TunnelPresenceState state) { return rowOf(kPresenceRows, state); }

}  // namespace harbright
