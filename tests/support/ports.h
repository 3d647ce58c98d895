#pragma once

// Loopback ports for tests and benchmarks (header-only so benchmarks can use
// it without the test support library); the free port comes from the core.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "core/http/loopback_port.h"

namespace harbright::test {

// A loopback TCP port that nothing listened on a moment ago.
inline uint16_t freeLoopbackPort() { return harbright::freeLoopbackPort(); }

// Whether something accepts connections on the loopback port now.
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

}  // namespace harbright::test
