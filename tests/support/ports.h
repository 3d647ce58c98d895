#pragma once

// Loopback ports for tests and benchmarks (header-only so benchmarks can use
// it without the test support library); the free port comes from the core.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/http/loopback_port.h"

namespace harbright::test {

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback TCP port that nothing listened on a moment ago. It comes from
// below the kernel's ephemeral range: a port from that range, once let go,
// can be taken by any parallel test's outgoing connection before the test
// that asked for it listens there. Each process starts at its own place.
inline uint16_t freeLoopbackPort() {
  static const int ephemeralLow = [] {
    int low = 0, high = 0;
    if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(file, "%d %d", &low, &high) != 2) low = 0;
      std::fclose(file);
    }
    return low;
  }();
  constexpr int first = 10000;
  const int span = ephemeralLow - first;
  if (span < 1000) return harbright::freeLoopbackPort();
  static std::atomic<int> next{static_cast<int>((static_cast<unsigned>(getpid()) * 2654435761u) % span)};
  for (int tries = 0; tries < span; ++tries) {
    int port = first + next.fetch_add(1) % span;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address = loopbackAddress(port);
    // No SO_REUSEADDR: a port with a connection still in TIME_WAIT is skipped.
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return static_cast<uint16_t>(port);
  }
  return harbright::freeLoopbackPort();
}

// Whether something accepts connections on the loopback port now.
inline bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace harbright::test
