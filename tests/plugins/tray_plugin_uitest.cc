#include "tray_plugin.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/tray.h"
#include "plugins/plugin_test_support.h"

namespace harbright {
namespace {

using host::Reply;
using host::TrayMenuItem;
using host::TrayMenuItemType;
using test::call;
using test::runUntil;

constexpr const char kWatcherXml[] = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The desktop's tray side: a StatusNotifierWatcher on the private bus.
class FakeStatusNotifierWatcher {
 public:
  FakeStatusNotifierWatcher() {
    _bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeStatusNotifierWatcher::onCall, &FakeStatusNotifierWatcher::onGet,
                                                nullptr, {}};
    _registration =
        g_dbus_connection_register_object(_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    _owner = g_bus_own_name_on_connection(
        _bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeStatusNotifierWatcher*>(data)->owned = true; },
        nullptr, this, nullptr);
    // Suites run side by side on one bus: wait in the queue for the name.
    runUntil([&] { return owned; }, 60000);
  }
  ~FakeStatusNotifierWatcher() {
    g_bus_unown_name(_owner);
    g_dbus_connection_unregister_object(_bus, _registration);
    g_object_unref(_bus);
  }

  GVariant* callItem(const std::string& path, const char* interface, const char* method, GVariant* args) {
    GVariant* answer = nullptr;
    bool done = false;
    struct Out {
      GVariant** answer;
      bool* done;
    } out{&answer, &done};
    // Asynchronous: the item lives in this very process.
    g_dbus_connection_call(
        _bus, itemBusName.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Out*>(data);
          *out->answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          *out->done = true;
        },
        &out);
    runUntil([&] { return done; });
    return answer;
  }

  bool owned = false;
  std::string itemBusName;
  std::string itemPath;

 private:
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      self->itemBusName = sender;
      self->itemPath = service[0] == '/' ? service : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* _bus;
  guint _registration = 0;
  guint _owner = 0;
};

struct ClickRecorder : host::TrayListener {
  std::vector<std::string> keys;
  void onTrayMenuItemClick(const TrayMenuItem& item) override { keys.push_back(item.key); }
};

// The dbusmenu ids of the menu's items by label, with their enabled flags.
struct MenuEntry {
  int id;
  std::string label;
  bool enabled;
};
std::vector<MenuEntry> menuEntries(GVariant* layoutAnswer) {
  std::vector<MenuEntry> out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(layoutAnswer, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    out.push_back({id, label, enabled != FALSE});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return out;
}

TEST(TrayPlugin, RegistersWithTheWatcherAndReportsTheClickedKey) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned);

  host::PluginRegistry registry;
  auto tray = test::registerPlugin<host::Tray>(registry, host::kTrayPlugin, harbright_tray_plugin_register_with_registrar);
  ASSERT_NE(tray, nullptr);
  ClickRecorder clicks;
  tray->addListener(&clicks);

  std::string icon = std::string(HARBRIGHT_SOURCE_DIR) + "/assets/app_icon.png";
  ASSERT_TRUE(call<void>([&](Reply<void> r) { tray->setIcon(icon, r); }).ok());
  std::vector<TrayMenuItem> items = {
      {0, "show_window", TrayMenuItemType::normal, "Open Harbright", false},
      {0, "", TrayMenuItemType::separator, "", true},
      {0, "start_all", TrayMenuItemType::normal, "Start all projects", true},
      {0, "exit_app", TrayMenuItemType::normal, "Exit application", false},
  };
  ASSERT_TRUE(call<void>([&](Reply<void> r) { tray->setMenu(items, r); }).ok());
  ASSERT_TRUE(runUntil([&] { return !watcher.itemBusName.empty(); }, 10000)) << "the item never registered";

  GVariant* menuPath = watcher.callItem(watcher.itemPath, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menuPath, nullptr);
  GVariant* boxed = nullptr;
  g_variant_get(menuPath, "(v)", &boxed);
  std::string menu = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menuPath);

  std::vector<MenuEntry> entries;
  ASSERT_TRUE(runUntil([&] {
    GVariant* layout = watcher.callItem(menu, "com.canonical.dbusmenu", "GetLayout",
                                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout) {
      entries = menuEntries(layout);
      g_variant_unref(layout);
    }
    return entries.size() == items.size();
  }));
  EXPECT_EQ(entries[0].label, "Open Harbright");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[2].label, "Start all projects");
  EXPECT_FALSE(entries[2].enabled);

  GVariant* done = watcher.callItem(menu, "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", entries[3].id, "clicked", g_variant_new_int32(0), 0u));
  if (done) g_variant_unref(done);
  ASSERT_TRUE(runUntil([&] { return !clicks.keys.empty(); }));
  EXPECT_EQ(clicks.keys, std::vector<std::string>{"exit_app"});

  tray->removeListener(&clicks);
  EXPECT_TRUE(call<void>([&](Reply<void> r) { tray->destroy(r); }).ok());
}

}  // namespace
}  // namespace harbright
