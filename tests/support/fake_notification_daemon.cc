/*
 * Answers desktop notification calls on the session bus and records them, so that a test can check
 * what a client sent. The constructor registers the object and waits for the bus name; from then
 * on onCall appends to shown and closed, which the test reads directly. Without a session bus
 * nothing is registered and owned() stays false.
 */
#include "support/fake_notification_daemon.h"

#include "support/loop.h"

namespace harbright::test {
namespace {

// GDBus checks incoming calls against this XML and refuses unknown methods and wrong argument
// types itself, so onCall unpacks parameters without checking them.
constexpr const char kIntrospection[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

FakeNotificationDaemon::FakeNotificationDaemon(bool answers) : _answers(answers) {
  _bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!_bus) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&FakeNotificationDaemon::onCall, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name finds the object in
  // place.
  _registration = g_dbus_connection_register_object(_bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  _owner = g_bus_own_name_on_connection(
      _bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeNotificationDaemon*>(data)->_owned = true; },
      nullptr, this, nullptr);
  runUntil([&] { return _owned; }, 60000);
}

FakeNotificationDaemon::~FakeNotificationDaemon() {
  if (!_bus) return;
  g_bus_unown_name(_owner);
  g_dbus_connection_unregister_object(_bus, _registration);
  for (auto* invocation : _held) g_object_unref(invocation);
  g_object_unref(_bus);
}

void FakeNotificationDaemon::onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeNotificationDaemon*>(data);
  // Tested before the method name, so GetCapabilities and GetServerInformation are left waiting
  // too, not just Notify.
  if (!self->_answers) {
    self->_held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));  // never answered
    return;
  }
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *title, *body;
    guint32 replaces;
    gint32 timeout;
    // The & formats borrow the strings from parameters, and push_back copies them; the two null
    // pointers skip the actions and hints.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, nullptr, nullptr, &timeout);
    // The first notification gets 40 + 0 + 1 = 41 and the next 42; a test that empties shown
    // starts again at 41.
    uint32_t id = 40u + static_cast<uint32_t>(self->shown.size() + 1);
    self->shown.push_back({app, icon, title, body, timeout, id});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    self->closed.push_back(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {
    // Of the four declared methods only GetServerInformation is left here, and it returns four
    // strings.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "harbright", "1", "1.2"));
  }
}

}  // namespace harbright::test
