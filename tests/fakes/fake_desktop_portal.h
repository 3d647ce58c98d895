/*
 * Setup happens wholly in the constructor: it connects, exports the Settings object and only then
 * requests the name, so a client that sees the name appear can already call Read. The current
 * value is shared state: onCall() answers from it and change() replaces it before signalling.
 * GDBus runs onCall() in the thread-default main context of the constructing thread, so that
 * context must be iterated for a Read to be answered.
 */
#pragma once

// The desktop portal's Settings interface on the test session bus, answering
// org.freedesktop.appearance color-scheme with a settable value and raising
// SettingChanged on demand.  It owns org.freedesktop.portal.Desktop on its own
// connection while it lives.

#include <gio/gio.h>

#include <string>

namespace harbright::test {

class FakeDesktopPortal {
 public:
  explicit FakeDesktopPortal(guint32 colorScheme) : _colorScheme(colorScheme) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Opens a private connection instead of the shared one from g_bus_get_sync, so the destructor
    // can close it without cutting off other users of the session bus.
    _connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    if (!_connection) return;
    static const char kXml[] =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    _info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeDesktopPortal::onCall, nullptr, nullptr, {}};
    // Hands GDBus a raw this pointer, which is why the destructor unregisters the object and
    // copying is deleted.
    _registration = g_dbus_connection_register_object(_connection, "/org/freedesktop/portal/desktop",
                                                      _info->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        _connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      // The bus answers 1 when the caller becomes primary owner. If another connection already
      // holds the name, the no-queue flag makes it answer 3, and owned() stays false.
      _owned = result == 1;
      g_variant_unref(reply);
    }
  }
  ~FakeDesktopPortal() {
    if (!_connection) return;
    if (_registration) g_dbus_connection_unregister_object(_connection, _registration);
    // Closing the connection also makes the bus drop the name, so no ReleaseName call is needed.
    g_dbus_connection_close_sync(_connection, nullptr, nullptr);
    g_object_unref(_connection);
    if (_info) g_dbus_node_info_unref(_info);
  }
  FakeDesktopPortal(const FakeDesktopPortal&) = delete;
  FakeDesktopPortal& operator=(const FakeDesktopPortal&) = delete;

  bool owned() const { return _owned; }
  int reads() const { return _reads; }

  void change(guint32 colorScheme) {
    _colorScheme = colorScheme;
    // The signal carries the value in one variant, while Read wraps it in two: for 1, <uint32 1>
    // here against <<uint32 1>> there.
    g_dbus_connection_emit_signal(
        _connection, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(colorScheme)),
        nullptr);
    // Blocks until the signal is written out; receivers still need their own loop to run before
    // they see it.
    g_dbus_connection_flush_sync(_connection, nullptr, nullptr);
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeDesktopPortal*>(data);
    if (g_strcmp0(method, "Read") != 0) return;
    ++self->_reads;
    // Older portals wrap the value twice; the reader unwraps any depth.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->_colorScheme))));
  }

  guint32 _colorScheme;
  GDBusConnection* _connection = nullptr;
  GDBusNodeInfo* _info = nullptr;
  guint _registration = 0;
  bool _owned = false;
  int _reads = 0;
};

}  // namespace harbright::test
