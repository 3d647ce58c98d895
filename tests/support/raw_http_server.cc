/*
 * Serves plain sockets from a single poll loop on its own thread. The constructor binds and
 * listens before it starts the thread, so the port is known and clients can connect as soon as it
 * returns. The loop gathers bytes per connection, cuts complete requests out of them, logs their
 * first lines under the mutex and then answers, stays silent or hangs up, as the mode says. The
 * destructor wakes the loop through a pipe and joins the thread before it closes the descriptors
 * the loop uses.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace harbright::test {

namespace {

struct Connection {
  int fd;
  // Bytes read but not yet used: a request may come in pieces, or several in one read.
  std::string pending;
  int served = 0;
};

// The length a request head announces for its body.
std::size_t contentLength(const std::string& head) {
  // Lower case, because header names are case-insensitive. The search starts with the line break
  // so that it matches at the start of a header line.
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  // 17 is the length of the searched text, line break included; strtoul skips the blank after it
  // and stops at the end of the digits.
  return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawHttpServer::RawHttpServer(Mode mode, std::string body) : _mode(mode), _body(std::move(body)) {
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (_listener < 0 || bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(_listener, 16) != 0 || pipe2(_wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("RawHttpServer: no listening socket");
  }
  socklen_t length = sizeof address;
  getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
  _port = ntohs(address.sin_port);
  _thread = std::thread([this] { run(); });
}

RawHttpServer::~RawHttpServer() {
  char stop = 'x';
  (void)!write(_wake[1], &stop, 1);
  _thread.join();
  close(_listener);
  close(_wake[0]);
  close(_wake[1]);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

void RawHttpServer::run() {
  std::vector<Connection> open;
  while (true) {
    // Slots 0 and 1 are fixed, so the connection at index i of open sits in slot i + 2.
    std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
    for (const auto& connection : open) fds.push_back({connection.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // The new connection has no slot in this round's fds; it is polled from the next round on.
        open.push_back({fd, {}, 0});
        ++_connections;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Connection& connection = open[i - 2];
      char buffer[4096];
      ssize_t n = read(connection.fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(connection.fd);
        // Marks the entry for removal after the loop; erasing it here would shift the others away
        // from their slots.
        connection.fd = -1;
        continue;
      }
      connection.pending.append(buffer, static_cast<std::size_t>(n));
      while (true) {
        auto end = connection.pending.find("\r\n\r\n");
        if (end == std::string::npos) break;
        // The head is passed with its last line break. For "POST / HTTP/1.1" with "Content-Length:
        // 5" as its one header, end is 34 and total is 34 + 4 + 5 = 43.
        std::size_t total = end + 4 + contentLength(connection.pending.substr(0, end + 2));
        if (connection.pending.size() < total) break;
        const std::string line = connection.pending.substr(0, connection.pending.find("\r\n"));
        {
          std::lock_guard<std::mutex> lock(_mutex);
          _requests.push_back(line);
        }
        connection.pending.erase(0, total);
        if (_mode == Mode::silent) continue;
        if (_mode == Mode::closeOnReuse && connection.served > 0) {
          // The second request is already logged here, so requests() lists it although it got no
          // answer.
          close(connection.fd);
          connection.fd = -1;
          break;
        }
        ++connection.served;
        // A HEAD answer announces the body's length but leaves the body out.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(_body.size()) + "\r\n\r\n" + (line.rfind("HEAD ", 0) == 0 ? "" : _body);
        // The peer may be gone already: no SIGPIPE.
        (void)!send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    std::erase_if(open, [](const Connection& connection) { return connection.fd < 0; });
  }
  for (const auto& connection : open) close(connection.fd);
}

}  // namespace harbright::test
