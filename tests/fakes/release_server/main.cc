// A stand-in for the release feeds, the package index and their downloads,
// served on 127.0.0.1.  Usage: fake-release-server --port N
//
// FAKE_RELEASE_SERVER_SCENARIO names a JSON file, read again for every
// request:
//
//   {
//     "requestLog": "/tmp/x/requests.log",   // one JSON line per request:
//                                            // method, path, headers (lower-case names)
//     "routes": {
//       "/repos/openai/tunnel-client/releases/latest": {"body": {...}},
//       "/download/a.zip": {
//         "status": 200,
//         "body": "text" | {...},            // JSON is sent compact
//         "bodyFile": "/tmp/x/a.zip",        // streamed from a file instead
//         "headers": {"X-A": "b"},
//         "location": "http://127.0.0.1:N/b", // a redirect (status 302 unless given)
//         "truncateAfter": 100,              // send this many body bytes, then close
//         "omitLength": false,               // no Content-Length; the close ends the body
//         "announceLength": 123,             // Content-Length sent instead of the real one
//         "delayMs": 0,
//         "hang": "beforeHead"                // "beforeHead": never answers;
//                                            // "afterHead": sends the head, never the body;
//                                            // either holds the connection until the peer closes
//       }
//     }
//   }
//
// Any other path answers 404.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/scenario.h"

