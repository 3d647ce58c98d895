#include "core/process/bounded_command.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "core/process/start_pacer.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

CommandSpec shell(const std::string& script) {
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

TEST(BoundedCommandTest, CapturesExitCodeAndCapsEachStream) {
  auto result = test::await(runBoundedCommand(shell("head -c 300000 /dev/zero | tr '\\0' a; echo oops >&2; exit 3"),
                                              BoundedCommandLimits{10000, 1000}));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.stdoutText, std::string(1000, 'a'));
  EXPECT_EQ(result.stderrText, "oops\n");
}

TEST(BoundedCommandTest, RemovedVariablesDoNotReachTheChild) {
  test::ScopedEnv key("CONTROL_PLANE_API_KEY", "secret-value");
  CommandSpec spec = shell("echo \"[${CONTROL_PLANE_API_KEY-unset}]\"");
  spec.removedEnvironment = {"CONTROL_PLANE_API_KEY"};
  EXPECT_EQ(test::await(runBoundedCommand(spec, {})).stdoutText, "[unset]\n");
}

TEST(BoundedCommandTest, ATimeOutKillsTheWholeProcessGroup) {
  test::TempDir scratch;
  std::string pidFile = scratch.file("helper.pid");
  auto task = runBoundedCommand(shell("sleep 300 & echo $! > " + pidFile + "; wait"), BoundedCommandLimits{300, 1024},
                                "The installer did not finish within 180 seconds.");
  try {
    test::await(task);
    FAIL() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "The installer did not finish within 180 seconds.");
  }
  pid_t helper = std::stoi(test::readFile(pidFile));
  EXPECT_TRUE(test::runUntil([helper] { return !processExists(helper); }, 5000)) << "the helper outlived its group";
}

std::string startFailure(Task<CommandResult> task) {
  try {
    test::await(task);
  } catch (const TimeoutError&) {
    return "a time-out";
  } catch (const AppError& error) {
    return error.what();
  }
  return "started";
}

// What GLib's own spawn says of a start that fails, as our sentence would
// carry it.
std::string glibStartFailure(const CommandSpec& spec) {
  std::vector<const gchar*> argv{spec.program.c_str()};
  for (const auto& arg : spec.args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  const gboolean started = g_spawn_async(
      spec.workingDirectory ? spec.workingDirectory->c_str() : nullptr, const_cast<gchar**>(argv.data()), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid, &error);
  if (started) {
    g_spawn_close_pid(pid);
    return "started";
  }
  std::string text = "Could not start " + spec.program + ": " + error->message + ".";
  g_error_free(error);
  return text;
}

// Our own start (posix_spawn) says what GLib's spawn says of the same failure.
TEST(BoundedCommandTest, AProgramThatCannotStartFailsAsGlibsSpawnWould) {
  test::TempDir dir;
  test::writeFile(dir.file("plain"), "not a program\n");
  std::vector<CommandSpec> specs = {
      CommandSpec{"/nonexistent/uv", {}, {}, {}, {}}, CommandSpec{"harbright-no-such-program", {}, {}, {}, {}},
      CommandSpec{dir.file("plain"), {}, {}, {}, {}}, CommandSpec{"/bin/true", {}, dir.file("missing"), {}, {}},
      CommandSpec{"/bin/true", {}, dir.file("plain"), {}, {}}};
  for (const auto& spec : specs) {
    const std::string ours = startFailure(runBoundedCommand(spec, {}));
    EXPECT_EQ(ours, glibStartFailure(spec)) << spec.program;
    EXPECT_EQ(ours, startFailure(runCommand(spec, 5000))) << spec.program;
  }
  EXPECT_EQ(startFailure(runBoundedCommand(CommandSpec{"/bin/true", {}, dir.file("missing"), {}, {}}, {})),
            "Could not start /bin/true: Failed to change to directory \u201c" + dir.file("missing") +
                "\u201d (No such file or directory).");
}

// A bare name is found on the child's own PATH, and the child starts with the
// signals it may meet at their defaults, none blocked.
TEST(BoundedCommandTest, TheChildsPathFindsTheProgramAndItsSignalsAreAtTheirDefaults) {
  test::TempDir dir;
  const std::string probe = dir.file("harbright-path-probe");
  test::writeFile(probe, "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/self/status\n");
  ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction pipeBefore {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignored, &pipeBefore), 0);
  CommandSpec spec{"harbright-path-probe", {}, {}, {{"PATH", dir.path() + ":/usr/bin:/bin"}}, {}};
  auto result = test::await(runBoundedCommand(spec, {}));
  sigaction(SIGPIPE, &pipeBefore, nullptr);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  auto maskOf = [&](const std::string& field) -> unsigned long long {
    auto at = result.stdoutText.find(field + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(result.stdoutText.substr(at + field.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(maskOf("SigBlk"), 0u) << result.stdoutText;
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    EXPECT_EQ(maskOf("SigIgn") & (1ULL << (signal - 1)), 0u) << signal << "\n" << result.stdoutText;
  }
}

// Notes the monotonic time at which a turn came.
Task<void> noteTurn(Task<void> turn, gint64* at) {
  co_await turn;
  *at = g_get_monotonic_time();
}

// Starts that fall due together get turns a spacing apart, in order; the
// first has its turn at once.  Turns are compared with the time they were
// asked for, never with each other's wake-ups: a loaded machine may wake
// the loop late and hand out two due turns in one dispatch.
TEST(PacedStartTest, StartsDueTogetherGetTurnsASpacingApart) {
  test::runFor(2 * kPacedStartSpacingMs);  // no earlier turn is still near
  const gint64 asked = g_get_monotonic_time();
  std::vector<Task<void>> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(pacedStart());
  EXPECT_TRUE(turns[0].done());
  for (std::size_t i = 1; i < turns.size(); ++i) EXPECT_FALSE(turns[i].done()) << i;
  std::vector<gint64> at(turns.size(), 0);
  std::vector<Task<void>> noted;
  for (std::size_t i = 0; i < turns.size(); ++i) noted.push_back(noteTurn(turns[i], &at[i]));
  ASSERT_TRUE(
      test::runUntil([&] { return std::all_of(noted.begin(), noted.end(), [](auto& n) { return n.done(); }); }, 5000));
  for (std::size_t i = 1; i < turns.size(); ++i) {
    EXPECT_GE(at[i] - asked, gint64(i * kPacedStartSpacingMs) * 1000) << i;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
