// The window, screen and folder-chooser plug-ins on Xvfb with openbox.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "directory_chooser_plugin.h"
#include "host/directory_chooser.h"
#include "host/screen_info.h"
#include "host/window_control.h"
#include "screen_info_plugin.h"
#include "support/plugin_test_support.h"
#include "window_control_plugin.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using host::Reply;
using test::call;
using test::runUntil;

// A main window with a view inside, as the launcher builds it.
class WindowPluginsTest : public ::testing::Test {
 protected:
  // The view is realised, which also realises the window around it, before the registry is built
  // on it. The window itself is not shown yet; that is left to the tests.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    gtk_widget_realize(view);
    registry = std::make_unique<host::PluginRegistry>(view);
    control = test::registerPlugin<host::WindowControl>(*registry, host::kWindowControlPlugin,
                                                        harbright_window_control_plugin_register_with_registrar);
    control->addListener(&events);
  }
  // The listener goes first and the registry next, since the registry was built on a view that
  // dies with the window. The window pointer is already null if a test closed the window and had a
  // weak pointer on it.
  void TearDown() override {
    control->removeListener(&events);
    registry.reset();
    if (window) gtk_widget_destroy(window);
  }

  // T defaults to void, so requests that return no value can leave it out.
  template <typename T = void, typename Fn>
  host::HostResult<T> ask(Fn fn) {
    return call<T>(fn);
  }

  // Counts instead of flags, so a test can also notice an event that is raised once too often.
  struct Events : host::WindowListener {
    int close = 0, focus = 0, minimize = 0, restore = 0;
    void onWindowClose() override { ++close; }
    void onWindowFocus() override { ++focus; }
    void onWindowMinimize() override { ++minimize; }
    void onWindowRestore() override { ++restore; }
  } events;

  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  std::unique_ptr<host::PluginRegistry> registry;
  std::shared_ptr<host::WindowControl> control;
};

TEST_F(WindowPluginsTest, PreparesCentresShowsMinimisesRestoresAndInterceptsClose) {
  host::WindowOptions options;
  options.size = host::WindowSize{1320, 820};
  options.minimumSize = host::WindowSize{900, 620};
  options.center = true;
  options.title = "Harbright";
  ASSERT_TRUE(ask([&](Reply<void> r) { control->prepare(options, r); }).ok());
  ASSERT_TRUE(ask([&](Reply<void> r) { control->show(r); }).ok());
  ASSERT_TRUE(ask([&](Reply<void> r) { control->focus(r); }).ok());
  // The replies only say that the requests were made. Mapping and focus depend on the window
  // manager and come later, and the position read below means little before then.
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(window) && events.focus > 0; }));

  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  EXPECT_EQ(width, 1320);
  EXPECT_EQ(height, 820);
  // Centred in the 1920 x 1080 screen; the manager's frame may shift it a little.
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  // The exact centre would be x = (1920 - 1320) / 2 = 300 and y = (1080 - 820) / 2 = 130. The
  // vertical tolerance is wider, since a title bar pushes the content down.
  EXPECT_NEAR(x, (1920 - 1320) / 2, 12);
  EXPECT_NEAR(y, (1080 - 820) / 2, 30);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Harbright");

  // Minimised through GTK and not through the plug-in, so the event must come from watching the
  // window's state.
  gtk_window_iconify(GTK_WINDOW(window));
  ASSERT_TRUE(runUntil([&] { return events.minimize == 1; }));
  auto minimized = ask<bool>([&](Reply<bool> r) { control->isMinimized(r); });
  EXPECT_TRUE(minimized.ok() && *minimized.value);
  ASSERT_TRUE(ask([&](Reply<void> r) { control->restore(r); }).ok());
  ASSERT_TRUE(runUntil([&] { return events.restore == 1; }));
  minimized = ask<bool>([&](Reply<bool> r) { control->isMinimized(r); });
  EXPECT_TRUE(minimized.ok() && !*minimized.value);

  // With close interception on, a close request only raises the event.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  ASSERT_TRUE(ask([&](Reply<void> r) { control->setPreventClose(true, r); }).ok());
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(runUntil([&] { return events.close == 1; }));
  // The event has arrived and the window is still there, so the request was held back and not
  // merely reported.
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ask([&](Reply<void> r) { control->hide(r); }).ok());
  EXPECT_FALSE(gtk_widget_get_visible(window));

  // Off again: closing ends the window.
  ASSERT_TRUE(ask([&](Reply<void> r) { control->setPreventClose(false, r); }).ok());
  ASSERT_TRUE(ask([&](Reply<void> r) { control->close(r); }).ok());
  EXPECT_TRUE(runUntil([&] { return window == nullptr; }));
  // The count is still 1 from the intercepted request: closing with interception off raises no
  // further event.
  EXPECT_EQ(events.close, 1);
}

