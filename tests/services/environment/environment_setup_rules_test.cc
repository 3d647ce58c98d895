/*
 * Checks the pure rules of the setup service without running a tool or a request: reading and
 * ordering version texts, trimming command output, deciding which paths count as launcher places,
 * spotting the plug-in folder, reading the status cache and choosing feed addresses. The tests
 * that depend on the file system build a tree under a temporary root and point HOME at it. What
 * the rules answer depends on the environment at the moment of the call, so a test can change a
 * variable halfway and ask again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/in_memory_secret_storage.h"
#include "services/environment/environment_setup_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Service = EnvironmentSetupService;

TEST(EnvironmentSetupRulesTest, ExtractVersionFindsTheFirstVersionWithItsSuffix) {
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {
      {"uv 0.5.1 (f3c3e0d 2024-10-08)", "0.5.1"},
      {"v1.2.3-rc.1", "1.2.3-rc.1"},
      {"tunnel-client 2.0.0+build.7 extra", "2.0.0+build.7"},
      {"release-12.34.56", "12.34.56"},
      {"1.2", ""},
      {"nightly", ""},
      {"1.2.3- trailing", "1.2.3"},
      {"", ""},
  };
  // The first three-part number counts and a leading "v" or word is dropped, so "release-12.34.56"
  // gives "12.34.56". Two parts are too few, and a hyphen with nothing after it is no suffix, so
  // "1.2.3- trailing" gives "1.2.3".
  for (const auto& c : cases) EXPECT_EQ(Service::_extractVersion(c.text), c.version) << c.text;
}

TEST(EnvironmentSetupRulesTest, VersionOrderComparesNumbersAndPrereleases) {
  struct Case {
    const char* current;
    const char* latest;
    bool older;
  } cases[] = {
      {"0.9.9", "0.10.0", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.3-beta", "1.2.3", true},
      {"1.2.3", "1.2.3-beta", false},
      {"1.2.3-rc.1", "1.2.3-rc.2", false},
      {"1.2.3+build.1", "1.2.3+build.2", false},
      {"1.2.3-rc.1+b", "1.2.3+c", true},
      {"2.0.0", "1.99.99", false},
      {"Detected", "1.0.0", false},
      {"1.0.0", "", false},
      // Pieces too long for any integer saturate instead of wrapping.
      {"1.99999999999999999999999.0", "1.2.0", false},
      {"1.2.0", "1.99999999999999999999999.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Service::_isVersionOlder(c.current, c.latest), c.older) << c.current << " vs " << c.latest;
  }
}

TEST(EnvironmentSetupRulesTest, FirstLineAndUsefulOutput) {
  EXPECT_EQ(Service::_firstLine("  first \r\n\r\nsecond"), "first");
  EXPECT_EQ(Service::_firstLine(""), "");
  // The first text with something in it wins, cut down to its first line; a blank first text falls
  // through to the second and then to the fallback.
  EXPECT_EQ(Service::_useful("  ", "\nsecond\n", "fallback"), "second");
  EXPECT_EQ(Service::_useful("", "", "fallback"), "fallback");
  std::string longText(10000, 'e');
  EXPECT_LT(Service::_useful(longText, "", "x").size(), 5000u) << "messages are cut";
}

class PlacesTest : public ::testing::Test {
 protected:
  test::TempDir root;
  // These members read root when they are initialised, so root has to stay declared above them.
  test::ScopedEnv home{"HOME", root.file("home").c_str()};
  test::ScopedEnv profile{"USERPROFILE", nullptr};
  test::ScopedEnv toolBin{"UV_TOOL_BIN_DIR", nullptr};
  void SetUp() override {
    std::filesystem::create_directories(root.file("home/.local/bin"));
    std::filesystem::create_directories(root.file("elsewhere/bin"));
  }
};

TEST_F(PlacesTest, LauncherPlacesAreStrictlyInsideAndResolvedBeforeTheTest) {
  EXPECT_TRUE(Service::_isSafeUvToolLauncherPath(root.file("home/.local/bin/serena")));
  EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(root.file("home/.local/bin")));
  EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(root.file("home/.local/bin/")));
  // Three steps up from home/.local/bin lead back to the root, so this names elsewhere/bin/serena.
  // A plain prefix comparison on the unresolved text would accept it.
  EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(root.file("home/.local/bin/../../../elsewhere/bin/serena")));
  // A folder inside the launcher place that links elsewhere does not count.
  ASSERT_EQ(::symlink(root.file("elsewhere/bin").c_str(), root.file("home/.local/bin/link").c_str()), 0);
  EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(root.file("home/.local/bin/link/serena")));
  {
    // The trailing slash is deliberate: the configured folder must match its children with or
    // without it.
    test::ScopedEnv custom("UV_TOOL_BIN_DIR", root.file("elsewhere/bin/").c_str());
    EXPECT_TRUE(Service::_isSafeUvToolLauncherPath(root.file("elsewhere/bin/serena")));
  }
  test::ScopedEnv emptyHome("HOME", "");
  test::ScopedEnv userProfile("USERPROFILE", root.file("home").c_str());
  EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(root.file("home/.local/bin/serena"))) << "no fallback to USERPROFILE";
}

TEST_F(PlacesTest, NormalizedPathIsAbsoluteWithoutTrailingSeparators) {
  EXPECT_EQ(Service::_normalizedPath(root.file("home/.local/bin///")), root.file("home/.local/bin"));
  EXPECT_EQ(Service::_normalizedPath("/"), "/");
  std::string cwd = std::filesystem::current_path().string();
  // The path does not exist, so normalising must work on names alone and cannot demand that the
  // target is there.
  EXPECT_EQ(Service::_normalizedPath("no-such-dir/x"), cwd + "/no-such-dir/x");
}

TEST_F(PlacesTest, CodexPluginIsADirectoryNamedTunnelMcpAnywhereUnderThePluginFolder) {
  EXPECT_FALSE(Service::_isCodexPluginInstalled());
  std::filesystem::create_directories(root.file("home/.codex/plugins/vendor"));
  // The right name on a regular file must not count; only a directory does.
  test::writeFile(root.file("home/.codex/plugins/vendor/tunnel-mcp"), "a file, not the plug-in");
  EXPECT_FALSE(Service::_isCodexPluginInstalled());
  std::filesystem::create_directories(root.file("elsewhere/tunnel-mcp"));
  ASSERT_EQ(::symlink(root.file("elsewhere").c_str(), root.file("home/.codex/plugins/linked").c_str()), 0);
  EXPECT_FALSE(Service::_isCodexPluginInstalled()) << "links are not followed";
  // The match ignores case and works below the top level. This directory is made last because,
  // once it exists, the negative checks above could no longer hold.
  std::filesystem::create_directories(root.file("home/.codex/plugins/cache/TUNNEL-MCP"));
  EXPECT_TRUE(Service::_isCodexPluginInstalled());
  test::ScopedEnv emptyHome("HOME", "");
  EXPECT_FALSE(Service::_isCodexPluginInstalled());
}

TEST(EnvironmentSetupRulesTest, CachedStatusReadsBackAndBadCachesReadAsNone) {
  test::TempDir root;
  test::InMemorySecretStorage storage;
  CredentialService credentials(AppPaths(root.path()), storage);
  Service::Options options;
  Service service(credentials, AppPaths(root.path()), options);
  EXPECT_FALSE(service.loadCachedStatusSync());
  // Each text fails at a different stage: it is not JSON, not an object, has a number for a text,
  // or has 2.0 where an integer is required.
  for (const char* bad : {"not json", "[1,2]", "{\"message\": 5}", "{\"runtimeCredentialCount\": 2.0}"}) {
    test::writeFile(root.file("environment-status.json"), bad);
    EXPECT_FALSE(service.loadCachedStatusSync()) << bad;
  }
  // A cache that lacks fields is still accepted; what is absent takes its default, such as "Not
  // scanned" for Serena.
  test::writeFile(root.file("environment-status.json"), "{\"uv\": {\"name\": \"uv\", \"installed\": true}}");
  auto status = service.loadCachedStatusSync();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->uv().installed());
  EXPECT_EQ(status->serena().message(), "Not scanned");
}

TEST(EnvironmentSetupRulesTest, TestFeedOverridesAreTakenOnlyForLoopback) {
  {
    test::ScopedEnv releases("HARBRIGHT_TEST_RELEASES_API", "http://127.0.0.1:4567/");
    test::ScopedEnv index("HARBRIGHT_TEST_PACKAGE_INDEX", "http://example.com");
    auto options = Service::optionsFromEnvironment();
    // The loopback override is taken without its trailing slash, while the address on another host
    // is dropped in favour of the public default.
    EXPECT_EQ(options.releasesApiBase, "http://127.0.0.1:4567");
    EXPECT_EQ(options.packageIndexBase, "https://pypi.org");
  }
  test::ScopedEnv releases("HARBRIGHT_TEST_RELEASES_API", nullptr);
  EXPECT_EQ(Service::optionsFromEnvironment().releasesApiBase, "https://api.github.com");
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
