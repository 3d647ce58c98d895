#include "notifications_plugin.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/notifications.h"
#include "plugins/plugin_test_support.h"

namespace harbright {
namespace {

using host::Reply;
using test::call;
using test::runUntil;

constexpr const char kIntrospection[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// A notification daemon on the private session bus.
class FakeNotificationDaemon {
 public:
  struct Shown {
    std::string appName, title, body;
  };

  explicit FakeNotificationDaemon(bool answers) : _answers(answers) {
    _bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationDaemon::onCall, nullptr, nullptr, {}};
    _registration = g_dbus_connection_register_object(_bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    _owner = g_bus_own_name_on_connection(
        _bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeNotificationDaemon*>(data)->_owned = true; },
        nullptr, this, nullptr);
    // Suites run side by side on one bus: wait in the queue for the name.
    runUntil([&] { return _owned; }, 60000);
  }

  ~FakeNotificationDaemon() {
    g_bus_unown_name(_owner);
    g_dbus_connection_unregister_object(_bus, _registration);
    for (auto* invocation : _held) g_object_unref(invocation);
    g_object_unref(_bus);
  }

  bool owned() const { return _owned; }
  std::vector<Shown> shown;
  std::vector<uint32_t> closed;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationDaemon*>(data);
    if (!self->_answers) {
      self->_held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));  // never answered
      return;
    }
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *title, *body;
      guint32 replaces;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, nullptr, nullptr,
                    nullptr);
      self->shown.push_back({app, title, body});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 40u + static_cast<guint32>(self->shown.size())));
    } else {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      self->closed.push_back(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool _answers;
  GDBusConnection* _bus;
  guint _registration = 0;
  guint _owner = 0;
  bool _owned = false;
  std::vector<GDBusMethodInvocation*> _held;
};

class NotificationsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifications = test::registerPlugin<host::Notifications>(registry, host::kNotificationsPlugin,
                                                              harbright_notifications_plugin_register_with_registrar);
    ASSERT_NE(notifications, nullptr);
  }
  host::PluginRegistry registry;
  std::shared_ptr<host::Notifications> notifications;
};

TEST_F(NotificationsPluginTest, DeliversToTheDesktopsNotificationService) {
  FakeNotificationDaemon daemon(true);
  ASSERT_TRUE(daemon.owned());
  auto set = call<void>([&](Reply<void> r) { notifications->initialize("Harbright", r); });
  ASSERT_TRUE(set.ok()) << set.error;

  auto shown = call<uint32_t>([&](Reply<uint32_t> r) {
    notifications->show("\xE2\x9C\x85 api-mcp", "Tunnel is ready", r);
  });
  ASSERT_TRUE(shown.ok()) << shown.error;
  EXPECT_EQ(*shown.value, 41u);
  ASSERT_EQ(daemon.shown.size(), 1u);
  EXPECT_EQ(daemon.shown[0].appName, "Harbright");
  EXPECT_EQ(daemon.shown[0].title, "\xE2\x9C\x85 api-mcp");
  EXPECT_EQ(daemon.shown[0].body, "Tunnel is ready");

  auto closed = call<void>([&](Reply<void> r) { notifications->close(41, r); });
  ASSERT_TRUE(closed.ok()) << closed.error;
  EXPECT_EQ(daemon.closed, std::vector<uint32_t>{41});
}

TEST_F(NotificationsPluginTest, AServiceThatNeverAnswersFailsWithinTheTimeLimit) {
  FakeNotificationDaemon daemon(false);
  ASSERT_TRUE(daemon.owned());
  auto shown = call<uint32_t>([&](Reply<uint32_t> r) { notifications->show("title", "body", r); }, 15000);
  EXPECT_FALSE(shown.ok());
  EXPECT_NE(shown.error.find("The notification could not be shown: "), std::string::npos) << shown.error;
}

}  // namespace
}  // namespace harbright
