#pragma once

// The tray icon in memory, for what the real tray plug-in cannot be made to
// do: fail or hold a chosen call, report a tray host coming and going, and
// click a menu entry.

#include <string>
#include <vector>

#include "fakes/fake_plugin_calls.h"
#include "host/listener_list.h"
#include "host/tray.h"

namespace harbright::test {

class FakeTray : public host::Tray, public FakePluginCalls {
 public:
  explicit FakeTray(PluginCallLog log = newPluginCallLog()) : FakePluginCalls("tray", std::move(log)) {}

  bool available = true;
  bool destroyed = false;
  std::string icon;
  // Every menu set, in order, with the ids this fake gave.
  std::vector<std::vector<host::TrayMenuItem>> menus;
  // Calls that came after destroy.
  std::vector<std::string> afterDestroy;

  void setIcon(const std::string& iconPath, host::Reply<void> reply) override {
    touch("setIcon");
    if (!failing.count("setIcon")) icon = iconPath;
    answer("setIcon", "setIcon", reply);
  }
  void setMenu(std::vector<host::TrayMenuItem> items, host::Reply<void> reply) override {
    touch("setMenu");
    for (auto& item : items) item.id = ++_nextId;
    menus.push_back(items);
    answer("setMenu", "setMenu", reply);
  }
  void destroy(host::Reply<void> reply) override {
    touch("destroy");
    destroyed = true;
    answer("destroy", "destroy", reply);
  }
  void isAvailable(host::Reply<bool> reply) override {
    answer<bool>("isAvailable", "isAvailable", reply, host::HostResult<bool>::success(available));
  }
  void addListener(host::TrayListener* listener) override {
    record("addListener");
    _listeners.add(listener);
  }
  void removeListener(host::TrayListener* listener) override {
    record("removeListener");
    _listeners.remove(listener);
  }

  // A click on the entry with key in the last menu set; false when there is none.
  bool click(const std::string& key) {
    if (menus.empty()) return false;
    for (const auto& item : menus.back()) {
      if (item.key == key) {
        _listeners.notify([item](host::TrayListener& l) { l.onTrayMenuItemClick(item); });
        return true;
      }
    }
    return false;
  }
  void setAvailable(bool value) {
    available = value;
    _listeners.notify([value](host::TrayListener& l) { l.onTrayAvailabilityChanged(value); });
  }

 private:
  void touch(const std::string& call) {
    if (destroyed) afterDestroy.push_back(call);
  }

  int _nextId = 0;
  host::ListenerList<host::TrayListener> _listeners;
};

}  // namespace harbright::test
