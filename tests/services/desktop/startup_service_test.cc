/*
 * Checks how launch at login is switched on, switched off and repaired through one desktop entry
 * file. Each test builds a service from a map of environment values and a source for the
 * executable's path, so the real environment is not read through the options. The tasks it returns
 * are run to their end by await, which throws when a task fails. The file on disk is then compared
 * byte for byte with text built here. Failing cases also check that the file, or its absence,
 * stays as it was.
 */
#include "services/desktop/startup_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::await;
using test::TempDir;

using Environment = std::map<std::string, std::string>;

// A name absent from the map yields nullopt, while a name mapped to "" yields an empty string, so
// unset and empty variables can be tested separately.
StartupService::Options optionsWith(Environment environment, ExecutablePathSource executable) {
  StartupService::Options o;
  // The map is captured by value because the lambda is kept in the options after this function
  // returns.
  o.environment = [environment](const std::string& name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  o.executablePath = std::move(executable);
  return o;
}

// Takes the Exec value already quoted and escaped, so the escaping is spelled out by each test and
// not computed by the code under test.
std::string entryFor(const std::string& execValue) {
  return "[Desktop Entry]\nType=Application\nName=Harbright\nExec=" + execValue +
         " --background\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Gives 0 when the file cannot be examined. A new file renamed over the old one has another
// number, which reveals a rewrite even when the text is identical.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class StartupServiceTest : public ::testing::Test {
 protected:
  // Both folders lie in the temporary directory and are not created here, so a test can take the
  // absence of cfg as proof that nothing was written.
  StartupService service(ExecutablePathSource executable = fixedExecutablePath("/opt/harbright/harbright-launcher")) {
    return StartupService(optionsWith({{"HOME", dir.file("home")}, {"XDG_CONFIG_HOME", dir.file("cfg")}}, executable));
  }
  std::string entry() const { return dir.file("cfg/autostart/harbright.desktop"); }

  TempDir dir;
};

TEST_F(StartupServiceTest, TheEntryLivesInTheAutostartFolderOfTheConfigurationBase) {
  struct Case {
    Environment environment;
    std::string expected;
  };
  // An empty XDG_CONFIG_HOME counts as unset and falls back to .config under HOME. The base is
  // joined as given, so "/tmp/cfg/" yields a double slash, which the file system reads as one.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}}, "/home/u/.config/autostart/harbright.desktop"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "/home/u/.config/autostart/harbright.desktop"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/tmp/cfg"}}, "/tmp/cfg/autostart/harbright.desktop"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/tmp/cfg/"}}, "/tmp/cfg//autostart/harbright.desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartupService(optionsWith(c.environment, fixedExecutablePath("/x")))._entryPath(), c.expected);
  }
}

TEST_F(StartupServiceTest, EveryOperationNeedsHome) {
  // XDG_CONFIG_HOME alone would be enough to form the path, yet a missing or empty HOME must still
  // fail.
  for (const Environment& environment : {Environment{{"XDG_CONFIG_HOME", dir.file("cfg")}},
                                         Environment{{"HOME", ""}, {"XDG_CONFIG_HOME", dir.file("cfg")}}}) {
    StartupService startup(optionsWith(environment, fixedExecutablePath("/x")));
    // The parameter is auto because the operations return tasks of different result types.
    auto expectHomeError = [](auto task) {
      try {
        await(task);
        ADD_FAILURE() << "no error";
      } catch (const StateError& error) {
        EXPECT_EQ(error.message(), "HOME is unavailable.");
        EXPECT_STREQ(error.what(), "Bad state: HOME is unavailable.");
      }
    };
    expectHomeError(startup.isEnabled());
    expectHomeError(startup.setEnabled(true));
    expectHomeError(startup.setEnabled(false));
    expectHomeError(startup.repairIfEnabled());
  }
  // Even setEnabled(true) has to fail before it creates a folder.
  EXPECT_FALSE(std::filesystem::exists(dir.file("cfg")));
}

