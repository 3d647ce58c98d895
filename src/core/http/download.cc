#include "core/http/download.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/async/completion.h"
#include "core/errors.h"
#include "core/gio/gobject_ptr.h"
#include "core/http/http_client.h"

namespace harbright {

namespace {

constexpr gsize kChunk = 256 * 1024;

struct UriPtr {
  GUri* uri = nullptr;
  UriPtr() = default;
  explicit UriPtr(GUri* u) : uri(u) {}
  UriPtr(UriPtr&& other) noexcept : uri(std::exchange(other.uri, nullptr)) {}
  UriPtr& operator=(UriPtr&& other) noexcept {
    if (this != &other) {
      if (uri) g_uri_unref(uri);
      uri = std::exchange(other.uri, nullptr);
    }
    return *this;
  }
  ~UriPtr() {
    if (uri) g_uri_unref(uri);
  }
};

UriPtr parse(const std::string& url) {
  return UriPtr(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
}

bool accepted(GUri* uri) {
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (!scheme || !host || !*host) return false;
  if (g_ascii_strcasecmp(scheme, "https") == 0) return true;
  return g_ascii_strcasecmp(scheme, "http") == 0 && isLoopbackHost(host);
}

enum class Phase { connect, response, body };

// One hop's cancellable with the limit of the phase it is in.
struct Exchange {
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  DownloadLimits limits;
  Phase phase = Phase::connect;
  bool timedOut = false;
  guint timer = 0;

  ~Exchange() { stopTimer(); }
  void stopTimer() {
    if (timer) g_source_remove(timer);
    timer = 0;
  }
  void enter(Phase next) {
    stopTimer();
    phase = next;
    uint32_t ms = next == Phase::connect ? limits.connectMs : next == Phase::response ? limits.responseMs : limits.bodyMs;
    if (ms > 0) timer = g_timeout_add(ms, &Exchange::onTimeout, this);
  }
  static gboolean onTimeout(gpointer data) {
    auto* self = static_cast<Exchange*>(data);
    self->timer = 0;
    self->timedOut = true;
    g_cancellable_cancel(self->cancellable.get());
    return G_SOURCE_REMOVE;
  }
  std::exception_ptr timeoutError(const std::string& description) const {
    switch (phase) {
      case Phase::connect:
        return std::make_exception_ptr(TimeoutError("Could not connect to download " + description + " within " +
                                                    std::to_string(limits.connectMs) + " ms."));
      case Phase::response:
        return std::make_exception_ptr(TimeoutError("The server did not answer the download of " + description +
                                                    " within " + std::to_string(limits.responseMs) + " ms."));
      default:
        return std::make_exception_ptr(TimeoutError("The download of " + description + " did not finish within " +
                                                    std::to_string(limits.bodyMs) + " ms."));
    }
  }
};

void onConnected(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  if (event == G_SOCKET_CLIENT_CONNECTED && exchange->phase == Phase::connect) exchange->enter(Phase::response);
}
void onWroteHeaders(SoupMessage*, gpointer data) {
  auto* exchange = static_cast<Exchange*>(data);
  if (exchange->phase == Phase::connect) exchange->enter(Phase::response);
}

struct SendResult {
  GObjectPtr<GInputStream> stream;
  std::string error;
};

Task<SendResult> send(SoupSession* session, SoupMessage* message, GCancellable* cancellable) {
  auto completion = std::make_shared<Completion<SendResult>>();
  soup_session_send_async(
      session, message, G_PRIORITY_DEFAULT, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Completion<SendResult>>> done(
            static_cast<std::shared_ptr<Completion<SendResult>>*>(data));
        GErrorPtr error;
        SendResult out;
        out.stream = GObjectPtr<GInputStream>(soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
        if (!out.stream) out.error = error.message();
        (*done)->complete(std::move(out));
      },
      new std::shared_ptr<Completion<SendResult>>(completion));
  return completion->task();
}

struct ReadResult {
  GBytes* bytes = nullptr;  // owned by the reader
  std::string error;
};

Task<ReadResult> readChunk(GInputStream* stream, GCancellable* cancellable) {
  auto completion = std::make_shared<Completion<ReadResult>>();
  g_input_stream_read_bytes_async(
      stream, kChunk, G_PRIORITY_DEFAULT, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Completion<ReadResult>>> done(
            static_cast<std::shared_ptr<Completion<ReadResult>>*>(data));
        GErrorPtr error;
        ReadResult out;
        out.bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
        if (!out.bytes) out.error = error.message();
        (*done)->complete(std::move(out));
      },
      new std::shared_ptr<Completion<ReadResult>>(completion));
  return completion->task();
}

// The open target file; removed unless kept.
struct TargetFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TargetFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

struct Session {
  SoupSession* session;
  explicit Session(bool loopback) : session(soup_session_new()) {
    if (loopback) soup_session_set_proxy_resolver(session, nullptr);
  }
  ~Session() {
    soup_session_abort(session);
    g_object_unref(session);
  }
};

struct Checksum {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  ~Checksum() { g_checksum_free(sum); }
};

std::string sentence(std::string text) {
  if (text.empty() || text.back() != '.') text += ".";
  return text;
}

}  // namespace

bool isAcceptedDownloadUrl(const std::string& url) { return accepted(parse(url).uri); }

Task<DownloadResult> downloadToFile(DownloadRequest request) {
  const std::string what = request.description.empty() ? std::string("the file") : request.description;
  UriPtr uri = parse(request.url);
  if (!accepted(uri.uri)) throw AppError("Refused to download " + what + " from an address that is not HTTPS.");

  auto target = std::make_shared<TargetFile>();
  int fd = ::open(request.targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    throw AppError("Could not create " + request.targetPath + ": " + g_strerror(error) + ".");
  }
  target->path = request.targetPath;
  target->fd = fd;

  Session session(isLoopbackHost(g_uri_get_host(uri.uri)));
  for (int hop = 0;; ++hop) {
    GObjectPtr<SoupMessage> message(soup_message_new_from_uri("GET", uri.uri));
    if (!message) throw AppError("The download of " + what + " could not be requested.");
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());

    auto exchange = std::make_shared<Exchange>();
    exchange->limits = request.limits;
    gulong connected = g_signal_connect(message.get(), "network-event", G_CALLBACK(onConnected), exchange.get());
    gulong wrote = g_signal_connect(message.get(), "wrote-headers", G_CALLBACK(onWroteHeaders), exchange.get());
    auto disconnect = [&] {
      g_signal_handler_disconnect(message.get(), connected);
      g_signal_handler_disconnect(message.get(), wrote);
    };
    exchange->enter(Phase::connect);
    SendResult sent = co_await send(session.session, message.get(), exchange->cancellable.get());
    disconnect();
    if (!sent.stream || exchange->timedOut) {
      if (exchange->timedOut) std::rethrow_exception(exchange->timeoutError(what));
      throw AppError(sentence("The download of " + what + " failed: " + sent.error));
    }
    int status = static_cast<int>(soup_message_get_status(message.get()));
    SoupMessageHeaders* responseHeaders = soup_message_get_response_headers(message.get());
    if (SOUP_STATUS_IS_REDIRECTION(status)) {
      const char* location = soup_message_headers_get_one(responseHeaders, "Location");
      if (!location || hop >= request.limits.maxRedirects) {
        throw AppError("HTTP " + std::to_string(status) + " while downloading " + what);
      }
      UriPtr next(g_uri_parse_relative(uri.uri, location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
      if (!accepted(next.uri)) throw AppError("Refused to follow a redirect of the " + what + " download to an address that is not HTTPS.");
      uri = std::move(next);
      continue;
    }
    if (status < 200 || status > 299) throw AppError("HTTP " + std::to_string(status) + " while downloading " + what);

    std::optional<uint64_t> announced;
    if (soup_message_headers_get_encoding(responseHeaders) == SOUP_ENCODING_CONTENT_LENGTH) {
      announced = static_cast<uint64_t>(soup_message_headers_get_content_length(responseHeaders));
      if (*announced > request.limits.maxBytes) {
        throw AppError("The download of " + what + " is larger than " + std::to_string(request.limits.maxBytes) +
                       " bytes.");
      }
    }

    exchange->enter(Phase::body);
    Checksum checksum;
    uint64_t total = 0;
    while (true) {
      ReadResult chunk = co_await readChunk(sent.stream.get(), exchange->cancellable.get());
      if (!chunk.bytes) {
        if (exchange->timedOut) std::rethrow_exception(exchange->timeoutError(what));
        throw AppError(sentence("The download of " + what + " was interrupted: " + chunk.error));
      }
      gsize size = 0;
      const auto* data = static_cast<const guchar*>(g_bytes_get_data(chunk.bytes, &size));
      if (size == 0) {
        g_bytes_unref(chunk.bytes);
        break;
      }
      if (size > request.limits.maxBytes - total) {
        g_bytes_unref(chunk.bytes);
        throw AppError("The download of " + what + " is larger than " + std::to_string(request.limits.maxBytes) +
                       " bytes.");
      }
      total += size;
      g_checksum_update(checksum.sum, data, size);
      gsize written = 0;
      while (written < size) {
        ssize_t n = ::write(target->fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int error = errno;
          g_bytes_unref(chunk.bytes);
          throw AppError("Could not write " + target->path + ": " + g_strerror(error) + ".");
        }
        written += static_cast<gsize>(n);
      }
      g_bytes_unref(chunk.bytes);
    }
    exchange->stopTimer();
    if (announced && *announced != total) {
      throw AppError("The download of " + what + " ended after " + std::to_string(total) + " of " +
                     std::to_string(*announced) + " bytes.");
    }
    if (::close(target->fd) != 0) {
      target->fd = -1;
      int error = errno;
      throw AppError("Could not write " + target->path + ": " + g_strerror(error) + ".");
    }
    target->fd = -1;
    target->keep = true;
    DownloadResult result;
    result.bytes = total;
    result.sha256 = g_checksum_get_string(checksum.sum);
    co_return result;
  }
}

}  // namespace harbright
