/*
 * Runs a GET as a coroutine that writes the body into a newly created file and hashes the same
 * bytes on the way. The address is checked before the file is created, so a refused one leaves
 * nothing on disk. Every hop gets a new exchange on one shared session: a redirect replaces the
 * current address and goes round again, while a 2xx answer goes on to the loop that reads, hashes
 * and writes. Cleanup hangs on the destructors of the small owner types, so a throw at any step
 * closes and removes the partial file.
 */
#include "core/http/download.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/errors.h"
#include "core/gio/gobject_ptr.h"
#include "core/http/http_client.h"
#include "core/http/soup_exchange.h"
#include "core/text/text.h"

namespace harbright {

namespace {

// The most asked for in one read; the body is held in memory one piece at a time, whatever its
// full size.
constexpr gsize kChunk = 256 * 1024;

// Owns one reference to a GUri, or none. Declaring the moves removes the implicit copies, which
// would unref the same GUri twice.
struct UriPtr {
  GUri* uri = nullptr;
  UriPtr() = default;
  explicit UriPtr(GUri* u) : uri(u) {}
  UriPtr(UriPtr&& other) noexcept : uri(std::exchange(other.uri, nullptr)) {}
  UriPtr& operator=(UriPtr&& other) noexcept {
    // Without this test a self-move would unref the GUri and then store the same pointer again.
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
    // With a null resolver libsoup connects directly; a proxy would look for the loopback address
    // on its own machine.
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

}  // namespace

bool isAcceptedDownloadUrl(const std::string& url) { return accepted(parse(url).uri); }

Task<DownloadResult> downloadToFile(DownloadRequest request) {
  const std::string what = request.description.empty() ? std::string("the file") : request.description;
  UriPtr uri = parse(request.url);
  if (!accepted(uri.uri)) throw AppError("Refused to download " + what + " from an address that is not HTTPS.");

  auto target = std::make_shared<TargetFile>();
  int fd = ::open(request.targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    int error = errno;
    throw AppError("Could not create " + request.targetPath + ": " + g_strerror(error) + ".");
  }
  // Set only once open has succeeded: the destructor unlinks a non-empty path, so setting it
  // earlier would delete a file that was already there and made O_EXCL fail.
  target->path = request.targetPath;
  target->fd = fd;

  Session session(isLoopbackHost(g_uri_get_host(uri.uri)));
  const DownloadLimits limits = request.limits;
  auto headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>(request.headers);
  for (int hop = 0;; ++hop) {
    // The message factory holds its own reference, because the exchange may call it a second time
    // to resend a GET.
    auto hopUri = std::shared_ptr<GUri>(g_uri_ref(uri.uri), &g_uri_unref);
    http_detail::ExchangeSpec spec;
    spec.makeMessage = [hopUri, headers]() -> SoupMessage* {
      SoupMessage* message = soup_message_new_from_uri("GET", hopUri.get());
      if (!message) return nullptr;
      // Otherwise libsoup would follow redirects itself and their targets would bypass accepted().
      soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
      SoupMessageHeaders* out = soup_message_get_request_headers(message);
      for (const auto& [name, value] : *headers) soup_message_headers_append(out, name.c_str(), value.c_str());
      return message;
    };
    spec.connectMs = limits.connectMs;
    spec.responseMs = limits.responseMs;
    spec.bodyMs = limits.bodyMs;
    spec.timeoutError = [what, limits](http_detail::Phase phase) {
      switch (phase) {
        case http_detail::Phase::connect:
          return std::make_exception_ptr(TimeoutError("Could not connect to download " + what + " within " +
                                                      std::to_string(limits.connectMs) + " ms."));
        case http_detail::Phase::response:
          return std::make_exception_ptr(TimeoutError("The server did not answer the download of " + what + " within " +
                                                      std::to_string(limits.responseMs) + " ms."));
        default:
          return std::make_exception_ptr(TimeoutError("The download of " + what + " did not finish within " +
                                                      std::to_string(limits.bodyMs) + " ms."));
      }
    };
    spec.sendError = [what](const std::string& reason) {
      return std::make_exception_ptr(AppError(text::withFullStop("The download of " + what + " failed: " + reason)));
    };
    spec.readError = [what](const std::string& reason) {
      return std::make_exception_ptr(
          AppError(text::withFullStop("The download of " + what + " was interrupted: " + reason)));
    };
    http_detail::Exchange exchange(session.session, std::move(spec));
    co_await exchange.send();
    SoupMessage* message = exchange.message();
    int status = static_cast<int>(soup_message_get_status(message));
    SoupMessageHeaders* responseHeaders = soup_message_get_response_headers(message);
    if (SOUP_STATUS_IS_REDIRECTION(status)) {
      const char* location = soup_message_headers_get_one(responseHeaders, "Location");
      // hop counts the redirects already followed. With maxRedirects 10, hops 0 to 9 may each
      // follow one, and a redirect answered at hop 10 fails; with 0 the first one fails.
      if (!location || hop >= request.limits.maxRedirects) {
        throw AppError("HTTP " + std::to_string(status) + " while downloading " + what);
      }
      // Location may be relative, so it is resolved against the address of this hop, which must
      // stay in place until then.
      UriPtr next(g_uri_parse_relative(uri.uri, location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
      if (!accepted(next.uri))
        throw AppError("Refused to follow a redirect of the " + what + " download to an address that is not HTTPS.");
      uri = std::move(next);
      continue;
    }
    if (status < 200 || status > 299) throw AppError("HTTP " + std::to_string(status) + " while downloading " + what);

    std::optional<uint64_t> announced;
    // A chunked answer announces no length; then only the running total enforces the cap and the
    // check for a short body is skipped.
    if (soup_message_headers_get_encoding(responseHeaders) == SOUP_ENCODING_CONTENT_LENGTH) {
      announced = static_cast<uint64_t>(soup_message_headers_get_content_length(responseHeaders));
      if (*announced > request.limits.maxBytes) {
        throw AppError("The download of " + what + " is larger than " + std::to_string(request.limits.maxBytes) +
                       " bytes.");
      }
    }

    Checksum checksum;
    uint64_t total = 0;
    while (true) {
      std::string chunk = co_await exchange.read(kChunk);
      if (chunk.empty()) break;
      const std::size_t size = chunk.size();
      // total never exceeds maxBytes, so the subtraction cannot wrap, as total + size might. With
      // a cap of 1000 and 900 read, a piece of 100 still fits and one of 101 fails.
      if (size > request.limits.maxBytes - total) {
        throw AppError("The download of " + what + " is larger than " + std::to_string(request.limits.maxBytes) +
                       " bytes.");
      }
      total += size;
      const auto* data = reinterpret_cast<const guchar*>(chunk.data());
      g_checksum_update(checksum.sum, data, size);
      gsize written = 0;
      // write may take only part of a piece: if 100000 of 262144 bytes go out, the next call
      // starts at offset 100000 with 162144 left.
      while (written < size) {
        ssize_t n = ::write(target->fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int error = errno;
          throw AppError("Could not write " + target->path + ": " + g_strerror(error) + ".");
        }
        written += static_cast<gsize>(n);
      }
    }
    if (announced && *announced != total) {
      throw AppError("The download of " + what + " ended after " + std::to_string(total) + " of " +
                     std::to_string(*announced) + " bytes.");
    }
    // Closed by hand because close can report a write error that the destructor would ignore. fd
    // becomes -1 either way, so it is not closed twice, and keep is set only after success.
    if (::close(target->fd) != 0) {
      target->fd = -1;
      int error = errno;
      throw AppError("Could not write " + target->path + ": " + g_strerror(error) + ".");
    }
    target->fd = -1;
    target->keep = true;
    DownloadResult result;
    result.bytes = total;
    // Reading the digest finishes the checksum, so no update may follow. The text belongs to the
    // checksum and is copied before that is freed.
    result.sha256 = g_checksum_get_string(checksum.sum);
    co_return result;
  }
}

}  // namespace harbright
