/*
 * Exercises small value types of the models: the JSON form of the environment status, provisioning
 * labels and outcomes, the uninstall report's text, update status, stored preferences and token
 * counts per day. Most tests run a table of inputs against expected results. The helpers at the
 * top build one environment both as an object and as JSON text, so that reading and writing can be
 * checked against each other.
 */
#include <gtest/gtest.h>

#include <limits>

#include <chrono>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/errors.h"
#include "core/text/json.h"
#include "models/environment_status.h"
#include "models/preferences.h"
#include "models/provision_progress.h"
#include "models/token_usage_snapshot.h"
#include "models/tool_uninstall_report.h"
#include "models/update_status.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono;

// Each field gets a value unlike the defaults, so a key that is dropped on writing or skipped on
// reading shows up in the comparison.
ToolStatus tool(const std::string& name) {
  return ToolStatus(ToolStatus::Fields{.name = name,
                                       .installed = true,
                                       .path = "/bin/" + name,
                                       .version = "1.0",
                                       .latestVersion = "1.1",
                                       .updateAvailable = true,
                                       .updateMessage = "Update to 1.1",
                                       .message = "Found"});
}

EnvironmentStatus environment() {
  return EnvironmentStatus(EnvironmentStatus::Fields{.uv = tool("uv"),
                                                     .serena = tool("Serena"),
                                                     .tunnelClient = tool("tunnel-client"),
                                                     .codexPluginInstalled = true,
                                                     .runtimeCredentialCount = 3,
                                                     .message = "Scanned"});
}

// Spells out by hand the JSON for what tool() builds. The two must change together: a field value
// edited in one alone breaks the round trip.
std::string toolText(const std::string& name) {
  return R"({"name":")" + name + R"(","installed":true,"path":"/bin/)" + name +
         R"(","version":"1.0","latestVersion":"1.1","updateAvailable":true,"updateMessage":"Update to 1.1","message":"Found"})";
}

TEST(EnvironmentStatusTest, CompactTextHasTheKeysInOrder) {
  const std::string expected = R"({"uv":)" + toolText("uv") + R"(,"serena":)" + toolText("Serena") +
                               R"(,"tunnelClient":)" + toolText("tunnel-client") +
                               R"(,"codexPluginInstalled":true,"runtimeCredentialCount":3,"message":"Scanned"})";
  // The comparison is on text, so key order and the absence of spaces count as well as the values.
  // The next check reads the same text back and needs an equal object.
  EXPECT_EQ(json::dump(environment().toJson()), expected);
  EXPECT_EQ(EnvironmentStatus::fromJson(json::parse(expected)), environment());
}

TEST(EnvironmentStatusTest, AbsentNullAndNonObjectToolsReadAsDefaults) {
  // The three tools take three routes to the same defaults: uv is a string instead of an object,
  // serena is null, and tunnelClient has no key at all. The missing credential count reads as 0.
  EnvironmentStatus status = EnvironmentStatus::fromJson(
      json::parse(R"({"uv":"broken","serena":null,"codexPluginInstalled":null,"message":null})"));
  for (const ToolStatus* t : {&status.uv(), &status.serena(), &status.tunnelClient()}) {
    EXPECT_EQ(t->name(), "");
    EXPECT_FALSE(t->installed());
    EXPECT_EQ(t->path(), "");
    EXPECT_EQ(t->version(), "Not detected");
    EXPECT_EQ(t->latestVersion(), "");
    EXPECT_FALSE(t->updateAvailable());
    EXPECT_EQ(t->updateMessage(), "");
    EXPECT_EQ(t->message(), "Not scanned");
  }
  EXPECT_FALSE(status.codexPluginInstalled());
  EXPECT_EQ(status.runtimeCredentialCount(), 0);
  EXPECT_EQ(status.message(), "");
  // Nulls inside a proper tool object fall back as well, to the default text and not to an empty
  // string.
  EXPECT_EQ(ToolStatus::fromJson(json::parse(R"({"version":null,"message":null})")).version(), "Not detected");
}

