/*
 * Tests how the theme, language and last-profile preferences are read from and written to small
 * JSON files in one data directory. A test places file content with store, or lets a save create
 * it, and compares the loaded value or the raw bytes. Unusable content gives a default or no value
 * instead of an error, while a failed write reaches the caller as AppError. The read tests build a
 * new service for each case, so a value kept from an earlier case cannot hide what is on disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "services/desktop/activity_preference_service.h"
#include "services/desktop/language_preference_service.h"
#include "services/desktop/theme_preference_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::TempDir;

class PreferenceServicesTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder, so tests can see whether a save creates it or leaves
  // it absent.
  std::string data() const { return dir.file("data"); }
  AppPaths paths() const { return AppPaths(data()); }
  // Stores content as the file; nullopt removes it.
  void store(const std::string& name, const std::optional<std::string>& content) {
    std::filesystem::create_directories(data());
    std::filesystem::remove(data() + "/" + name);
    if (content) test::writeFile(data() + "/" + name, *content);
  }
  // Lists every entry, temporary leftovers included. It throws if the data directory does not
  // exist.
  std::vector<std::string> filesInData() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data())) names.push_back(entry.path().filename());
    return names;
  }

  TempDir dir;
};

TEST_F(PreferenceServicesTest, ThemeReads) {
  struct Case {
    std::optional<std::string> content;
    ThemePreference expected;
  };
  // Values match by exact case, so "Dark" is unknown. An unknown value, a wrong type, a missing
  // key, a root that is no object and broken JSON all give system.
  const std::vector<Case> cases = {
      {std::nullopt, ThemePreference::system},
      {R"({"themeMode":"dark"})", ThemePreference::dark},
      {R"({"themeMode":"light"})", ThemePreference::light},
      {R"({"themeMode":"system"})", ThemePreference::system},
      {R"({"themeMode":"Dark"})", ThemePreference::system},
      {R"({"themeMode":1})", ThemePreference::system},
      {R"({"other":"dark"})", ThemePreference::system},
      {R"(["dark"])", ThemePreference::system},
      {"{broken", ThemePreference::system},
      {"", ThemePreference::system},
  };
  for (const auto& c : cases) {
    store("appearance.json", c.content);
    EXPECT_EQ(ThemePreferenceService(paths()).loadSync(), c.expected) << c.content.value_or("(no file)");
  }
  // A folder in the file's place cannot be read either.
  std::filesystem::remove(data() + "/appearance.json");
  // The regular file had to go first, because a directory cannot be created over it.
  std::filesystem::create_directories(data() + "/appearance.json");
  EXPECT_EQ(ThemePreferenceService(paths()).loadSync(), ThemePreference::system);
}

TEST_F(PreferenceServicesTest, LanguageReadsWithTheLocaleAsDefault) {
  struct Case {
    std::optional<std::string> content;
    std::string locale;
    AppLanguage expected;
  };
  // There are two defaults. With no file, broken JSON or a value that is no string, the locale
  // decides: 7 under th_TH gives Thai. An object with an unknown language or without the key gives
  // English whatever the locale: "fr" under th_TH gives English. Case is ignored, and zh-Hans
  // counts as Chinese.
  const std::vector<Case> cases = {
      {std::nullopt, "th_TH.UTF-8", AppLanguage::thai},
      {std::nullopt, "zh_CN.UTF-8", AppLanguage::chinese},
      {std::nullopt, "ZH_tw", AppLanguage::chinese},
      {std::nullopt, "en_US.UTF-8", AppLanguage::english},
      {std::nullopt, "C", AppLanguage::english},
      {R"({"language":"zh-Hans"})", "en_US", AppLanguage::chinese},
      {R"({"language":"ZH-hANS"})", "en_US", AppLanguage::chinese},
      {R"({"language":"th"})", "zh_CN", AppLanguage::thai},
      {R"({"language":"en"})", "th_TH", AppLanguage::english},
      {R"({"language":"fr"})", "th_TH", AppLanguage::english},
      {R"({"language":7})", "th_TH", AppLanguage::thai},
      {R"({"language":null})", "th_TH", AppLanguage::thai},
      {R"({"other":"th"})", "th_TH", AppLanguage::english},
      {R"("th")", "th_TH", AppLanguage::thai},
      {"not json", "zh_CN", AppLanguage::chinese},
  };
  for (const auto& c : cases) {
    store("language.json", c.content);
    // The locale comes from a callback, so the result does not depend on the machine that runs the
    // test.
    LanguagePreferenceService language(paths(), [locale = c.locale] { return locale; });
    EXPECT_EQ(language.loadSync(), c.expected) << c.content.value_or("(no file)") << " " << c.locale;
  }
}

TEST_F(PreferenceServicesTest, TheLocaleNameFollowsTheMessageVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string expected;
  };
  // LC_ALL wins over LC_MESSAGES, which wins over LANG. An empty value counts as unset, so the
  // second case moves on to zh_CN, and with nothing set the name is "C".
  const std::vector<Case> cases = {
      {{{"LC_ALL", "th_TH.UTF-8"}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "en_US"}}, "th_TH.UTF-8"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "en_US"}}, "zh_CN"},
      {{{"LANG", "en_US"}}, "en_US"},
      {{}, "C"},
  };
  for (const auto& c : cases) {
    // Keeps unset (nullopt) apart from set but empty, which the second case needs.
    auto environment = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(LanguagePreferenceService::localeNameFrom(environment), c.expected);
  }
}

TEST_F(PreferenceServicesTest, ActivityReads) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> expected;
  };
  // White space is trimmed at the ends only, so the blank inside "api mcp" stays. A name of
  // nothing but blanks counts as no name.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {R"({"lastProfileName":"api-mcp"})", "api-mcp"},
      {R"({"lastProfileName":"  api mcp \n"})", "api mcp"},
      {R"({"lastProfileName":"   "})", std::nullopt},
      {R"({"lastProfileName":3})", std::nullopt},
      {R"({})", std::nullopt},
      {"]", std::nullopt},
  };
  for (const auto& c : cases) {
    store("activity-view.json", c.content);
    EXPECT_EQ(ActivityPreferenceService(paths()).loadLastProfileNameSync(), c.expected)
        << c.content.value_or("(no file)");
  }
}

TEST_F(PreferenceServicesTest, WritesAreCompactAndReadBack) {
  struct Case {
    // A function rather than a ready task, so each save is created only when its turn comes in the
    // loop.
    std::function<Task<void>()> save;
    std::string file, bytes;
  };
  ThemePreferenceService theme(paths());
  LanguagePreferenceService language(paths(), [] { return std::string("C"); });
  ActivityPreferenceService activity(paths());
  // The order matters: the last save to each file is what the reads after the loop expect. Chinese
  // is written as "zh", although "zh-Hans" is also understood when read. In the last case the Thai
  // letter stays raw UTF-8 and only the quote is escaped.
  const std::vector<Case> cases = {
      {[&] { return theme.save(ThemePreference::dark); }, "appearance.json", R"({"themeMode":"dark"})"},
      {[&] { return theme.save(ThemePreference::system); }, "appearance.json", R"({"themeMode":"system"})"},
      {[&] { return language.save(AppLanguage::thai); }, "language.json", R"({"language":"th"})"},
      {[&] { return language.save(AppLanguage::chinese); }, "language.json", R"({"language":"zh"})"},
      {[&] { return language.save(AppLanguage::english); }, "language.json", R"({"language":"en"})"},
      {[&] { return activity.saveLastProfileName("  api-mcp  "); }, "activity-view.json",
       R"({"lastProfileName":"api-mcp"})"},
      {[&] { return activity.saveLastProfileName("\xE0\xB8\x97\"x"); }, "activity-view.json",
       "{\"lastProfileName\":\"\xE0\xB8\x97\\\"x\"}"},
  };
  for (const auto& c : cases) {
    await(c.save());  // the data directory is created by the first one
    // Compares exact bytes, so an added blank or a final newline would fail.
    EXPECT_EQ(test::readFile(data() + "/" + c.file), c.bytes);
  }
  EXPECT_EQ(theme.loadSync(), ThemePreference::system);
  EXPECT_EQ(language.loadSync(), AppLanguage::english);
  EXPECT_EQ(activity.loadLastProfileNameSync(), "\xE0\xB8\x97\"x");
  // Written through temporary siblings that are gone afterwards.
  auto names = filesInData();
  // directory_iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"activity-view.json", "appearance.json", "language.json"}));
}

TEST_F(PreferenceServicesTest, ABlankActivityNameLeavesTheFileAlone) {
  ActivityPreferenceService activity(paths());
  await(activity.saveLastProfileName(" \t "));
  // A blank name is dropped before anything is written, so not even the data directory appears.
  EXPECT_FALSE(std::filesystem::exists(data()));
  await(activity.saveLastProfileName("first"));
  await(activity.saveLastProfileName("   "));
  EXPECT_EQ(activity.loadLastProfileNameSync(), "first");
}

TEST_F(PreferenceServicesTest, AFailedWriteReachesTheCallerAndKeepsTheOldFile) {
  store("appearance.json", R"({"themeMode":"light"})");
  ThemePreferenceService theme(paths());
  // A read-only data directory: the temporary sibling cannot be created.
  std::filesystem::permissions(data(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  bool writable = ::access(data().c_str(), W_OK) == 0;  // root writes anyway
  // Where the process can still write, the save would succeed, so this half is skipped.
  if (!writable) {
    EXPECT_THROW(await(theme.save(ThemePreference::dark)), AppError);
    // Read and execute permission were kept, so the old file can still be loaded to show that it
    // is unchanged.
    EXPECT_EQ(theme.loadSync(), ThemePreference::light);
  }
  // Restored on both paths, since entries in a folder without write permission cannot be removed
  // by an ordinary user.
  std::filesystem::permissions(data(), std::filesystem::perms::owner_all);

  // A regular file stands where a parent folder is needed, so creating the data directory fails
  // even for root.
  test::writeFile(dir.file("blocker"), "x");
  ThemePreferenceService blocked(AppPaths(dir.file("blocker/data")));
  EXPECT_THROW(await(blocked.save(ThemePreference::dark)), AppError);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
