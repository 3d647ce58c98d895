/*
 * Checks the text patches, small helpers and refresh marker of SerenaLifecycleExtensionService
 * without running Serena. The patch functions take the whole file text and return the new text, so
 * the tables hold before and after pairs and apply each patch twice to show that a second pass
 * changes nothing. The marker tests use a temporary data folder and a file whose content decides
 * whether a runtime refresh is due.
 */
#include <gtest/gtest.h>
#include <filesystem>

#include "services/environment/serena_lifecycle_extension_service.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Service = SerenaLifecycleExtensionService;

// The patch inserts the hint with two spaces in front, so that it stays inside an indented block
// of the context file.
std::string hintLine() { return "  " + Service::usageHint(); }

TEST(ChatGptContextPatch, Cases) {
  // The names the patch adds, in the order it appends them. Names already in the list keep their
  // place and are not added again.
  std::string defaults =
      "  - open_dashboard\n  - onboarding\n  - activate_project\n  - delete_memory\n  - rename_memory";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // In "own block first" onboarding and my_tool stay in front, while the comment inside the list
  // and the blank line after it are dropped. Inline lists become block lists without quotes or
  // repeats, so "a", 'b', a gives a and b. A hint already there is found at any indent shown here
  // and not inserted twice. When the list ends the text, the result has no final line feed.
  std::vector<Case> cases = {
      {"empty inline list", "prompt: x\nexcluded_tools: []\nnext: 1\n",
       "prompt: x\n" + hintLine() + "\n\nexcluded_tools:\n" + defaults + "\nnext: 1\n"},
      {"own block first", "excluded_tools:\n  - onboarding\n  # mine\n  - my_tool\n\nnext: 1\n",
       hintLine() + "\n\nexcluded_tools:\n  - onboarding\n  - my_tool\n  - open_dashboard\n  - activate_project\n"
                    "  - delete_memory\n  - rename_memory\nnext: 1\n"},
      {"inline names with quotes", "excluded_tools: [\"a\", 'b', a]\n",
       hintLine() + "\n\nexcluded_tools:\n  - a\n  - b\n" + defaults},
      {"hint already present, indented", "prompt: |\n    " + Service::usageHint() + "\nexcluded_tools: []\n",
       "prompt: |\n    " + Service::usageHint() + "\nexcluded_tools:\n" + defaults},
  };
  for (const auto& c : cases) {
    std::string once = Service::patchChatGptContext(c.before);
    EXPECT_EQ(once, c.after) << c.name;
    // The patch may run on a file it has already changed, so its own output has to be a fixed
    // point.
    EXPECT_EQ(Service::patchChatGptContext(once), once) << c.name << " (idempotent)";
  }
}

TEST(ChatGptContextPatch, LineEndingsAndMissingKey) {
  std::string crlf = Service::patchChatGptContext("a: 1\r\nexcluded_tools: []\r\nb: 2\r\n");
  // No bare line feed may appear: the inserted lines have to take over the CRLF of the input.
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\n') {
      EXPECT_EQ(crlf[i - 1], '\r') << i;
    }
  }
  EXPECT_NE(crlf.find("excluded_tools:\r\n  - open_dashboard\r\n"), std::string::npos);
  EXPECT_EQ(Service::patchChatGptContext(crlf), crlf);
  // A carriage return on its own also ends a line. Without any CRLF in the text the output uses
  // plain line feeds.
  std::string lone = Service::patchChatGptContext("a: 1\rexcluded_tools: []");
  EXPECT_EQ(lone.find('\r'), std::string::npos);
  EXPECT_EQ(lone.substr(0, 5), "a: 1\n");
  // The key counts only at the start of a line; an indented excluded_tools belongs to some other
  // mapping and is reported as missing.
  try {
    (void)Service::patchChatGptContext("  excluded_tools: []\n");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Serena ChatGPT context does not define excluded_tools.");
  }
}

