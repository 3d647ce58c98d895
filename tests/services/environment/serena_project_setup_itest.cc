/*
 * Runs SerenaProjectSetup against scripted uv and serena programs and checks the returned message,
 * the commands issued and the project.yml left on disk. The fixture gives each test an environment
 * and an empty project folder; serenaScenarioWith() decides how serena behaves and serenaRuns()
 * reads back what was started. Preparing a project creates a configuration if needed and then runs
 * a health check, while updating languages edits an existing file. Options have to be set before
 * the first setup() call, because the object is built there and then reused.
 */
#include <gtest/gtest.h>

#include "services/environment/serena_project_setup.h"
#include "support/serena_fixture.h"

namespace harbright::test {
namespace HARBRIGHT_FILE_SCOPE {

// Adds a project folder and a lazily built SerenaProjectSetup to the shared fixture, along with
// helpers that script serena and inspect its log.
class SerenaProjectSetupTest : public SerenaFixture {
 protected:
  SerenaProjectSetupTest() {
    makeFakeEnvironment();
    std::filesystem::create_directories(project());
  }
  std::string project() const { return scratch.file("project"); }
  std::string config() const { return project() + "/.serena/project.yml"; }
  SerenaProjectSetup& setup() {
    // Built on first use, so that a test body can still change _options after the fixture
    // constructor has run. Later calls return the same object.
    if (!_setup) _setup = std::make_unique<SerenaProjectSetup>(resolver, lifecycle(), _options);
    return *_setup;
  }
  // Filters the log by the first argument, so that runs of other serena commands do not disturb
  // the counts and indexes in the tests.
  std::vector<nlohmann::json> serenaRuns(const std::string& first) {
    std::vector<nlohmann::json> out;
    for (auto& line : logLines("serena.log")) {
      if (line["args"][0] == first) out.push_back(line);
    }
    return out;
  }
  std::string errorOf(const Task<std::string>& task) {
    try {
      (void)await(task);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "(no error)";
  }
  // Adds the log path to a copy of the given scenario. Without it the scripted serena would not be
  // told to log to the file that serenaRuns() reads.
  void serenaScenarioWith(const nlohmann::json& extra) {
    nlohmann::json scenario = extra;
    scenario["commandLog"] = scratch.file("serena.log");
    writeScenario(serenaScenario(), scenario);
  }
  SerenaProjectSetup::Options _options;

 private:
  std::unique_ptr<SerenaProjectSetup> _setup;
};

TEST_F(SerenaProjectSetupTest, CreatesWithTrimmedLanguagesAndUtf8Environment) {
  // Names are trimmed and empty ones dropped, but Python and python both remain: preparing neither
  // changes case nor merges such pairs. Both are passed on as separate --language options.
  std::string result = await(
      setup().prepareSerenaProject(std::vector<std::string>{" Python ", "python", ""}, "App", project()));
  EXPECT_EQ(result, "Serena project configuration created for Python, python.");
  auto runs = serenaRuns("project");
  // The first run creates the configuration and the second checks it; both need the same UTF-8
  // settings for Python.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["args"], nlohmann::json({"project", "create", project(), "--name", "App", "--language", "Python",
                                             "--language", "python"}));
  EXPECT_EQ(runs[0]["env"], nlohmann::json({{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}}));
  EXPECT_EQ(runs[1]["args"], nlohmann::json({"project", "health-check", project()}));
  EXPECT_EQ(runs[1]["env"], runs[0]["env"]);
}

TEST_F(SerenaProjectSetupTest, ExistingKeptOrReplacedWithBackup) {
  std::filesystem::create_directories(project() + "/.serena");
  writeFile(config(), "project_name: old\n");
  writeFile(project() + "/go.mod", "module x\n");
  serenaScenarioWith({{"healthCheck", {{"stdout", "All good.\n"}}}});
  // Without the replace flag an existing configuration is kept. The single logged run is the
  // health check, whose output becomes the result, and go.mod has no influence.
  EXPECT_EQ(await(setup().prepareSerenaProject(std::nullopt, "App", project())), "All good.");
  EXPECT_TRUE(serenaRuns("project").size() == 1);
  EXPECT_EQ(readFile(config()), "project_name: old\n");

  serenaScenarioWith({});
  // With the flag set, the old file is first saved under the .harbright.bak name and the languages
  // are detected afresh, here go from go.mod.
  EXPECT_EQ(await(setup().prepareSerenaProject(std::nullopt, "App", project(), true)),
            "Existing .serena/project.yml replaced. Serena project configuration recreated for go.");
  EXPECT_EQ(readFile(config() + ".harbright.bak"), "project_name: old\n");
  EXPECT_NE(readFile(config()).find("  - go"), std::string::npos);
}

