/*
 * Drives dialogs and the snack bar in a mapped window, with keys and clicks sent by the external
 * xdotool command. The fixture builds the application root over a fake controller and a virtual
 * clock, and keeps the window's X id for addressing input. Tests open a dialog, let the main loop
 * run so that it is laid out, send input, then wait for the outcome. An expected change is awaited
 * with runUntil(); where nothing may change, a fixed pump gives a wrong reaction time to show
 * itself.
 */
#include "app/dialog_host.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "support/dialog_content.h"
#include "support/loop.h"
#include "support/ui_harness.h"
#include "widgets/new_mcp_project_dialog.h"
#include "widgets/required_tools_dialog.h"

// From gdk/gdkx.h, whose X11 macros collide with GoogleTest's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// Dialogs in a real window under the session's window manager, driven with
// xdotool as a user would.
class DialogHostTest : public ::testing::Test {
 protected:
  // The order matters: the toolkit must be up before any widget is made, and the window must be
  // mapped before its X id is read, since an unrealized widget has no GdkWindow. The final call
  // with empty arguments only activates the window.
  void SetUp() override {
    test::initUi();
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    options.clock = &clock;
    root = Gtk::make_managed<HarbrightApp>(controller, std::move(options));
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(900, 600);
    window->add(*root);
    window->show_all();
    ASSERT_TRUE(test::runUntil([&] { return window->get_mapped(); }));
    test::pump(100);
    xid = std::to_string(gdk_x11_window_get_xid(window->get_window()->gobj()));
    xdotool("");
    test::pump(50);
  }
  // The root is managed by the window and goes with it, so the root pointer must not be used after
  // this.
  void TearDown() override { window.reset(); }

