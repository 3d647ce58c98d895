#pragma once

// A tiny blocking HTTP/1.1 server for the fakes: one request per connection.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace fake {

struct HttpRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Binds host:port (a numeric IPv4 address) and serves until the process
// ends.  Returns 1 when the address cannot be bound.
int serveHttp(const std::string& host, int port, const HttpHandler& handler);

// Splits "host:port" (a scheme and a path are allowed); false when no port.
bool splitAddress(const std::string& address, std::string& host, int& port);

// The response a scenario's "endpoints" object gives for a path:
// {"/path": {"status": 200, "body": "...", "contentType": "..."}}, matched on
// the path without its query; otherwise fallback.
HttpResponse endpointResponse(const nlohmann::json& endpoints, const HttpRequest& request,
                              const HttpResponse& fallback);

}  // namespace fake
