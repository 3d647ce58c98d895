// The window and tray lifecycle with the real window, tray and notification
// plug-ins on Xvfb with openbox, and a tray host's watcher on the bus.

#include "services/desktop/desktop_lifecycle_service.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notifications_plugin.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/loop.h"
#include "support/plugin_test_support.h"
#include "tray_plugin.h"
#include "window_control_plugin.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeStatusNotifierWatcher;
using test::runFor;
using test::runUntil;

// A main window with a view inside, as the launcher builds it, the real
// plug-ins on it and the service over them.
class LiveDesktop {
 public:
  LiveDesktop() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GLib sets window to null when the window object goes. The tests read this as "closed", and
    // the destructor uses it to avoid destroying the window twice.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    // One handler serves both signals and tells them apart by the event type. The plus sign turns
    // the lambda into a plain function pointer for G_CALLBACK, and returning FALSE lets other
    // handlers see the event.
    auto onMapChange = +[](GtkWidget*, GdkEvent* event, gpointer self) {
      static_cast<LiveDesktop*>(self)->serverMapped = event->type == GDK_MAP;
      return FALSE;
    };
    g_signal_connect(window, "map-event", G_CALLBACK(onMapChange), this);
    g_signal_connect(window, "unmap-event", G_CALLBACK(onMapChange), this);
    GtkWidget* view = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    // Realising the view also realises the window around it, so the plug-ins find an existing
    // GdkWindow, while nothing is mapped yet. A hidden start depends on that.
    gtk_widget_realize(view);
    registry = std::make_unique<host::PluginRegistry>(view);
    auto control = test::registerPlugin<host::WindowControl>(*registry, host::kWindowControlPlugin,
                                                             harbright_window_control_plugin_register_with_registrar);
    auto tray = test::registerPlugin<host::Tray>(*registry, host::kTrayPlugin,
                                                 harbright_tray_plugin_register_with_registrar);
    auto notifications = test::registerPlugin<host::Notifications>(
        *registry, host::kNotificationsPlugin, harbright_notifications_plugin_register_with_registrar);

    DesktopLifecycleService::Options options;
    // Points into the source tree, so the icon path the service derives from it is a file there.
    options.executablePath = fixedExecutablePath(std::string(HARBRIGHT_SOURCE_DIR) + "/harbright-launcher");
    // What the launcher does with the first frame.
    options.firstFrame = [this](bool keepHidden) {
      reports.push_back(keepHidden ? "first frame, hidden" : "first frame");
      // The window may be gone already, and a hidden start must leave it unmapped.
      if (keepHidden || !window) return;
      gtk_widget_show(window);
    };
    // Only recorded: really quitting would end the test process.
    options.quitApplication = [this] { reports.push_back("quit"); };
    service = std::make_unique<DesktopLifecycleService>(std::make_shared<NotificationService>(notifications), control,
                                                        tray, std::move(options));
    service->onVisibilityChanged = [this](bool visible) { reports.push_back(visible ? "shown" : "hidden"); };
  }

  // The service goes first because it uses the plug-ins, then the registry, whose plug-ins work on
  // the window. After an exit through the service the window is already gone.
  ~LiveDesktop() {
    service.reset();
    registry.reset();
    if (window) gtk_widget_destroy(window);
  }

  // The real plug-ins answer through the main loop, so the loop has to run until the task is done.
  // Hooks that a test needs are set before this call.
  void start(bool hidden) {
    Task<void> initialized = service->initialize(hidden);
    ASSERT_TRUE(runUntil([&] { return initialized.done(); }));
    initialized.result();
  }

  bool mapped() const { return window && gtk_widget_get_mapped(window); }
  // Mapped by the server, not only by GTK: the window manager manages it
  // (it takes state requests) and its size is the server's.
  bool onScreen() const { return mapped() && serverMapped; }
  // GTK's own flag, which stays true for a minimised window and is false for a withdrawn one. That
  // is how the tests tell minimising from hiding.
  bool visible() const { return window && gtk_widget_get_visible(window); }
  bool iconified() const {
    // There is no GdkWindow once the window is destroyed, and such a window counts as not
    // minimised.
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  // The window manager's WM_STATE of the window: 1 normal, 3 iconic (held by
  // the task bar), 0 when it manages none.
  long wmState() const {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk) return 0;
    GdkAtom type;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    long state = 0;
    GdkAtom wmStateAtom = gdk_atom_intern_static_string("WM_STATE");
    // For format 32 GDK hands out the values as longs and gives length in bytes, so one value
    // takes 8 bytes on a 64-bit system. The length check therefore covers the read of the first
    // long, which is the state.
    if (gdk_property_get(gdk, wmStateAtom, wmStateAtom, 0, 2, FALSE, &type, &format, &length, &data) && data &&
        format == 32 && length >= static_cast<gint>(sizeof(long))) {
      state = reinterpret_cast<long*>(data)[0];
    }
    // g_free accepts null, so this also covers a window without the property.
    g_free(data);
    return state;
  }
  bool reported(const std::string& what) const {
    return std::find(reports.begin(), reports.end(), what) != reports.end();
  }
  // The reports since the last call.
  std::vector<std::string> takeReports() { return std::exchange(reports, {}); }

  // Not an owning pointer: GTK holds the toplevel, and the weak pointer set in the constructor
  // clears this field.
  GtkWidget* window = nullptr;
  bool serverMapped = false;
  std::unique_ptr<host::PluginRegistry> registry;
  std::unique_ptr<DesktopLifecycleService> service;
  std::vector<std::string> reports;
};

