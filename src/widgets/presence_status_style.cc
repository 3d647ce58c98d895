/*
 * Turns a tunnel's presence state into label, detail, colour and icon: label and icon are read
 * from the state's table row, the detail is chosen here by state, and the context overloads only
 * supply localizations or palette.
 */
#include "widgets/presence_status_style.h"

#include "app/presence_table.h"
#include "app/ui_context.h"
#include "core/text/local_time.h"
#include "core/text/text.h"

namespace harbright {

std::string localizedPresenceStatus(const AppLocalizations& texts, TunnelPresenceState state) {
  return texts.t(presenceRow(state).labelKey);
}
std::string localizedPresenceStatus(const UiContext& context, TunnelPresenceState state) {
  return localizedPresenceStatus(context.localizations(), state);
}

std::string localizedPresenceDetail(const AppLocalizations& texts, const TunnelProfile& profile) {
  // Trimming first makes a name of only blanks count as missing, so the default client text
  // replaces it.
  std::string client = text::trim(profile.aiClientName());
  if (client.empty()) client = texts.t("aiClientDefault");
  std::optional<std::string> time;
  if (profile.lastAiActivityAt()) time = text::formatLocalClock(*profile.lastAiActivityAt());
  switch (profile.presenceState()) {
    case TunnelPresenceState::aiActive:
      // This text has a fixed time slot, so dashes fill it when no activity is recorded; the
      // connected case switches to a text without a time instead.
      return texts.t("presenceActiveDetail", {{"client", client}, {"time", time.value_or("--:--:--")}});
    case TunnelPresenceState::connected:
      if (time) return texts.t("presenceConnectedLast", {{"client", client}, {"time", *time}});
      return texts.t("presenceConnected", {{"client", client}});
    case TunnelPresenceState::ready:
      return texts.t("presenceWaitingAi");
    case TunnelPresenceState::reconnecting:
      return texts.t("presenceRestoring");
    case TunnelPresenceState::starting:
      return texts.t("presenceStarting");
    case TunnelPresenceState::attention:
    case TunnelPresenceState::checking:
      // Passed on as stored, without a translation key.
      return profile.lastMessage();
    case TunnelPresenceState::offline:
      break;
  }
  // Reached by offline, and by a value outside the enumerators.
  return texts.t("presenceStopped");
}
std::string localizedPresenceDetail(const UiContext& context, const TunnelProfile& profile) {
  return localizedPresenceDetail(context.localizations(), profile);
}

ThemeColor presenceStatusColor(const UiContext& context, TunnelPresenceState state) {
  // The palette argument selects the theme's overload, so this doesn't call itself.
  return presenceStatusColor(context.theme.palette(), state);
}

std::string presenceStatusIcon(TunnelPresenceState state) { return presenceRow(state).badgeGlyph; }

}  // namespace harbright
