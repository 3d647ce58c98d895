/*
 * Checks that the working directory for a long-running child is the first candidate that exists as
 * a directory, and the system's temporary directory when none does.
 */
#include "services/processes/process_working_directory_policy.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

TEST(ProcessWorkingDirectoryPolicyTest, TakesTheFirstExistingDirectoryElseTheTemporaryOne) {
  test::TempDir root;
  g_mkdir_with_parents(root.file("second").c_str(), 0700);
  test::writeFile(root.file("file"), "");
  using Policy = ProcessWorkingDirectoryPolicy;
  EXPECT_EQ(Policy::forLongRunningChild(" " + root.path() + " ", root.file("second")), root.path());
  EXPECT_EQ(Policy::forLongRunningChild(root.file("missing"), root.file("second")), root.file("second"));
  // A regular file exists but is no directory, and a blank candidate is passed over.
  EXPECT_EQ(Policy::forLongRunningChild(root.file("file"), "  "), g_get_tmp_dir());
  EXPECT_EQ(Policy::forLongRunningChild(""), g_get_tmp_dir());

  gchar* cwd = g_get_current_dir();
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  // Read back after the change, so that links in the temporary path are resolved as in the result.
  gchar* here = g_get_current_dir();
  std::string relative = Policy::forLongRunningChild("missing", "second");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(relative, std::string(here) + "/second");
  g_free(here);
  g_free(cwd);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
