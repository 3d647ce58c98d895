// Scenario key "run" for `run --profile NAME`, applied before main:
//   "recordFile"   appends one JSON line per run: {"argv": [...], "cwd": "...",
//                  "apiKeyDigest": FNV-1a of CONTROL_PLANE_API_KEY in hex, or null}
//                  (a digest, so the secret itself is never written)
//   "exitCode"     exits at once with that code
//   "bindDelayMs"  waits that long before it listens

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tunnel_client.h"

namespace fake_tunnel_client {
namespace {

std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> args;
  std::string current;
  for (char c : text.str()) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

const bool applied = [] {
  std::vector<std::string> argv = ownArguments();
  if (argv.size() < 2 || argv[1] != "run") return false;
  nlohmann::json scenario = loadScenario();
  if (!scenario.contains("run") || !scenario["run"].is_object()) return false;
  const nlohmann::json& behaviour = scenario["run"];
  std::string record = behaviour.value("recordFile", "");
  if (!record.empty()) {
    char cwd[4096] = {0};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    nlohmann::json line{{"argv", argv}, {"cwd", cwd}, {"apiKeyDigest", nullptr}};
    if (const char* key = std::getenv("CONTROL_PLANE_API_KEY")) {
      uint64_t hash = 1469598103934665603ull;
      for (const char* p = key; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
      line["apiKeyDigest"] = hex;
    }
    writeTextFile(record, line.dump() + "\n", true);
  }
  if (behaviour.contains("exitCode")) _exit(behaviour.value("exitCode", 0));
  int delayMs = behaviour.value("bindDelayMs", 0);
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  return true;
}();

}  // namespace
}  // namespace fake_tunnel_client
