#include "core/process/bounded_command.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "support/loop.h"

namespace harbright {
namespace {

using test::await;

CommandSpec shell(const std::string& script) { return CommandSpec{"sh", {"-c", script}, std::nullopt, {}, {}}; }

TEST(BoundedCommandTest, KeepsAtMostTheCapOfEachStreamAndStillEnds) {
  // Far more than a pipe holds: the child would block if the rest were not drained.
  CommandResult result = await(runCommandBounded(
      shell("head -c 300000 /dev/zero | tr '\\0' a; printf 'e%.0s' $(seq 1 20) >&2; exit 3"), 10000, "", 1000));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.stdoutText, std::string(1000, 'a'));
  EXPECT_EQ(result.stderrText, std::string(20, 'e'));
}

TEST(BoundedCommandTest, TimeOutKillsTheChildWithTheGivenText) {
  test::TempDir dir;
  const std::string pidFile = dir.file("pid");
  try {
    await(runCommandBounded(shell("echo $$ > '" + pidFile + "'; exec sleep 30"), 300, "It took too long.", 100));
    FAIL() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "It took too long.");
  }
  EXPECT_FALSE(processExists(std::stoi(test::readFile(pidFile))));
  EXPECT_THROW(await(runCommandBounded(CommandSpec{"/nonexistent/program", {}, std::nullopt, {}, {}}, 0, "", 10)),
               AppError);
}

}  // namespace
}  // namespace harbright
