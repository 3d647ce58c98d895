// `health --url U --require-control-plane-poll --json`: prints what the
// scenario's "health" member says.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fake_tunnel_client.h"

namespace fake_tunnel_client {

int health(const nlohmann::json& scenario, const std::vector<std::string>& args) {
  nlohmann::json health = scenario.value("health", nlohmann::json::object());
  // The arguments and the pid are written before the delay and the hang, so a test can read them
  // while the process is still waiting.
  if (health.contains("argsFile")) {
    std::string joined;
    for (const auto& arg : args) joined += arg + "\n";
    writeTextFile(health["argsFile"].get<std::string>(), joined, false);
  }
  if (health.contains("pidFile")) writeTextFile(health["pidFile"].get<std::string>(), std::to_string(getpid()), false);
  int delayMs = health.value("delayMs", 0);
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (health.value("hang", false)) {
    for (;;) pause();
  }
  // "json" wins over "stdout" when both are given. dump() adds no newline, so the output ends
  // right after the JSON value.
  std::string out = health.contains("json") ? health["json"].dump() : health.value("stdout", "");
  std::string err = health.value("stderr", "");
  // fwrite with the explicit size also passes on NUL bytes, where fputs would stop.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return health.value("exitCode", 0);
}

}  // namespace fake_tunnel_client
