#pragma once

#include <string>
#include <vector>

#include "host/host_result.h"
#include "host/plugin_registry.h"

namespace harbright::host {

enum class TrayMenuItemType { normal, separator };

struct TrayMenuItem {
  int id = 0;  // given by the tray facility when the menu is set
  std::string key;
  TrayMenuItemType type = TrayMenuItemType::normal;
  std::string label;
  bool disabled = false;
};

class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void onTrayMenuItemClick(const TrayMenuItem& item) = 0;
  // A tray host came or went (see Tray::isAvailable).
  virtual void onTrayAvailabilityChanged(bool available) { (void)available; }
};

// The system tray icon with its context menu.
class Tray : public Plugin {
 public:
  // iconPath: an image file.
  virtual void setIcon(const std::string& iconPath, Reply<void> reply) = 0;
  // Replaces the whole menu.
  virtual void setMenu(std::vector<TrayMenuItem> items, Reply<void> reply) = 0;
  virtual void destroy(Reply<void> reply) = 0;
  // Whether the desktop has a tray host that shows the icon (a
  // StatusNotifierWatcher on the session bus).  Without one the icon and its
  // menu cannot be reached.
  virtual void isAvailable(Reply<bool> reply) = 0;
  // Listeners are called in a later loop turn; a removed one no longer.
  virtual void addListener(TrayListener* listener) = 0;
  virtual void removeListener(TrayListener* listener) = 0;
};

}  // namespace harbright::host