TEST_F(SerenaProjectSetupTest, FailedRecreationPutsTheOldFileBack) {
  // Shortens the wait for the hanging create case.
  _options.commandLimits.projectCreate = 400;
  struct Case {
    const char* name;
    nlohmann::json serena;
    std::vector<std::string> files;
    std::string error;
  };
  // In the first case serena fails after writing "half" into project.yml, so the restore has to
  // overwrite a file and not just put back a missing one. A failure without stderr gets a general
  // message. With only README.md nothing is detected, and the old file must survive that error as
  // well.
  std::vector<Case> cases = {
      {"create fails",
       {{"projectCreate", {{"exitCode", 1}, {"stderr", "bad name\n"}, {"files", {{config(), "half"}}}}}},
       {"go.mod"},
       "bad name"},
      {"create fails silently",
       {{"projectCreate", {{"exitCode", 3}}}},
       {"go.mod"},
       "Serena project initialization failed."},
      {"create hangs", {{"projectCreate", {{"hang", true}}}}, {"go.mod"}, "timeout"},
      {"nothing detected",
       nlohmann::json::object(),
       {"README.md"},
       "Could not detect project languages automatically. Add a standard project file such as package.json, *.csproj, "
       "pyproject.toml, go.mod or pubspec.yaml, or choose one or more languages explicitly."},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh project, so leftovers such as the backup of an earlier case
    // cannot influence it.
    std::filesystem::remove_all(project());
    std::filesystem::create_directories(project() + "/.serena");
    for (const auto& f : c.files) writeFile(project() + "/" + f, "x");
    // CRLF, the invalid byte 0xff and the mode 0600 set next show whether content and permissions
    // come back exactly, without passing through a text conversion.
    writeFile(config(), "project_name: old\r\n\xff\n");
    ::chmod(config().c_str(), 0600);
    serenaScenarioWith(c.serena);
    std::string error = errorOf(setup().prepareSerenaProject(std::nullopt, "App", project(), true));
    if (c.error == "timeout") {
      EXPECT_NE(error.find("did not finish"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(readFile(config()), "project_name: old\r\n\xff\n") << c.name;
    struct stat info {};
    ::stat(config().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
  }
}

TEST_F(SerenaProjectSetupTest, EmptyFolderAndMissingThings) {
  // A folder without files is accepted and gets no --language option, which is why the list in the
  // message is empty. It differs from a folder with files of unknown kind, where detection fails
  // with an error.
  EXPECT_EQ(await(setup().prepareSerenaProject(std::nullopt, "App", project())),
            "Serena project configuration created for .");
  EXPECT_EQ(serenaRuns("project")[0]["args"], nlohmann::json({"project", "create", project(), "--name", "App"}));
  EXPECT_EQ(errorOf(setup().prepareSerenaProject(std::nullopt, "App", project() + "/nope")),
            "Project folder was not found: " + project() + "/nope");
  // uv is removed first and serena afterwards. With both gone the message is about Serena, so that
  // check comes before the one for uv.
  std::filesystem::remove(launcher("uv"));
  EXPECT_EQ(errorOf(setup().prepareSerenaProject(std::nullopt, "App", project())), "uv executable was not found.");
  std::filesystem::remove(launcher("serena"));
  EXPECT_EQ(errorOf(setup().prepareSerenaProject(std::nullopt, "App", project())),
            "Serena is required before preparing the project.");
}

TEST_F(SerenaProjectSetupTest, HealthCheckWarnings) {
  // Lets the hanging health check end soon; it has to be set before setup() builds the object.
  _options.commandLimits.healthCheck = 400;
  writeFile(project() + "/go.mod", "x");
  // The warning quotes the first line with text, without its surrounding blanks: the empty first
  // line and "more" are left out. A failed check does not throw, because the configuration itself
  // was created.
  serenaScenarioWith({{"healthCheck", {{"exitCode", 1}, {"stderr", "\n  LSP missing  \nmore\n"}}}});
  EXPECT_EQ(await(setup().prepareSerenaProject(std::nullopt, "App", project())),
            "WARNING: Serena project configuration created for go. Health-check reported: LSP missing");
  // Removes the configuration just made. Otherwise the next call would keep it and not report a
  // creation.
  std::filesystem::remove_all(project() + "/.serena");
  serenaScenarioWith({{"healthCheck", {{"hang", true}}}});
  EXPECT_EQ(await(setup().prepareSerenaProject(std::nullopt, "App", project())),
            "WARNING: Serena project configuration created for go. Health-check exceeded 30 seconds. Tunnel "
            "validation can continue.");
}

TEST_F(SerenaProjectSetupTest, LanguageUpdates) {
  std::filesystem::create_directories(project() + "/.serena");
  std::string original = "project_name: app\nlanguage_servers:\n  - python\n";
  writeFile(config(), original);
  ::chmod(config().c_str(), 0640);
  struct stat before {};
  ::stat(config().c_str(), &before);
  // " Python " normalises to python, which is already configured, so nothing may be written. The
  // blanks around the project path are trimmed too.
  EXPECT_EQ(
      await(setup().updateSerenaProjectLanguages(std::vector<std::string>{" Python "}, "", " " + project() + " ")),
      "Project languages already configured: python.");
  struct stat after {};
  ::stat(config().c_str(), &after);
  // An unchanged inode shows that the file was not replaced by a new one, and the missing .bak
  // that no update was begun.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(std::filesystem::exists(config() + ".bak"));

  // Unlike preparing, an update lowercases the names, removes quotes and drops repeats, so Go,
  // "rust" and go become go and rust. The old text goes to .bak, and the file keeps its mode 0640.
  EXPECT_EQ(
      await(setup().updateSerenaProjectLanguages(std::vector<std::string>{"Go", "\"rust\"", "go"}, "", project())),
      "Project languages updated: go, rust. Backup created.");
  EXPECT_EQ(readFile(config()), "project_name: app\nlanguage_servers:\n  - go\n  - rust\n");
  EXPECT_EQ(readFile(config() + ".bak"), original);
  ::stat(config().c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(await(setup().readSerenaProjectLanguages(project())), (std::vector<std::string>{"go", "rust"}));

  // The project has no recognisable files, so leaving out the languages is an error here, and the
  // existing list is not replaced by an empty one.
  EXPECT_EQ(errorOf(setup().updateSerenaProjectLanguages(std::nullopt, "", project())),
            "Could not detect project languages automatically. Choose one or more languages explicitly.");
  EXPECT_EQ(errorOf(setup().updateSerenaProjectLanguages(std::nullopt, "", project() + "/x")),
            "Project folder was not found: " + project() + "/x");
}

// A NUL is a character like any other; only malformed UTF-8 is refused.
TEST_F(SerenaProjectSetupTest, LanguageUpdatesKeepANulAndRefuseMalformedText) {
  std::filesystem::create_directories(project() + "/.serena");
  // The length is given because the constructor for C strings would stop at the NUL and produce an
  // empty string.
  const std::string nul("\0", 1);
  const std::string withNul = "project_name: app # odd" + nul + "byte\nlanguage_servers:\n  - python\n";
  writeFile(config(), withNul);
  EXPECT_EQ(await(setup().updateSerenaProjectLanguages(std::vector<std::string>{"go"}, "", project())),
            "Project languages updated: go. Backup created.");
  EXPECT_EQ(readFile(config()), "project_name: app # odd" + nul + "byte\nlanguage_servers:\n  - go\n");
  EXPECT_EQ(readFile(config() + ".bak"), withNul);

  // The byte 0xff can never occur in UTF-8. The update has to stop before writing, which the
  // unchanged content confirms afterwards.
  const std::string malformed = "project_name: app\xff\nlanguage_servers:\n  - python\n";
  writeFile(config(), malformed);
  EXPECT_EQ(
      errorOf(setup().updateSerenaProjectLanguages(std::vector<std::string>{"go"}, "", project())),
      "The Serena project configuration " + config() + " is not valid UTF-8 text; its languages were not changed.");
  EXPECT_EQ(readFile(config()), malformed);
}

TEST_F(SerenaProjectSetupTest, LanguageUpdateWithoutConfigPrepares) {
  // nullopt means that there is no configuration file, as opposed to a list read from one.
  EXPECT_EQ(await(setup().readSerenaProjectLanguages(project())), std::nullopt);
  // With no file to edit, the update falls back to preparing the project. The blank name is
  // replaced by the folder's name, even though the path ends in a slash.
  EXPECT_EQ(await(setup().updateSerenaProjectLanguages(std::vector<std::string>{"go"}, " ", project() + "/")),
            "Project languages configured: go.");
  // The arguments are project, create, the path, --name and then the name, so index 4 holds the
  // derived name.
  EXPECT_EQ(serenaRuns("project")[0]["args"][4], "project");
  EXPECT_EQ(await(setup().readSerenaProjectLanguages(project())), (std::vector<std::string>{"go"}));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright::test
