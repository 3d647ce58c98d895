/*
 * Starts real programs and judges the launch from outside, through /proc, signals and the files
 * those programs write. The long-running children are killed at the end, but only after their
 * start time has been compared, because a bare pid may have passed to another process. Scripts
 * write to a temporary name and rename it, so a test that polls for the final name reads complete
 * content. The last test puts its own xdg-open on PATH to see how ShellService hands over a
 * target.
 */
#include "services/processes/detached_process_launcher.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process/process.h"
#include "fakes/fake_programs.h"
#include "services/processes/process_discovery_service.h"
#include "services/processes/shell_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;

// Field 6 of /proc/<pid>/stat: the session id.
long sessionOf(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream content;
  content << file.rdbuf();
  std::string stat = content.str();
  // The program name in field 2 stands in parentheses and may itself hold blanks or parentheses,
  // so counting starts after the last closing one.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first word read is field 3, the state: "42 (a b) S 1 42 42" yields S, 1, 42 and then the
  // session 42. For a process that is gone the field stays empty and stol throws.
  for (int index = 3; index <= 6; ++index) fields >> field;
  return std::stol(field);
}

std::vector<std::string> descriptorsOf(int pid) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor the program closes while it is listed is simply gone.
    std::error_code gone;
    auto target = std::filesystem::read_symlink(entry.path(), gone);
    if (!gone) out.push_back(entry.path().filename().string() + "->" + target.string());
  }
  // The directory is listed in no particular order; sorting makes the result comparable with a
  // fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

void endIfStillOurs(const LaunchedProcess& launched) {
  // Without a recorded start time nothing is signalled, since the pid alone does not prove that
  // this is still the launched process.
  if (launched.startTime && processStartTime(launched.pid) == launched.startTime) kill(launched.pid, SIGKILL);
}

TEST(DetachedProcessLauncherTest, AChildOutlivesItsStarterInItsOwnSessionWithNothingOfItsParent) {
  // A separate helper program does the launching and prints the child's pid, so the child can be
  // watched after its starter has exited.
  auto run = runCommand(CommandSpec{test::testHelper("detached-starter"), {"sleep", "30"}, std::nullopt, {}, {}},
                        10000);
  auto result = await(run);
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  int pid = std::stoi(result.stdoutText);
  LaunchedProcess launched{pid, processStartTime(pid)};

  // The starter has ended; the child runs on.
  EXPECT_TRUE(processExists(pid));
  // A session's id is the pid of the process that created it, so equality shows that the child
  // leads a session of its own.
  EXPECT_EQ(sessionOf(pid), pid);
  EXPECT_NE(getsid(0), pid);
  // The program may hold files of its own while it starts (sleep reads the
  // locale tables); what came from the parent would stay open for good.
  const std::vector<std::string> onlyNull{"0->/dev/null", "1->/dev/null", "2->/dev/null"};
  // Declared outside the lambda so that a failure prints the descriptors seen in the last round.
  std::vector<std::string> open;
  EXPECT_TRUE(test::runUntil(
      [&] {
        open = descriptorsOf(pid);
        return open == onlyNull;
      },
      5000))
      << testing::PrintToString(open);
  endIfStillOurs(launched);
}

TEST(DetachedProcessLauncherTest, EnvironmentAndWorkingDirectoryAreApplied) {
  test::TempDir dir;
  test::ScopedEnv inherited("HARBRIGHT_TEST_INHERITED", "inherited");
  // The script names its output relatively, so the file turns up in dir only if the working
  // directory was applied. The map holds just one variable, yet the inherited one must be printed
  // too: the map adds to the environment and does not replace it.
  auto launched = DetachedProcessLauncher::start(
      "/bin/sh",
      {"-c",
       "printf '%s|%s|%s' \"$HARBRIGHT_TEST_INHERITED\" \"$HARBRIGHT_TEST_SET\" \"$(pwd -P)\" > out.tmp && mv out.tmp "
       "out"},
      std::map<std::string, std::string>{{"HARBRIGHT_TEST_SET", "set value"}}, dir.path());
  EXPECT_GT(launched.pid, 0);
  ASSERT_TRUE(test::runUntil([&] { return g_file_test(dir.file("out").c_str(), G_FILE_TEST_EXISTS); }));
  // pwd -P prints the path with links resolved, so the expected path is resolved as well.
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(test::readFile(dir.file("out")), "inherited|set value|" + real);

  // Without an environment map the inherited one is used unchanged.
  auto plain = DetachedProcessLauncher::start(
      "/bin/sh", {"-c", "printf '%s' \"$HARBRIGHT_TEST_INHERITED\" > plain.tmp && mv plain.tmp plain"}, std::nullopt,
      dir.path());
  ASSERT_TRUE(test::runUntil([&] { return g_file_test(dir.file("plain").c_str(), G_FILE_TEST_EXISTS); }));
  EXPECT_EQ(test::readFile(dir.file("plain")), "inherited");
  (void)plain;
}

Task<bool> psSeesStill(ProcessDiscoveryService& discovery, int pid) {
  bool exists = co_await discovery.pidExists(pid);
  co_return exists;
}

TEST(DetachedProcessLauncherTest, AChildThatEndsIsReapedSoPsNoLongerSeesIt) {
  ProcessDiscoveryService discovery;
  auto launched = DetachedProcessLauncher::start("true", {}, std::nullopt, "/");
  // An ended child stays in the process table until it is waited for. Each round asks anew and
  // keeps the loop running meanwhile.
  bool gone = test::runUntil([&] { return !await(psSeesStill(discovery, launched.pid)); }, 10000);
  EXPECT_TRUE(gone);
}

TEST(DetachedProcessLauncherTest, TheStartTimeIdentifiesTheLaunch) {
  auto launched = DetachedProcessLauncher::start("sleep", {"30"}, std::nullopt, "/");
  ASSERT_TRUE(launched.startTime);
  EXPECT_EQ(processStartTime(launched.pid), launched.startTime);
  EXPECT_EQ(processStartTime(0), std::nullopt);
  endIfStillOurs(launched);
}

TEST(DetachedProcessLauncherTest, AProgramThatCannotStartThrows) {
  // The failure has to reach the caller from start itself, not show up later as a child that ended
  // early.
  EXPECT_THROW(DetachedProcessLauncher::start("/nonexistent/program", {}, std::nullopt, "/"), AppError);
}

TEST(ShellServiceTest, HandsTheTargetToXdgOpenAsOneArgument) {
  test::TempDir dir;
  test::writeFile(dir.file("xdg-open"),
                  "#!/bin/sh\nprintf '%s:%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                  "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
  ASSERT_EQ(chmod(dir.file("xdg-open").c_str(), 0700), 0);
  ShellService shell;
  {
    test::ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
    await(shell.open("https://example.test/a b?c=1;d"));
  }
  ASSERT_TRUE(test::runUntil([&] { return g_file_test(dir.file("opened").c_str(), G_FILE_TEST_EXISTS); }));
  EXPECT_EQ(test::readFile(dir.file("opened")), "1:https://example.test/a b?c=1;d");

  // This directory does not exist, so no opener can be found and the error must come out of the
  // awaited task.
  test::ScopedEnv noOpener("PATH", dir.file("empty").c_str());
  EXPECT_THROW(await(shell.open("https://example.test/")), AppError);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
