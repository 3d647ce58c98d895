// `--version` and `codex plugin uninstall`, the commands the environment
// setup runs.  Scenario keys:
//
//   "provisioningLog": "/tmp/x/log"   one JSON line per run: args, runtimeKey
//   "version": {"stdout": "tunnel-client 1.2.0", "exitCode": 0, "hang": false}
//   "codexPluginUninstall": {"exitCode": 0, "stdout": "", "stderr": "", "hang": false,
//                            "removeDirectory": "/home/x/.codex/plugins/tunnel-mcp"}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fake_tunnel_client.h"

namespace fake_tunnel_client {

namespace {

// A missing key, a value that is not a string or an entry that is not an object all give the
// fallback, so none of them throws.
std::string text(const nlohmann::json& entry, const char* key, const std::string& fallback) {
  return entry.is_object() && entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : fallback;
}

// Plays one scripted entry and returns its exit code. A missing stdout gives the fallback, while
// an empty string in the scenario prints nothing. With "hang" set it never returns and prints
// nothing.
int reply(const nlohmann::json& entry, const std::string& stdoutFallback) {
  if (entry.is_object() && entry.value("hang", false)) {
    while (true) pause();
  }
  std::fputs(text(entry, "stdout", stdoutFallback).c_str(), stdout);
  std::fputs(text(entry, "stderr", "").c_str(), stderr);
  // An exit code that is not an integer counts as 0.
  return entry.is_object() && entry.contains("exitCode") && entry["exitCode"].is_number_integer()
             ? entry["exitCode"].get<int>()
             : 0;
}

}  // namespace

// Records only whether the key is set, not its value; a key set to an empty string still gives
// true. Without a log path nothing is written.
void logProvisioning(const nlohmann::json& scenario, const std::vector<std::string>& args) {
  std::string log = text(scenario, "provisioningLog", "");
  if (log.empty()) return;
  writeTextFile(
      log,
      nlohmann::json{{"args", args}, {"runtimeKey", std::getenv("CONTROL_PLANE_API_KEY") != nullptr}}.dump() + "\n",
      true);
}

// Without a "version" entry, reply gets an empty object and prints the default line with code 0.
int version(const nlohmann::json& scenario) {
  return reply(scenario.is_object() && scenario.contains("version") ? scenario["version"] : nlohmann::json::object(),
               "tunnel-client 1.2.0\n");
}

int codexPluginUninstall(const nlohmann::json& scenario) {
  nlohmann::json entry = scenario.is_object() && scenario.contains("codexPluginUninstall")
                             ? scenario["codexPluginUninstall"]
                             : nlohmann::json::object();
  std::string directory = text(entry, "removeDirectory", "");
  // Runs before the removal, so a hanging or failing uninstall leaves the directory in place.
  int code = reply(entry, "Removed the Codex tunnel plugin.\n");
  if (code == 0 && !directory.empty()) {
    std::error_code error;
    // With the error_code overload a failed removal does not throw, and the exit code stays 0. A
    // directory that is already gone is no error.
    std::filesystem::remove_all(directory, error);
  }
  return code;
}

}  // namespace fake_tunnel_client
