/*
 * Covers where application files live, how they are replaced on disk and how paths are turned into
 * text. The path tests set environment variables and then compare the derived locations. The file
 * tests write through writeFileAtomically and inspect content, mode and leftover names, because a
 * save goes through a temporary sibling that is renamed over the target. Errors surface as
 * AppError, for ensureCreated only once result() is called on its task.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/storage/app_paths.h"
#include "core/storage/atomic_file.h"
#include "core/storage/path_text.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::ScopedEnv;
using test::TempDir;

TEST(AppPathsTest, DirectoryFollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // XDG_CONFIG_HOME wins when it has text; empty counts the same as unset and falls back to
  // .config under HOME. A relative value is neither normalized nor made absolute, so "rel//dir/"
  // gains just another slash and the folder name.
  const std::vector<Case> cases = {
      {"/x/conf", "/home/u", "/x/conf/HarbrightDesktop"},
      {"", "/home/u", "/home/u/.config/HarbrightDesktop"},
      {nullptr, "/home/u", "/home/u/.config/HarbrightDesktop"},
      {"rel//dir/", "/home/u", "rel//dir//HarbrightDesktop"},  // used unchanged
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    AppPaths paths = AppPaths::current();
    EXPECT_EQ(paths.directory(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(paths.logsDirectory(), c.expected + "/logs");
    EXPECT_EQ(paths.projectsFile(), c.expected + "/projects.json");
  }
}

TEST(AppPathsTest, WithoutHomeTheCurrentDirectoryIsTheBase) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(AppPaths::current().directory(), std::filesystem::current_path().string() + "/.config/HarbrightDesktop");
}

TEST(AppPathsTest, EnsureCreatedMakesParentsAndReportsFailure) {
  TempDir dir;
  AppPaths paths(dir.file("a/b/HarbrightDesktop"));
  Task<void> first = paths.ensureCreated();
  // The task has to be finished on return, since no event loop runs here to complete it and
  // result() is read straight away.
  ASSERT_TRUE(first.done());
  first.result();
  EXPECT_TRUE(std::filesystem::is_directory(paths.logsDirectory()));
  paths.ensureCreated().result();  // existing directories are no error

  // A regular file stands where a parent folder is needed, so creating anything beneath it must
  // fail whatever the user's permissions are.
  test::writeFile(dir.file("file"), "x");
  Task<void> blocked = AppPaths(dir.file("file/HarbrightDesktop")).ensureCreated();
  ASSERT_TRUE(blocked.done());
  // The failure stays in the task until result() rethrows it; the call to ensureCreated itself
  // does not throw.
  EXPECT_THROW(blocked.result(), AppError);
}

// Masks off the file type, leaving permission, set-id and sticky bits. stat follows links, so a
// link would report its target's mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Names come in directory order, which is unspecified; sort them before comparing more than one.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(AtomicFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  writeFileAtomically(path, "first");
  EXPECT_EQ(readWholeFile(path), "first");
  // Growing and then emptying the file shows that no bytes of an earlier version remain: the last
  // write leaves zero length, not a missing file.
  writeFileAtomically(path, "second, longer");
  EXPECT_EQ(readWholeFile(path), "second, longer");
  writeFileAtomically(path, "");
  EXPECT_EQ(readWholeFile(path), "");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFileTest, RemovesOnlyItsOwnStaleTemporarySiblings) {
  TempDir dir;
  const std::string target = dir.file("projects.json");
  // Creates a file and moves its access and modification times back by ageSeconds, so age can be
  // tested without waiting.
  auto make = [&](const std::string& name, int ageSeconds) {
    const std::string path = dir.file(name);
    test::writeFile(path, "partial");
    struct timespec times[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const int hour = 3600;
  // A leftover is removed only if it is old enough and its suffix is exactly six letters or
  // digits. The rows at 11 and 9 minutes bracket the age limit. The names kept for their form have
  // three, seven or sixteen characters, or six that include "_" and ".".
  make("projects.json.tmp-AbC123", hour);     // stale leftover
  make("projects.json.tmp-zz9ZZ9", 11 * 60);  // stale leftover
  make("projects.json.tmp-Fresh1", 0);        // a save in flight
  make("projects.json.tmp-nine00", 9 * 60);   // not old enough yet
  make("projects.json.tmp-abc", hour);        // not the writer's pattern
  make("projects.json.tmp-AbC1234", hour);
  make("projects.json.tmp-1734567890123456", hour);
  make("projects.json.tmp-ab_12.", hour);
  make("other.json.tmp-AbC123", hour);  // another target's
  ASSERT_EQ(::mkdir(dir.file("projects.json.tmp-Dir123").c_str(), 0700), 0);

  writeFileAtomically(target, "[]");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Sorting is by byte, so digits come before capitals and capitals before small letters, as in
  // the list expected below.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "other.json.tmp-AbC123", "projects.json", "projects.json.tmp-1734567890123456",
                      "projects.json.tmp-AbC1234", "projects.json.tmp-Dir123", "projects.json.tmp-Fresh1",
                      "projects.json.tmp-ab_12.", "projects.json.tmp-abc", "projects.json.tmp-nine00"}));
  EXPECT_EQ(test::readFile(target), "[]");
}

TEST(AtomicFileTest, KeepsAnExistingModeAndGivesNewFilesTheirMode) {
  TempDir dir;
  const std::string secret = dir.file("secret.json");
  writeFileAtomically(secret, "s", 0600);
  EXPECT_EQ(modeOf(secret), 0600u);

  const std::string kept = dir.file("kept.json");
  test::writeFile(kept, "old");
  // The mode argument applies only to files that do not exist yet. This one is 0640, so the
  // requested 0600 must not replace it, even though the rename puts a new file in its place.
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  writeFileAtomically(kept, "new", 0600);
  EXPECT_EQ(modeOf(kept), 0640u);

  const std::string plain = dir.file("plain.json");
  // The umask belongs to the whole process. It is pinned to 022 so that the 0644 expected below
  // does not depend on the caller's shell, and put back right after the write.
  mode_t old = ::umask(022);
  writeFileAtomically(plain, "p");
  ::umask(old);
  EXPECT_EQ(modeOf(plain), 0644u);
}

TEST(AtomicFileTest, FailureLeavesTheTargetAndThrows) {
  TempDir dir;
  const std::string target = dir.file("busy");
  std::filesystem::create_directory(target);
  test::writeFile(target + "/inside", "x");
  EXPECT_THROW(writeFileAtomically(target, "data"), AppError);  // cannot rename over a non-empty directory
  EXPECT_TRUE(std::filesystem::is_directory(target));
  // The temporary file has to be gone after a failed rename too, or each failed save would leave
  // one behind.
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"busy"});
  // Missing parent folders are not created by the writer; ensureCreated has to run first.
  EXPECT_THROW(writeFileAtomically(dir.file("missing/x"), "data"), AppError);
}

TEST(AtomicFileTest, ReadWholeFileTellsMissingFromUnreadable) {
  TempDir dir;
  // Three outcomes are kept apart: nullopt for a missing file, a string, possibly empty, for a
  // readable one, and AppError for anything that exists but cannot be read.
  EXPECT_EQ(readWholeFile(dir.file("none")), std::nullopt);
  // The explicit length keeps the NUL and the b after it; a plain literal would stop at "a".
  test::writeFile(dir.file("f"), std::string("a\0b", 3));
  EXPECT_EQ(readWholeFile(dir.file("f")), std::string("a\0b", 3));
  EXPECT_THROW(readWholeFile(dir.path()), AppError);  // a directory
}

TEST(PathTextTest, AbsoluteForwardSlashes) {
  gchar* cwd = g_get_current_dir();
  // GLib hands over an allocated string, so it is copied before being freed.
  const std::string here = cwd;
  g_free(cwd);
  EXPECT_EQ(absoluteForwardSlashes("/srv/app"), "/srv/app");
  // A backslash is a legal file name character on Linux, yet it is turned into a separator here.
  EXPECT_EQ(absoluteForwardSlashes("/srv/a\\b"), "/srv/a/b");
  EXPECT_EQ(absoluteForwardSlashes("app"), here + "/app");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