namespace {

// Serialises appends to the request log, since each connection runs in its own thread and opens
// the file itself.
std::mutex logMutex;

// Repeats send() because it may accept only part of the data. MSG_NOSIGNAL turns a peer that has
// gone into an error return; otherwise SIGPIPE could end the whole server.
bool sendAll(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string value) {
  // Taking unsigned char matters: std::tolower is undefined for negative char values.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

// Holds the connection, sending nothing, until the peer closes it.
void holdUntilPeerCloses(int client) {
  // Received bytes are dropped; reading serves only to notice the end, which recv reports as 0 on
  // close or a negative value on error.
  char buffer[1024];
  while (recv(client, buffer, sizeof buffer, 0) > 0) {
  }
  close(client);
}

std::string trim(const std::string& value) {
  auto begin = value.find_first_not_of(" \t");
  // A blank value returns here, before its missing start could be used as an offset.
  if (begin == std::string::npos) return {};
  auto end = value.find_last_not_of(" \t\r");
  return value.substr(begin, end - begin + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Handles one request and owns the socket: each return path closes it, directly or through
// holdUntilPeerCloses().
void serve(int client) {
  std::string data;
  char buffer[8192];
  std::size_t headerEnd = std::string::npos;
  // Reads until the blank line that ends the head, which may take several recv calls. Data already
  // above 1 MiB without that line drops the connection. A request body is not interpreted.
  while (headerEnd == std::string::npos) {
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0 || data.size() > (1 << 20)) {
      close(client);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    headerEnd = data.find("\r\n\r\n");
  }
  std::string head = data.substr(0, headerEnd);
  std::string requestLine = head.substr(0, head.find("\r\n"));
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the method is "GET" and the target is
  // the 6 characters "/a?x=1".
  auto s1 = requestLine.find(' ');
  auto s2 = requestLine.find(' ', s1 + 1);
  std::string method = requestLine.substr(0, s1);
  std::string target = requestLine.substr(s1 + 1, s2 - s1 - 1);
  nlohmann::json headers = nlohmann::json::object();
  // Each round starts at the CRLF before a header line, and the last line ends the loop with npos.
  // A repeated header keeps its last value.
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos < head.size();) {
    pos += 2;
    auto end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto colon = line.find(':');
    // Splits at the first colon only, so a Host value keeps its port.
    if (colon != std::string::npos) headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    pos = end;
  }

  nlohmann::json scenario = fake::loadScenario("FAKE_RELEASE_SERVER_SCENARIO");
  std::string log = fake::valueOr<std::string>(scenario, "requestLog", "");
  // Logged before the route lookup, delay and hang, so requests that get a 404 or no answer at all
  // are recorded too.
  if (!log.empty()) {
    std::lock_guard<std::mutex> lock(logMutex);
    // The temporary stream is closed at the end of this statement, so the line is written out
    // while the lock is still held.
    std::ofstream(log, std::ios::app)
        << nlohmann::json{{"method", method}, {"path", target}, {"headers", headers}}.dump() << "\n";
  }

  // Routes match without the query, while the log keeps the full target: "/a.zip?x=1" is served by
  // the route "/a.zip".
  std::string path = target.substr(0, target.find('?'));
  nlohmann::json routes = fake::objectAt(scenario, "routes");
  nlohmann::json route = routes.contains(path) && routes[path].is_object() ? routes[path] : nlohmann::json();
  if (route.is_null()) {
    std::string body = "{\"message\":\"Not Found\"}";
    std::string response = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    sendAll(client, response.data(), response.size());
    close(client);
    return;
  }
  int delay = fake::valueOr<int>(route, "delayMs", 0);
  // Sleeps in this connection's thread alone; others are still served.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const std::string hang = fake::valueOr<std::string>(route, "hang", "");
  if (hang == "beforeHead") return holdUntilPeerCloses(client);

  std::string location = fake::valueOr<std::string>(route, "location", "");
  int status = fake::valueOr<int>(route, "status", location.empty() ? 200 : 302);
  std::string body;
  std::string bodyFile = fake::valueOr<std::string>(route, "bodyFile", "");
  long long length = 0;
  if (!bodyFile.empty()) {
    // Opening at the end makes tellg() give the file size. A file that cannot be opened counts as
    // length 0 and sends an empty body.
    std::ifstream in(bodyFile, std::ios::binary | std::ios::ate);
    length = in ? static_cast<long long>(in.tellg()) : 0;
  } else if (route.contains("body")) {
    body = route["body"].is_string() ? route["body"].get<std::string>() : route["body"].dump();
    length = static_cast<long long>(body.size());
  }
  long long truncateAfter = fake::valueOr<long long>(route, "truncateAfter", -1);
  bool omitLength = fake::valueOr<bool>(route, "omitLength", false);
  // Defaults to the full length, not the truncated one: a 500-byte body with truncateAfter 100
  // announces 500 and sends 100, which the client sees as a broken download.
  long long announced = fake::valueOr<long long>(route, "announceLength", length);

  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  response += "Content-Type: " + fake::valueOr<std::string>(route, "contentType", "application/octet-stream") + "\r\n";
  if (!omitLength) response += "Content-Length: " + std::to_string(announced) + "\r\n";
  if (!location.empty()) response += "Location: " + location + "\r\n";
  nlohmann::json extra = fake::objectAt(route, "headers");
  // These are added after the headers above and replace none of them; values that are not strings
  // are skipped.
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.value().is_string()) response += it.key() + ": " + it.value().get<std::string>() + "\r\n";
  }
  response += "Connection: close\r\n\r\n";
  // HEAD stops here, having received the same head, Content-Length included, as a GET would.
  if (!sendAll(client, response.data(), response.size()) || method == "HEAD") {
    close(client);
    return;
  }
  if (hang == "afterHead") return holdUntilPeerCloses(client);
  // A negative truncateAfter means no cut, and one beyond the body is capped: 900 on a 500-byte
  // body sends 500.
  long long limit = truncateAfter >= 0 ? std::min(truncateAfter, length) : length;
  if (!bodyFile.empty()) {
    std::ifstream in(bodyFile, std::ios::binary);
    // The file goes out in pieces of at most 1 MiB, so a large download is not loaded whole.
    std::string chunk(1 << 20, '\0');
    long long sent = 0;
    while (sent < limit && in) {
      in.read(chunk.data(), static_cast<std::streamsize>(std::min<long long>(chunk.size(), limit - sent)));
      std::streamsize got = in.gcount();
      // Ends early if the file yields no more bytes than were measured, or if the peer is gone.
      if (got <= 0 || !sendAll(client, chunk.data(), static_cast<std::size_t>(got))) break;
      sent += got;
    }
  } else {
    sendAll(client, body.data(), static_cast<std::size_t>(limit));
  }
  // Ends the sending side, which is how the client finds the end of the body when Content-Length
  // is omitted.
  shutdown(client, SHUT_WR);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  // Lets a restarted server bind the same port while old connections linger in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A missing or non-numeric port is 0 and is refused before bind(), which would otherwise pick an
  // arbitrary port unknown to the caller.
  if (port <= 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    std::fprintf(stderr, "fake-release-server: cannot listen on port %d\n", port);
    return 1;
  }
  while (true) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A signal that interrupts accept4 is no failure, so the wait simply resumes.
      if (errno == EINTR) continue;
      return 1;
    }
    // One detached thread per connection keeps a held or delayed route from blocking others.
    // Nothing joins these threads; they end with their connection or with the process.
    std::thread(serve, client).detach();
  }
}
