/*
 * Runs the notifications plug-in against a fake desktop notification service and checks what
 * arrives there and what comes back. The fixture registers the plug-in and obtains its host
 * interface; each test then starts a fake, which must own its bus name before the first request.
 * One fake answers and the other stays silent.
 */
#include "notifications_plugin.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/notifications.h"
#include "support/fake_notification_daemon.h"
#include "support/plugin_test_support.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using host::Reply;
using test::call;
using test::FakeNotificationDaemon;
using test::runUntil;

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

  // The escaped bytes are the UTF-8 form of a check mark, so the title also proves that text
  // outside ASCII arrives unchanged.
  auto shown = call<uint32_t>(
      [&](Reply<uint32_t> r) { notifications->show("\xE2\x9C\x85 api-mcp", "Tunnel is ready", r); });
  ASSERT_TRUE(shown.ok()) << shown.error;
  // The id comes from the fake service. The plug-in has to pass it on as it is, because the close
  // request below names the notification by it.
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
  // Only the fixed start of the error is compared; the cause after it may vary, and it is printed
  // if the check fails.
  EXPECT_NE(shown.error.find("The notification could not be shown: "), std::string::npos) << shown.error;
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
