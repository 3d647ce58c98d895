#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace harbright::test {

// A real HTTP server on 127.0.0.1 and a random port, on our main loop.
class LoopbackServer {
 public:
  using Handler = std::function<void(SoupServerMessage*)>;

  struct Received {
    std::string method;
    std::string path;
    std::string query;  // without the "?"; empty when none
    std::string body;
    std::map<std::string, std::string> headers;
  };

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
  void on(const std::string& path, Handler handler) { _handlers[path] = std::move(handler); }
  // For every path without a handler of its own (else 404).
  void onOther(Handler handler) { _fallback = std::move(handler); }
  const std::vector<Received>& received() const { return _received; }

  // Holds the message back; the client sees nothing more.
  void stall(SoupServerMessage* message);
  int port() const { return _port; }

 private:
  static void dispatch(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data);

  SoupServer* _server = nullptr;
  int _port = 0;
  std::map<std::string, Handler> _handlers;
  Handler _fallback;
  std::vector<Received> _received;
  std::vector<GObject*> _paused;
};

void respond(SoupServerMessage* message, unsigned status, const std::string& body,
             const std::string& type = "text/plain");

}  // namespace harbright::test