TEST(EnvironmentStatusTest, AValueOfTheWrongKindFailsTheWholeRead) {
  // Only a tool that is no object at all is forgiven. Inside an object, a present value that is
  // not null must have the exact kind: 2.0 is refused as a count although it is a whole number, 1
  // is no boolean, and a bad field within a tool fails the outer read too. The last row shows that
  // the top level must be an object.
  const std::vector<std::string> cases = {
      R"({"message":5})",
      R"({"runtimeCredentialCount":2.0})",
      R"({"runtimeCredentialCount":"2"})",
      R"({"codexPluginInstalled":1})",
      R"({"uv":{"installed":"yes"}})",
      R"({"serena":{"version":1}})",
      R"([])",
  };
  for (const auto& c : cases) EXPECT_THROW(EnvironmentStatus::fromJson(json::parse(c)), AppError) << c;
}

TEST(ProvisionTest, StageLabelsAndCompletionState) {
  EXPECT_EQ(provisionStageLabel(ProvisionStage::prepareSerena), "Prepare Serena project");
  EXPECT_EQ(provisionStageLabel(ProvisionStage::initializeProfile), "Initialize tunnel profile");
  EXPECT_EQ(provisionStageLabel(ProvisionStage::validateProfile), "Validate profile / doctor");
  EXPECT_EQ(provisionStageLabel(ProvisionStage::startTunnel), "Start tunnel runtime");
  EXPECT_EQ(provisionStageLabel(ProvisionStage::verifyControlPlane), "Verify OpenAI control plane");
  EXPECT_EQ(provisionStageLabel(ProvisionStage::registerProject), "Register managed project");

  struct Case {
    const char* text;
    ProvisionStageState state;
  };
  // The text counts as a warning only if "warning:" comes first, after any white space and in any
  // letter case. "Done, WARNING: later" has it too late and "WARNING x" lacks the colon, so both
  // pass, as does empty text.
  const std::vector<Case> cases = {
      {"  warning: slow", ProvisionStageState::warning}, {"WARNING:x", ProvisionStageState::warning},
      {"\n\tWarning: x", ProvisionStageState::warning},  {"Done, WARNING: later", ProvisionStageState::passed},
      {"WARNING x", ProvisionStageState::passed},        {"", ProvisionStageState::passed},
  };
  for (const auto& c : cases) EXPECT_EQ(provisionCompletionState(c.text), c.state) << c.text;
}

TEST(ToolUninstallReportTest, CopyText) {
  // With no details the text ends right after the message, without a blank line or an empty list.
  ToolUninstallReport failed({.tool = "uv", .succeeded = false, .message = "Could not remove uv.", .details = {}});
  EXPECT_EQ(failed.copyText(), "uv uninstall: failed\nCould not remove uv.");
  // Details follow a blank line, one "- " item each. The second one ends in two spaces, which must
  // not appear at the end of the copied text.
  ToolUninstallReport done(
      {.tool = "tunnel-client", .succeeded = true, .message = "Removed.", .details = {"Removed /a", "Removed /b  "}});
  EXPECT_EQ(done.copyText(), "tunnel-client uninstall: completed\nRemoved.\n\n- Removed /a\n- Removed /b");
}

TEST(UpdateStatusTest, EnabledAndCopyWith) {
  // The spaces around the URL are deliberate: they don't stop the status from being enabled, and
  // copyWith must carry them over unchanged.
  UpdateStatus status(
      UpdateStatus::Fields{.phase = UpdatePhase::idle, .feedUrl = " https://feed ", .version = "2.0", .message = ""});
  EXPECT_TRUE(status.enabled());
  // Message and phase are replaced; the feed URL and version come from the old status.
  UpdateStatus next = status.copyWith("Checking", UpdatePhase::checking);
  EXPECT_EQ(next.phase(), UpdatePhase::checking);
  EXPECT_EQ(next.message(), "Checking");
  EXPECT_EQ(next.feedUrl(), " https://feed ");
  EXPECT_EQ(next.version(), "2.0");
  // A feed URL of white space alone, here with the disabled phase, does not count as enabled.
  EXPECT_FALSE(
      UpdateStatus({.phase = UpdatePhase::disabled, .feedUrl = " \t", .version = {}, .message = ""}).enabled());
}

