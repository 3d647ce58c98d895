#include "widgets/presence_status_style.h"

#include <ctime>

#include <array>
#include <cstdio>

#include "app/ui_context.h"

namespace harbright {

namespace {

struct PresenceRow {
  TunnelPresenceState state;
  const char* labelKey;
  std::uint32_t dark, light;  // unused for offline
  const char* glyph;
  const char* cssName;
};

// In declared order of TunnelPresenceState.
constexpr std::array<PresenceRow, 8> kRows{{
    {TunnelPresenceState::checking, "checking", 0x9BA7B4, 0x627180, "hourglass-top", "checking"},
    {TunnelPresenceState::ready, "ready", 0x6FD99A, 0x147A43, "check", "ready"},
    {TunnelPresenceState::connected, "connected", 0x70E1D1, 0x087F6F, "cable", "connected"},
    {TunnelPresenceState::aiActive, "aiActive", 0xD6A7FF, 0x7B2CBF, "sparkles", "ai-active"},
    {TunnelPresenceState::starting, "starting", 0x82AAFF, 0x285EA8, "play", "starting"},
    {TunnelPresenceState::reconnecting, "reconnecting", 0xFFC857, 0x9A6700, "sync", "reconnecting"},
    {TunnelPresenceState::attention, "attention", 0xFF7B72, 0xB3261E, "warning", "attention"},
    {TunnelPresenceState::offline, "offline", 0, 0, "power-off", "offline"},
}};

const PresenceRow& rowOf(TunnelPresenceState state) {
  for (const auto& row : kRows) {
    if (row.state == state) return row;
  }
  return kRows.back();
}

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
  return texts.t(rowOf(state).labelKey);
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

ThemeColor presenceStatusColor(const ThemePalette& palette, TunnelPresenceState state) {
  const auto& row = rowOf(state);
  if (state == TunnelPresenceState::offline) return palette.onSurfaceVariant.withAlpha(0.72);
  return ThemeColor::rgb(palette.brightness == Brightness::dark ? row.dark : row.light);
}
ThemeColor presenceStatusColor(const UiContext& context, TunnelPresenceState state) {
  return presenceStatusColor(context.theme.palette(), state);
}

std::string presenceStatusIcon(TunnelPresenceState state) { return rowOf(state).glyph; }

std::string presenceCssClass(TunnelPresenceState state) { return std::string("hb-presence-") + rowOf(state).cssName; }

std::string presenceCss(const ThemePalette& palette) {
  std::string css;
  for (const auto& row : kRows) {
    ThemeColor color = presenceStatusColor(palette, row.state);
    std::string selector = ".hb-badge." + presenceCssClass(row.state);
    css += selector + " { color: " + color.css() + "; background-color: " + color.withAlpha(0.12).css() +
           "; border: 1px solid " + color.withAlpha(0.42).css() + "; }\n";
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
    css += rowSel + " { background-color: " + color.withAlpha(0.10).css() +
           "; border-color: " + color.withAlpha(0.55).css() + "; }\n";
    std::string tabSel = ".hb-activity-tab.hb-selected." + presenceCssClass(row.state);
    css += tabSel + " { background-color: " + color.withAlpha(0.12).css() + "; border-color: " + color.css() + "; }\n";
  }
  css += ".hb-profile-row { border: 1px solid transparent; border-radius: 12px; padding: 8px 10px; }\n";
  css += ".hb-profile-row.hb-selected { border-width: 1.5px; }\n";
  css += ".hb-activity-tab { border: 1px solid " + palette.outlineVariant.css() +
         "; border-radius: 12px; padding: 8px 12px;"
         " background-color: " +
         palette.surface.css() +
         "; transition: background-color 200ms ease-in-out,"
         " border-color 200ms ease-in-out; }\n";
  css += ".hb-activity-tab.hb-selected { border-width: 1.5px; }\n";
  return css;
}

}  // namespace harbright
