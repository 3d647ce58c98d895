/*
 * Builds small directory trees of placeholder programs and checks which path ExecutableResolver
 * picks from the app directory, the data directory, home and PATH. The fixture clears the
 * variables that steer the search, and each test sets just those it needs, so programs installed
 * for the current user do not affect the outcome.
 */
#include "services/processes/executable_resolver.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

class ExecutableResolverTest : public ::testing::Test {
 protected:
  // Creates the file together with its parent directories and returns the full path, which tests
  // compare with the resolver's answer.
  std::string make(const std::string& relative) {
    std::string path = root.file(relative);
    gchar* parent = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(parent, 0700);
    g_free(parent);
    test::writeFile(path, "#!/bin/sh\n");
    return path;
  }
  // Built anew for each question, with both directories below root; neither exists until make puts
  // something there.
  ExecutableResolver resolver() { return ExecutableResolver(AppPaths(root.file("data")), root.file("app")); }

  test::TempDir root;
  // Null removes the variable, which differs from setting it empty: only a missing HOME lets
  // USERPROFILE count.
  test::ScopedEnv home{"HOME", nullptr};
  test::ScopedEnv userProfile{"USERPROFILE", nullptr};
  test::ScopedEnv path{"PATH", nullptr};
};

TEST_F(ExecutableResolverTest, PathEntriesAreTrimmedUnquotedAndKeptInOrder) {
  test::ScopedEnv value("PATH", " /usr/bin :\"/opt/x\":: \"\" :\" \":/usr/bin");
  // Blanks are trimmed before quotes are removed, and empty results are dropped. The quoted blank
  // therefore survives as " /uv", while the quoted empty entry vanishes. The repeated /usr/bin is
  // kept.
  EXPECT_EQ(ExecutableResolver::_pathCandidates("uv"),
            (std::vector<std::string>{"/usr/bin/uv", "/opt/x/uv", " /uv", "/usr/bin/uv"}));
  test::ScopedEnv empty("PATH", "");
  EXPECT_TRUE(ExecutableResolver::_pathCandidates("uv").empty());
}

TEST_F(ExecutableResolverTest, FirstExistingSkipsBlanksAndDirectoriesAndMakesPathsAbsolute) {
  std::string file = make("tools/uv");
  g_mkdir_with_parents(root.file("dir/uv").c_str(), 0700);
  EXPECT_EQ(ExecutableResolver::_firstExisting({"  ", root.file("missing"), root.file("dir/uv"), file}), file);
  EXPECT_EQ(ExecutableResolver::_firstExisting({root.file("missing")}), std::nullopt);

  gchar* cwd = g_get_current_dir();
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked.
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  auto relative = ExecutableResolver::_firstExisting({"tools/../tools/uv"});
  ASSERT_EQ(chdir(cwd), 0);
  g_free(cwd);
  // The temporary path may contain links, but the current directory is reported resolved. The
  // result is made absolute without collapsing "..".
  gchar* real = realpath(root.path().c_str(), nullptr);
  EXPECT_EQ(relative, std::string(real) + "/tools/../tools/uv");
  free(real);
}

TEST_F(ExecutableResolverTest, TheTunnelClientIsLookedForBesideTheAppThenInTheDataDirectoryHomeAndPath) {
  test::ScopedEnv homeValue("HOME", root.file("home").c_str());
  test::ScopedEnv pathValue("PATH", root.file("path").c_str());
  // Files are added from the lowest rank to the highest and none is removed, so each answer shows
  // the new place winning over all earlier ones.
  std::string onPath = make("path/tunnel-client");
  EXPECT_EQ(resolver().resolveTunnelClient(), onPath);
  std::string inHome = make("home/.local/bin/tunnel-client");
  EXPECT_EQ(resolver().resolveTunnelClient(), inHome);
  std::string inData = make("data/bin/tunnel-client");
  EXPECT_EQ(resolver().resolveTunnelClient(), inData);
  std::string besideApp = make("app/tunnel-client");
  EXPECT_EQ(resolver().resolveTunnelClient(), besideApp);
}

TEST_F(ExecutableResolverTest, HomeComesFromHomeOrOnlyWhenUnsetFromUserProfile) {
  std::string serena = make("profile/.local/bin/serena");
  std::string uv = make("profile/.local/bin/uv");
  make("profile/.local/bin/tunnel-client");
  test::ScopedEnv profile("USERPROFILE", root.file("profile").c_str());
  EXPECT_EQ(resolver().resolveSerena(), serena);
  EXPECT_EQ(resolver().resolveUv(), uv);
  EXPECT_EQ(resolver().resolveTunnelClient(), root.file("profile/.local/bin/tunnel-client"));

  // An empty HOME is known: Serena and uv try /.local/bin, the tunnel client skips home.
  test::ScopedEnv emptyHome("HOME", "");
  // USERPROFILE still points at a directory holding the client, yet it is not consulted once HOME
  // is set, even to nothing.
  EXPECT_EQ(resolver().resolveTunnelClient(), std::nullopt);
  // Only the profile's copy is ruled out, since the machine could have a program in /.local/bin.
  EXPECT_NE(resolver().resolveSerena(), serena);
  EXPECT_NE(resolver().resolveUv(), uv);
}

TEST_F(ExecutableResolverTest, UvSkipsPathEntriesUnderHermesBin) {
  std::string hidden = make("Hermes/bin/uv");
  std::string shown = make("other/uv");
  // The hidden copy comes first on PATH and would win if it were not skipped.
  test::ScopedEnv pathValue("PATH", (root.file("Hermes/bin") + ":" + root.file("other")).c_str());
  EXPECT_EQ(resolver().resolveUv(), shown);
  test::ScopedEnv onlyHermes("PATH", root.file("Hermes/bin").c_str());
  EXPECT_EQ(resolver().resolveUv(), std::nullopt);
  (void)hidden;
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
