// Runs the real bundle under Xvfb and openbox.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include <signal.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_programs.h"
#include "fakes/velopack/fake_velopack_control.h"
#include "my_application.h"
#include "support/bundle_environment.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/loop.h"
#include "support/ports.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::readFile;
using test::runFor;
using test::runUntil;
using test::TempDir;

std::string bundleDir() { return HARBRIGHT_BUNDLE_DIR; }

// Runs a command to completion and gives its standard output.
std::string output(const std::vector<std::string>& argv, int* status = nullptr) {
  // The pointers lead into argv's own strings, which outlive the call, and the null ends the array
  // as g_spawn_sync needs. The cast only satisfies its signature.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint wait = 0;
  g_spawn_sync(nullptr, args.data(), nullptr,
               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
               nullptr, &wait, nullptr);
  // The raw wait status, not an exit code: 0 means a normal end with code 0, which is what the
  // callers compare with.
  if (status) *status = wait;
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// Blank lines are dropped, so an empty result means that the text had nothing to say.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One started launcher with its output and the map probe's log in files.
class Launcher {
 public:
  // prepare sees the launcher before the spawn and the scratch home.
  using Prepare = std::function<void(GSubprocessLauncher*, const std::string& home)>;
  // Spawns at once. The process gets its own scratch home and lock port, so two launchers given
  // the same port act as two starts of the same program.
  Launcher(uint16_t port, std::vector<std::string> args, std::string bundle = bundleDir(), Prepare prepare = {}) {
    _logPath = _dir.file("output");
    _mapsPath = _dir.file("maps");
    // GLib writes debug lines to stdout and warnings to stderr: keep both.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
    g_subprocess_launcher_set_stdout_file_path(launcher, _logPath.c_str());
    g_subprocess_launcher_setenv(launcher, "G_MESSAGES_DEBUG", "Harbright", TRUE);
    g_subprocess_launcher_setenv(launcher, "HARBRIGHT_TEST_LOCK_PORT", std::to_string(port).c_str(), TRUE);
    // GTK loads the probe into the started program itself, where it writes to the file named in
    // the next line.
    g_subprocess_launcher_setenv(launcher, "GTK_MODULES", HARBRIGHT_MAP_PROBE, TRUE);
    g_subprocess_launcher_setenv(launcher, "HARBRIGHT_MAP_LOG", _mapsPath.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "NO_AT_BRIDGE", "1", TRUE);
    // The bundle must find its libraries through its own run path, without help from the test's
    // environment.
    g_subprocess_launcher_unsetenv(launcher, "LD_LIBRARY_PATH");
    test::isolateBundleEnvironment(launcher, _dir.file("home"));
    // Runs after the settings above and before the spawn, so it can replace variables and write
    // files the program reads as it starts.
    if (prepare) prepare(launcher, _dir.file("home"));
    // The first place is held for the program's path. The array keeps bare pointers, so program
    // and args must stay alive until the spawn.
    std::vector<const char*> argv{nullptr};
    std::string program = bundle + "/harbright-launcher";
    argv[0] = program.c_str();
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    _process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    // Records the failure but lets the constructor finish; the destructor accepts the null
    // process.
    if (!_process) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }

  // Waiting after the forced end reaps the child before the members go, so the scratch folder is
  // not removed under a running program. Only the launcher's own process is ended here: one it
  // detached is left to the test.
  ~Launcher() {
    if (_process) {
      if (!exited()) g_subprocess_force_exit(_process);
      g_subprocess_wait(_process, nullptr, nullptr);
      g_object_unref(_process);
    }
  }

  // Empty once the program has ended and been reaped, since GLib then has no identifier to give.
  std::string pid() const { return g_subprocess_get_identifier(_process) ? g_subprocess_get_identifier(_process) : ""; }
  // The file may not be there yet right after the spawn, which counts as an empty log so that
  // polling can go on.
  std::string log() const { return g_file_test(_logPath.c_str(), G_FILE_TEST_EXISTS) ? readFile(_logPath) : ""; }
  // The probe's lines: "map <w> <h>" and "focus", in order.
  std::vector<std::string> events() const {
    return g_file_test(_mapsPath.c_str(), G_FILE_TEST_EXISTS) ? lines(readFile(_mapsPath)) : std::vector<std::string>{};
  }
  // One entry per mapping, so the size tells how often a window was shown; focus and pixel lines
  // are left out.
  std::vector<std::string> maps() const {
    std::vector<std::string> out;
    for (auto& line : events()) {
      if (line.rfind("map ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Whether the window got the focus after its last map (other suites' windows
  // on the same display may take it away again later).
  bool focusedAfterLastMap() const {
    auto all = events();
    // Reads backwards and stops at whichever comes first: map, focus gives true, while map, focus,
    // map gives false, as that focus belongs to the earlier map.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (*it == "focus") return true;
      if (it->rfind("map ", 0) == 0) return false;
    }
    return false;
  }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Reads the log anew on each try and gives up after 20 seconds with false, so callers assert on
  // it and print the log.
  bool waitLogged(const std::string& text) const {
    return runUntil([&] { return logged(text); }, 20000);
  }

  bool exited() const {
    // The identifier goes once the child has been reaped.
    return g_subprocess_get_identifier(_process) == nullptr;
  }
  // Has a meaning only after the program has ended, so the tests assert exited() first.
  int exitStatus() const { return g_subprocess_get_exit_status(_process); }

  // The main window's X id ("Harbright" once the core titled it; visible,
  // since the tray icon's own stand-in window may carry the same title).
  std::string window() const {
    // Polls, because the search finds nothing until the window is both visible and titled. The
    // anchors demand the exact title, and the first match is taken. After 10 seconds without one
    // the id stays empty, which callers must check before using it.
    std::string id;
    runUntil(
        [&] {
          auto found = lines(
              output({"xdotool", "search", "--all", "--onlyvisible", "--pid", _pid(), "--name", "^Harbright$"}));
          if (!found.empty()) id = found.front();
          return !id.empty();
        },
        10000);
    return id;
  }

 private:
  std::string _pid() const { return pid(); }

  // Holds the log files and the home. As a member it is removed only after the destructor's body
  // has waited for the process.
  TempDir _dir;
  std::string _logPath;
  std::string _mapsPath;
  // An owned reference, or null if the spawn failed.
  GSubprocess* _process = nullptr;
};

// The entry-point arguments the core logged, in order.
std::vector<std::string> loggedArguments(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : lines(log)) {
    auto at = line.find("argument ");
    if (at == std::string::npos) continue;
    auto open = line.find('"', at);
    // Takes what lies between the first quote after the word and the last quote of the line, so
    // quotes within an argument survive. An argument logged as "" has length 0 and is kept as an
    // empty string, not skipped.
    out.push_back(line.substr(open + 1, line.rfind('"') - open - 1));
  }
  return out;
}

std::string xprop(const std::string& window, const std::string& property) {
  return output({"xprop", "-id", window, property});
}

// Asks a window to close as the window manager does for its close button.
void requestClose(const std::string& window) {
  // A connection of its own, closed again below, as the window belongs to another process.
  Display* display = XOpenDisplay(nullptr);
  // A fatal assertion leaves only this helper, not the test that called it, and it needs the
  // function to return void.
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  // The id is the decimal text that xdotool printed, as window() returns it.
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // The protocol message only asks: the program gets to decide what closing means, which is how it
  // can hide instead of ending. Destroying the window or killing its client would bypass that.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// True only while the window and its ancestors are mapped, so a minimised window and a hidden one
// both give false.
bool viewable(const std::string& window) {
  return output({"xwininfo", "-id", window}).find("Map State: IsViewable") != std::string::npos;
}

TEST(Launcher, HeaderBarOnlyUnderGnomeShellOrOffX11) {
  struct Case {
    gboolean x11;
    const char* wm;
    gboolean headerBar;
  };
  // The name must match exactly: other case or a trailing space is not GNOME Shell. Off X11 the
  // name does not matter.
  const Case cases[] = {
      {TRUE, "GNOME Shell", TRUE},   {TRUE, "Openbox", FALSE}, {TRUE, "gnome shell", FALSE},
      {TRUE, "GNOME Shell ", FALSE}, {TRUE, nullptr, FALSE},   {FALSE, nullptr, TRUE},
      {FALSE, "Openbox", TRUE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(my_application_uses_header_bar(c.x11, c.wm), c.headerBar) << (c.wm ? c.wm : "(none)") << " x11=" << c.x11;
  }
}

TEST(Launcher, RunPathIsTheLibFolderBesideIt) {
  auto dynamic = output({"readelf", "-d", bundleDir() + "/harbright-launcher"});
  // $ORIGIN stands for the folder of the executable, so the libraries are found wherever the
  // bundle lies. The tag matters too: the loader searches LD_LIBRARY_PATH before a RUNPATH but
  // after an RPATH.
  EXPECT_NE(dynamic.find("(RUNPATH)            Library runpath: [$ORIGIN/lib]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos);
}

TEST(Launcher, NormalStartHandsOnTheArgumentsAndMapsOnceAtThePreparedSize) {
  // The argument with a space and the empty one would show any splitting, joining or dropping on
  // the way to the core.
  Launcher app(test::freeLoopbackPort(), {"a", "b c", ""});
  ASSERT_TRUE(app.waitLogged("first frame")) << app.log();
  EXPECT_EQ(loggedArguments(app.log()), (std::vector<std::string>{"a", "b c", ""}));
  ASSERT_TRUE(runUntil([&] { return !app.maps().empty(); }, 10000));
  // Gives a second map time to appear; the comparison below then proves that there was one map
  // only, already at its final size.
  runFor(500);
  EXPECT_EQ(app.maps(), std::vector<std::string>{"map 1320 820"});

  std::string window = app.window();
  ASSERT_FALSE(window.empty());
  // Openbox is not GNOME Shell: the window manager draws a plain title bar.
  // A header bar would turn the manager's decorations off through the Motif
  // hints and draw client-side frame extents.
  EXPECT_NE(xprop(window, "_MOTIF_WM_HINTS").find("not found"), std::string::npos);
  EXPECT_EQ(xprop(window, "_GTK_FRAME_EXTENTS").find("_GTK_FRAME_EXTENTS(CARDINAL)"), std::string::npos);
  EXPECT_NE(xprop(window, "WM_NORMAL_HINTS").find("minimum size: 900 by 620"), std::string::npos)
      << xprop(window, "WM_NORMAL_HINTS");
  EXPECT_TRUE(runUntil([&] { return app.focusedAfterLastMap(); }, 5000));
}

// The server fills the window at its map, before the first frame of GTK's
// own: with the theme's page colour, not black.
TEST(Launcher, TheFirstPixelsAfterTheMapAreThePageColour) {
  struct Case {
    const char* themeMode;  // none: no preference stored (the desktop's light)
    const char* page;
  };
  const Case cases[] = {{nullptr, "pixel f6f8fb"}, {"dark", "pixel 0d1117"}, {"light", "pixel f6f8fb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.themeMode ? c.themeMode : "(none)");
    Launcher app(test::freeLoopbackPort(), {}, bundleDir(), [&](GSubprocessLauncher*, const std::string& home) {
      // Leaves the home without a preference file, for the case of a first start.
      if (!c.themeMode) return;
      std::string dir = home + "/.config/HarbrightDesktop";
      g_mkdir_with_parents(dir.c_str(), 0700);
      // The stream is a temporary, so the file is closed at the end of this statement, before the
      // program is spawned.
      std::ofstream(dir + "/appearance.json") << "{\"themeMode\":\"" << c.themeMode << "\"}";
    });
    // Waits for the pixel line rather than the map, since the probe writes it after the map and
    // the checks below need both.
    ASSERT_TRUE(runUntil(
        [&] {
          auto all = app.events();
          return std::any_of(all.begin(), all.end(),
                             [](const std::string& line) { return line.rfind("pixel ", 0) == 0; });
        },
        20000))
        << app.log();
    auto all = app.events();
    auto map = std::find(all.begin(), all.end(), "map 1320 820");
    ASSERT_NE(map, all.end());
    ASSERT_NE(map + 1, all.end());
    // The colour must be the very next event after the map; anything logged in between fails the
    // test.
    EXPECT_EQ(*(map + 1), c.page);
  }
}

// The descriptors of the process that a child would inherit, with their targets.
std::vector<std::string> inheritableDescriptors(const std::string& pid) {
  std::string fdinfo = "/proc/" + pid + "/fdinfo";
  std::vector<std::string> inheritable;
  GDir* dir = g_dir_open(fdinfo.c_str(), 0, nullptr);
  // An unreadable process gives an entry instead of an empty list, so the test that expects no
  // entries fails rather than passing unseen.
  if (!dir) return {"no " + fdinfo};
  while (const char* name = g_dir_read_name(dir)) {
    // Standard input, output and error are meant to be inherited.
    if (std::stoi(name) <= 2) continue;
    std::ifstream in(fdinfo + "/" + name);
    std::string key, flags;
    // Reads the file word by word until the "flags:" key, whose next word is the value.
    while (in >> key) {
      if (key == "flags:") {
        in >> flags;
        break;
      }
    }
    if (flags.empty()) continue;  // closed meanwhile: a transient descriptor of the running program
    // The flags are printed in octal. 02100002 has the close-on-exec bit and is skipped, while
    // 0100002 lacks it and is listed.
    if ((std::stoul(flags, nullptr, 8) & 02000000) == 0) {  // O_CLOEXEC
      gchar* target = g_file_read_link(("/proc/" + pid + "/fd/" + name).c_str(), nullptr);
      inheritable.push_back(std::string(name) + " -> " + (target ? target : "?"));
      g_free(target);
    }
  }
  g_dir_close(dir);
  // set_intersection in the caller needs both lists in the same order, and a folder listing
  // promises none.
  std::sort(inheritable.begin(), inheritable.end());
  return inheritable;
}

TEST(Launcher, NoDescriptorOfTheProcessReachesAChild) {
  Launcher app(test::freeLoopbackPort(), {});
  ASSERT_TRUE(app.waitLogged("first frame")) << app.log();
  // GIO's MIME cache is opened for a moment without close-on-exec while the
  // window loads its images (children are spawned with every other
  // descriptor closed); only one that stays open is a leak.
  std::vector<std::string> first = inheritableDescriptors(app.pid());
  std::vector<std::string> inheritable;
  // Two looks 500 ms apart, and only what is in both counts. Entries hold number and target, so a
  // number that was closed and reused for another file does not match. An empty first look settles
  // it without the wait.
  if (!first.empty()) {
    runFor(500);
    std::vector<std::string> second = inheritableDescriptors(app.pid());
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(inheritable));
  }
  std::string list;
  for (const auto& entry : inheritable) list += entry + "\n";
  EXPECT_TRUE(inheritable.empty()) << list;
}

TEST(Launcher, ABackgroundStartNeverMapsTheWindow) {
  struct Case {
    const char* arg;
    bool hidden;
  };
  // Case is ignored but blanks are not trimmed, so the last entry is an ordinary argument and the
  // window shows.
  const Case cases[] = {
      {"--background", true}, {"--BACKGROUND", true}, {"--BackGround", true}, {" --background", false}};
  for (const auto& c : cases) {
    // The leading "x" shows that the switch counts in a later place, not only as the first
    // argument.
    Launcher app(test::freeLoopbackPort(), {"x", c.arg});
    ASSERT_TRUE(app.waitLogged("first frame")) << app.log();
    if (c.hidden) {
      EXPECT_TRUE(app.logged("first frame, kept hidden")) << c.arg;
      // Nothing can signal that a map will not come, so the test allows time for a late one before
      // looking.
      runFor(700);
      EXPECT_TRUE(app.maps().empty()) << c.arg;
    } else {
      EXPECT_TRUE(runUntil([&] { return app.maps().size() == 1; }, 10000)) << c.arg;
    }
  }
}

TEST(Launcher, ASecondStartBringsUpTheFirstAndEndsWithoutAWindow) {
  // Shared by both starts: the port is the lock that tells the second one that the first is
  // running.
  uint16_t port = test::freeLoopbackPort();
  Launcher first(port, {});
  ASSERT_TRUE(runUntil([&] { return first.maps().size() == 1; }, 20000)) << first.log();
  std::string window = first.window();
  ASSERT_FALSE(window.empty());
  // Minimised first, so that bringing the window up leaves a trace: a second map in the probe's
  // log.
  output({"xdotool", "windowminimize", "--sync", window});
  // The window manager sets the state in its own time, so it is polled; the second start must not
  // come before it.
  ASSERT_TRUE(
      runUntil([&] { return xprop(window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));

  Launcher second(port, {});
  ASSERT_TRUE(runUntil([&] { return second.exited(); }, 20000)) << second.log();
  EXPECT_EQ(second.exitStatus(), 0);
  EXPECT_TRUE(second.logged("another instance is running"));
  // The second start has to end before it builds any interface, not merely close its window
  // quickly.
  EXPECT_FALSE(second.logged("first frame"));
  EXPECT_TRUE(second.maps().empty());

  // Restored (mapped again) and focused.
  EXPECT_TRUE(runUntil([&] { return first.maps().size() == 2; }, 10000));
  EXPECT_EQ(xprop(window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  EXPECT_TRUE(runUntil([&] { return first.focusedAfterLastMap(); }, 5000));
  EXPECT_FALSE(first.exited());
}

TEST(Launcher, CloseHidesToTheTrayAndTheTrayExitEndsTheProgramAndFreesTheLock) {
  // Has to be on the bus before the program starts, so that the tray icon finds a host to register
  // with.
  test::FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  uint16_t port = test::freeLoopbackPort();
  Launcher app(port, {});
  ASSERT_TRUE(runUntil([&] { return app.maps().size() == 1; }, 20000)) << app.log();
  std::string window = app.window();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(watcher.waitForItem(20000)) << "the tray icon never registered\n" << app.log();
  auto entries = watcher.waitForMenu(7);
  // Guards the fixed places used below: 3 and 4 for start and stop all, 6 for the exit.
  ASSERT_EQ(entries.size(), 7u) << app.log();
  EXPECT_EQ(entries[6].label, "Exit application");
  EXPECT_FALSE(entries[3].enabled) << "start all waits for the controller";
  EXPECT_FALSE(entries[4].enabled) << "stop all waits for the controller";

  requestClose(window);
  ASSERT_TRUE(runUntil([&] { return !viewable(window); }, 10000)) << "closing did not hide the window";
  // Leaves time for a wrongly triggered exit to finish, so that the two checks below see a program
  // that really stays.
  runFor(500);
  EXPECT_FALSE(app.exited());
  EXPECT_TRUE(test::acceptsConnections(port)) << "the hidden program still holds the lock";

  watcher.click(entries[6].id);
  ASSERT_TRUE(runUntil([&] { return app.exited(); }, 30000)) << app.log();
  EXPECT_EQ(app.exitStatus(), 0);
  EXPECT_FALSE(test::acceptsConnections(port)) << "the lock port is still taken";
}

// The panel that hosts the tray icon quits while the window is hidden to it:
// the window comes back minimised, so the task bar holds it.
TEST(Launcher, WhenTheTrayHostQuitsTheHiddenWindowComesBackMinimised) {
  // Held by pointer so that the test can end the tray host in the middle, while the program runs.
  auto watcher = std::make_unique<test::FakeStatusNotifierWatcher>();
  ASSERT_TRUE(watcher->owned());
  Launcher app(test::freeLoopbackPort(), {});
  ASSERT_TRUE(runUntil([&] { return app.maps().size() == 1; }, 20000)) << app.log();
  std::string window = app.window();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(watcher->waitForItem(20000)) << "the tray icon never registered\n" << app.log();
  requestClose(window);
  ASSERT_TRUE(runUntil([&] { return !viewable(window); }, 10000)) << "closing did not hide the window";

  // Takes the tray host off the bus, as a quitting panel does. This comes only after the window is
  // hidden, since that is the state to be rescued.
  watcher.reset();
  EXPECT_TRUE(runUntil([&] { return xprop(window, "WM_STATE").find("Iconic") != std::string::npos; }, 10000))
      << xprop(window, "WM_STATE") << app.log();
  // Minimised means known to the window manager but still not drawn, so the window must not pop up
  // in front of the user.
  EXPECT_FALSE(viewable(window));
  EXPECT_FALSE(app.exited());
}

// The fake tunnel client's "run" lines: "<ms> <pid> tunnel-client run --profile <name>".
std::vector<pid_t> tunnelRuns(const std::string& callLog) {
  std::vector<pid_t> pids;
  if (!g_file_test(callLog.c_str(), G_FILE_TEST_EXISTS)) return pids;
  for (const auto& line : lines(readFile(callLog))) {
    // The fake logs its other calls too, such as the listing of profiles; only runs stand for a
    // started tunnel.
    if (line.find(" run --profile ") == std::string::npos) continue;
    auto first = line.find(' ');
    // The pid lies between the first two blanks: in "1200 4321 tunnel-client run" the blanks are
    // at 4 and 9, so 9 - 4 - 1 = 4 characters from 5 on give 4321.
    pids.push_back(static_cast<pid_t>(std::stoi(line.substr(first + 1, line.find(' ', first + 1) - first - 1))));
  }
  return pids;
}

TEST(Launcher, AnAutoStartProjectComesUpAndItsTunnelOutlivesTheTrayExit) {
  test::FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  uint16_t port = test::freeLoopbackPort();
  uint16_t healthPort = test::freeLoopbackPort();
  // Declared before the launcher, so the scenarios and the call log are still there while the
  // program ends.
  TempDir fakes;
  const std::string callLog = fakes.file("calls.log");
  const std::string fakesBin = HARBRIGHT_FAKES_BIN_DIR;
  Launcher app(port, {}, bundleDir(), [&](GSubprocessLauncher* launcher, const std::string& home) {
    const std::string profileFile = home + "/demo.yaml";
    // The test picks the health port and hands it over in the profile, so it knows where the
    // tunnel must listen.
    test::writeFile(profileFile, "health:\n  listen_addr: 127.0.0.1:" + std::to_string(healthPort) + "\n");
    nlohmann::json tunnel = {{"profilesList", {{"stdout", "demo\t" + profileFile + "\n"}}}, {"callLog", callLog}};
    test::writeFile(fakes.file("tunnel.json"), tunnel.dump());
    test::writeFile(fakes.file("serena.json"), "{}");
    g_mkdir_with_parents((home + "/app").c_str(), 0700);
    g_mkdir_with_parents((home + "/.config/HarbrightDesktop").c_str(), 0700);
    // AutoStart without a delay brings the tunnel up with no click, and AutoRestart is off because
    // the test later counts exactly one run.
    nlohmann::json project = {{"Id", "p-1"},
                              {"Name", "Demo"},
                              {"ProjectPath", home + "/app"},
                              {"LaunchSerenaSeparately", false},
                              {"TunnelExecutable", fakesBin + "/tunnel-client"},
                              {"TunnelProfile", "demo"},
                              {"TunnelArguments", "run --profile {profile}"},
                              {"StartupDelaySeconds", 0},
                              {"AutoStart", true},
                              {"AutoRestart", false}};
    test::writeFile(home + "/.config/HarbrightDesktop/projects.json", nlohmann::json::array({project}).dump());
    // The fakes come first in the search path, so a tool looked up by name resolves to its fake
    // before an installed one.
    g_subprocess_launcher_setenv(launcher, "PATH", (fakesBin + ":/usr/bin:/bin").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "FAKE_TUNNEL_CLIENT_SCENARIO", fakes.file("tunnel.json").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "FAKE_SERENA_SCENARIO", fakes.file("serena.json").c_str(), TRUE);
  });
  ASSERT_TRUE(runUntil([&] { return tunnelRuns(callLog).size() == 1; }, 30000)) << app.log();
  const pid_t tunnel = tunnelRuns(callLog).front();
  // A run line proves only that the process started; the listener shows that it is serving before
  // the program is told to exit.
  ASSERT_TRUE(test::waitForListener(healthPort, 20000)) << "the project's tunnel never served its health address";
  ASSERT_TRUE(watcher.waitForItem(20000)) << app.log();
  auto entries = watcher.waitForMenu(7);
  ASSERT_EQ(entries.size(), 7u) << app.log();

  watcher.click(entries[6].id);
  ASSERT_TRUE(runUntil([&] { return app.exited(); }, 30000)) << app.log();
  EXPECT_EQ(app.exitStatus(), 0);
  EXPECT_FALSE(test::acceptsConnections(port)) << "the lock port is still taken";
  // Closing the manager is not stopping the projects: the detached tunnel runs on.
  runFor(500);
  // Signal 0 delivers nothing and only asks whether the process exists. The health port below
  // shows that it also still answers.
  EXPECT_EQ(kill(tunnel, 0), 0) << "the tunnel ended with the program";
  EXPECT_TRUE(test::acceptsConnections(healthPort));
  EXPECT_EQ(tunnelRuns(callLog).size(), 1u);

  // A new start takes the lock again.
  Launcher next(port, {});
  EXPECT_TRUE(next.waitLogged("first frame")) << next.log();
  EXPECT_TRUE(test::acceptsConnections(port));
  // The tunnel is detached from the launcher, whose destructor would not end it, so the test does.
  kill(tunnel, SIGKILL);
}

TEST(Launcher, TheBundleRunsAfterBeingMoved) {
  TempDir place;
  std::string moved = place.file("moved-bundle");
  int status = 0;
  // The archive mode keeps permissions and symbolic links, which the launcher and its libraries
  // need to run.
  output({"cp", "-a", bundleDir(), moved}, &status);
  ASSERT_EQ(status, 0);
  Launcher app(test::freeLoopbackPort(), {}, moved);
  ASSERT_TRUE(app.waitLogged("first frame")) << app.log();
  // The process's memory map names the file behind each loaded library. Reading it after the first
  // frame ensures that the plugin is loaded, and the moved path shows that it did not come from
  // the original folder.
  std::string maps = readFile("/proc/" + app.pid() + "/maps");
  EXPECT_NE(maps.find(moved + "/lib/libharbright-core.so"), std::string::npos);
  EXPECT_NE(maps.find(moved + "/lib/libharbright_window_control_plugin.so"), std::string::npos);
}

// The bundle with the update library beside it, a loopback feed and a
// restart command: the update found at 2 s is downloaded, announced, and
// applied once the program has been idle; the program then ends, and the
// library's restart runs after it.
TEST(Launcher, ADownloadedUpdateIsAppliedWhenIdleAndTheProgramEnds) {
  TempDir place;
  std::string moved = place.file("bundle");
  int status = 0;
  // Works on a copy, since the update library is added to the folder and the shared bundle must
  // stay as it is for the other tests.
  output({"cp", "-a", bundleDir(), moved}, &status);
  ASSERT_EQ(status, 0);
  output({"cp", test::fakeVelopackLibrary(), moved + "/velopack_libc_linux_x64_gnu.so"}, &status);
  ASSERT_EQ(status, 0);
  test::FakeVelopack velopack(place.path());
  std::string restarted = place.file("restarted");
  // Offers version 9.9.9 and names a shell command as the restart; the file which that command
  // writes is the proof that it ran.
  velopack.setScenario(
      {{"checkCode", 0}, {"version", "9.9.9"}, {"restartCommand", {"sh", "-c", "echo ran > " + restarted}}});
  // Has the fake desktop commands log their calls, which is where the notification is looked for
  // at the end.
  test::writeFile(place.file("desktop.json"), nlohmann::json{{"log", place.file("desktop.jsonl")}}.dump());
  uint16_t port = test::freeLoopbackPort();
  std::string feedPort = std::to_string(test::freeLoopbackPort());
  std::vector<std::pair<std::string, std::string>> environment{
      {"HARBRIGHT_UPDATE_URL", "http://127.0.0.1:" + feedPort + "/feed"},
      {"HARBRIGHT_TEST_ALLOW_LOOPBACK_UPDATE_FEED", "1"},
      {"FAKE_VELOPACK_SCENARIO", velopack.scenarioPath()},
      {"FAKE_VELOPACK_LOG", velopack.logPath()},
      {"FAKE_DESKTOP_COMMANDS_SCENARIO", place.file("desktop.json")},
      {"PATH", std::string(HARBRIGHT_FAKES_BIN_DIR) + "/desktop:" + g_getenv("PATH")}};
  // Started in the background, so no window is shown and nobody has to close one before the update
  // is applied.
  Launcher app(port, {"--background"}, moved, [&](GSubprocessLauncher* launcher, const std::string&) {
    for (const auto& [name, value] : environment)
      g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  });
  // 2 s to the check, then at most 20 s of idle ticks.
  ASSERT_TRUE(runUntil([&] { return app.exited(); }, 60000)) << app.log();
  EXPECT_EQ(app.exitStatus(), 0) << app.log();
  EXPECT_FALSE(test::acceptsConnections(port)) << "the lock port is still taken";
  // The restart runs only after the program has ended, so its file may appear a little later than
  // the exit.
  ASSERT_TRUE(runUntil([&] { return g_file_test(restarted.c_str(), G_FILE_TEST_EXISTS); }, 10000));
  EXPECT_EQ(readFile(restarted), "ran\n");

  auto calls = velopack.calls();
  ASSERT_GE(calls.size(), 2u);
  // The start-up hook came first, in the program's own process.
  EXPECT_EQ(calls[0]["fn"], "vpkc_app_set_auto_apply_on_startup");
  EXPECT_EQ(calls[0]["autoApply"], false);
  EXPECT_EQ(calls[1]["fn"], "vpkc_app_run");
  // On Linux the main thread's id equals the process id, so equal values show that the hook ran on
  // the main thread.
  EXPECT_EQ(calls[0]["pid"].get<long>(), calls[0]["thread"].get<long>());
  auto apply = std::find_if(calls.begin(), calls.end(),
                            [](const nlohmann::json& c) { return c["fn"] == "vpkc_wait_exit_then_apply_updates"; });
  // Stops here if the call was never made, as the checks below dereference the entry.
  ASSERT_NE(apply, calls.end()) << app.log();
  EXPECT_EQ((*apply)["silent"], true);
  EXPECT_EQ((*apply)["restart"], true);
  EXPECT_EQ((*apply)["restartArgsCount"], 0);
  // A prefix test: rfind from position 0 can only match at the very start.
  EXPECT_EQ((*apply)["asset"].get<std::string>().rfind("asset#", 0), 0u);
  // The program itself hands over the update and not some helper process, since the library waits
  // for the caller's end.
  EXPECT_EQ((*apply)["pid"], calls[0]["pid"]);
  EXPECT_TRUE(velopack.allReleasedOnce());
  EXPECT_NE(readFile(place.file("desktop.jsonl")).find("Harbright update ready"), std::string::npos);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
