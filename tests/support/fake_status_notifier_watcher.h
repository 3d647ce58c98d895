#pragma once

// The desktop's tray side on the private session bus: a
// StatusNotifierWatcher that records the item that registers with it, and
// reads and clicks that item's menu over dbusmenu as a tray host would.
// It owns org.kde.StatusNotifierWatcher while it lives; suites that use it
// or need the name absent hold the CTest resource lock for it.

#include <gio/gio.h>

#include <string>
#include <vector>

namespace harbright::test {

class FakeStatusNotifierWatcher {
 public:
  // One top-level menu entry as GetLayout gives it.
  struct MenuEntry {
    int id = 0;
    std::string type;  // "standard" or "separator"
    std::string label;
    bool enabled = true;
  };

  // Waits (up to a minute) in the bus's queue for the name.
  FakeStatusNotifierWatcher();
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  bool owned() const { return _owned; }
  // The registered item's bus name and object path; empty until one registered.
  const std::string& itemBusName() const { return _itemBusName; }
  const std::string& itemPath() const { return _itemPath; }
  // Waits for an item to register.
  bool waitForItem(int timeoutMs = 10000);
  // Forgets the registered item, so that a new registration can be awaited.
  void forgetItem();

  // Calls a method of the registered item's process; null when it failed.
  GVariant* callItem(const std::string& path, const char* interface, const char* method, GVariant* args);
  // The item's menu object path, "" when it cannot be read.
  std::string menuPath();
  // The menu's top-level entries, [] when the menu cannot be read.
  std::vector<MenuEntry> menuEntries();
  // Waits until the menu has count entries and gives them.
  std::vector<MenuEntry> waitForMenu(std::size_t count, int timeoutMs = 10000);
  // Sends a click on the entry with id, as a tray host does.
  bool click(int id);

 private:
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer);

  GDBusConnection* _bus = nullptr;
  guint _registration = 0;
  guint _owner = 0;
  bool _owned = false;
  std::string _itemBusName;
  std::string _itemPath;
};

}  // namespace harbright::test