TEST_F(WindowPluginsTest, ScreenInfoDescribesTheDisplayAndThePointer) {
  auto screen = test::registerPlugin<host::ScreenInfo>(*registry, host::kScreenInfoPlugin,
                                                       harbright_screen_info_plugin_register_with_registrar);
  auto displays = ask<std::vector<host::DisplayInfo>>([&](auto r) { screen->displays(r); });
  ASSERT_TRUE(displays.ok());
  // The test display has exactly one screen, so the first entry can be compared with the primary
  // display below.
  ASSERT_EQ(displays.value->size(), 1u);
  const auto& display = displays.value->front();
  EXPECT_EQ(display.bounds.width, 1920);
  EXPECT_EQ(display.bounds.height, 1080);
  // The visible area may be smaller than the bounds, as panels can take some of it, but never
  // wider.
  EXPECT_LE(display.visible.width, 1920);

  auto primary = ask<host::DisplayInfo>([&](auto r) { screen->primaryDisplay(r); });
  ASSERT_TRUE(primary.ok());
  EXPECT_EQ(primary.value->id, display.id);

  auto pointer = ask<host::ScreenPoint>([&](auto r) { screen->pointerPosition(r); });
  ASSERT_TRUE(pointer.ok());
  EXPECT_TRUE(display.bounds.contains(pointer.value->x, pointer.value->y));
}

// The chooser shown on this desktop (GTK's own dialog without a portal).
GtkWidget* openChooser() {
  GtkWidget* found = nullptr;
  // The dialog appears only once the main loop has run, so the search is repeated while events are
  // handled. If the wait runs out, the result stays null and the callers' assertions stop the
  // test.
  runUntil([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node; node = node->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(node->data) && gtk_widget_get_visible(GTK_WIDGET(node->data)))
        found = GTK_WIDGET(node->data);
    }
    // The list belongs to the caller but the windows in it do not, so only the list nodes are
    // freed.
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

TEST_F(WindowPluginsTest, FolderChooserGivesTheChosenFolderOrNothing) {
  auto chooser = test::registerPlugin<host::DirectoryChooser>(
      *registry, host::kDirectoryChooserPlugin, harbright_directory_chooser_plugin_register_with_registrar);
  test::TempDir folder;
  struct Case {
    int response;
    std::optional<std::string> expected;
  };
  // Cancelling is a successful reply without a folder, not an error.
  const Case cases[] = {{GTK_RESPONSE_CANCEL, std::nullopt}, {GTK_RESPONSE_ACCEPT, folder.path()}};
  for (const auto& c : cases) {
    // The layers mean different things: the outer optional says whether an answer has come, the
    // result whether it succeeded, and the inner optional whether a folder was chosen.
    std::optional<host::HostResult<std::optional<std::string>>> result;
    // The reply is stored and not waited for here, because it can only come after the test has
    // answered the dialog further down.
    chooser->pickDirectory("Select", "", [&](auto r) { result = std::move(r); });
    GtkWidget* dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_NE(accept, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), "Select");
    if (c.response == GTK_RESPONSE_ACCEPT) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.path().c_str());
      // GTK loads the folder in the background. Answering before the dialog reports it as its
      // selection could return a different folder or none.
      runUntil(
          [&] {
            // Each call returns a new string, or null while nothing is selected, so it is tested
            // before comparing and freed on every round.
            gchar* current = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            bool there = current && folder.path() == current;
            g_free(current);
            return there;
          },
          5000);
    }
    // Sends the response straight to the dialog, in place of a click on its button.
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->ok());
    EXPECT_EQ(*result->value, c.expected);
  }
}

// The exit closes the window while the chooser holds its modal grab, under
// which GTK drops a delete event: the window goes all the same, and the
// chooser with it, answering nothing.
TEST_F(WindowPluginsTest, ClosingTheWindowEndsAnOpenFolderChooser) {
  auto chooser = test::registerPlugin<host::DirectoryChooser>(
      *registry, host::kDirectoryChooserPlugin, harbright_directory_chooser_plugin_register_with_registrar);
  gtk_widget_show(window);
  // Both pointers are watched, this one and the dialog's below, so that each turns null when its
  // object is gone and can be tested without touching freed memory.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  std::optional<host::HostResult<std::optional<std::string>>> result;
  chooser->pickDirectory("Select", "", [&](auto r) { result = std::move(r); });
  GtkWidget* dialog = openChooser();
  ASSERT_NE(dialog, nullptr);
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
  // Interception is switched off first, so that the close request is meant to end the window and
  // not just to raise an event.
  ASSERT_TRUE(ask([&](Reply<void> r) { control->setPreventClose(false, r); }).ok());
  ASSERT_TRUE(ask([&](Reply<void> r) { control->close(r); }).ok());
  EXPECT_TRUE(runUntil([&] { return window == nullptr; })) << "the chooser's grab kept the window";
  ASSERT_TRUE(runUntil([&] { return result.has_value(); })) << "the chooser never answered";
  ASSERT_TRUE(result->ok());
  // A chooser ended this way answers as a cancelled one does: success, but no folder.
  EXPECT_EQ(*result->value, std::nullopt);
  // Being destroyed or just hidden are both accepted. The null test comes first because the
  // pointer may have been cleared by now.
  EXPECT_TRUE(dialog == nullptr || !gtk_widget_get_visible(dialog)) << "the chooser is still on screen";
  // If the dialog outlives the test, GTK would later write null into this local variable, whose
  // stack space is no longer valid by then.
  if (dialog) g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
