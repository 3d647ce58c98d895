/*
 * Gives a test its own home, search path and fake programs inside one temporary directory. The
 * members do the first half of the setup in the order they are declared: the directory, the
 * environment variables that point into it, then the resolver. The constructor body follows with
 * folders, launchers and scenario files. A test then calls makeVenvEnvironment or
 * makeFakeEnvironment if it needs the tool environment, gets the service from lifecycle(), and
 * reads what the fakes logged with logLines.
 */
#pragma once

// A scratch machine for the Serena provisioning suites: a home folder with
// the fake serena and uv in .local/bin, a data folder, and Serena's uv tool
// environment either as a real venv (python3 -m venv --without-pip) holding a
// small stand-in serena package, or as folders with the fake tool Python.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fakes/fake_programs.h"
#include "services/environment/serena_lifecycle_extension_service.h"
#include "services/processes/executable_resolver.h"
#include "support/loop.h"

namespace harbright::test {

// A small registry that finds tools by walking the subclasses of Tool, at any depth, so a tool
// counts as registered once the module that defines it has been imported. Names come from the
// class: ReadFileTool loses "Tool", gets an underscore before each inner capital and becomes
// read_file. Two environment variables bend it for tests: STANDIN_REGISTRY_HIDE drops the names in
// its comma-separated list, and STANDIN_REGISTRY_HANG makes the query sleep for an hour.
inline const char* kStandInToolsBase = R"PY(import os
import re
import time


class Tool:
    def get_project_root(self):
        return os.getcwd()

    @classmethod
    def get_name_from_cls(cls):
        name = cls.__name__
        if name.endswith("Tool"):
            name = name[:-4]
        return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def _subclasses(cls):
    for sub in cls.__subclasses__():
        yield sub
        yield from _subclasses(sub)


class ToolRegistry:
    def get_tool_names(self):
        if os.environ.get("STANDIN_REGISTRY_HANG"):
            time.sleep(3600)
        hidden = set(filter(None, os.environ.get("STANDIN_REGISTRY_HIDE", "").split(",")))
        return [n for n in (c.get_name_from_cls() for c in _subclasses(Tool)) if n not in hidden]
)PY";

inline const char* kStandInFileTools = R"PY(from .tools_base import Tool


class ReadFileTool(Tool):
    def apply(self, relative_path: str) -> str:
        return open(relative_path).read()
)PY";

// The star import runs file_tools, which defines its Tool subclass; without it the registry would
// not find read_file.
inline const char* kStandInInit = "from .tools_base import Tool, ToolRegistry\nfrom .file_tools import *\n";

// The prompt is a YAML block, so its text line must stay indented under the key.
inline const char* kStandInContext =
    "description: The ChatGPT context\n"
    "prompt: |\n"
    "  You are working through ChatGPT.\n"
    "excluded_tools:\n"
    "  - execute_shell_command_unsafe\n"
    "tool_description_overrides: {}\n";

// GoogleTest builds a new fixture for each test, so files and settings do not carry over. The
// environment changes hold for the whole process while a test runs.
class SerenaFixture : public ::testing::Test {
 protected:
  SerenaFixture() {
    // The members are built by now, so the environment and the resolver already name these folders
    // before they exist.
    for (const char* dir : {"home/.local/bin", "path-bin", "data", "tools"})
      std::filesystem::create_directories(scratch.file(dir));
    // The fakes go into the home's .local/bin, which is not on PATH; path-bin is on PATH and
    // starts out empty.
    place("serena", launcher("serena"));
    place("uv", launcher("uv"));
    writeScenario(uvScenario(), {{"argLog", scratch.file("uv.log")}, {"toolDir", toolDir()}});
    writeScenario(serenaScenario(), {{"commandLog", scratch.file("serena.log")}});
    writeScenario(pythonScenario(), {{"argLog", scratch.file("python.log")}});
  }

  std::string launcher(const std::string& name) const { return scratch.file("home/.local/bin/" + name); }
  std::string toolDir() const { return scratch.file("tools"); }
  std::string environment() const { return toolDir() + "/serena-agent"; }
  std::string uvScenario() const { return scratch.file("uv-scenario.json"); }
  std::string serenaScenario() const { return scratch.file("serena-scenario.json"); }
  std::string pythonScenario() const { return scratch.file("python-scenario.json"); }
  std::string globalConfig() const { return scratch.file("home/.serena/serena_config.yml"); }
  // The real asset in the source tree, not a scratch copy, so tests must not write to it.
  std::string assetFile() const { return std::string(HARBRIGHT_SOURCE_DIR) + "/assets/serena/lifecycle_tools.py"; }

