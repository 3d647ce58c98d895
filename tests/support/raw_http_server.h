#pragma once

// A bare HTTP/1.1 server on 127.0.0.1 that runs on a thread of its own (as a
// peer process would, so it goes on while the test blocks the main loop) and
// misbehaves on purpose at the connection level, where a SoupServer cannot.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harbright::test {

class RawHttpServer {
 public:
  enum class Mode {
    keepAlive,     // answers every request and keeps the connection open
    closeOnReuse,  // answers the first request of a connection; closes it when a second one comes
    silent,        // accepts and reads, never answers
  };

  explicit RawHttpServer(Mode mode, std::string body = "ok");
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
  int connections() const { return _connections.load(); }
  // Request lines in the order they came ("GET /path HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  void run();

  Mode _mode;
  std::string _body;
  int _listener = -1;
  int _wake[2] = {-1, -1};
  int _port = 0;
  std::atomic<int> _connections{0};
  mutable std::mutex _mutex;
  std::vector<std::string> _requests;
  std::thread _thread;
};

}  // namespace harbright::test
