/*
 * Answers both questions by trying them out on a short-lived TCP socket, which closes when the
 * function returns. Nothing stays reserved, so another process may take the port before the caller
 * binds it.
 */
#include "core/http/loopback_port.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/errors.h"

namespace harbright {

namespace {

class Socket {
 public:
  Socket() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A constructor that throws gets no destructor call, so close never sees the failed
    // descriptor.
    if (_fd < 0) fail("open a socket", errno);
  }
  ~Socket() { ::close(_fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return _fd; }

  [[noreturn]] static void fail(const std::string& what) { fail(what, errno); }
  [[noreturn]] static void fail(const std::string& what, int error) {
    throw AppError("Could not " + what + " on 127.0.0.1: " + g_strerror(error) + ".");
  }

 private:
  int _fd;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

bool isLoopbackPortBindable(int port) {
  // Port 0 must not get through: bind would take it as a request for any free port and succeed.
  if (port < 1 || port > 65535) return false;
  Socket probe;
  int on = 1;
  if (::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) Socket::fail("set SO_REUSEADDR");
  sockaddr_in address = loopback(static_cast<uint16_t>(port));
  // bind alone is not enough: with SO_REUSEADDR, two sockets may both bind a port while neither
  // listens, and the clash shows only at listen.
  if (::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(probe.fd(), 1) != 0) {
    int error = errno;
    if (error == EADDRINUSE || error == EACCES || error == EPERM) return false;
    Socket::fail("listen on port " + std::to_string(port), error);
  }
  return true;
}

uint16_t freeLoopbackPort() {
  Socket probe;
  sockaddr_in address = loopback(0);
  if (::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Socket::fail("bind a free port");
  // Port 0 let the kernel choose; getsockname overwrites address with the port it picked, in
  // network byte order.
  socklen_t length = sizeof address;
  if (::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Socket::fail("read the free port");
  }
  return ntohs(address.sin_port);
}

}  // namespace harbright
