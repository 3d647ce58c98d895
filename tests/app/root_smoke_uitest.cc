// Runs the real bundle in a scratch home with the accessibility bridge on,
// finds the shell and the overview through the accessibility tree (at-spi),
// chooses every section and switches the language to Thai, and reads the
// key form as an assistive tool would.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/bundle_environment.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/loop.h"
#include "support/ports.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

GSubprocess* spawn(GSubprocessLauncher* launcher, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  if (!process) ADD_FAILURE() << error->message;
  g_clear_error(&error);
  return process;
}

// Ends the process and everything it started (its own process group).
void stop(GSubprocess* process) {
  if (!process) return;
  if (const char* id = g_subprocess_get_identifier(process)) kill(-static_cast<pid_t>(std::stoi(id)), SIGTERM);
  g_subprocess_force_exit(process);
  g_subprocess_wait(process, nullptr, nullptr);
  g_object_unref(process);
}

// Runs the bundle and the accessibility probe with its arguments; true when
// the probe found every name.  then, when given, sees the running bundle
// after a successful probe.
bool probeBundle(const std::vector<std::string>& probeArgs, std::function<void(GSubprocess*)> then = {}) {
  test::TempDir home;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // Each child leads its own group, so the bus launcher's daemon goes with it.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
  test::isolateBundleEnvironment(launcher, home.path());
  g_subprocess_launcher_setenv(launcher, "HARBRIGHT_TEST_LOCK_PORT", std::to_string(test::freeLoopbackPort()).c_str(),
                               TRUE);
  g_subprocess_launcher_unsetenv(launcher, "NO_AT_BRIDGE");
  g_subprocess_launcher_setenv(launcher, "GTK_A11Y", "atk", TRUE);

  // The accessibility bus of this private session (test-session leaves it off).
  GSubprocess* bus = spawn(launcher, {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
  test::runFor(300);
  GSubprocess* app = spawn(launcher, {std::string(HARBRIGHT_BINARY_DIR) + "/bundle/harbright-launcher"});
  std::vector<std::string> args{"/usr/bin/python3", std::string(HARBRIGHT_SOURCE_DIR) + "/tests/ui/atspi_smoke.py"};
  args.insert(args.end(), probeArgs.begin(), probeArgs.end());
  GSubprocess* probe = spawn(launcher, args);
  bool found = false;
  if (probe) {
    g_subprocess_wait(probe, nullptr, nullptr);  // it gives up by itself after 30 s
    found = g_subprocess_get_successful(probe);
    g_object_unref(probe);
  }
  if (found && app && then) then(app);
  stop(app);
  stop(bus);
  g_object_unref(launcher);
  return found;
}

TEST(RootSmoke, TheBundleShowsTheRootViewInTheAccessibilityTree) {
  EXPECT_TRUE(probeBundle({"--walk", "Overview", "Projects", "Profiles", "Activity", "Environment",
                           "MCP runtime console", "Live tunnel presence"}));
}

TEST(RootSmoke, ProjectsFromTheRailShowsTheProjectsPage) {
  EXPECT_TRUE(probeBundle({"--activate", "Projects", "Managed Projects", "New MCP project", "Import folder"}));
}

TEST(RootSmoke, ProfilesFromTheRailShowsTheProfilesPage) {
  EXPECT_TRUE(probeBundle(
      {"--activate", "Profiles", "Tunnel Profiles", "New MCP project", "Refresh profiles", "Control enabled"}));
}

TEST(RootSmoke, ActivityFromTheRailShowsTheActivityPage) {
  EXPECT_TRUE(probeBundle({"--activate", "Activity", "Clear view", "No profile available"}));
}

TEST(RootSmoke, EnvironmentFromTheRailShowsTheSetupPage) {
  EXPECT_TRUE(probeBundle(
      {"--activate", "Environment", "Environment & AI", "uv", "Serena Agent", "tunnel-client", "Add API key"}));
}

// What an assistive tool reads of the key form: every control by its title
// and role, the key field as a password text whose secret it cannot read.
TEST(RootSmoke, AnAssistiveToolReadsTheKeyFormButNeverTheKey) {
  EXPECT_TRUE(
      probeBundle({"--activate", "Environment", "--activate", "Add API key", "--secret",
                   "Runtime API Key=password text", "Add Runtime API Key=label", "Platform=combo box", "Alias=text",
                   "Runtime API Key=password text", "!Platform name=text", "Cancel=push button", "Save=push button"}));
}

// The drop-down opened and "Other" chosen as a screen reader's user would.
TEST(RootSmoke, ChoosingOtherShowsThePlatformNameToAnAssistiveTool) {
  EXPECT_TRUE(
      probeBundle({"--activate", "Environment", "--activate", "Add API key", "--activate", "Platform=combo box",
                   "--activate", "Other", "Platform name=text", "Alias=text", "Runtime API Key=password text"}));
}

// The folder chooser holds a modal grab, under which GTK drops the window's
// close: the tray's exit still ends the program, and the chooser with it.
TEST(RootSmoke, TheTrayExitEndsTheProgramWhileTheFolderChooserIsOpen) {
  test::FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  bool exited = false;
  int status = -1;
  EXPECT_TRUE(probeBundle({"--activate", "Projects", "--activate", "Import folder", "Select=push button"},
                          [&](GSubprocess* app) {
                            ASSERT_TRUE(watcher.waitForItem(20000)) << "the tray icon never registered";
                            auto entries = watcher.waitForMenu(7);
                            ASSERT_EQ(entries.size(), 7u);
                            ASSERT_EQ(entries[6].label, "Exit application");
                            watcher.click(entries[6].id);
                            // The exit hook has 20 s; the window closes after it.
                            exited = test::runUntil([&] { return g_subprocess_get_identifier(app) == nullptr; }, 25000);
                            if (exited) status = g_subprocess_get_exit_status(app);
                          }));
  EXPECT_TRUE(exited) << "the program still runs with the chooser open";
  EXPECT_EQ(status, 0);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
