#include "widgets/manager_dialogs_logic.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace harbright {
namespace {

using Ids = std::vector<std::string>;

TEST(ProjectLanguageOptionsTest, TwentyFiveKnownLanguagesInThePickersOrder) {
  const auto& options = projectLanguageOptions();
  ASSERT_EQ(options.size(), 25u);
  EXPECT_STREQ(options.front().id, "dart");
  EXPECT_STREQ(options.front().label, "Dart / Flutter");
  EXPECT_STREQ(options[4].label, "C# / .NET");
  EXPECT_STREQ(options[8].label, "C / C++");
  EXPECT_STREQ(options.back().id, "json");
  EXPECT_EQ(_knownProjectLanguageIds().size(), 25u);
  EXPECT_TRUE(_knownProjectLanguageIds().contains("powershell"));
}

TEST(ProjectLanguageOrderTest, KnownIdsInListOrderThenOthersByCodeUnit) {
  struct Case {
    ProjectLanguageSet selection;
    Ids expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"python", "dart", "json"}, {"dart", "python", "json"}},
      // Custom ids after the known ones, ascending by character code:
      // upper case before lower case, and U+FB01 (one unit) after U+1F600
      // (a surrogate pair, which starts with 0xD83D).
      {{"zig", "Zed", "go", "a-lang", "\xEF\xAC\x81", "\xF0\x9F\x98\x80"},
       {"go", "Zed", "a-lang", "zig", "\xF0\x9F\x98\x80", "\xEF\xAC\x81"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_orderedProjectLanguageIds(c.selection), c.expected);
  EXPECT_EQ(customProjectLanguageIds({"rust", "mojo", "carbon"}), (Ids{"carbon", "mojo"}));
  EXPECT_EQ(projectLanguageLabel("csharp"), "C# / .NET");
  EXPECT_EQ(projectLanguageLabel("mojo"), "mojo");
}

TEST(ProjectLanguageIdTest, NormalisedIsTrimmedAndLowerCased) {
  EXPECT_EQ(_normalizeProjectLanguageId("  Kotlin\t"), "kotlin");
  EXPECT_EQ(_normalizeProjectLanguageId(""), "");
}

TEST(FolderNameTest, LastSegmentOfEitherSeparator) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/", ""},  // the root: empty, not none
      {"///", ""},
      {"/home/user/api/", "api"},
      {"/home/user/api", "api"},
      {"C:\\work\\app\\", "app"},
      {"C:\\work/mixed\\dir", "dir"},
      {"relative", "relative"},
      {"/srv/My Project//", "My Project"},
  };
  for (const auto& c : cases) EXPECT_EQ(_folderName(c.path), c.expected) << c.path.value_or("<none>");
}

TEST(AddCustomLanguagesTest, PiecesAreTakenOrDroppedWhole) {
  struct Case {
    std::string typed;
    ProjectLanguageSet before;
    Ids added;
    ProjectLanguageSet after;
  };
  const Case cases[] = {
      {"Kotlin, my-lang;x", {}, {"kotlin"}, {"kotlin"}},
      {"Vue svelte", {"python"}, {"vue", "svelte"}, {"python", "svelte", "vue"}},
      {" ,, \t\n", {}, {}, {}},
      {"c++ f# objective_c", {}, {"c++", "objective_c"}, {"c++", "objective_c"}},
      {"python PYTHON", {"python"}, {}, {"python"}},
      {"ünicode tab\tsep,comma", {}, {"tab", "sep", "comma"}, {"comma", "sep", "tab"}},
  };
  for (const auto& c : cases) {
    ProjectLanguageSet chosen = c.before;
    EXPECT_EQ(addCustomLanguages(c.typed, chosen), c.added) << c.typed;
    EXPECT_EQ(chosen, c.after) << c.typed;
  }
}

ProjectProfile storedProject(std::string id) {
  return ProjectProfile(ProjectProfile::Fields{
      .id = std::move(id),
      .name = "Old",
      .projectPath = "/old",
      .launchSerenaSeparately = true,
      .serenaExecutable = "/opt/serena",
      .serenaArguments = "start-mcp-server --port 9121",
      .serenaMcpUrl = "http://127.0.0.1:9121/mcp",
      .tunnelExecutable = "/old/tunnel-client",
      .tunnelProfile = "old-profile",
      .tunnelArguments = "run --profile {profile} --verbose",
      .workingDirectory = "/elsewhere",
      .autoStart = false,
      .autoRestart = false,
      .startupDelaySeconds = 9,
      .aiPlatform = "Other",
      .aiClient = "Other client",
      .runtimeCredentialId = "old-credential",
  });
}

TEST(BuildEditedProjectTest, NewExistingAndDiscoveredProjects) {
  ProjectEditorForm form{.name = "  api ",
                         .path = " /home/user/api ",
                         .tunnelProfile = " serena-local ",
                         .tunnelExecutable = " tunnel-client ",
                         .autoStart = true,
                         .autoRestart = false,
                         .credentialId = "cred-1"};

  auto fresh = buildEditedProject(form, std::nullopt, 1765862400123456);
  EXPECT_EQ(fresh.fields(), (ProjectProfile::Fields{
                                .id = "1765862400123456",
                                .name = "api",
                                .projectPath = "/home/user/api",
                                .launchSerenaSeparately = false,
                                .serenaExecutable = "serena",
                                .serenaArguments = "",
                                .serenaMcpUrl = "",
                                .tunnelExecutable = "tunnel-client",
                                .tunnelProfile = "serena-local",
                                .tunnelArguments = "run --profile {profile}",
                                .workingDirectory = "/home/user/api",
                                .autoStart = true,
                                .autoRestart = false,
                                .startupDelaySeconds = 2,
                                .aiPlatform = "OpenAI",
                                .aiClient = "ChatGPT",
                                .runtimeCredentialId = "cred-1",
                            }));

  // An existing project keeps its id and Serena settings; the rest is reset.
  form.credentialId.reset();
  auto edited = buildEditedProject(form, storedProject("42"), 7);
  auto expected = fresh.fields();
  expected.id = "42";
  expected.launchSerenaSeparately = true;
  expected.serenaExecutable = "/opt/serena";
  expected.serenaArguments = "start-mcp-server --port 9121";
  expected.serenaMcpUrl = "http://127.0.0.1:9121/mcp";
  expected.runtimeCredentialId = "";
  EXPECT_EQ(edited.fields(), expected);

  auto adopted = buildEditedProject(form, storedProject("discovered-profile:serena-local"), 7);
  EXPECT_EQ(adopted.id(), "discovered-profile:serena-local");
}

TEST(TunnelProfileClashTest, AnotherProjectWithTheSameKeyIsRefused) {
  std::vector<ProjectProfile> others{storedProject("1"), storedProject("2")};
  EXPECT_EQ(tunnelProfileClash(" OLD-profile ", "3", others),
            "Tunnel profile 'OLD-profile' is already used by project 'Old'.");
  EXPECT_EQ(tunnelProfileClash("old-profile", "1", {storedProject("1")}), std::nullopt);  // itself
  EXPECT_EQ(tunnelProfileClash("new-profile", "3", others), std::nullopt);
  EXPECT_EQ(tunnelProfileClash("  ", "3", others), std::nullopt);
}

}  // namespace
}  // namespace harbright
