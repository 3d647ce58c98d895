/*
 * Tests the tray plug-in against a fake status notifier watcher: whether a tray host is reported,
 * how icon and menu reach the watcher, and how a click comes back as an item key. Replies are
 * awaited with call(), while events arrive through a listener and are awaited with runUntil(). GTK
 * has to be initialised before the plug-in is registered.
 */
#include "tray_plugin.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "host/tray.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/plugin_test_support.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using host::Reply;
using host::TrayMenuItem;
using host::TrayMenuItemType;
using test::call;
using test::runUntil;

// Keeps the events in order of arrival. It is registered by address, so it must stay in place for
// as long as it is a listener.
struct ClickRecorder : host::TrayListener {
  std::vector<std::string> keys;
  std::vector<bool> availability;
  void onTrayMenuItemClick(const TrayMenuItem& item) override { keys.push_back(item.key); }
  void onTrayAvailabilityChanged(bool available) override { availability.push_back(available); }
};

TEST(TrayPlugin, ReportsWhetherATrayHostIsThere) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  host::PluginRegistry registry;
  auto tray = test::registerPlugin<host::Tray>(registry, host::kTrayPlugin,
                                               harbright_tray_plugin_register_with_registrar);
  ClickRecorder events;
  tray->addListener(&events);
  auto available = call<bool>([&](Reply<bool> r) { tray->isAvailable(r); });
  ASSERT_TRUE(available.ok());
  // Nothing owns the watcher's name yet, so this needs a session without a real tray host.
  EXPECT_FALSE(*available.value);

  // Held by pointer so that the watcher can be ended in the middle of the test.
  auto watcher = std::make_unique<test::FakeStatusNotifierWatcher>();
  ASSERT_TRUE(watcher->owned());
  // The change is reported as an event some time after the fake appears, so the loop has to run
  // before a new query can be expected to agree.
  ASSERT_TRUE(runUntil([&] { return events.availability.size() == 1; }));
  available = call<bool>([&](Reply<bool> r) { tray->isAvailable(r); });
  EXPECT_TRUE(*available.value);
  watcher.reset();
  ASSERT_TRUE(runUntil([&] { return events.availability.size() == 2; }));
  EXPECT_EQ(events.availability, (std::vector<bool>{true, false}));
  tray->removeListener(&events);
}

TEST(TrayPlugin, RegistersWithTheWatcherAndReportsTheClickedKey) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());

  host::PluginRegistry registry;
  auto tray = test::registerPlugin<host::Tray>(registry, host::kTrayPlugin,
                                               harbright_tray_plugin_register_with_registrar);
  ASSERT_NE(tray, nullptr);
  ClickRecorder clicks;
  tray->addListener(&clicks);

  std::string icon = std::string(HARBRIGHT_SOURCE_DIR) + "/assets/app_icon.png";
  ASSERT_TRUE(call<void>([&](Reply<void> r) { tray->setIcon(icon, r); }).ok());
  // The last field disables an item, the reverse of the "enabled" seen by the watcher: "Start all
  // projects" has true here and must arrive as not enabled.
  std::vector<TrayMenuItem> items = {
      {0, "show_window", TrayMenuItemType::normal, "Open Harbright", false},
      {0, "", TrayMenuItemType::separator, "", true},
      {0, "start_all", TrayMenuItemType::normal, "Start all projects", true},
      {0, "exit_app", TrayMenuItemType::normal, "Exit application", false},
  };
  ASSERT_TRUE(call<void>([&](Reply<void> r) { tray->setMenu(items, r); }).ok());
  ASSERT_TRUE(watcher.waitForItem()) << "the item never registered";

  // The separator counts as an entry of its own, so all four items must arrive, in the same order.
  auto entries = watcher.waitForMenu(items.size());
  ASSERT_EQ(entries.size(), items.size());
  EXPECT_EQ(entries[0].label, "Open Harbright");
  EXPECT_TRUE(entries[0].enabled);
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "Start all projects");
  EXPECT_FALSE(entries[2].enabled);

  // The click uses the id read from the received menu, as the items above were all given 0. The
  // listener must still get the key of the fourth item.
  EXPECT_TRUE(watcher.click(entries[3].id));
  ASSERT_TRUE(runUntil([&] { return !clicks.keys.empty(); }));
  EXPECT_EQ(clicks.keys, std::vector<std::string>{"exit_app"});

  tray->removeListener(&clicks);
  EXPECT_TRUE(call<void>([&](Reply<void> r) { tray->destroy(r); }).ok());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
