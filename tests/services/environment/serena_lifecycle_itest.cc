/*
 * Exercises lifecycle().ensureInstalled() end to end: what it puts into a Serena environment, what
 * it reports and what it restores when a step fails. Both suite names are aliases of
 * SerenaFixture; the Venv tests build their environment with makeVenvEnvironment(), while the Fake
 * tests use makeFakeEnvironment() and can script the answers of uv, serena and python through
 * scenario files. A test typically arranges the environment, breaks or scripts one part, awaits
 * the task and compares the message and the files on disk. The installation stays on disk between
 * calls, so a test that calls twice depends on what the first call left there.
 */
#include <gtest/gtest.h>

#include "support/serena_fixture.h"

namespace harbright::test {
namespace HARBRIGHT_FILE_SCOPE {

// Result when the call really installed something; tests compare the whole text, so a change of
// wording or tool order in the service must be made here too.
const std::string kInstalled =
    "Serena lifecycle tools installed and ChatGPT tool budget configured: process_start, process_stop, "
    "process_restart, process_status, process_logs.";
// Result of the fast path. It differs from kInstalled only by the word "already", which is how the
// tests tell whether a call did the work or found it done.
const std::string kAlready =
    "Serena lifecycle tools already installed and ChatGPT tool budget configured: process_start, process_stop, "
    "process_restart, process_status, process_logs.";

// Turns a failed task into its message, so that a test can compare it like a normal result. A task
// that succeeds gives "(no error)", which then shows up as a readable mismatch instead of passing
// unnoticed.
std::string errorOf(const Task<std::string>& task) {
  try {
    (void)await(task, 60000);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

using SerenaLifecycleVenv = SerenaFixture;
using SerenaLifecycleFake = SerenaFixture;

TEST_F(SerenaLifecycleVenv, FreshInstallRegistersThenFastPath) {
  makeVenvEnvironment();
  EXPECT_EQ(await(lifecycle().ensureInstalled(), 60000), kInstalled);
  std::string tools;
  // The folder below lib is looked up because its name is not fixed here. The loop keeps the last
  // entry it sees, so it relies on lib holding a single one.
  for (const auto& entry : std::filesystem::directory_iterator(environment() + "/lib")) {
    tools = entry.path().string() + "/site-packages/serena/tools";
  }
  // The installed extension must equal the shipped asset exactly, and the package's __init__.py
  // must import it on a line of its own, or Serena would not load the tools.
  EXPECT_EQ(readFile(tools + "/lifecycle_tools.py"), readFile(assetFile()));
  EXPECT_NE(readFile(tools + "/__init__.py").find(SerenaLifecycleExtensionService::importLine() + "\n"),
            std::string::npos);
  std::string context = readFile(std::filesystem::path(tools).parent_path().string() +
                                 "/resources/config/contexts/chatgpt.yml");
  EXPECT_NE(context.find(SerenaLifecycleExtensionService::usageHint()), std::string::npos);
  // Checks the position as well as the presence: open_dashboard must come directly after
  // execute_shell_command_unsafe, as a list item with the same two-space indent.
  EXPECT_NE(context.find("  - execute_shell_command_unsafe\n  - open_dashboard"), std::string::npos);
  // serena init wrote the global configuration; the dashboard is off.
  EXPECT_EQ(readFile(globalConfig()),
            "language_backend: LSP\nweb_dashboard: false\nweb_dashboard_open_on_launch: false\n");

  // Both calls depend on the installation made above. With the files in place, each entry point
  // has to report the fast path.
  EXPECT_EQ(await(lifecycle().ensureInstalled(), 60000), kAlready);
  EXPECT_EQ(await(lifecycle().ensureInstalledIfSerenaPresent(), 60000), kAlready);
}

TEST_F(SerenaLifecycleVenv, MissingToolAfterReinstallRollsBack) {
  makeVenvEnvironment();
  // Makes the registry answer without process_logs although the extension was installed, so the
  // failure comes at the last check, after the files have been changed. The setting lasts until
  // the end of the test.
  ScopedEnv hide("STANDIN_REGISTRY_HIDE", "process_logs");
  std::string tools;
  for (const auto& entry : std::filesystem::directory_iterator(environment() + "/lib")) {
    tools = entry.path().string() + "/site-packages/serena/tools";
  }
  std::string context = std::filesystem::path(tools).parent_path().string() + "/resources/config/contexts/chatgpt.yml";
  EXPECT_EQ(errorOf(lifecycle().ensureInstalled()),
            "Serena loaded, but one or more lifecycle tools were not registered.");
  EXPECT_EQ(readFile(tools + "/__init__.py"), kStandInInit);
  EXPECT_EQ(readFile(context), kStandInContext);
  EXPECT_FALSE(std::filesystem::exists(tools + "/lifecycle_tools.py"));
}

// The argument false skips the registry probe, so an installed extension is recognised from the
// files alone. The default asks Python as well, which the second half of the test uses.
TEST_F(SerenaLifecycleFake, AlreadyInstalledStartsNoPython) {
  makeFakeEnvironment();
  EXPECT_EQ(await(lifecycle().ensureInstalled()), kInstalled);
  // Drops the Python runs of the first installation, so that the empty log checked below speaks
  // for the second call only.
  std::filesystem::remove(scratch.file("python.log"));
  EXPECT_EQ(await(lifecycle().ensureInstalled(false)), kAlready);
  EXPECT_TRUE(logLines("python.log").empty());
  // With the probe, a MISSING answer reinstalls.
  writeScenario(pythonScenario(),
                {{"argLog", scratch.file("python.log")}, {"registry", {{"stdout", "MISSING:process_logs\n"}}}});
  // The scripted registry gives the same MISSING answer after the reinstall too, so the call ends
  // in the error and has to roll back to the extension that the first call installed.
  EXPECT_EQ(errorOf(lifecycle().ensureInstalled()),
            "Serena loaded, but one or more lifecycle tools were not registered.");
  // The extension that was there before is back, byte for byte.
  EXPECT_EQ(readFile(toolsDir() + "/lifecycle_tools.py"), readFile(assetFile()));
}

TEST_F(SerenaLifecycleFake, FailuresRollBackByteForByte) {
  struct Case {
    const char* name;
    nlohmann::json python;
    std::string error;
  };
  // The messages treat stderr differently by step. A syntax error is passed on whole, with its
  // final line feed, while a failed context check keeps only the last line with text, so the
  // traceback header disappears. That line is also shortened: 400 letters become 299 plus an
  // ellipsis, 300 characters in total.
  std::vector<Case> cases = {
      {"syntax",
       {{"compile", {{"exitCode", 1}, {"stderr", "SyntaxError: bad\n"}}}},
       "Serena lifecycle extension failed Python syntax validation: SyntaxError: bad\n"},
      {"missing tool",
       {{"registry", {{"stdout", "MISSING:process_stop\n"}}}},
       "Serena loaded, but one or more lifecycle tools were not registered."},
      {"context does not parse",
       {{"check",
         {{"exitCode", 1},
          {"stderr",
           "Traceback (most recent call last):\n  File \"<string>\", line 8, in <module>\n"
           "ScannerError: mapping values are not allowed here in \"<unicode string>\", line 3, column 5\n\n"}}}},
       "Serena ChatGPT context would not be valid YAML after patching: ScannerError: mapping values are not allowed "
       "here in \"<unicode string>\", line 3, column 5"},
      {"a long error",
       {{"check", {{"exitCode", 1}, {"stderr", "Traceback (most recent call last):\r\n" + std::string(400, 'e')}}}},
       "Serena ChatGPT context would not be valid YAML after patching: " + std::string(299, 'e') + "\u2026"},
      {"compile hangs", {{"compile", {{"hang", true}}}}, "timeout"},
  };
  auto options = lifecycleOptions();
  // A low limit lets the hanging compile end quickly. The lifecycle object has to be rebuilt with
  // these options before it is used.
  options.commandLimits.compile = 400;
  rebuildLifecycle(options);
  makeFakeEnvironment();
  // The byte 0xff is not valid UTF-8, so the old extension can only be restored correctly if it is
  // saved as bytes and not as decoded text.
  std::string oldExtension = "# an older extension\xff\n";
  writeFile(toolsDir() + "/lifecycle_tools.py", oldExtension);
  // CRLF line ends and the mode 0640 set below would both be lost by a rollback that normalised
  // the text or created the file with default permissions.
  std::string context = "a: 1\r\nexcluded_tools: []\r\n";
  writeFile(contextFile(), context);
  ::chmod(contextFile().c_str(), 0640);
  // The environment is not rebuilt between cases, so each case also starts from what the previous
  // rollback restored.
  for (const auto& c : cases) {
    nlohmann::json scenario = c.python;
    scenario["argLog"] = scratch.file("python.log");
    writeScenario(pythonScenario(), scenario);
    std::string error = errorOf(lifecycle().ensureInstalled());
    // "timeout" is a marker and not the expected text: for that case only a fixed part of the
    // message is checked.
    if (c.error == "timeout") {
      EXPECT_NE(error.find("did not finish"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(readFile(toolsDir() + "/__init__.py"), kStandInInit) << c.name;
    EXPECT_EQ(readFile(contextFile()), context) << c.name;
    EXPECT_EQ(readFile(toolsDir() + "/lifecycle_tools.py"), oldExtension) << c.name;
    struct stat info {};
    ::stat(contextFile().c_str(), &info);
    // The mask leaves just the permission bits, because st_mode also holds the file type.
    EXPECT_EQ(info.st_mode & 0777, 0640u) << c.name;
  }
}

TEST_F(SerenaLifecycleFake, SetupFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each entry breaks exactly one precondition and names the message it must produce. Output made
  // only of blanks and line ends counts as an empty tool directory, and removing tools_base.py
  // alone is enough for the tools folder not to be recognised. The lambdas run later, inside the
  // loop, after the environment has been restored.
  std::vector<Case> cases = {
      {"no uv", [&] { std::filesystem::remove(launcher("uv")); }, "uv executable was not found."},
      {"uv tool dir fails",
       [&] {
         writeScenario(uvScenario(), {{"commands", {{"tool dir", {{"exitCode", 2}, {"stderr", "boom\n"}}}}}});
       },
       "Unable to locate the uv tool directory: boom\n"},
      {"empty tool dir",
       [&] {
         writeScenario(uvScenario(), {{"commands", {{"tool dir", {{"stdout", " \r\n \n"}}}}}});
       },
       "uv returned an empty tool directory."},
      {"no environment", [&] { std::filesystem::remove_all(environment()); },
       "The Serena uv environment was not found at " + environment() + "."},
      {"no tools package", [&] { std::filesystem::remove(toolsDir() + "/tools_base.py"); },
       "Unable to locate Serena site-packages/serena/tools in " + environment() + "."},
      {"no python", [&] { std::filesystem::remove(environment() + "/bin/python"); },
       "Unable to locate the Python runtime used by the Serena uv tool."},
      {"no init", [&] { std::filesystem::remove(toolsDir() + "/__init__.py"); },
       "Serena tools __init__.py was not found."},
      {"no context", [&] { std::filesystem::remove(contextFile()); },
       "Serena ChatGPT context was not found at " + contextFile() + "."},
      {"context without key", [&] { writeFile(contextFile(), "prompt: x\n"); },
       "Serena ChatGPT context does not define excluded_tools."},
      {"init not UTF-8", [&] { writeFile(toolsDir() + "/__init__.py", "x = '\xff'\n"); },
       "Could not read " + toolsDir() + "/__init__.py: the file is not valid UTF-8."},
      {"serena init fails",
       [&] {
         std::filesystem::remove(globalConfig());
         writeScenario(serenaScenario(), {{"init", {{"exitCode", 1}, {"stderr", "no config\n"}}}});
       },
       "Unable to initialize Serena global configuration: no config\n"},
      {"no serena", [&] { std::filesystem::remove(launcher("serena")); }, "Serena executable was not found."},
  };
  for (const auto& c : cases) {
    // Earlier cases delete launchers and environment files or script failures, so everything is
    // put back before the next one. arrange() must come last, or this reset would undo the fault
    // it sets up.
    std::filesystem::remove_all(environment());
    makeFakeEnvironment();
    writeScenario(uvScenario(), {{"toolDir", toolDir()}});
    writeScenario(serenaScenario(), nlohmann::json::object());
    place("serena", launcher("serena"));
    place("uv", launcher("uv"));
    c.arrange();
    EXPECT_EQ(errorOf(lifecycle().ensureInstalled()), c.error) << c.name;
    // Whatever step failed, no extension file may be left behind.
    EXPECT_FALSE(std::filesystem::exists(toolsDir() + "/lifecycle_tools.py")) << c.name;
  }
}

TEST_F(SerenaLifecycleFake, SecondCallWaitsForTheFirst) {
  makeFakeEnvironment();
  // Both tasks are created before either is awaited. The second can only answer "already
  // installed" if it looked at the files after the first had finished, which is what the
  // serialisation has to guarantee.
  Task<std::string> first = lifecycle().ensureInstalled(false);
  Task<std::string> second = lifecycle().ensureInstalled(false);
  EXPECT_EQ(await(first), kInstalled);
  EXPECT_EQ(await(second), kAlready);
}

TEST_F(SerenaLifecycleFake, DashboardAndSerenaHome) {
  makeFakeEnvironment();
  // A SERENA_HOME made of blanks counts as unset, so the configuration below the home folder is
  // used.
  ScopedEnv blank("SERENA_HOME", "  ");
  std::filesystem::create_directories(scratch.file("home/.serena"));
  // Writing the file beforehand is what makes serena init unnecessary. The existing key is
  // replaced in its place and loses its comment; the missing key is appended after a blank line,
  // with the file's CRLF and no final line end.
  writeFile(globalConfig(), "web_dashboard: true  # on\r\n");
  EXPECT_EQ(await(lifecycle().ensureInstalled()), kInstalled);
  EXPECT_EQ(readFile(globalConfig()), "web_dashboard: false\r\n\r\nweb_dashboard_open_on_launch: false");
  EXPECT_TRUE(logLines("serena.log").empty());  // no init: the file was there
}

TEST_F(SerenaLifecycleFake, NothingWithoutSerena) {
  std::filesystem::remove(launcher("serena"));
  // A missing Serena is a normal outcome for this entry point and gives nullopt, whereas
  // ensureInstalled() throws in the same situation. The empty uv log shows that it gave up before
  // starting uv.
  EXPECT_EQ(await(lifecycle().ensureInstalledIfSerenaPresent()), std::nullopt);
  EXPECT_TRUE(logLines("uv.log").empty());
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright::test
