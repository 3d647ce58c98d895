#pragma once

// A notification daemon (org.freedesktop.Notifications) on the private
// session bus, for tests of the in-process facility and of notify-send.

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harbright::test {

class FakeNotificationDaemon {
 public:
  struct Shown {
    std::string appName, icon, title, body;
    int32_t expireTimeout = 0;
    uint32_t id = 0;
  };

  // answers false: calls are held and never answered.  Waits (up to a minute)
  // in the bus's queue for the name, since suites share one bus.
  explicit FakeNotificationDaemon(bool answers);
  ~FakeNotificationDaemon();
  FakeNotificationDaemon(const FakeNotificationDaemon&) = delete;
  FakeNotificationDaemon& operator=(const FakeNotificationDaemon&) = delete;

  bool owned() const { return _owned; }
  std::vector<Shown> shown;
  std::vector<uint32_t> closed;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  bool _answers;
  GDBusConnection* _bus = nullptr;
  guint _registration = 0;
  guint _owner = 0;
  bool _owned = false;
  std::vector<GDBusMethodInvocation*> _held;
};

}  // namespace harbright::test
