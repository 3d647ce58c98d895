#pragma once

// The tray menu: its entries in order, and which action a clicked entry's
// key stands for.  The entries are English in every interface language.

#include <optional>
#include <string_view>
#include <vector>

#include "host/tray.h"

namespace harbright {

enum class TrayAction { showWindow, hideWindow, startAll, stopAll, exitApp };

// The menu for the given availability of the two project entries.
std::vector<host::TrayMenuItem> trayMenuItems(bool canStartAll, bool canStopAll);
// The action of a menu key; none for a separator or an unknown key.
std::optional<TrayAction> trayActionOf(std::string_view key);

}  // namespace harbright