TEST(PreferencesTest, ThemeNamesAreExact) {
  struct Case {
    std::optional<std::string_view> stored;
    ThemePreference theme;
  };
  // Stored theme names are matched exactly. A capital letter or a leading space is enough to fall
  // back to the system theme, as is having nothing stored.
  const std::vector<Case> cases = {
      {"system", ThemePreference::system}, {"light", ThemePreference::light},  {"dark", ThemePreference::dark},
      {"Dark", ThemePreference::system},   {" dark", ThemePreference::system}, {std::nullopt, ThemePreference::system},
  };
  for (const auto& c : cases) EXPECT_EQ(ThemePreferenceLabel::fromStorage(c.stored), c.theme);
  // Whatever name() writes must be readable by fromStorage(), or a saved choice would be lost on
  // the next read.
  for (auto t : {ThemePreference::system, ThemePreference::light, ThemePreference::dark}) {
    EXPECT_EQ(ThemePreferenceLabel::fromStorage(ThemePreferenceLabel::name(t)), t);
  }
}

TEST(PreferencesTest, LanguageCodesIgnoreCase) {
  struct Case {
    std::optional<std::string_view> code;
    AppLanguage language;
  };
  // Letter case is ignored, but the whole code has to match, not just its first part: "ZH-Hans"
  // gives Chinese, while "zh-tw" and "th-TH" fall back to English, as does a missing code.
  const std::vector<Case> cases = {
      {"th", AppLanguage::thai},       {"TH", AppLanguage::thai},         {"zh", AppLanguage::chinese},
      {"zh-CN", AppLanguage::chinese}, {"ZH-Hans", AppLanguage::chinese}, {"zh-tw", AppLanguage::english},
      {"en", AppLanguage::english},    {"th-TH", AppLanguage::english},   {std::nullopt, AppLanguage::english},
  };
  for (const auto& c : cases) EXPECT_EQ(AppLanguageInfo::fromCode(c.code), c.language) << c.code.value_or("(none)");
  EXPECT_EQ(AppLanguageInfo::code(AppLanguage::english), "en");
  EXPECT_EQ(AppLanguageInfo::code(AppLanguage::thai), "th");
  EXPECT_EQ(AppLanguageInfo::code(AppLanguage::chinese), "zh");
}

TEST(TokenUsageSnapshotTest, TodayCountsOnlyTheLocalDay) {
  // In a POSIX zone string the offset is what must be added to local time to reach UTC, so the
  // minus sign puts the zone east of it.
  test::ScopedTimeZone zone("XYZ-2");  // two hours ahead of UTC
  // March 4th has two buckets, 10 and 20, which sum to 30. The neighbouring days hold 5 and 25, so
  // counting a wrong day changes the result, and counting them all would give 60.
  TokenUsageSnapshot snapshot(
      {.totalEstimatedTokens = 60,
       .estimatedTokensByProfile = {{"a", 60}},
       .buckets = {{2025y / 3 / 3, 7, 5}, {2025y / 3 / 4, 0, 10}, {2025y / 3 / 4, 3, 20}, {2025y / 3 / 5, 0, 25}}});
  EXPECT_EQ(snapshot.todayEstimatedTokens(2025y / 3 / 4), 30);
  VirtualClock clock;
  // 23:00 UTC on the 3rd is 01:00 on the 4th in this zone, so the clock overload must take the 4th
  // and return 30. Using the UTC date would give 5.
  clock.setWallTime(sys_days{2025y / 3 / 3} + 23h);  // already March 4th locally
  EXPECT_EQ(snapshot.todayEstimatedTokens(clock), 30);
  // 21:00 UTC is 23:00 local time, still March 3rd, which leaves only that day's bucket of 5.
  clock.setWallTime(sys_days{2025y / 3 / 3} + 21h);
  EXPECT_EQ(snapshot.todayEstimatedTokens(clock), 5);
}

TEST(TokenUsageSnapshotTest, TodaysSumSaturates) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  // The first two buckets already pass the largest 64-bit value: max - 1 plus 7. The third checks
  // that the sum stays at the limit when more is added. The total is 0 here, so the result can
  // only come from the buckets.
  TokenUsageSnapshot snapshot({.totalEstimatedTokens = 0,
                               .estimatedTokensByProfile = {},
                               .buckets = {{2025y / 3 / 4, 0, max - 1}, {2025y / 3 / 4, 1, 7}, {2025y / 3 / 4, 2, 7}}});
  EXPECT_EQ(snapshot.todayEstimatedTokens(2025y / 3 / 4), max);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