class DesktopLifecycleLiveTest : public ::testing::Test {
 protected:
  // Returns false where there is no display instead of ending the process. A failed ASSERT in
  // SetUp also keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(DesktopLifecycleLiveTest, ShownAndHiddenStarts) {
  FakeStatusNotifierWatcher watcher;
  {
    LiveDesktop desktop;
    desktop.start(false);
    // Waits for the server's map event as well as the report, because the size read below is only
    // settled then.
    ASSERT_TRUE(runUntil([&] { return desktop.onScreen() && desktop.reported("shown"); }));
    auto reports = desktop.takeReports();
    EXPECT_EQ(reports.front(), "first frame");
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "hidden"), 0);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(desktop.window), &width, &height);
    EXPECT_EQ(width, 1320);
    EXPECT_EQ(height, 820);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(desktop.window)), "Harbright");
  }
  {
    LiveDesktop desktop;
    desktop.start(true);
    ASSERT_TRUE(runUntil([&] { return desktop.reported("hidden"); }));
    // Leaves time for a late show or a second report to turn up, which the exact list below would
    // reveal.
    runFor(300);
    EXPECT_EQ(desktop.takeReports(), (std::vector<std::string>{"first frame, hidden", "hidden"}));
    EXPECT_FALSE(desktop.mapped());
  }
}

TEST_F(DesktopLifecycleLiveTest, CloseHidesAndTheTrayMenuShowsHidesStartsAndExits) {
  // Declared before the desktop, so a tray host is there when the service asks for one and is
  // still there when the desktop is taken down.
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  LiveDesktop desktop;
  int starts = 0, stops = 0, exits = 0;
  desktop.service->onStartAll = [&] {
    ++starts;
    return completedTask();
  };
  desktop.service->onStopAll = [&] {
    ++stops;
    return completedTask();
  };
  desktop.service->onExit = [&] {
    ++exits;
    desktop.reports.push_back("exit hook");
    return completedTask();
  };
  desktop.start(false);
  ASSERT_TRUE(runUntil([&] { return desktop.onScreen(); }));
  ASSERT_TRUE(watcher.waitForItem()) << "the icon never registered";

  // The menu as a tray host reads it: the project entries wait for the controller.
  auto entries = watcher.waitForMenu(7);
  ASSERT_EQ(entries.size(), 7u);
  const std::vector<std::pair<std::string, bool>> before = {
      {"Open Harbright", true},      {"Hide to tray", true},       {"", true},
      {"Start all projects", false}, {"Stop all projects", false}, {"", true},
      {"Exit application", true}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].label, before[i].first) << i;
    EXPECT_EQ(entries[i].type, before[i].first.empty() ? "separator" : "standard") << i;
    // Whether a separator is enabled means nothing to the user, so only the labelled entries are
    // compared.
    if (!before[i].first.empty()) {
      EXPECT_EQ(entries[i].enabled, before[i].second) << i;
    }
  }
  Task<void> updated = desktop.service->updateProcessActionAvailability(true, true);
  ASSERT_TRUE(runUntil([&] {
    // The menu is read anew on each poll, so entries ends up holding the ids of the rebuilt menu,
    // which the clicks below need.
    entries = watcher.menuEntries();
    return entries.size() == 7 && entries[3].enabled && entries[4].enabled;
  })) << "the rebuilt menu never showed the project entries enabled";
  watcher.click(entries[3].id);
  watcher.click(entries[4].id);
  ASSERT_TRUE(runUntil([&] { return starts == 1 && stops == 1; }));

  // Closing hides the window (withdrawn, not destroyed) and reports it.
  desktop.takeReports();
  // Asks for a close the way the title bar button does, so the request passes through the close
  // interception.
  gtk_window_close(GTK_WINDOW(desktop.window));
  ASSERT_TRUE(runUntil([&] { return desktop.reported("hidden"); }));
  ASSERT_NE(desktop.window, nullptr);
  EXPECT_FALSE(desktop.visible());

  // "Open Harbright" brings it back, restored when it was minimised.
  for (bool minimise : {false, true}) {
    if (minimise) {
      gtk_window_iconify(GTK_WINDOW(desktop.window));
      ASSERT_TRUE(runUntil([&] { return desktop.iconified() && desktop.reported("hidden"); }));
    }
    // Clears earlier reports, so that the "shown" awaited below can only come from this click.
    desktop.takeReports();
    entries = watcher.menuEntries();
    ASSERT_EQ(entries.size(), 7u);
    watcher.click(entries[0].id);
    ASSERT_TRUE(runUntil([&] { return desktop.onScreen() && !desktop.iconified() && desktop.reported("shown"); }))
        << "minimised=" << minimise;
  }
  // Focus and restore report shown, minimise hidden.
  desktop.takeReports();
  gtk_window_iconify(GTK_WINDOW(desktop.window));
  ASSERT_TRUE(runUntil([&] { return desktop.reported("hidden"); }));
  gtk_window_deiconify(GTK_WINDOW(desktop.window));
  ASSERT_TRUE(runUntil([&] { return desktop.reported("shown"); }));

  // "Hide to tray".
  desktop.takeReports();
  watcher.click(entries[1].id);
  ASSERT_TRUE(runUntil([&] { return !desktop.visible() && desktop.reported("hidden"); }));

  // "Exit application", twice: the hook runs once, the icon goes, the window closes.
  desktop.takeReports();
  watcher.click(entries[6].id);
  // This click arrives while the exit from the first one may still be running, and it must not run
  // the hook again.
  watcher.click(entries[6].id);
  ASSERT_TRUE(runUntil([&] { return desktop.window == nullptr; }));
  // Time for a second hook run or a late quit to show up before they are counted.
  runFor(200);
  EXPECT_EQ(exits, 1);
  auto reports = desktop.takeReports();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "exit hook"), 1);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "quit"), 0) << "the close worked";
  EXPECT_TRUE(watcher.menuEntries().empty()) << "the icon's menu is still there";
}

