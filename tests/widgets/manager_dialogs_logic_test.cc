/*
 * Checks the plain functions behind the project, tunnel profile, credential and setup dialogs,
 * passing in strings and value objects and comparing results, with no window or main loop. The
 * tests share no state, only small builders that fill in a stored project, a tunnel profile, a
 * linked project, tool states or progress rows. Tables of cases hold the edge inputs, and the
 * typed text or name is often streamed so that a failing row can be found. Two distinctions run
 * through the tests: blank text counts as empty after trimming, and std::nullopt is a different
 * answer from an empty string or list. Two functions also write to an argument, the chosen
 * language set and the last suggested name, so those tests check the return value and the argument
 * together.
 */
#include "widgets/manager_dialogs_logic.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Ids = std::vector<std::string>;

// Pins both ends of the list and two entries between them, so a reordering there shows up. The
// list and the id lookup must agree on 25, so adding a language means changing both counts here.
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
  // The last row tells code unit order from byte order. In UTF-8, U+FB01 starts with 0xEF and
  // U+1F600 with 0xF0, so a plain std::string comparison would put them the other way round from
  // what is expected here.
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
  // "rust" is a known id and drops out; the two that remain come back sorted, not in the order
  // given.
  EXPECT_EQ(customProjectLanguageIds({"rust", "mojo", "carbon"}), (Ids{"carbon", "mojo"}));
  EXPECT_EQ(projectLanguageLabel("csharp"), "C# / .NET");
  // An id without an entry in the list serves as its own label.
  EXPECT_EQ(projectLanguageLabel("mojo"), "mojo");
}

// Tabs are trimmed as well as spaces, and empty input gives an empty id, not an error.
TEST(ProjectLanguageIdTest, NormalisedIsTrimmedAndLowerCased) {
  EXPECT_EQ(_normalizeProjectLanguageId("  Kotlin\t"), "kotlin");
  EXPECT_EQ(_normalizeProjectLanguageId(""), "");
}

TEST(FolderNameTest, LastSegmentOfEitherSeparator) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  // Trailing separators are dropped before the last segment is taken, so "/srv/My Project//" gives
  // "My Project". Blank input has no folder at all and gives nullopt, while "/" is a path whose
  // name is empty. Both separators count within one path, as in "C:\work/mixed\dir".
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
  // Whitespace and commas separate pieces, a semicolon does not: "my-lang;x" is one piece and is
  // dropped, not cut down to a usable part. Likewise "f#" and "ünicode" leave nothing behind. The
  // returned list keeps the typed order (tab, sep, comma) and leaves out what was already chosen,
  // so "python PYTHON" adds nothing to a set holding "python".
  const Case cases[] = {
      {"Kotlin, my-lang;x", {}, {"kotlin"}, {"kotlin"}},
      {"Vue svelte", {"python"}, {"vue", "svelte"}, {"python", "svelte", "vue"}},
      {" ,, \t\n", {}, {}, {}},
      {"c++ f# objective_c", {}, {"c++", "objective_c"}, {"c++", "objective_c"}},
      {"python PYTHON", {"python"}, {}, {"python"}},
      {"ünicode tab\tsep,comma", {}, {"tab", "sep", "comma"}, {"comma", "sep", "tab"}},
  };
  for (const auto& c : cases) {
    // Works on a copy because the function adds to the set it is given, and the table is const.
    ProjectLanguageSet chosen = c.before;
    EXPECT_EQ(addCustomLanguages(c.typed, chosen), c.added) << c.typed;
    EXPECT_EQ(chosen, c.after) << c.typed;
  }
}

// The values differ from what the edit form and the defaults produce, except autoRestart, which is
// false in both. A field carried over or reset by mistake therefore shows up in the comparison of
// all fields.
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

  // With no existing project the number becomes the id, written out in decimal. Text from the form
  // is trimmed, and the working directory follows the project path.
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
  // Starting from the new project's fields works because the form has changed only in its
  // credential. What is overwritten below is exactly what an edit keeps, plus that credential; the
  // stored delay of 9, for example, goes back to 2.
  auto expected = fresh.fields();
  expected.id = "42";
  expected.launchSerenaSeparately = true;
  expected.serenaExecutable = "/opt/serena";
  expected.serenaArguments = "start-mcp-server --port 9121";
  expected.serenaMcpUrl = "http://127.0.0.1:9121/mcp";
  // No credential chosen is stored as an empty string, and it clears "old-credential" instead of
  // keeping it.
  expected.runtimeCredentialId = "";
  EXPECT_EQ(edited.fields(), expected);

  // The id of a discovered project is kept like any other existing id; the 7 passed in is not
  // used.
  auto adopted = buildEditedProject(form, storedProject("discovered-profile:serena-local"), 7);
  EXPECT_EQ(adopted.id(), "discovered-profile:serena-local");
}

