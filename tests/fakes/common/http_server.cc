/*
 * Answers HTTP requests for the fake programs over IPv4 sockets. serveHttp accepts a connection,
 * readRequest fills an HttpRequest from it, the handler turns that into an HttpResponse, and
 * writeAll sends it before the connection is closed. One thread does this in turn, so a slow
 * handler or client holds up the next connection. splitAddress prepares a host and port in the
 * form serveHttp needs, and endpointResponse lets a handler take its answer from scenario JSON.
 */
#include "common/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace fake {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Gives false when the peer closes before the blank line, when the data read up to the headers'
// end passes 1 MiB, or when the request line lacks two spaces; serveHttp then closes the
// connection without an answer.
bool readRequest(int fd, HttpRequest& request) {
  std::string data;
  char buffer[4096];
  std::size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    headerEnd = data.find("\r\n\r\n");
    if (data.size() > 1 << 20) return false;
  }
  auto lineEnd = data.find("\r\n");
  std::string line = data.substr(0, lineEnd);
  auto firstSpace = line.find(' ');
  // With no first space, npos + 1 wraps to 0 and this search finds nothing either, so the check
  // below covers both cases.
  auto secondSpace = line.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
  request.method = line.substr(0, firstSpace);
  request.path = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);

  std::size_t length = 0;
  std::string headers = data.substr(0, headerEnd);
  for (std::size_t pos = 0; pos < headers.size();) {
    auto end = headers.find("\r\n", pos);
    // headerEnd cuts off the final line break, so the last header runs to the end of the string.
    if (end == std::string::npos) end = headers.size();
    std::string header = headers.substr(pos, end - pos);
    if (strncasecmp(header.c_str(), "content-length:", 15) == 0)
      length = std::strtoul(header.c_str() + 15, nullptr, 10);
    pos = end + 2;
  }
  // The reads above may already have taken part of the body; the 4 skips the blank line's
  // "\r\n\r\n", and the loop fetches what is still due.
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < length) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void writeAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole fake.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool splitAddress(const std::string& address, std::string& host, int& port) {
  std::string rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  host = rest.substr(0, colon);
  port = std::atoi(rest.c_str() + colon + 1);
  // inet_pton in serveHttp takes numeric addresses and resolves no names, so localhost is replaced
  // here.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  return port > 0;
}

HttpResponse endpointResponse(const nlohmann::json& endpoints, const HttpRequest& request,
                              const HttpResponse& fallback) {
  std::string path = request.path.substr(0, request.path.find('?'));
  if (!endpoints.is_object() || !endpoints.contains(path) || !endpoints[path].is_object()) return fallback;
  const auto& entry = endpoints[path];
  HttpResponse response = fallback;
  if (entry.contains("status") && entry["status"].is_number_integer()) response.status = entry["status"].get<int>();
  if (entry.contains("body")) {
    // A JSON string is sent as its bare text; another JSON value is sent serialised, so a scenario
    // can write an object body without escaping it.
    response.body = entry["body"].is_string() ? entry["body"].get<std::string>() : entry["body"].dump();
  }
  if (entry.contains("contentType") && entry["contentType"].is_string()) {
    response.contentType = entry["contentType"].get<std::string>();
  }
  return response;
}

int serveHttp(const std::string& host, int port, const HttpHandler& handler) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 1;
  int yes = 1;
  // Lets a restarted fake bind its port again while old connections still linger in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
    std::fprintf(stderr, "cannot listen on %s:%d: %s\n", host.c_str(), port, std::strerror(errno));
    close(listener);
    return 1;
  }
  while (true) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    HttpRequest request;
    if (readRequest(client, request)) {
      HttpResponse response = handler(request);
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n" +
                         "Content-Type: " + response.contentType + "\r\n" +
                         "Content-Length: " + std::to_string(response.body.size()) + "\r\n" +
                         "Connection: close\r\n\r\n";
      writeAll(client, head + response.body);
    }
    close(client);
  }
}

}  // namespace fake
