#include "widgets/presence_status_style.h"

#include <ctime>

#include <cstdio>

#include "app/presence_table.h"
#include "app/ui_context.h"

namespace harbright {

namespace {

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string localClock(WallTime at) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return "--:--:--";
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

}  // namespace

std::string localizedPresenceStatus(const AppLocalizations& texts, TunnelPresenceState state) {
  return texts.t(presenceRow(state).labelKey);
}
std::string localizedPresenceStatus(const UiContext& context, TunnelPresenceState state) {
  return localizedPresenceStatus(context.localizations(), state);
}

std::string localizedPresenceDetail(const AppLocalizations& texts, const TunnelProfile& profile) {
  std::string client = trimmed(profile.aiClientName());
  if (client.empty()) client = texts.t("aiClientDefault");
  std::optional<std::string> time;
  if (profile.lastAiActivityAt()) time = localClock(*profile.lastAiActivityAt());
  switch (profile.presenceState()) {
    case TunnelPresenceState::aiActive:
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
      return profile.lastMessage();
    case TunnelPresenceState::offline:
      break;
  }
  return texts.t("presenceStopped");
}
std::string localizedPresenceDetail(const UiContext& context, const TunnelProfile& profile) {
  return localizedPresenceDetail(context.localizations(), profile);
}

ThemeColor presenceStatusColor(const UiContext& context, TunnelPresenceState state) {
  return presenceStatusColor(context.theme.palette(), state);
}

std::string presenceStatusIcon(TunnelPresenceState state) { return presenceRow(state).badgeGlyph; }

}  // namespace harbright
