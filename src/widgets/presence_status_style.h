#pragma once

// How a tunnel presence looks on every page: its label, its one-line detail,
// its colour in each brightness and its glyph.  One table holds them; the
// theme turns the colours into the badge classes of presenceCssClass, so a
// badge changes colour by class and never needs a provider of its own.

#include <string>

#include "app/app_localizations.h"
#include "app/theme.h"
#include "models/tunnel_profile.h"

namespace harbright {

struct UiContext;

// The presence label in the interface language.
std::string localizedPresenceStatus(const AppLocalizations& texts, TunnelPresenceState state);
std::string localizedPresenceStatus(const UiContext& context, TunnelPresenceState state);

// The profile's one-line detail: plain text (a client message is shown as
// written, never read as markup); empty only when the profile's own message
// is.  The activity time is local time, HH:MM:SS.
std::string localizedPresenceDetail(const AppLocalizations& texts, const TunnelProfile& profile);
std::string localizedPresenceDetail(const UiContext& context, const TunnelProfile& profile);

// The presence colour in a palette; offline is its on-surface-variant at
// 72 % opacity.
ThemeColor presenceStatusColor(const ThemePalette& palette, TunnelPresenceState state);
ThemeColor presenceStatusColor(const UiContext& context, TunnelPresenceState state);

// The glyph name (for makeGlyph) of a presence.
std::string presenceStatusIcon(TunnelPresenceState state);

// The CSS class that colours a badge as the presence: "hb-presence-ai-active".
std::string presenceCssClass(TunnelPresenceState state);

// The presence classes of one palette: text in the colour, background at
// 12 % (18 % with "hb-highlighted"), a 1 px border at 42 %.
std::string presenceCss(const ThemePalette& palette);

}  // namespace harbright
