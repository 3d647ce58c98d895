#include "core/http/loopback_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// A socket held by the test itself, closed at the end of the scope.
class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }
  void close() {
    ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd;
};

sockaddr_in address(uint32_t host, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  out.sin_addr.s_addr = htonl(host);
  return out;
}

// Listens on host at a free port; returns the port, or 0 when the host
// cannot be bound here.
int listenOn(const Fd& fd, uint32_t host, bool reuse) {
  int on = 1;
  if (reuse) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at = address(host, static_cast<int>(freeLoopbackPort()));
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 0;
  if (listen(fd.get(), 4) != 0) return 0;
  return ntohs(at.sin_port);
}

// Whether a socket without SO_REUSEADDR could bind the port.
bool plainBindWorks(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = address(INADDR_LOOPBACK, port);
  return bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

TEST(LoopbackPortTest, LiveListenersAreTakenOnLoopbackAndOnEveryAddress) {
  for (uint32_t host : {static_cast<uint32_t>(INADDR_LOOPBACK), static_cast<uint32_t>(INADDR_ANY)}) {
    for (bool reuse : {false, true}) {
      Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int port = listenOn(listener, host, reuse);
      ASSERT_NE(port, 0);
      EXPECT_FALSE(isLoopbackPortBindable(port)) << "host " << host << " reuse " << reuse;
      listener.close();
      EXPECT_TRUE(isLoopbackPortBindable(port));
    }
  }
}

TEST(LoopbackPortTest, PortLeftInTimeWaitIsBindable) {
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int port = listenOn(listener, INADDR_LOOPBACK, true);
  ASSERT_NE(port, 0);
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = address(INADDR_LOOPBACK, port);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  Fd accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  // The server side closes first, so its port is the one left in TIME_WAIT.
  accepted.close();
  char byte;
  ASSERT_EQ(read(client.get(), &byte, 1), 0);
  client.close();
  listener.close();

  ASSERT_FALSE(plainBindWorks(port)) << "the port did not enter TIME_WAIT";
  EXPECT_TRUE(isLoopbackPortBindable(port));
}

TEST(LoopbackPortTest, OutOfRangePortsAreNeverBindable) {
  for (int port : {0, -1, 65536, 1 << 20}) EXPECT_FALSE(isLoopbackPortBindable(port)) << port;
}

TEST(LoopbackPortTest, FreePortIsBindable) {
  uint16_t port = freeLoopbackPort();
  EXPECT_GT(port, 0);
  EXPECT_TRUE(isLoopbackPortBindable(port));
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
