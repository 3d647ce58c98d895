/*
 * Plays the tray side of the StatusNotifierItem protocol, so that a test can see an application's
 * tray item and use its menu without a desktop. An item registers through onCall, which stores its
 * bus name and path; the menu methods then start from these two. menuPath() asks the item where
 * its menu is, and menuEntries() and click() call that object through callItem(). Replies and
 * registrations arrive through the main loop, so the waiting methods run it until their condition
 * holds.
 */
#include "support/fake_status_notifier_watcher.h"

#include "support/loop.h"

namespace harbright::test {
namespace {

// GDBus lets through only what is declared here. The properties are read-only, which is why the
// vtable below has no setter.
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

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() {
  _bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!_bus) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      &FakeStatusNotifierWatcher::onCall, &FakeStatusNotifierWatcher::onGet, nullptr, {}};
  // The object is in place before the name is requested, since an item may register as soon as the
  // name appears.
  _registration = g_dbus_connection_register_object(_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                    nullptr, nullptr);
  g_dbus_node_info_unref(info);
  _owner = g_bus_own_name_on_connection(
      _bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<FakeStatusNotifierWatcher*>(data)->_owned = true;
      },
      nullptr, this, nullptr);
  runUntil([&] { return _owned; }, 60000);
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  if (!_bus) return;
  g_bus_unown_name(_owner);
  g_dbus_connection_unregister_object(_bus, _registration);
  g_object_unref(_bus);
}

// Returns at once when an item is already recorded; to await a new registration, call forgetItem()
// first.
bool FakeStatusNotifierWatcher::waitForItem(int timeoutMs) {
  return runUntil([&] { return !_itemBusName.empty(); }, timeoutMs);
}

void FakeStatusNotifierWatcher::forgetItem() {
  _itemBusName.clear();
  _itemPath.clear();
}

// The caller must unref the answer. A floating args is taken over by the call, so callers build it
// in place and do not free it. An error reply, or none within 5000 ms, gives null.
GVariant* FakeStatusNotifierWatcher::callItem(const std::string& path, const char* interface, const char* method,
                                              GVariant* args) {
  GVariant* answer = nullptr;
  bool done = false;
  struct Out {
    GVariant** answer;
    bool* done;
  } out{&answer, &done};
  // Asynchronous: the item may live in this very process.
  g_dbus_connection_call(
      _bus, _itemBusName.c_str(), path.c_str(), interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Out*>(data);
        *out->answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *out->done = true;
      },
      &out);
  runUntil([&] { return done; });
  return answer;
}

std::string FakeStatusNotifierWatcher::menuPath() {
  if (_itemBusName.empty()) return "";
  GVariant* answer = callItem(_itemPath, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!answer) return "";
  GVariant* boxed = nullptr;
  // Properties.Get wraps its value in a variant, so there are two layers to open. The text is
  // copied into path before either is released.
  g_variant_get(answer, "(v)", &boxed);
  std::string path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(answer);
  return path;
}

std::vector<FakeStatusNotifierWatcher::MenuEntry> FakeStatusNotifierWatcher::menuEntries() {
  std::vector<MenuEntry> out;
  std::string menu = menuPath();
  if (menu.empty()) return out;
  // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty list of names asks for
  // all properties.
  GVariant* answer = callItem(menu, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!answer) return out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(answer, "(u@(ia{sv}av))", &revision, &layout);
  // A layout node is (id, properties, children), so index 2 holds the children. Each child is a
  // node of the same shape boxed in a variant; only this first level is read.
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    entry.id = id;
    GVariant* props = g_variant_get_child_value(child, 1);
    // dbusmenu leaves out properties that have their default value, and g_variant_lookup does not
    // touch the variable when a key is absent. A node with just type "separator" therefore gives
    // an empty label and enabled true.
    const gchar* label = "";
    const gchar* type = "standard";
    gboolean enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "enabled", "b", &enabled);
    entry.label = label;
    entry.type = type;
    entry.enabled = enabled != FALSE;
    out.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(answer);
  return out;
}

// Reads the whole menu again on each try, as an item may fill it after registering. On a timeout
// it gives the last reading, so the caller must still check the size. An unreadable menu reads as
// empty and so satisfies a count of 0.
std::vector<FakeStatusNotifierWatcher::MenuEntry> FakeStatusNotifierWatcher::waitForMenu(std::size_t count,
                                                                                         int timeoutMs) {
  std::vector<MenuEntry> entries;
  runUntil(
      [&] {
        entries = menuEntries();
        return entries.size() == count;
      },
      timeoutMs);
  return entries;
}

// True means that the item replied to the event, not that the action behind the entry has
// finished.
bool FakeStatusNotifierWatcher::click(int id) {
  std::string menu = menuPath();
  if (menu.empty()) return false;
  GVariant* done = callItem(menu, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (!done) return false;
  g_variant_unref(done);
  return true;
}

void FakeStatusNotifierWatcher::onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                       gpointer data) {
  auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // The sender's unique bus name is stored, not the argument, so calls go back to the very
    // connection that registered. A later registration replaces an earlier one.
    self->_itemBusName = sender;
    // The argument may be an object path or a bus name: "/a/b" is used as the path, while ":1.7"
    // gives the default "/StatusNotifierItem".
    self->_itemPath = service[0] == '/' ? service : "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusNotifierWatcher::onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* property, GError**, gpointer) {
  // Tells an item that a tray host is present, so that it need not fall back to working without
  // one.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace harbright::test
