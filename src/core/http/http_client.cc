#include "core/http/http_client.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <memory>

#include "core/async/completion.h"
#include "core/errors.h"
#include "core/gio/gobject_ptr.h"

namespace harbright {

namespace {

constexpr gsize kReadChunk = 64 * 1024;

// One shared session per kind, made on first use and kept for the life of
// the program.  Loopback requests never go through a proxy.
SoupSession* sessionFor(bool loopback) {
  static SoupSession* direct = nullptr;
  static SoupSession* proxied = nullptr;
  SoupSession*& session = loopback ? direct : proxied;
  if (!session) {
    // Probes of many profiles run side by side, each on its own loopback
    // port: libsoup's default of 10 connections in all would queue them.
    session = soup_session_new_with_options("max-conns", 256, "max-conns-per-host", 8, "idle-timeout", 20, nullptr);
    if (loopback) soup_session_set_proxy_resolver(session, nullptr);
  }
  return session;
}

std::string sentence(std::string text) {
  if (text.empty() || text.back() != '.') text += ".";
  return text;
}

enum class Phase { connect, response, body, finished };

struct RequestState {
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GObjectPtr<GInputStream> body;
  HttpLimits limits;
  std::string target;  // host:port, for messages (never the path or query)
  Completion<HttpResponse> completion;
  HttpResponse response;
  Phase phase = Phase::connect;
  bool timedOut = false;
  guint timer = 0;
  gulong networkEventHandler = 0;
  gulong wroteHeadersHandler = 0;

  ~RequestState() {
    stopTimer();
    if (networkEventHandler) g_signal_handler_disconnect(message.get(), networkEventHandler);
    if (wroteHeadersHandler) g_signal_handler_disconnect(message.get(), wroteHeadersHandler);
  }

  void stopTimer() {
    if (timer) g_source_remove(timer);
    timer = 0;
  }

  void enter(Phase next) {
    stopTimer();
    phase = next;
    uint32_t ms = next == Phase::connect    ? limits.connectMs
                  : next == Phase::response ? limits.responseMs
                  : next == Phase::body     ? limits.bodyMs
                                            : 0;
    if (ms > 0) timer = g_timeout_add(ms, &RequestState::onTimeout, this);
  }

  static gboolean onTimeout(gpointer data) {
    auto* state = static_cast<RequestState*>(data);
    state->timer = 0;
    state->timedOut = true;
    g_cancellable_cancel(state->cancellable.get());
    return G_SOURCE_REMOVE;
  }

  std::exception_ptr timeoutError() const {
    std::string text;
    switch (phase) {
      case Phase::connect:
        text = "Could not connect to " + target + " within " + std::to_string(limits.connectMs) + " ms.";
        break;
      case Phase::response:
        text = target + " did not send a response within " + std::to_string(limits.responseMs) + " ms.";
        break;
      default:
        text = "The response body from " + target + " did not arrive within " + std::to_string(limits.bodyMs) +
               " ms.";
        break;
    }
    return std::make_exception_ptr(TimeoutError(text));
  }