TEST_F(StartupServiceTest, TheExecLineQuotesAndEscapesThePath) {
  struct Case {
    std::string path, exec;
  };
  // Inside the quotes a backslash goes before a double quote, backtick, dollar sign or backslash.
  // A percent sign is doubled because it starts a field code in Exec, so "h%u" becomes "h%%u".
  // Bytes beyond ASCII pass unchanged.
  const std::vector<Case> cases = {
      {"/opt/harbright/harbright-launcher", R"("/opt/harbright/harbright-launcher")"},
      {"/opt/my apps/h", R"("/opt/my apps/h")"},
      {R"(/opt/a"b/h)", R"("/opt/a\"b/h")"},
      {"/opt/$HOME/`x`/h", R"("/opt/\$HOME/\`x\`/h")"},
      {R"(/opt/back\slash/h)", R"("/opt/back\\slash/h")"},
      {"/opt/100%/h%u", R"("/opt/100%%/h%%u")"},
      {"/opt/\xE0\xB8\x97/h", "\"/opt/\xE0\xB8\x97/h\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartupService::_entryText(c.path), entryFor(c.exec)) << c.path;
  }
  // A line feed would end the Exec line and let the rest of the path become a key of its own, so
  // control characters are refused, not escaped.
  for (const std::string& path : {std::string("/opt/a\nExec=evil"), std::string("/opt/a\tb"), std::string("/opt/\r"),
                                  std::string("/opt/\x7F"), std::string("/opt/\x01")}) {
    EXPECT_THROW(StartupService::_entryText(path), StateError) << path;
  }
}

TEST_F(StartupServiceTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
  auto startup = service();
  EXPECT_FALSE(await(startup.isEnabled()));
  await(startup.setEnabled(true));
  EXPECT_TRUE(await(startup.isEnabled()));
  EXPECT_EQ(test::readFile(entry()), entryFor(R"("/opt/harbright/harbright-launcher")"));
  // Exactly one directory item means no temporary file is left beside the entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("cfg/autostart")),
                          std::filesystem::directory_iterator()),
            1);
  await(startup.setEnabled(false));
  EXPECT_FALSE(await(startup.isEnabled()));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  await(startup.setEnabled(false));  // nothing to remove
}

TEST_F(StartupServiceTest, AnEntryThatCannotBeRemovedFails) {
  // The entry's path becomes a folder with content, which a plain file removal cannot delete.
  std::filesystem::create_directories(entry() + "/inside");
  EXPECT_THROW(await(service().setEnabled(false)), AppError);
}

TEST_F(StartupServiceTest, RepairRewritesAnOutdatedEntryOnly) {
  auto startup = service();
  // Without an entry, repair answers false and must not switch the feature on by creating one.
  EXPECT_FALSE(await(startup.repairIfEnabled()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("cfg")));

  std::filesystem::create_directories(dir.file("cfg/autostart"));
  test::writeFile(entry(), entryFor(R"("/old/place/harbright-launcher")"));
  EXPECT_TRUE(await(startup.repairIfEnabled()));
  EXPECT_EQ(test::readFile(entry()), entryFor(R"("/opt/harbright/harbright-launcher")"));

  // An entry that is already current is not written again.
  ino_t before = inodeOf(entry());
  EXPECT_TRUE(await(startup.repairIfEnabled()));
  EXPECT_EQ(inodeOf(entry()), before);

  // Any difference counts, a missing last line feed included.
  std::string current = entryFor(R"("/opt/harbright/harbright-launcher")");
  test::writeFile(entry(), current.substr(0, current.size() - 1));
  EXPECT_TRUE(await(startup.repairIfEnabled()));
  EXPECT_EQ(test::readFile(entry()), current);
}

TEST_F(StartupServiceTest, AReplacedOrUnusableExecutableLeavesTheEntryAlone) {
  std::filesystem::create_directories(dir.file("cfg/autostart"));
  const std::string old = entryFor(R"("/old/harbright-launcher")");
  struct Case {
    const char* what;
    ExecutablePathSource executable;
  };
  // Three sources without a usable path: one flagged as replaced, one whose line feed the entry
  // text refuses, and one that returns nothing.
  const std::vector<Case> cases = {
      {"replaced", fixedExecutablePath("/opt/harbright/harbright-launcher", true)},
      {"control character", fixedExecutablePath("/opt/new\nline/harbright-launcher")},
      {"unknown", [] { return std::optional<ExecutablePath>(); }},
  };
  for (const auto& c : cases) {
    test::writeFile(entry(), old);
    auto startup = service(c.executable);
    // The result tells that an entry exists, not that it was rewritten, so it is true although the
    // old text stays.
    EXPECT_TRUE(await(startup.repairIfEnabled())) << c.what;
    EXPECT_EQ(test::readFile(entry()), old) << c.what;
    try {
      await(startup.setEnabled(true));
      ADD_FAILURE() << c.what << ": enabled";
    } catch (const StateError& error) {
      EXPECT_TRUE(error.message().ends_with(".")) << error.message();
    }
    EXPECT_EQ(test::readFile(entry()), old) << c.what;
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
