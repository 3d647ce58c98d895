#include "core/process/bounded_command.h"

#include <gtest/gtest.h>

#include "core/process/process.h"
#include "support/loop.h"

namespace harbright {
namespace {

CommandSpec shell(const std::string& script) {
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

TEST(BoundedCommandTest, CapturesExitCodeAndCapsEachStream) {
  auto result = test::await(runBoundedCommand(
      shell("head -c 300000 /dev/zero | tr '\\0' a; echo oops >&2; exit 3"), BoundedCommandLimits{10000, 1000}));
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

TEST(BoundedCommandTest, AProgramThatCannotStartFails) {
  CommandSpec spec;
  spec.program = "/nonexistent/uv";
  EXPECT_THROW(test::await(runBoundedCommand(spec, {})), AppError);
}

}  // namespace
}  // namespace harbright