  // The suite's other windows may lie above ours: bring it to the front in
  // the same command as the input.
  void xdotool(const std::string& args) {
    // The string goes through a shell, so callers must quote arguments that contain spaces. --sync
    // holds back the input until the window is active.
    std::string command = "xdotool windowactivate --sync " + xid + " " + args + " >/dev/null 2>&1";
    // A failed assertion here returns from this helper only; the calling test carries on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // A content of two buttons; the first is returned through first.
  Gtk::Widget& content(Gtk::Button** first = nullptr) {
    // The widgets are managed, so the containers they are put into own them; the pointer handed
    // out through first lives as long as the box does.
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* a = Gtk::make_managed<Gtk::Button>("Cancel");
    auto* b = Gtk::make_managed<Gtk::Button>("Remove");
    box->pack_start(*a);
    box->pack_start(*b);
    box->show_all();
    if (first) *first = a;
    return *box;
  }

  bool focusInside(Dialog& dialog) {
    Gtk::Widget* focus = window->get_focus();
    // is_ancestor() is strict: focus on the surface itself does not count, only on a widget
    // somewhere below it. No focus at all gives false.
    return focus && focus->is_ancestor(dialog.surface());
  }

  test::FakeAppController controller;
  VirtualClock clock;
  HarbrightApp* root = nullptr;
  std::unique_ptr<Gtk::Window> window;
  std::string xid;
};

TEST_F(DialogHostTest, EscapeClosesADismissibleDialogWithoutAResult) {
  auto dialog = root->dialogs().open(content());
  auto result = dialog->result();
  test::pump(50);
  EXPECT_TRUE(focusInside(*dialog));
  xdotool("key Escape");
  ASSERT_TRUE(test::runUntil([&] { return !dialog->isOpen(); }, 5000));
  ASSERT_TRUE(result.done());
  // A finished result with no value is how a dismissal differs from an answer given by one of the
  // dialog's actions.
  EXPECT_FALSE(result.result().has_value());
  EXPECT_FALSE(root->dialogs().anyOpen());
}

TEST_F(DialogHostTest, PressingTheScrimClosesButPressingTheSurfaceDoesNot) {
  auto dialog = root->dialogs().open(content(), {.dismissible = true, .width = 300});
  test::pump(80);
  int sx = 0, sy = 0;
  // Turns a point 4 pixels inside the surface's corner into window coordinates, which is what
  // xdotool's --window option expects.
  dialog->surface().translate_coordinates(*window, 4, 4, sx, sy);
  xdotool("mousemove --window " + xid + " " + std::to_string(sx) + " " + std::to_string(sy) + " click 1");
  test::pump(150);
  EXPECT_TRUE(dialog->isOpen());
  // The test relies on this point near the window's corner being scrim, which the width of 300 in
  // a 900 wide window leaves room for.
  xdotool("mousemove --window " + xid + " 12 12 click 1");
  ASSERT_TRUE(test::runUntil([&] { return !dialog->isOpen(); }, 5000));
}

TEST_F(DialogHostTest, ANonDismissibleDialogClosesOnlyThroughItsActions) {
  Gtk::Button* cancel = nullptr;
  auto dialog = root->dialogs().open(content(&cancel), {.dismissible = false});
  cancel->signal_clicked().connect([dialog] { dialog->close(false); });
  auto result = dialog->result();
  test::pump(80);
  xdotool("key Escape");
  xdotool("mousemove --window " + xid + " 12 12 click 1");
  test::pump(200);
  EXPECT_TRUE(dialog->isOpen());
  // clicked() emits the signal directly, so the handler has closed the dialog with false by the
  // time the result is checked, without running the loop.
  cancel->clicked();
  ASSERT_TRUE(result.done());
  // any_cast throws on an empty value, so this also fails if the dialog was closed without an
  // answer.
  EXPECT_EQ(std::any_cast<bool>(result.result()), false);
  dialog->close(true);  // too late: the result stays
  EXPECT_EQ(std::any_cast<bool>(result.result()), false);
}

TEST_F(DialogHostTest, TabKeepsTheFocusInsideTheTopDialog) {
  auto dialog = root->dialogs().open(content());
  test::pump(50);
  // The content has two buttons, so three steps forward and four back have to pass both ends. The
  // focus is checked after each key, which catches a brief escape that a check at the end would
  // miss.
  for (const char* key : {"Tab", "Tab", "Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab"}) {
    xdotool(std::string("key ") + key);
    test::pump(40);
    EXPECT_TRUE(focusInside(*dialog)) << key;
  }
}

TEST_F(DialogHostTest, EscapeClosesOnlyTheTopOfStackedDialogs) {
  auto lower = root->dialogs().open(content());
  auto upper = root->dialogs().open(content());
  test::pump(50);
  xdotool("key Escape");
  ASSERT_TRUE(test::runUntil([&] { return !upper->isOpen(); }, 5000));
  EXPECT_TRUE(lower->isOpen());
  test::pump(30);
  // Closing the upper dialog must hand the focus back to the lower one, not to the page beneath.
  EXPECT_TRUE(focusInside(*lower));
}

TEST_F(DialogHostTest, TheSnackBarShowsPlainTextAndHidesOnTime) {
  root->snackBar().show("Saved <i>profile</i> & more");
  test::pump(30);
  EXPECT_TRUE(root->snackBar().visible());
  // The tags and the ampersand must come back literally, not be read as markup.
  EXPECT_EQ(root->snackBar().text(), "Saved <i>profile</i> & more");
  // The clock stops one millisecond short of the duration, then takes that last step, so both
  // sides of the limit are checked without a real wait.
  clock.advance(std::chrono::milliseconds(SnackBar::kDefaultDurationMs - 1));
  EXPECT_TRUE(root->snackBar().visible());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(root->snackBar().visible());
}

TEST_F(DialogHostTest, TheScrimClosesTheNewProjectDialogWhileItProvisionsButNotTheRequiredToolsOne) {
  controller.creds = {RuntimeCredential("c-1", "OpenAI", "Work", "sk-a", false, true)};
  test::TempDir folder;
  auto shown = showNewMcpProjectDialog(root->context());
  auto* form = test::topDialogContent<NewMcpProjectForm>(root->dialogs());
  ASSERT_NE(form, nullptr);
  test::pump(80);
  form->nameEntry().set_text("Some App");
  form->folderEntry().set_text(folder.path());
  form->tunnelIdEntry().set_text("tunnel_abc");
  form->mainButton().clicked();
  // Confirms that provisioning is under way before the click; otherwise the test would only show
  // that an idle dialog closes.
  ASSERT_TRUE(form->running());
  xdotool("mousemove --window " + xid + " 6 6 click 1");
  ASSERT_TRUE(test::runUntil([&] { return shown.done(); }, 5000));
  // Progress and completion arrive here after the dialog has closed. The test sends them to show
  // that late callbacks do no harm, and does not use form again.
  controller.lastProvisionRequest->onProgress(
      ProvisionProgress(ProvisionStage::prepareSerena, ProvisionStageState::passed, "late"));
  controller.complete("provisionProject", true);
  test::pump(20);

  ToolStatus missing(ToolStatus::Fields{"uv", false, "", "", "", false, "", ""});
  ToolStatus present(ToolStatus::Fields{"Serena", true, "", "", "", false, "", ""});
  controller.environment = EnvironmentStatus(EnvironmentStatus::Fields{missing, present, present, false, 0, ""});
  auto tools = showRequiredToolsDialog(root->context());
  test::pump(80);
  xdotool("key Escape");
  xdotool("mousemove --window " + xid + " 6 6 click 1");
  test::pump(200);
  // Neither the key nor the click may finish this dialog, so closeAll() has to end it below.
  EXPECT_FALSE(tools.done());
  EXPECT_TRUE(root->dialogs().anyOpen());
  root->dialogs().closeAll();
}

TEST_F(DialogHostTest, AHandTypedProfileNameSurvivesTypingInTheProjectName) {
  auto shown = showNewMcpProjectDialog(root->context());
  auto* form = test::topDialogContent<NewMcpProjectForm>(root->dialogs());
  ASSERT_NE(form, nullptr);
  test::pump(80);
  Gtk::Entry& name = form->nameEntry();
  Gtk::Entry& profile = form->profileEntry();
  // A click into the middle of the field (its frame around the text takes
  // no clicks), then End: typing goes after what is there.
  auto focus = [&](Gtk::Entry& entry) {
    int x = 0, y = 0;
    entry.translate_coordinates(*window, entry.get_allocated_width() / 2, entry.get_allocated_height() / 2, x, y);
    xdotool("mousemove --window " + xid + " " + std::to_string(x) + " " + std::to_string(y) + " click 1 key End");
    return test::runUntil([&] { return entry.has_focus(); }, 5000);
  };
  // The keys are put in single quotes for the shell, so they must not contain one. expected is the
  // whole text of the entry, not just the added part, so the wait ends when the last key has
  // arrived.
  auto type = [&](Gtk::Entry& entry, const std::string& keys, const std::string& expected) {
    xdotool("type --delay 15 '" + keys + "'");
    return test::runUntil([&] { return entry.get_text() == expected; }, 5000);
  };

  ASSERT_TRUE(focus(name));
  ASSERT_TRUE(type(name, "My App", "My App")) << name.get_text();
  // The suggestion is the name in lower case, with a hyphen for the space and "-mcp" at the end.
  EXPECT_EQ(profile.get_text(), "my-app-mcp");
  EXPECT_TRUE(name.has_focus());  // the suggestion does not take the caret away

  // Typed over by hand: further typing in the name leaves it alone.
  ASSERT_TRUE(focus(profile));
  xdotool("key ctrl+a");
  ASSERT_TRUE(type(profile, "team-alpha", "team-alpha")) << profile.get_text();
  ASSERT_TRUE(focus(name));
  // The leading space matters: focus() leaves the caret at the end, so the keys extend "My App" to
  // "My App Two".
  ASSERT_TRUE(type(name, " Two", "My App Two")) << name.get_text();
  EXPECT_EQ(profile.get_text(), "team-alpha");

  // Emptied by hand: the next change of the name suggests again.
  ASSERT_TRUE(focus(profile));
  xdotool("key ctrl+a BackSpace");
  ASSERT_TRUE(test::runUntil([&] { return profile.get_text().empty(); }, 5000));
  ASSERT_TRUE(focus(name));
  ASSERT_TRUE(type(name, "s", "My App Twos")) << name.get_text();
  EXPECT_EQ(profile.get_text(), "my-app-twos-mcp");
  root->dialogs().closeAll();
  // Closing from outside must also complete the task that the caller of the dialog waits on.
  EXPECT_TRUE(test::runUntil([&] { return shown.done(); }, 5000));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
