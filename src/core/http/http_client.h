#pragma once

// HTTP over libsoup 3 on the main loop, with separate limits for opening the
// connection, the response head and reading the body.  Loopback addresses are
// never sent through a proxy.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"

namespace harbright {

// A time limit of 0 means none.
struct HttpLimits {
  uint32_t connectMs = 5000;                    // until the connection is open
  uint32_t responseMs = 5000;                   // until the status line and headers arrived
  uint32_t bodyMs = 10000;                      // until the whole body was read
  std::size_t maxBodyBytes = 16 * 1024 * 1024;  // a larger body fails the request
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as-is
  std::string contentType = "application/json";
  HttpLimits limits;
  // When set, the body goes to it piece by piece as it arrives (a piece is
  // valid during the call only) and HttpResponse::body stays empty: a large
  // body is then never held whole.  maxBodyBytes still bounds it.
  std::function<void(std::string_view piece)> onBody;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                                  // raw bytes; decode leniently before showing
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// Fails with TimeoutError as soon as a limit passes (the message names the
// phase) and AppError when the request cannot be made; a non-2xx status is
// not an error.  A GET caught on a kept-alive connection that closed before
// any byte of the answer came is sent once more on a fresh connection.
Task<HttpResponse> httpRequest(HttpRequest request);
Task<HttpResponse> httpGet(std::string url, HttpLimits limits = {},
                           std::vector<std::pair<std::string, std::string>> headers = {});
Task<HttpResponse> httpPostJson(std::string url, std::string jsonBody, HttpLimits limits = {},
                                std::vector<std::pair<std::string, std::string>> headers = {});

bool isLoopbackHost(const std::string& host);

// An https address with a host; plain http too when allowLoopbackHttp and
// the host is a loopback address.
bool isHttpsOrLoopbackUrl(const std::string& url, bool allowLoopbackHttp = true);

// How long the sessions keep an idle connection open (20 s); tests
// shorten it to reach the moment it closes.
void setHttpIdleTimeoutSeconds(unsigned seconds);

}  // namespace harbright