  void fail(std::exception_ptr error) {
    enter(Phase::finished);
    // Ends the exchange; the connection is dropped rather than drained.
    g_cancellable_cancel(cancellable.get());
    body.reset();
    completion.fail(std::move(error));
  }
};

using RequestRef = std::shared_ptr<RequestState>;

void connectionOpened(RequestState* state) {
  if (state->phase == Phase::connect) state->enter(Phase::response);
}

void onNetworkEvent(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
  if (event == G_SOCKET_CLIENT_CONNECTED) connectionOpened(static_cast<RequestState*>(data));
}

// A reused connection reports no network events: the request going out
// shows that it is open.
void onWroteHeaders(SoupMessage*, gpointer data) { connectionOpened(static_cast<RequestState*>(data)); }

void readNext(RequestRef state);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RequestRef> ref(static_cast<RequestRef*>(data));
  RequestRef state = *ref;
  GErrorPtr error;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
  if (state->phase == Phase::finished) {
    if (bytes) g_bytes_unref(bytes);
    return;
  }
  if (!bytes) {
    state->fail(state->timedOut ? state->timeoutError()
                                : std::make_exception_ptr(AppError(sentence(
                                      "Could not read the response from " + state->target + ": " + error.message()))));
    return;
  }
  gsize size = 0;
  const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {
    g_bytes_unref(bytes);
    state->enter(Phase::finished);
    state->body.reset();
    state->completion.complete(std::move(state->response));
    return;
  }
  bool tooLarge = size > state->limits.maxBodyBytes - std::min(state->limits.maxBodyBytes, state->response.body.size());
  if (!tooLarge) state->response.body.append(chunk, size);
  g_bytes_unref(bytes);
  if (tooLarge) {
    state->fail(std::make_exception_ptr(AppError("The response from " + state->target + " is larger than " +
                                                 std::to_string(state->limits.maxBodyBytes) + " bytes.")));
    return;
  }
  readNext(std::move(state));
}

void readNext(RequestRef state) {
  GInputStream* input = state->body.get();
  GCancellable* cancellable = state->cancellable.get();
  g_input_stream_read_bytes_async(input, kReadChunk, G_PRIORITY_DEFAULT, cancellable, &onRead,
                                  new RequestRef(std::move(state)));
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RequestRef> ref(static_cast<RequestRef*>(data));
  RequestRef state = *ref;
  GErrorPtr error;
  GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, error.out());
  if (stream && state->timedOut) {
    // The head came in just as its limit passed.
    g_object_unref(stream);
    stream = nullptr;
  }
  if (!stream) {
    state->fail(state->timedOut ? state->timeoutError()
                                : std::make_exception_ptr(AppError(
                                      sentence("The request to " + state->target + " failed: " + error.message()))));
    return;
  }
  state->body = GObjectPtr<GInputStream>(stream);
  SoupMessage* message = state->message.get();
  state->response.status = static_cast<int>(soup_message_get_status(message));
  if (const char* reason = soup_message_get_reason_phrase(message)) state->response.reason = reason;
  SoupMessageHeaders* headers = soup_message_get_response_headers(message);
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer out) {
        static_cast<HttpResponse*>(out)->headers.emplace_back(name, value);
      },
      &state->response);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    auto announced = static_cast<uint64_t>(soup_message_headers_get_content_length(headers));
    if (announced > state->limits.maxBodyBytes) {
      state->fail(std::make_exception_ptr(AppError("The response from " + state->target + " is larger than " +
                                                   std::to_string(state->limits.maxBodyBytes) + " bytes.")));
      return;
    }
  }
  state->enter(Phase::body);
  readNext(std::move(state));
}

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
  GObjectPtr<GInetAddress> address(g_inet_address_new_from_string(bare.c_str()));
  return address && g_inet_address_get_is_loopback(address.get());
}

Task<HttpResponse> httpRequest(HttpRequest request) {
  GErrorPtr error;
  GUri* uri = g_uri_parse(request.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), error.out());
  const char* scheme = uri ? g_uri_get_scheme(uri) : nullptr;
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  if (!web || !host || !*host) {
    if (uri) g_uri_unref(uri);
    return Task<HttpResponse>::fromError(
        std::make_exception_ptr(AppError("The address is not a valid http or https URL.")));
  }

  auto state = std::make_shared<RequestState>();
  state->limits = request.limits;
  std::string hostText = host;
  bool loopback = isLoopbackHost(hostText);
  int port = g_uri_get_port(uri);
  if (port < 0) port = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
  state->target = (hostText.find(':') != std::string::npos ? "[" + hostText + "]" : hostText) + ":" +
                  std::to_string(port);

  SoupMessage* message = soup_message_new_from_uri(request.method.c_str(), uri);
  g_uri_unref(uri);
  if (!message) {
    return Task<HttpResponse>::fromError(
        std::make_exception_ptr(AppError("The request to " + state->target + " could not be made.")));
  }
  state->message = GObjectPtr<SoupMessage>(message);
  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  for (const auto& [name, value] : request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (request.body) {
    GBytes* bytes = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(message, request.contentType.empty() ? nullptr : request.contentType.c_str(),
                                             bytes);
    g_bytes_unref(bytes);
  }
  state->networkEventHandler = g_signal_connect(message, "network-event", G_CALLBACK(onNetworkEvent), state.get());
  state->wroteHeadersHandler = g_signal_connect(message, "wrote-headers", G_CALLBACK(onWroteHeaders), state.get());

  state->enter(Phase::connect);
  Task<HttpResponse> task = state->completion.task();
  GCancellable* cancellable = state->cancellable.get();
  soup_session_send_async(sessionFor(loopback), message, G_PRIORITY_DEFAULT, cancellable, &onSent,
                          new RequestRef(std::move(state)));
  return task;
}

Task<HttpResponse> httpGet(std::string url, HttpLimits limits, std::vector<std::pair<std::string, std::string>> headers) {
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