TEST(SerenaGlobalConfigPatch, Cases) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Keys that exist are rewritten in place, dropping a trailing comment. Missing ones are
  // appended, each after a blank line, except at the start of an empty text. An indented
  // web_dashboard is left alone and a top-level one is added.
  std::vector<Case> cases = {
      {"true with comment", "web_dashboard: true # on\nweb_dashboard_open_on_launch: true\n",
       "web_dashboard: false\nweb_dashboard_open_on_launch: false\n"},
      {"indented key is not the key", "gui:\n  web_dashboard: true\n",
       "gui:\n  web_dashboard: true\n\nweb_dashboard: false\n\nweb_dashboard_open_on_launch: false"},
      {"empty", "", "web_dashboard: false\n\nweb_dashboard_open_on_launch: false"},
      {"CRLF", "a: 1\r\nweb_dashboard: true\r\n",
       "a: 1\r\nweb_dashboard: false\r\n\r\nweb_dashboard_open_on_launch: false"},
  };
  for (const auto& c : cases) {
    std::string once = Service::patchSerenaGlobalConfig(c.before);
    EXPECT_EQ(once, c.after) << c.name;
    EXPECT_EQ(Service::patchSerenaGlobalConfig(once), once) << c.name;
  }
}

TEST(SerenaLifecycleHelpers, FirstUsefulLine) {
  // Blank lines are skipped and the blanks around the chosen line are removed; text after it, here
  // /y, is ignored.
  EXPECT_EQ(Service::_firstUsefulLine("\r\n  \r  /tools/x  \r\n/y"), "/tools/x");
  EXPECT_EQ(Service::_firstUsefulLine(" \n\t\n"), std::nullopt);
}

TEST(SerenaLifecycleHelpers, SerenaHome) {
  // The blanks around the path test trimming. A blank SERENA_HOME falls back to .serena below
  // HOME, and with neither variable set there is no path at all.
  test::ScopedEnv home("HOME", " /h ");
  {
    test::ScopedEnv serena("SERENA_HOME", "  ");
    EXPECT_EQ(Service::_serenaHome(), "/h/.serena");
  }
  {
    test::ScopedEnv serena("SERENA_HOME", " /s ");
    EXPECT_EQ(Service::_serenaHome(), "/s");
  }
  test::ScopedEnv serena("SERENA_HOME", nullptr);
  test::ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(Service::_serenaHome(), std::nullopt);
}

TEST(SerenaLifecycleMarker, RefreshRequired) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool required;
  };
  // Only the generation text matters, so blanks and line ends after it do not force a refresh, but
  // a different generation or a missing file does.
  std::vector<Case> cases = {
      {"missing", std::nullopt, true},
      {"older generation", "chatgpt-lifecycle-v4\n", true},
      {"current with trailing blanks", "chatgpt-lifecycle-v5  \n\n", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ExecutableResolver resolver(AppPaths(dir.path()), dir.path());
    Service service(resolver, AppPaths(dir.file("data")));
    // The folder has to exist before the marker can be written. The case without content skips
    // this step, so the service must also cope when the test has created no data folder.
    if (c.content) {
      test::await(AppPaths(dir.file("data")).ensureCreated());
      test::writeFile(service.markerFile(), *c.content);
    }
    EXPECT_EQ(test::await(service.isRuntimeRefreshRequired()), c.required) << c.name;
  }
}

TEST(SerenaLifecycleMarker, UnreadableRequiresAndMarkWrites) {
  test::TempDir dir;
  ExecutableResolver resolver(AppPaths(dir.path()), dir.path());
  Service service(resolver, AppPaths(dir.file("data")));
  test::await(AppPaths(dir.file("data")).ensureCreated());
  // A directory in the marker's place makes reading it fail, and a failed read has to count as
  // "refresh required" instead of raising an error.
  std::filesystem::create_directories(service.markerFile());
  EXPECT_TRUE(test::await(service.isRuntimeRefreshRequired()));
  // The directory must go first, since a file cannot be written over it. After that the marker
  // written by the service must satisfy its own check.
  std::filesystem::remove(service.markerFile());
  test::await(service.markRuntimeRefreshed());
  EXPECT_EQ(test::readFile(service.markerFile()), "chatgpt-lifecycle-v5\n");
  EXPECT_FALSE(test::await(service.isRuntimeRefreshRequired()));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
