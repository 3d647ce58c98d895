/*
 * Builds the tray menu from a fixed set of entries and turns a clicked key back into its action by
 * searching the same entries, so the keys sent out and the keys recognised cannot drift apart.
 */
#include "services/desktop/tray_menu.h"

namespace harbright {

namespace {

struct TrayEntry {
  TrayAction action;
  const char* key;
  const char* label;
};

constexpr TrayEntry kShowWindow{TrayAction::showWindow, "show_window", "Open Harbright"};
constexpr TrayEntry kHideWindow{TrayAction::hideWindow, "hide_window", "Hide to tray"};
constexpr TrayEntry kStartAll{TrayAction::startAll, "start_all", "Start all projects"};
constexpr TrayEntry kStopAll{TrayAction::stopAll, "stop_all", "Stop all projects"};
constexpr TrayEntry kExitApp{TrayAction::exitApp, "exit_app", "Exit application"};
// trayActionOf searches this array alone: an entry added to the menu but not here would show up
// and do nothing when clicked.
constexpr TrayEntry kEntries[] = {kShowWindow, kHideWindow, kStartAll, kStopAll, kExitApp};

host::TrayMenuItem item(const TrayEntry& entry, bool disabled = false) {
  return {.key = entry.key, .type = host::TrayMenuItemType::normal, .label = entry.label, .disabled = disabled};
}

host::TrayMenuItem separator() {
  return {.key = "", .type = host::TrayMenuItemType::separator, .label = "", .disabled = true};
}

}  // namespace

std::vector<host::TrayMenuItem> trayMenuItems(bool canStartAll, bool canStopAll) {
  // The flags are negated because item takes "disabled": canStartAll false gives disabled true.
  return {
      item(kShowWindow),           item(kHideWindow), separator(),    item(kStartAll, !canStartAll),
      item(kStopAll, !canStopAll), separator(),       item(kExitApp),
  };
}

std::optional<TrayAction> trayActionOf(std::string_view key) {
  for (const TrayEntry& entry : kEntries) {
    if (key == entry.key) return entry.action;
  }
  return std::nullopt;
}

}  // namespace harbright
