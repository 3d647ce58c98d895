/*
 * Serves HTTP through libsoup on the main context, so requests are handled while the test pumps
 * the loop. Each request is recorded first, then goes to the handler registered for its exact
 * path, to the fallback, or to a 404. A handler answers with respond or holds the message with
 * stall, which keeps a reference until the server is destroyed.
 */
#include "support/loopback_http_server.h"

#include <stdexcept>

namespace harbright::test {

LoopbackServer::LoopbackServer() {
  _server = soup_server_new(nullptr, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose; the number is read back from the listening URI below.
  if (!soup_server_listen_local(_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  GSList* uris = soup_server_get_uris(_server);
  _port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // A null path sends every request to dispatch, which looks paths up itself, so a handler for
  // "/a" does not also get "/a/b".
  soup_server_add_handler(_server, nullptr, &LoopbackServer::dispatch, this, nullptr);
}

LoopbackServer::~LoopbackServer() {
  for (auto* message : _paused) g_object_unref(message);
  soup_server_disconnect(_server);
  g_object_unref(_server);
}

void LoopbackServer::stall(SoupServerMessage* message) {
  soup_server_message_pause(message);
  _paused.push_back(G_OBJECT(g_object_ref(message)));
}

void LoopbackServer::dispatch(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  auto* self = static_cast<LoopbackServer*>(data);
  Received received;
  received.method = soup_server_message_get_method(message);
  received.path = path;
  if (const char* query = g_uri_get_query(soup_server_message_get_uri(message))) received.query = query;
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (body && body->data) received.body.assign(body->data, static_cast<std::size_t>(body->length));
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(message),
      [](const char* name, const char* value, gpointer out) {
        // Header names are case-insensitive, so they are stored in lower case: look up
        // "content-type", however the client wrote it. A repeated header keeps its last value.
        gchar* lower = g_ascii_strdown(name, -1);
        (*static_cast<std::map<std::string, std::string>*>(out))[lower] = value;
        g_free(lower);
      },
      &received.headers);
  // Recorded before any handler runs, so a handler already finds its own request in received(),
  // and requests that end in a 404 are listed too.
  self->_received.push_back(std::move(received));
  auto it = self->_handlers.find(path);
  if (it == self->_handlers.end()) {
    if (self->_fallback) {
      self->_fallback(message);
      return;
    }
    soup_server_message_set_status(message, 404, nullptr);
    return;
  }
  it->second(message);
}

void respond(SoupServerMessage* message, unsigned status, const std::string& body, const std::string& type) {
  soup_server_message_set_status(message, status, nullptr);
  // libsoup takes a copy, since the body belongs to the caller and is sent after this returns.
  soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace harbright::test
