#pragma once

// How a tunnel presence looks on every page: its label, its one-line detail
// and its glyph, from the one row of its state (app/presence_table.h).  The
// theme (app/theme_parts.h) turns the rows' colours into the badge classes,
// so a badge changes colour by class and never needs a provider of its own.

#include <string>

#include "app/app_localizations.h"
#include "app/theme.h"
#include "app/theme_parts.h"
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

// The presence colour in the context's palette (presenceStatusColor of a
// palette is the theme's).
ThemeColor presenceStatusColor(const UiContext& context, TunnelPresenceState state);

// The glyph name (for makeGlyph) of a presence.
std::string presenceStatusIcon(TunnelPresenceState state);

}  // namespace harbright
