/*
 * Checks how the path of a running program is read from its /proc link, and whether its file is
 * still the one on disk. Real child processes supply the links, because the kernel appends "
 * (deleted)" to the target once the file is unlinked. A child has to be alive while its link is
 * read, so the RunningCopy stays in scope until the checks are done.
 */
#include "core/storage/executable_path.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::TempDir;

// A copy of sleep running under a name of our choosing, so its file can be
// removed or replaced while it runs.
class RunningCopy {
 public:
  explicit RunningCopy(const std::string& path) : _path(path) {
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    GError* error = nullptr;
    // The do-not-reap flag leaves the child to the destructor's waitpid; without it GLib would
    // reap the child itself.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &_pid, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // Until the exec, the child still runs the test program.
    std::string name = std::filesystem::path(path).filename().string();
    test::runUntil([&] {
      // The error_code overload returns an empty path on failure, so the wait goes on instead of
      // throwing.
      std::error_code ignored;
      return std::filesystem::read_symlink(link(), ignored).string().find(name) != std::string::npos;
    });
  }
  ~RunningCopy() {
    // After a failed spawn _pid is still 0, and kill(0, SIGKILL) would hit the whole process
    // group, this test included.
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  std::string link() const { return "/proc/" + std::to_string(_pid) + "/exe"; }

 private:
  std::string _path;
  GPid _pid = 0;
};

TEST(ExecutablePathTest, TheRunningProgramIsThisTest) {
  auto exe = runningExecutable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_FALSE(exe->deleted);
  EXPECT_TRUE(exe->path.ends_with("/" HARBRIGHT_SUITE_EXECUTABLE)) << exe->path;
  // Compares the files themselves by device and inode, not the spelling of their paths.
  EXPECT_TRUE(std::filesystem::equivalent(exe->path, "/proc/self/exe"));
}

TEST(ExecutablePathTest, AFileRemovedOrReplacedWhileRunningIsMarkedDeleted) {
  TempDir dir;
  {
    RunningCopy copy(dir.file("tool"));
    std::filesystem::remove(dir.file("tool"));
    auto exe = readExecutableLink(copy.link());
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->deleted);
    EXPECT_EQ(exe->path, dir.file("tool"));
  }
  {
    // An update that renames a new file over the old one.
    RunningCopy copy(dir.file("updated"));
    test::writeFile(dir.file("new"), "#!/bin/sh\n");
    // The old file loses its only name although the path exists again, so testing whether the path
    // exists would not reveal the replacement.
    std::filesystem::rename(dir.file("new"), dir.file("updated"));
    auto exe = readExecutableLink(copy.link());
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->deleted);
    EXPECT_EQ(exe->path, dir.file("updated"));
  }
}

TEST(ExecutablePathTest, AFileThatIsReallyNamedWithTheMarkIsNotDeleted) {
  TempDir dir;
  // The real name ends like the kernel's mark, so the text of the link alone cannot settle the
  // question.
  RunningCopy copy(dir.file("tool (deleted)"));
  auto exe = readExecutableLink(copy.link());
  ASSERT_TRUE(exe.has_value());
  EXPECT_FALSE(exe->deleted);
  EXPECT_EQ(exe->path, dir.file("tool (deleted)"));
}

TEST(ExecutablePathTest, AnUnreadableLinkGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(readExecutableLink(dir.file("missing")).has_value());
  // This path exists but is not a symbolic link, so reading it as one fails just like the missing
  // path.
  test::writeFile(dir.file("plain"), "x");
  EXPECT_FALSE(readExecutableLink(dir.file("plain")).has_value());
}

TEST(ExecutablePathTest, DirectoryAndFixedSource) {
  struct Case {
    std::string path, directory;
  };
  // The root keeps its slash instead of becoming empty, and a bare name gives the current
  // directory.
  for (const auto& c :
       std::vector<Case>{{"/opt/h/harbright-launcher", "/opt/h"}, {"/harbright", "/"}, {"harbright", "."}}) {
    EXPECT_EQ((ExecutablePath{c.path, false}.directory()), c.directory) << c.path;
  }
  auto source = fixedExecutablePath("/x/y", true);
  auto exe = source();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->path, "/x/y");
  EXPECT_TRUE(exe->deleted);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
