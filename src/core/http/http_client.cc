#include "core/http/http_client.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/errors.h"
#include "core/gio/gobject_ptr.h"
#include "core/http/soup_exchange.h"
#include "core/text/text.h"

namespace harbright {

namespace {

constexpr gsize kReadChunk = 64 * 1024;
constexpr gsize kMaxReadPiece = 4 * 1024 * 1024;
// The one buffer a body handed over piece by piece is read into: a large
// body comes in fewer reads (each a system call and its acknowledgement)
// than with 64 KiB, and the buffer still stays in the CPU's cache.
constexpr gsize kBodyWindow = 256 * 1024;

unsigned& idleTimeoutSeconds() {
  static unsigned seconds = 20;
  return seconds;
}

SoupSession* newSession(bool loopback) {
  // Requests to many hosts run side by side: libsoup's default of 10
  // connections in all would queue them.
  SoupSession* session = soup_session_new_with_options("max-conns", 256, "max-conns-per-host", 8, "idle-timeout",
                                                       idleTimeoutSeconds(), nullptr);
  if (loopback) {
    soup_session_set_proxy_resolver(session, nullptr);
    // The local endpoints neither ask for credentials nor compress, and each
    // of these features looks at every message (a tenth of a probe's work).
    soup_session_remove_feature_by_type(session, SOUP_TYPE_AUTH_MANAGER);
    soup_session_remove_feature_by_type(session, SOUP_TYPE_CONTENT_DECODER);
  }
  return session;
}

// Every loopback address (host and port) has a session of its own, made on
// first use: each turn of a session's queue reads every idle connection it
// holds, so one shared by all the tunnels and Serenas probed would read them
// all for each request to any.  Other hosts share one session, through the
// proxy.
struct LoopbackSession {
  SoupSession* session;
  gint64 lastUsed;  // monotonic
};

// A port nobody asks any more (a profile moved, a Serena started elsewhere)
// leaves its session behind: dropped when another session is made, once it
// has gone this long without a request.  Its connections closed long before.
constexpr gint64 kUnusedSessionUs = 10 * 60 * G_USEC_PER_SEC;

std::map<std::string, LoopbackSession>& loopbackSessions() {
  static auto* sessions = new std::map<std::string, LoopbackSession>();
  return *sessions;
}

SoupSession* proxiedSession() {
  static SoupSession* session = newSession(false);
  return session;
}

// An exchange holds its own reference: a session dropped here lives on
// until the requests on it end.
SoupSession* sessionFor(bool loopback, const std::string& hostPort) {
  if (!loopback) return proxiedSession();
  auto& sessions = loopbackSessions();
  const gint64 now = g_get_monotonic_time();
  auto found = sessions.find(hostPort);
  if (found == sessions.end()) {
    std::erase_if(sessions, [now](auto& entry) {
      if (now - entry.second.lastUsed < kUnusedSessionUs) return false;
      g_object_unref(entry.second.session);
      return true;
    });
    found = sessions.emplace(hostPort, LoopbackSession{newSession(true), now}).first;
  }
  found->second.lastUsed = now;
  return found->second.session;
}

}  // namespace

void setHttpIdleTimeoutSeconds(unsigned seconds) {
  idleTimeoutSeconds() = seconds;
  g_object_set(proxiedSession(), "idle-timeout", seconds, nullptr);
  for (const auto& [hostPort, loopback] : loopbackSessions()) {
    g_object_set(loopback.session, "idle-timeout", seconds, nullptr);
  }
}

namespace {

struct UriRef {
  GUri* uri;
  explicit UriRef(GUri* u) : uri(u) {}
  ~UriRef() {
    if (uri) g_uri_unref(uri);
  }
  UriRef(const UriRef&) = delete;
  UriRef& operator=(const UriRef&) = delete;
};

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

bool isLoopbackHost(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (g_ascii_strcasecmp(bare.c_str(), "localhost") == 0) return true;
  // An address literal as GLib reads one, without making an address object
  // for every request.
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isHttpsOrLoopbackUrl(const std::string& url, bool allowLoopbackHttp) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = scheme && host && *host &&
            (g_ascii_strcasecmp(scheme, "https") == 0 ||
             (allowLoopbackHttp && g_ascii_strcasecmp(scheme, "http") == 0 && isLoopbackHost(host)));
  g_uri_unref(uri);
  return ok;
}

Task<HttpResponse> httpRequest(HttpRequest request) {
  GErrorPtr error;
  UriRef parsed(g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), error.out()));
  GUri* uri = parsed.uri;
  const char* scheme = uri ? g_uri_get_scheme(uri) : nullptr;
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  if (!web || !host || !*host) throw AppError("The address is not a valid http or https URL.");

  const std::string hostText = host;
  const bool loopback = isLoopbackHost(hostText);
  int port = g_uri_get_port(uri);
  if (port < 0) port = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
  // host:port, for messages (never the path or query)
  const std::string target = (hostText.find(':') != std::string::npos ? "[" + hostText + "]" : hostText) + ":" +
                             std::to_string(port);
  const HttpLimits limits = request.limits;
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  auto uriRef = std::shared_ptr<GUri>(g_uri_ref(uri), &g_uri_unref);

