#pragma once

// Helpers for tests that run the fake outside programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/loop.h"

namespace harbright::test {

inline std::string fakeProgram(const std::string& name) { return std::string(HARBRIGHT_FAKES_BIN_DIR) + "/" + name; }

inline std::string testHelper(const std::string& name) {
  return std::string(HARBRIGHT_FAKES_BIN_DIR) + "/helpers/" + name;
}

inline void writeScenario(const std::string& path, const nlohmann::json& scenario) {
  writeFile(path, scenario.dump(2));
}

// A loopback TCP port that nothing listened on a moment ago.
inline int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Pumps the main loop until something listens on the loopback port.
inline bool waitForListener(int port, int timeoutMs = 10000) {
  return runUntil([port] { return acceptsConnections(port); }, timeoutMs);
}

}  // namespace harbright::test