TEST(TunnelProfileClashTest, AnotherProjectWithTheSameKeyIsRefused) {
  std::vector<ProjectProfile> others{storedProject("1"), storedProject("2")};
  // Names are compared trimmed and without regard to case, but the message shows the name as
  // typed, only trimmed.
  EXPECT_EQ(tunnelProfileClash(" OLD-profile ", "3", others),
            "Tunnel profile 'OLD-profile' is already used by project 'Old'.");
  // The project being edited is skipped by its id; otherwise saving it with its tunnel profile
  // unchanged would be refused.
  EXPECT_EQ(tunnelProfileClash("old-profile", "1", {storedProject("1")}), std::nullopt);  // itself
  EXPECT_EQ(tunnelProfileClash("new-profile", "3", others), std::nullopt);
  // A blank name clashes with nothing.
  EXPECT_EQ(tunnelProfileClash("  ", "3", others), std::nullopt);
}

TEST(SuggestTunnelProfileNameTest, LowerCasedRunsOfOtherCharactersBecomeOneDash) {
  // A run of other characters gives one dash, and dashes at the ends are dropped: in "Café Bar"
  // the two bytes of é and the space form one run, giving "caf-bar-mcp". When nothing is left, as
  // for "***", the result is empty and not a bare "-mcp". The Über literal is split because "be"
  // would otherwise be read as more digits of the hex escape.
  const std::pair<const char*, const char*> cases[] = {
      {"My App 2", "my-app-2-mcp"},
      {"\xC3\x9C"
       "ber",
       "ber-mcp"},  // Über: the umlaut is no a-z
      {"  --Hello__World--  ", "hello-world-mcp"},
      {"***", ""},
      {"", ""},
      {"a", "a-mcp"},
      {"Caf\xC3\xA9 Bar", "caf-bar-mcp"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(_suggestTunnelProfileName(name), expected) << name;
}

// The field is replaced only while it is blank or still equals the last suggestion. That is why
// `last` has to be carried from one call to the next.
TEST(SuggestTunnelProfileNameTest, AHandTypedNameStaysUntilTheFieldIsEmptied) {
  std::string last;
  std::string field = suggestedProfileNameAfterEdit("My App", "", last);
  EXPECT_EQ(field, "my-app-mcp");
  EXPECT_EQ(last, "my-app-mcp");
  field = suggestedProfileNameAfterEdit("My App 2", field, last);  // still the dialog's own
  EXPECT_EQ(field, "my-app-2-mcp");
  field = "custom";  // typed by hand
  // "custom" differs from the remembered "my-app-2-mcp", so the typed text is returned and the
  // memory is left alone.
  EXPECT_EQ(suggestedProfileNameAfterEdit("Other", field, last), "custom");
  EXPECT_EQ(last, "my-app-2-mcp");
  EXPECT_EQ(suggestedProfileNameAfterEdit("Other", "   ", last), "other-mcp");  // emptied: suggested again
  EXPECT_EQ(last, "other-mcp");
}

TEST(HealthPortTest, SignedDecimalOrHexReadInto64BitsAndSaturatedToInt) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // The whole trimmed text must be a number with at most one sign. A leading zero does not mean
  // octal: "0017" is 17, not 15. Values that fit 64 bits but not int are clamped, so "-2147483649"
  // gives kMin, while one step beyond 64 bits gives nullopt. The port range is not checked here:
  // "-1" comes back as -1.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"8080", 8080},
      {"  8080 ", 8080},
      {"+8080", 8080},
      {"-1", -1},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
      {"0017", 17},
      {"4294967297", kMax},  // 2^32 + 1 would wrap to 1
      {"9223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},  // does not fit 64 bits
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", std::nullopt},
      {"0x7fffffffffffffff", kMax},
      {"0x10000000000000000", std::nullopt},
      {"-2147483649", kMin},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(parseHealthPort(typed), expected) << typed;
}

TEST(ProvisionLanguagesTest, AbsentForDetectionElseKnownIdsInListOrder) {
  EXPECT_EQ(provisionLanguages(std::nullopt), std::nullopt);
  // An empty selection yields an empty list, which must stay distinct from nullopt, the request
  // for detection.
  EXPECT_EQ(provisionLanguages(ProjectLanguageSet{}), Ids{});
  // Custom ids are left out, so only "python" is passed on.
  EXPECT_EQ(provisionLanguages(ProjectLanguageSet{"my-lang", "python"}), Ids{"python"});
  EXPECT_EQ(provisionLanguages(ProjectLanguageSet{"json", "go", "dart", "zig"}), (Ids{"dart", "go", "json"}));
}

// Pairs each state with the stage at the same position, so the list must not be longer than
// provisionStagesInOrder().
std::vector<ProvisionProgress> rowsOf(std::vector<ProvisionStageState> states) {
  std::vector<ProvisionProgress> rows;
  for (std::size_t i = 0; i < states.size(); ++i) rows.emplace_back(provisionStagesInOrder()[i], states[i], "");
  return rows;
}

TEST(ProvisionSummaryTest, FirstMatchingLineAndTheMarkBesideIt) {
  using S = ProvisionStageState;
  using M = ProvisionMark;
  const S p = S::pending, r = S::running, ok = S::passed, w = S::warning, f = S::failed;
  struct Case {
    std::vector<S> states;
    bool busy;
    std::string text;
    M mark;
  };
  // A failure wins over everything, even while busy. Next come the finished texts, then the
  // running step, then the count. The count takes passed steps wherever they stand, so {ok, ok, p,
  // ok, p, p} gives 3 of 6. Busy with no step running yet reads as step 1. The mark follows its
  // own order: all passed but still busy keeps the spinner beside the finished text.
  const Case cases[] = {
      {{p, p, p, p, p, p}, false, "Ready to validate \xC2\xB7 0 of 6 checks complete.", M::incomplete},
      {{p, p, p, p, p, p}, true, "Validating step 1 of 6...", M::spinner},
      {{ok, w, r, p, p, p}, true, "Validating step 3 of 6...", M::spinner},
      {{ok, ok, p, ok, p, p}, false, "Ready to validate \xC2\xB7 3 of 6 checks complete.", M::incomplete},
      {{ok, ok, f, ok, p, p}, true, "Validation stopped \xE2\x80\x94 resolve the failed step and retry.", M::failed},
      {{ok, ok, f, ok, p, p}, false, "Validation stopped \xE2\x80\x94 resolve the failed step and retry.", M::failed},
      {{ok, ok, ok, ok, ok, ok}, false, "All validation steps passed.", M::complete},
      {{ok, ok, ok, ok, ok, ok}, true, "All validation steps passed.", M::spinner},
      {{w, ok, ok, ok, ok, ok}, false, "Validation completed with 1 warning.", M::completeWithWarnings},
      {{w, ok, w, ok, ok, w}, false, "Validation completed with 3 warnings.", M::completeWithWarnings},
  };
  for (const auto& c : cases) {
    auto summary = provisionSummary(rowsOf(c.states), c.busy);
    EXPECT_EQ(summary.text, c.text);
    EXPECT_EQ(summary.mark, c.mark) << c.text;
  }
}

// The glyph and class are C strings, so STREQ compares their text where EXPECT_EQ would compare
// pointers. Failed and warning steps get four message lines, running and passed ones two.
TEST(ProvisionStepLookTest, GlyphColourAndLinesPerState) {
  EXPECT_STREQ(provisionStepLook(ProvisionStageState::pending).glyph, "radio-unchecked");
  EXPECT_STREQ(provisionStepLook(ProvisionStageState::running).cssClass, "hb-step-running");
  EXPECT_TRUE(provisionStepLook(ProvisionStageState::passed).filled);
  EXPECT_STREQ(provisionStepLook(ProvisionStageState::failed).glyph, "cancel");
  EXPECT_EQ(provisionMessageLines(ProvisionStageState::failed), 4);
  EXPECT_EQ(provisionMessageLines(ProvisionStageState::warning), 4);
  EXPECT_EQ(provisionMessageLines(ProvisionStageState::running), 2);
  EXPECT_EQ(provisionMessageLines(ProvisionStageState::passed), 2);
}

TEST(CredentialFormTest, PlatformFromTheChoiceOrTheTypedNameAndSilentRefusals) {
  EXPECT_EQ(credentialPlatforms(), (Ids{"OpenAI", "Claude", "Gemini", "Grok", "Meta", "Other"}));
  // The typed name counts only when the choice is "Other"; here it is ignored.
  EXPECT_EQ(credentialPlatform("Claude", "ignored"), "Claude");
  EXPECT_EQ(credentialPlatform("Other", "  Mistral "), "Mistral");
  EXPECT_EQ(credentialPlatform("Other", "   "), std::nullopt);
  struct Case {
    const char *platform, *other, *alias, *key;
    bool complete;
  };
  // Alias and key are judged after trimming, so " Team " passes and " \t" does not. "Other"
  // without a typed name is incomplete even when alias and key are filled in.
  const Case cases[] = {
      {"OpenAI", "", "Team", "sk-1", true}, {"OpenAI", "", " Team ", " sk-1 ", true},
      {"OpenAI", "", "   ", "sk-1", false}, {"OpenAI", "", "Team", " \t", false},
      {"Other", "", "Team", "sk-1", false}, {"Other", "Mistral", "Team", "sk-1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(credentialFormComplete(c.platform, c.other, c.alias, c.key), c.complete);
}

// The command is filled in by default, so in these tests the URL alone decides urlMode: with both
// present the URL wins, and with a blank URL the mode is off.
TunnelProfile profileWith(std::string projectPath, std::string url, std::string command = "serena start") {
  TunnelProfile::Fields fields;
  fields.name = "alpha";
  fields.healthAddress = "127.0.0.1:9100";
  fields.command = std::move(command);
  fields.mcpServerUrl = std::move(url);
  fields.projectPath = std::move(projectPath);
  return TunnelProfile(fields);
}

ProjectProfile projectWith(std::string path, std::string credentialId) {
  ProjectProfile::Fields fields{};
  fields.id = "p1";
  fields.name = "Alpha";
  fields.projectPath = std::move(path);
  fields.tunnelProfile = "alpha";
  fields.runtimeCredentialId = std::move(credentialId);
  return ProjectProfile(fields);
}

TEST(ProfileConfigInitialTest, PathAndCredentialFallBackThroughTheLinkedProject) {
  const std::vector<RuntimeCredential> creds{RuntimeCredential("c-1", "OpenAI", "One", "sk-1", false, true),
                                             RuntimeCredential("c-2", "Claude", "Two", "sk-2", false, true)};
  // The profile's own path wins over the project's, yet the credential still comes from the linked
  // project.
  auto own = profileConfigInitial(profileWith("/work/own", "http://127.0.0.1:4000/mcp"), projectWith("/work/p", "c-2"),
                                  creds);
  EXPECT_EQ(own.projectPath, "/work/own");
  EXPECT_TRUE(own.urlMode);
  EXPECT_EQ(own.credentialId, "c-2");
  EXPECT_EQ(own.profileName, "alpha");
  EXPECT_EQ(own.healthAddress, "127.0.0.1:9100");

  // A path of spaces counts as absent, so the project's path is used. The unknown id "gone" gives
  // no credential; it does not fall back to the first one, c-1.
  auto linked = profileConfigInitial(profileWith("  ", "  "), projectWith("/work/p", "gone"), creds);
  EXPECT_EQ(linked.projectPath, "/work/p");
  EXPECT_FALSE(linked.urlMode);
  EXPECT_EQ(linked.credentialId, std::nullopt);  // the linked project's key was deleted

  // Only without a linked project is the first credential preselected, and with an empty list
  // there is none to select.
  auto unclaimed = profileConfigInitial(profileWith("", ""), std::nullopt, creds);
  EXPECT_EQ(unclaimed.projectPath, "");
  EXPECT_EQ(unclaimed.credentialId, "c-1");
  EXPECT_EQ(profileConfigInitial(profileWith("", ""), std::nullopt, {}).credentialId, std::nullopt);
}

// Fields are given by position, so a change in the order of ToolStatus::Fields has to be followed
// here.
ToolStatus tool(std::string name, bool installed, std::string latest) {
  return ToolStatus(ToolStatus::Fields{std::move(name), installed, "", "", std::move(latest), false, "", ""});
}

TEST(RequiredToolRowsTest, MissingToolsInOrderWithTheirLatestVersionOrLatestStable) {
  // Serena's latest version is a single space on purpose: blank has to read as "Latest stable",
  // just like an empty one.
  auto status = [](bool uv, bool serena, bool tunnel, std::string tunnelLatest) {
    return EnvironmentStatus(EnvironmentStatus::Fields{tool("uv", uv, "0.5.1"), tool("Serena", serena, " "),
                                                       tool("tunnel-client", tunnel, std::move(tunnelLatest)), false, 0,
                                                       ""});
  };
  // Installed tools give no row, even when a latest version is known for them.
  EXPECT_TRUE(requiredToolRows(status(true, true, true, "")).empty());
  EXPECT_FALSE(anyRequiredToolMissing(status(true, true, true, "")));
  auto one = requiredToolRows(status(true, true, false, " 1.2.0 "));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "tunnel-client");
  EXPECT_EQ(one[0].version, "1.2.0");
  // Rows keep the order uv, Serena, tunnel-client, and each falls back to "Latest stable" on its
  // own: uv still shows 0.5.1.
  auto all = requiredToolRows(status(false, false, false, ""));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "uv");
  EXPECT_EQ(all[0].version, "0.5.1");
  EXPECT_EQ(all[1].version, "Latest stable");
  EXPECT_EQ(all[2].version, "Latest stable");
  EXPECT_TRUE(anyRequiredToolMissing(status(true, false, true, "")));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