TEST_F(DesktopLifecycleLiveTest, WhenTheTrayHostGoesTheHiddenWindowComesBackMinimised) {
  // Held by pointer, so that the host can be ended in the middle of the test.
  auto watcher = std::make_unique<FakeStatusNotifierWatcher>();
  ASSERT_TRUE(watcher->owned());
  LiveDesktop desktop;
  desktop.start(false);
  ASSERT_TRUE(runUntil([&] { return desktop.onScreen(); }));
  ASSERT_TRUE(watcher->waitForItem()) << "the icon never registered";
  gtk_window_close(GTK_WINDOW(desktop.window));
  ASSERT_TRUE(runUntil([&] { return !desktop.visible() && desktop.reported("hidden"); }));
  // Lets the withdrawal settle, so that a later map can only come from the service's reaction to
  // the host's end.
  runFor(200);
  ASSERT_FALSE(desktop.mapped());

  // The panel quits: only the task bar can hold the window now.
  desktop.takeReports();
  watcher.reset();
  // The report follows the show step's answer, which may come after the
  // window manager has already taken the window.
  ASSERT_TRUE(runUntil([&] {
    // All four are needed: visible rules out a window still withdrawn, the GDK state and WM_STATE
    // 3 show that GTK and the window manager agree, and the report shows that the service has
    // finished.
    return desktop.visible() && desktop.iconified() && desktop.wmState() == 3 && desktop.reported("hidden");
  })) << "visible="
      << desktop.visible() << " iconified=" << desktop.iconified() << " WM_STATE=" << desktop.wmState()
      << " reported hidden=" << desktop.reported("hidden");

  // Restoring it from the task bar works as for any minimised window.
  gtk_window_deiconify(GTK_WINDOW(desktop.window));
  // Here WM_STATE must return to 1, so the window manager has put the window back on screen and
  // not just GTK's own flag changed.
  EXPECT_TRUE(runUntil([&] {
    return desktop.onScreen() && !desktop.iconified() && desktop.wmState() == 1 && desktop.reported("shown");
  })) << "WM_STATE="
      << desktop.wmState();
}

TEST_F(DesktopLifecycleLiveTest, WithoutATrayHostCloseMinimisesUntilOneAppears) {
  LiveDesktop desktop;
  desktop.start(false);
  ASSERT_TRUE(runUntil([&] { return desktop.onScreen() && desktop.reported("shown"); }));
  runFor(200);  // the availability answer

  desktop.takeReports();
  gtk_window_close(GTK_WINDOW(desktop.window));
  // With no host on the bus the same close request minimises instead of hiding.
  ASSERT_TRUE(runUntil([&] { return desktop.iconified() && desktop.reported("hidden"); }));
  EXPECT_TRUE(desktop.visible()) << "iconified, not withdrawn: the task bar still has it";
  ASSERT_NE(desktop.window, nullptr);

  // Called on the service directly, since without a host there is no tray menu to click.
  Task<void> shown = desktop.service->showWindow();
  ASSERT_TRUE(runUntil([&] { return shown.done() && !desktop.iconified(); }));

  // The host appears while the service is running. The icon must register with it without a
  // restart, and the next close must take the new answer into account.
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.waitForItem()) << "the icon never registered with the new host";
  desktop.takeReports();
  gtk_window_close(GTK_WINDOW(desktop.window));
  ASSERT_TRUE(runUntil([&] { return desktop.reported("hidden"); }));
  // Withdrawn this time: the window is neither visible nor minimised, so the tray icon is what
  // brings it back.
  EXPECT_FALSE(desktop.visible());
  EXPECT_FALSE(desktop.iconified());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
