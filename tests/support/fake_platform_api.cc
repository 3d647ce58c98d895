/*
 * Serves token-usage requests over loopback and lets a test choose how they are answered. handle()
 * looks at the mode when a request arrives: it answers at once, sets the request aside until
 * release(), feeds it an endless body from a timer, or sends an oversized one. A later change of
 * mode does not touch requests already set aside or dripping. onFinished takes a message off the
 * lists when it ends.
 */
#include "support/fake_platform_api.h"

#include <algorithm>

namespace harbright::test {

FakePlatformApi::FakePlatformApi() {
  _server.onOther([this](SoupServerMessage* message) { handle(message); });
}

// The timer and the signal handlers carry this, so they are removed before the members go; the
// drip list also gives back its references.
FakePlatformApi::~FakePlatformApi() {
  if (_dripTimer) g_source_remove(_dripTimer);
  for (auto* message : _held) g_signal_handlers_disconnect_by_data(message, this);
  for (auto* message : _dripping) {
    g_signal_handlers_disconnect_by_data(message, this);
    g_object_unref(message);
  }
}

void FakePlatformApi::handle(SoupServerMessage* message) {
  switch (_mode) {
    case Mode::hold:
      _server.stall(message);
      _held.push_back(message);
      g_signal_connect(message, "finished", G_CALLBACK(&FakePlatformApi::onFinished), this);
      return;
    case Mode::drip:
      startDrip(message);
      return;
    case Mode::huge: {
      // Spaces inside an array are valid JSON, so only the size is unusual: 6 + hugeBytes + 2
      // bytes, 5242888 by default.
      std::string body = "{\"p\":[" + std::string(hugeBytes, ' ') + "]}";
      respond(message, 200, body, "application/json");
      return;
    }
    case Mode::answer:
      answer(message);
      return;
  }
}

void FakePlatformApi::answer(SoupServerMessage* message) {
  // Scripted replies go first, also to a held request once it is released; the drip and huge modes
  // leave them queued.
  if (!_replies.empty()) {
    Reply reply = std::move(_replies.front());
    _replies.pop_front();
    respond(message, reply.status, reply.body, reply.contentType);
    return;
  }
  std::string body;
  SoupMessageBody* request = soup_server_message_get_request_body(message);
  if (request && request->data) body.assign(request->data, static_cast<std::size_t>(request->length));
  // libsoup hands the path over decoded.
  const char* path = g_uri_get_path(soup_server_message_get_uri(message));
  fake::TokenUsageAnswer answer = fake::answerTokenUsage(_records, soup_server_message_get_method(message),
                                                         path ? path : "", body);
  respond(message, static_cast<unsigned>(answer.status), answer.body, "application/json");
}

void FakePlatformApi::release() {
  _mode = Mode::answer;
  // The list is moved out before the loop, and each handler is disconnected before its message
  // resumes, so onFinished does not run for it.
  std::vector<SoupServerMessage*> held = std::move(_held);
  _held.clear();
  for (auto* message : held) {
    g_signal_handlers_disconnect_by_data(message, this);
    answer(message);
    soup_server_message_unpause(message);
  }
}

void FakePlatformApi::startDrip(SoupServerMessage* message) {
  soup_server_message_set_status(message, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  // Chunked encoding announces no length, which lets the body stay open; the 6 below is the length
  // of the opening text.
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  soup_message_headers_set_content_type(headers, "application/json", nullptr);
  soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_STATIC, "{\"p\":[", 6);
  _dripping.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
  g_signal_connect(message, "finished", G_CALLBACK(&FakePlatformApi::onFinished), this);
  if (!_dripTimer) _dripTimer = g_timeout_add(20, &FakePlatformApi::onDrip, this);
}

gboolean FakePlatformApi::onDrip(gpointer data) {
  auto* self = static_cast<FakePlatformApi*>(data);
  for (auto* message : self->_dripping) {
    // A space keeps the JSON unfinished but not malformed. libsoup pauses a message that has run
    // out of chunks, so it has to be woken after each one.
    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_STATIC, " ", 1);
    soup_server_message_unpause(message);
  }
  return G_SOURCE_CONTINUE;
}

// The client went away: nothing more to answer or feed.
void FakePlatformApi::onFinished(SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<FakePlatformApi*>(data);
  g_signal_handlers_disconnect_by_data(message, self);
  auto held = std::find(self->_held.begin(), self->_held.end(), message);
  if (held != self->_held.end()) self->_held.erase(held);
  auto dripping = std::find(self->_dripping.begin(), self->_dripping.end(), message);
  if (dripping != self->_dripping.end()) {
    self->_dripping.erase(dripping);
    // Only the drip list owns a reference, so it is dropped here and not for held messages.
    g_object_unref(message);
  }
}

}  // namespace harbright::test
