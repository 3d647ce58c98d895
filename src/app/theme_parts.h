#pragma once

// The theme's CSS for the shared components, one palette at a time (themeCss
// appends it), and the presence colours it is built from: the presence
// style of the pages (widgets/presence_status_style) colours by the classes
// of presenceCssClass.

#include <string>

#include "app/theme.h"
#include "models/tunnel_profile.h"

namespace harbright {

// The presence colour in a palette; offline is its on-surface-variant at
// 72 % opacity.
ThemeColor presenceStatusColor(const ThemePalette& palette, TunnelPresenceState state);

// The CSS class that colours a badge as the presence: "hb-presence-ai-active".
std::string presenceCssClass(TunnelPresenceState state);

// The presence classes of one palette: text in the colour, background at
// 12 % (18 % with "hb-highlighted"), a 1 px border at 42 %.
std::string presenceCss(const ThemePalette& palette);

// The dialogs' own CSS: the provisioning panel and its steps, the success
// box, bold weights, monospace fields and outlined text areas.
std::string dialogCss(const ThemePalette& palette);

// The classes of the profile activity chip and its inline form.
std::string profileActivityCss(const ThemePalette& palette);

}  // namespace harbright
