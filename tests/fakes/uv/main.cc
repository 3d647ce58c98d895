// A stand-in for uv.  What it does is read from the JSON file named by
// FAKE_UV_SCENARIO, again at every run:
//
//   {
//     "argLog": "/tmp/x/uv.log",        // one JSON line per run: args, runtimeKey
//     "stateFile": "/tmp/x/serena-agent", // exists while serena-agent is installed
//     "launcherDir": "/tmp/x/home/.local/bin",
//     "serenaBinary": "/path/to/fake/serena", // copied there by tool install/upgrade
//     "toolDir": "/tmp/x/tools",
//     "commands": {                      // per command: replaces the default
//       "tool list": {"stdout": "", "stderr": "", "exitCode": 0, "hang": false},
//       "--version" | "self update" | "tool install" | "tool upgrade" | "tool uninstall" | "tool dir": {...}
//     }
//   }

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/scenario.h"

namespace {

namespace fs = std::filesystem;

// An empty path turns logging off, so callers can pass an unset key straight through.
void append(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// Puts the launcher in place and marks the tool as installed. The two halves are independent: the
// copy needs both launcherDir and serenaBinary, the mark only stateFile.
void installLauncher(const nlohmann::json& scenario) {
  std::string dir = fake::valueOr<std::string>(scenario, "launcherDir", "");
  std::string binary = fake::valueOr<std::string>(scenario, "serenaBinary", "");
  if (!dir.empty() && !binary.empty()) {
    std::error_code error;
    fs::create_directories(dir, error);
    // Overwriting lets an upgrade replace the launcher of an earlier install. Errors are dropped,
    // so a failed copy still leads to the state file being written.
    fs::copy_file(binary, dir + "/serena", fs::copy_options::overwrite_existing, error);
  }
  std::string state = fake::valueOr<std::string>(scenario, "stateFile", "");
  if (!state.empty()) std::ofstream(state) << "serena-agent\n";
}

// The state file's existence is the only sign of installation, and it carries over from one run to
// the next; its content is not read.
bool installed(const nlohmann::json& scenario) {
  std::string state = fake::valueOr<std::string>(scenario, "stateFile", "");
  return !state.empty() && fs::exists(state);
}

// Plays one scripted entry; a hang comes before any output, so the caller sees silence until it
// ends the process.
int reply(const nlohmann::json& entry) {
  if (fake::valueOr<bool>(entry, "hang", false)) {
    while (true) pause();
  }
  std::fputs(fake::valueOr<std::string>(entry, "stdout", "").c_str(), stdout);
  std::fputs(fake::valueOr<std::string>(entry, "stderr", "").c_str(), stderr);
  return fake::valueOr<int>(entry, "exitCode", 0);
}

}  // namespace

// Logs the call, reduces the arguments to a command name, then gives the scripted answer if there
// is one and the built-in answer otherwise. Install, upgrade and uninstall change files that later
// runs look at, so a test can go through the whole cycle.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json scenario = fake::loadScenario("FAKE_UV_SCENARIO");
  // Logged before anything can hang or fail, so unsupported commands appear too.
  append(fake::valueOr<std::string>(scenario, "argLog", ""),
         nlohmann::json{{"args", args}, {"runtimeKey", std::getenv("CONTROL_PLANE_API_KEY") != nullptr}}.dump());

  std::string command;
  if (!args.empty() && args[0] == "--version") {
    command = "--version";
  } else if (args.size() >= 2) {
    // Only the first two words count: `tool install serena-agent` becomes "tool install". A single
    // word other than --version leaves the name empty and ends as unsupported.
    command = args[0] + " " + args[1];
  }
  nlohmann::json commands = fake::objectAt(scenario, "commands");
  if (commands.contains(command)) {
    int code = reply(commands[command]);
    // A scripted success still installs, so that a following `tool list` agrees with it; a
    // scripted failure changes nothing. A scripted "tool uninstall" removes nothing, as only the
    // built-in one below touches the files.
    if (code == 0 && (command == "tool install" || command == "tool upgrade")) installLauncher(scenario);
    return code;
  }

  if (command == "--version") {
    std::puts("uv 0.5.1 (f3c3e0d 2024-10-08)");
    return 0;
  }
  if (command == "self update") {
    std::puts("success: You're on the latest version of uv (v0.5.1)");
    return 0;
  }
  // Both cases exit with 0; an empty list differs only in its message, which goes to stderr.
  if (command == "tool list") {
    if (installed(scenario)) {
      std::puts("serena-agent v0.1.4\n- serena");
    } else {
      std::fputs("No tools installed\n", stderr);
    }
    return 0;
  }
  if (command == "tool install" || command == "tool upgrade") {
    // Upgrade takes the same path as install and does not require an earlier installation.
    installLauncher(scenario);
    std::printf("Installed 1 executable: serena\n");
    return 0;
  }
  if (command == "tool uninstall") {
    // Passing this check means stateFile is set and exists, so the removal below has a real path.
    if (!installed(scenario)) {
      std::fputs("error: `serena-agent` is not installed\n", stderr);
      return 2;
    }
    std::error_code error;
    // Removing the state file is what makes later runs report the tool as missing.
    fs::remove(fake::valueOr<std::string>(scenario, "stateFile", ""), error);
    std::string dir = fake::valueOr<std::string>(scenario, "launcherDir", "");
    if (!dir.empty()) fs::remove(dir + "/serena", error);
    std::puts("Uninstalled 1 executable: serena");
    return 0;
  }
  if (command == "tool dir") {
    // The fallback path lets callers handle a tool folder that is not there.
    std::puts(fake::valueOr<std::string>(scenario, "toolDir", "/nonexistent/uv/tools").c_str());
    return 0;
  }
  std::fprintf(stderr, "fake uv: unsupported command\n");
  return 2;
}
