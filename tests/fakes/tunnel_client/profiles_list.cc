/*
 * Answers `profiles list` with the scripted text followed by the profiles found in the folder,
 * after an optional delay or endless hang.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fake_tunnel_client.h"
#include "profile_commands.h"

namespace fake_tunnel_client {

int profilesList(const nlohmann::json& scenario) {
  nlohmann::json list = scenario.value("profilesList", nlohmann::json::object());
  // Written before the delay and the hang, so that a test can find the process while it is still
  // waiting.
  if (list.contains("pidFile")) writeTextFile(list["pidFile"].get<std::string>(), std::to_string(getpid()), false);
  int delayMs = list.value("delayMs", 0);
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (list.value("hang", false)) {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
  }
  std::string out = list.value("stdout", "");
  std::string written = profilesDirListing(scenario);
  // Keeps the first found profile off an unfinished last scripted line.
  if (!written.empty() && !out.empty() && out.back() != '\n') out += '\n';
  out += written;
  std::string err = list.value("stderr", "");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return list.value("exitCode", 0);
}

}  // namespace fake_tunnel_client