  http_detail::ExchangeSpec spec;
  spec.makeMessage = [shared, uriRef]() -> SoupMessage* {
    SoupMessage* message = soup_message_new_from_uri(shared->method.c_str(), uriRef.get());
    if (!message) return nullptr;
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    for (const auto& [name, value] : shared->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (shared->body) {
      GBytes* bytes = g_bytes_new(shared->body->data(), shared->body->size());
      soup_message_set_request_body_from_bytes(
          message, shared->contentType.empty() ? nullptr : shared->contentType.c_str(), bytes);
      g_bytes_unref(bytes);
    }
    return message;
  };
  spec.connectMs = limits.connectMs;
  spec.responseMs = limits.responseMs;
  spec.bodyMs = limits.bodyMs;
  spec.timeoutError = [target, limits](http_detail::Phase phase) {
    std::string text;
    switch (phase) {
      case http_detail::Phase::connect:
        text = "Could not connect to " + target + " within " + std::to_string(limits.connectMs) + " ms.";
        break;
      case http_detail::Phase::response:
        text = target + " did not send a response within " + std::to_string(limits.responseMs) + " ms.";
        break;
      default:
        text = "The response body from " + target + " did not arrive within " + std::to_string(limits.bodyMs) + " ms.";
        break;
    }
    return std::make_exception_ptr(TimeoutError(text));
  };
  spec.sendError = [target](const std::string& reason) {
    return std::make_exception_ptr(AppError(text::withFullStop("The request to " + target + " failed: " + reason)));
  };
  spec.readError = [target](const std::string& reason) {
    return std::make_exception_ptr(
        AppError(text::withFullStop("Could not read the response from " + target + ": " + reason)));
  };

  http_detail::Exchange exchange(sessionFor(loopback, target), std::move(spec));
  co_await exchange.send();

  HttpResponse response;
  SoupMessage* message = exchange.message();
  response.status = static_cast<int>(soup_message_get_status(message));
  if (const char* reason = soup_message_get_reason_phrase(message)) response.reason = reason;
  SoupMessageHeaders* headers = soup_message_get_response_headers(message);
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer out) {
        static_cast<HttpResponse*>(out)->headers.emplace_back(name, value);
      },
      &response);
  const std::string tooLarge = "The response from " + target + " is larger than " +
                               std::to_string(limits.maxBodyBytes) + " bytes.";
  std::optional<std::size_t> announced;
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    const auto length = static_cast<uint64_t>(soup_message_headers_get_content_length(headers));
    if (length > limits.maxBodyBytes) throw AppError(tooLarge);
    announced = static_cast<std::size_t>(length);
  }
  if (shared->onBody) {
    // One small buffer, reused for every piece: nothing of the body's size
    // is allocated or touched.  A short body announced as such gets no more
    // than it needs (and the one byte the read finding its end asks for).
    const std::size_t windowBytes = announced ? std::min<std::size_t>(*announced + 1, kBodyWindow) : kBodyWindow;
    auto window = std::make_shared<std::string>(windowBytes, '\0');
    std::size_t total = 0;
    while (true) {
      std::size_t count = co_await exchange.readInto(window, 0, window->size());
      if (count == 0) break;
      total += count;
      if (total > limits.maxBodyBytes) throw AppError(tooLarge);
      shared->onBody(std::string_view(window->data(), count));
    }
    co_return response;
  }
  // The body is read in place: a large one is neither copied piece by piece
  // nor moved as it grows.
  auto body = std::make_shared<std::string>();
  // Room for the whole body and the one byte that the read finding its end asks for.
  if (announced) body->reserve(*announced + 1);
  std::size_t filled = 0;
  while (true) {
    // Pieces grow with the body, so a peer that announces much and sends
    // little never has the whole announced size touched.
    std::size_t want = std::clamp<std::size_t>(filled, kReadChunk, kMaxReadPiece);
    if (announced) want = *announced > filled ? std::min(want, *announced - filled) : 1;
    if (body->size() - filled < want) body->resize(filled + want);
    std::size_t count = co_await exchange.readInto(body, filled, want);
    if (count == 0) break;
    filled += count;
    if (filled > limits.maxBodyBytes) throw AppError(tooLarge);
  }
  body->resize(filled);
  response.body = std::move(*body);
  co_return response;
}

Task<HttpResponse> httpGet(std::string url, HttpLimits limits,
                           std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.url = std::move(url);
  request.limits = limits;
  request.headers = std::move(headers);
  return httpRequest(std::move(request));
}

Task<HttpResponse> httpPostJson(std::string url, std::string jsonBody, HttpLimits limits,
                                std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(jsonBody);
  request.limits = limits;
  request.headers = std::move(headers);
  return httpRequest(std::move(request));
}

}  // namespace harbright
