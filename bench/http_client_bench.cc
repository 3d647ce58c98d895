// One GET through the program's HTTP client against one plain libsoup GET,
// both on a kept-alive loopback connection to a server on a thread of its
// own: the main thread's CPU for each, so that what the client adds to
// libsoup shows.  Exits 1 when the ratio misses its limit.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench_checks.h"
#include "core/http/http_client.h"
#include "plain_soup_get.h"

namespace harbright {
namespace {

// Answers every request on every connection with a small body, keeping the
// connection open, as the tunnel client's local endpoints do.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    ::listen(_listener, 16);
    _thread = std::thread([this] { acceptAll(); });
  }
  ~KeepAliveServer() {
    ::shutdown(_listener, SHUT_RDWR);
    ::close(_listener);
    _thread.join();
  }
  int port() const { return _port; }

 private:
  void acceptAll() {
    for (;;) {
      int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::thread([client] { serve(client); }).detach();
    }
  }
  static void serve(int fd) {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
    std::string pending;
    char buffer[4096];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      pending.erase(0, end + 4);
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  int _listener = -1;
  int _port = 0;
  std::thread _thread;
};

KeepAliveServer& server() {
  static KeepAliveServer instance;
  return instance;
}

std::string url() { return "http://127.0.0.1:" + std::to_string(server().port()) + "/readyz"; }

void BM_ProgramGet(benchmark::State& state) {
  const std::string address = url();
  for (auto _ : state) {
    Task<HttpResponse> request = httpGet(address);
    while (!request.done()) g_main_context_iteration(nullptr, TRUE);
    benchmark::DoNotOptimize(request.result().status);
  }
}
BENCHMARK(BM_ProgramGet)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_PlainSoupGet(benchmark::State& state) {
  SoupSession* session = soup_session_new_with_options("idle-timeout", 20, nullptr);
  soup_session_set_proxy_resolver(session, nullptr);
  const std::string address = url();
  for (auto _ : state) {
    if (!bench::plainSoupGet(session, address)) {
      state.SkipWithError("a plain GET got no answer");
      break;
    }
  }
  g_object_unref(session);
}
BENCHMARK(BM_PlainSoupGet)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
}  // namespace harbright

int main(int argc, char** argv) {
  using namespace harbright::bench;
  return runWithChecks(
      argc, argv,
      {{"program GET against a plain libsoup GET (CPU)", cpuRatio("BM_ProgramGet", "BM_PlainSoupGet"), 1.5, true}});
}