  std::string place(const std::string& fake, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Overwriting lets a test put another fake in the place of one set up earlier.
    std::filesystem::copy_file(fakeProgram(fake), path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The stand-in package inside a site-packages folder.
  void writePackage(const std::string& sitePackages) {
    std::string tools = sitePackages + "/serena/tools";
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(sitePackages + "/serena/resources/config/contexts");
    writeFile(sitePackages + "/serena/__init__.py", "");
    writeFile(tools + "/tools_base.py", kStandInToolsBase);
    writeFile(tools + "/file_tools.py", kStandInFileTools);
    writeFile(tools + "/__init__.py", kStandInInit);
    writeFile(sitePackages + "/serena/resources/config/contexts/chatgpt.yml", kStandInContext);
  }

  // A real interpreter: the asset compiles and registers for real.
  void makeVenvEnvironment() {
    // The single quotes keep a path with spaces together as one shell word. PATH still holds
    // /usr/bin and /bin, where python3 is looked up.
    std::string command = "python3 -m venv --without-pip '" + environment() + "'";
    // On failure this leaves just this function, not the test; a caller that must stop checks
    // HasFatalFailure().
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The folder under lib is named after the interpreter's version, so it is looked up rather
    // than assumed.
    for (const auto& entry : std::filesystem::directory_iterator(environment() + "/lib")) {
      writePackage(entry.path().string() + "/site-packages");
    }
  }

  // The fake tool Python in front of the same package files.
  void makeFakeEnvironment() {
    // The version is fixed here because no real interpreter decides it; toolsDir() and
    // contextFile() spell out the same folder and must change along with it.
    writePackage(environment() + "/lib/python3.11/site-packages");
    place("tool-python/python", environment() + "/bin/python");
  }

  // Matches makeFakeEnvironment. After makeVenvEnvironment it fits only when python3 is version
  // 3.11.
  std::string toolsDir() const { return environment() + "/lib/python3.11/site-packages/serena/tools"; }
  std::string contextFile() const {
    return environment() + "/lib/python3.11/site-packages/serena/resources/config/contexts/chatgpt.yml";
  }

  std::vector<nlohmann::json> logLines(const std::string& name) {
    std::vector<nlohmann::json> out;
    std::string path = scratch.file(name);
    // A log that does not exist yet gives an empty list, so a test can check that a fake was not
    // run.
    if (!std::filesystem::exists(path)) return out;
    std::string text = readFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Each line must be a whole JSON value, or parse throws; blank lines are skipped.
      if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  SerenaLifecycleExtensionService::Options lifecycleOptions() {
    SerenaLifecycleExtensionService::Options options;
    options.assetFile = assetFile();
    return options;
  }
  // Built on first use and then kept, so a test that wants other options calls rebuildLifecycle
  // instead.
  SerenaLifecycleExtensionService& lifecycle() {
    if (!_lifecycle)
      _lifecycle = std::make_unique<SerenaLifecycleExtensionService>(resolver, AppPaths(scratch.file("data")),
                                                                     lifecycleOptions());
    return *_lifecycle;
  }
  // Destroys the previous service, so a reference taken from lifecycle() earlier must not be used
  // afterwards.
  void rebuildLifecycle(SerenaLifecycleExtensionService::Options options) {
    _lifecycle = std::make_unique<SerenaLifecycleExtensionService>(resolver, AppPaths(scratch.file("data")),
                                                                   std::move(options));
  }

  // Must stay the first member: the initializers below build their paths from it. Members are
  // destroyed in reverse, so the environment is restored before the directory is removed.
  TempDir scratch;
  // The temporary string lives until the constructor has returned, and setenv copies the value.
  ScopedEnv homeEnv{"HOME", scratch.file("home").c_str()};
  // Unset, so that a value from the developer's own shell does not reach the test; the same goes
  // for USERPROFILE.
  ScopedEnv serenaHome{"SERENA_HOME", nullptr};
  ScopedEnv userProfile{"USERPROFILE", nullptr};
  // Replaces the whole search path, so programs installed elsewhere, such as in the developer's
  // own home, are not found through it.
  ScopedEnv pathEnv{"PATH", (scratch.file("path-bin") + ":/usr/bin:/bin").c_str()};
  // The file names here and in the next two lines must match uvScenario(), serenaScenario() and
  // pythonScenario(), which the constructor uses to write the files.
  ScopedEnv uvScenarioEnv{"FAKE_UV_SCENARIO", scratch.file("uv-scenario.json").c_str()};
  ScopedEnv serenaScenarioEnv{"FAKE_SERENA_SCENARIO", scratch.file("serena-scenario.json").c_str()};
  ScopedEnv pythonScenarioEnv{"FAKE_TOOL_PYTHON_SCENARIO", scratch.file("python-scenario.json").c_str()};
  // Both registry switches start out unset; a test can turn one on with a ScopedEnv of its own,
  // which puts this state back when it ends.
  ScopedEnv registryHide{"STANDIN_REGISTRY_HIDE", nullptr};
  ScopedEnv registryHang{"STANDIN_REGISTRY_HANG", nullptr};
  ExecutableResolver resolver{AppPaths(scratch.file("data")), scratch.file("app")};

 private:
  // Declared last and so destroyed first, while the resolver it was built with, the environment
  // and the scratch directory still exist.
  std::unique_ptr<SerenaLifecycleExtensionService> _lifecycle;
};

}  // namespace harbright::test
