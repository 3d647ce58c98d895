#pragma once

// Helpers for tests that run the fake outside programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/loop.h"
#include "support/ports.h"

namespace harbright::test {

inline std::string fakeProgram(const std::string& name) { return std::string(HARBRIGHT_FAKES_BIN_DIR) + "/" + name; }

inline std::string testHelper(const std::string& name) {
  return std::string(HARBRIGHT_FAKES_BIN_DIR) + "/helpers/" + name;
}

inline void writeScenario(const std::string& path, const nlohmann::json& scenario) {
  writeFile(path, scenario.dump(2));
}

// Pumps the main loop until something listens on the loopback port.
inline bool waitForListener(int port, int timeoutMs = 10000) {
  return runUntil([port] { return acceptsConnections(port); }, timeoutMs);
}

}  // namespace harbright::test
