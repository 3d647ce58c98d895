#include "core/http/soup_exchange.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/async/completion.h"
#include "core/errors.h"
#include "core/gio/gobject_ptr.h"

namespace harbright::http_detail {

const char* const kClosedBeforeAnswer = "the connection was closed before the answer came";

namespace {

// A body that keeps coming faster than it is read is read on in the same
// turn of the loop for this long at most.
constexpr std::size_t kReadyBytesPerTurn = 1024 * 1024;

// The streams of the connections our messages opened, by session and
// libsoup's connection id, so that a request sent on a reused connection can
// tell when that connection goes away under it.  Entries leave with their
// stream.
struct ConnectionKey {
  SoupSession* session;
  guint64 id;
  bool operator<(const ConnectionKey& other) const {
    return session != other.session ? std::less<>()(session, other.session) : id < other.id;
  }
};

struct KnownConnection {
  GObject* stream;
  std::string host;                 // host:port it leads to
  std::optional<gint64> idleSince;  // monotonic; none while in use
};

std::map<ConnectionKey, KnownConnection>& connections() {
  static auto* map = new std::map<ConnectionKey, KnownConnection>();
  return *map;
}

void forgetConnection(gpointer data, GObject* gone) {
  std::unique_ptr<ConnectionKey> key(static_cast<ConnectionKey*>(data));
  auto found = connections().find(*key);
  if (found != connections().end() && found->second.stream == gone) connections().erase(found);
}

std::string hostOf(SoupMessage* message) {
  GUri* uri = soup_message_get_uri(message);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  return (host ? host : "") + std::string(":") + std::to_string(uri ? g_uri_get_port(uri) : -1);
}

void rememberConnection(SoupSession* session, guint64 id, GObject* stream, std::string host) {
  if (id == 0 || !stream) return;
  auto& map = connections();
  ConnectionKey key{session, id};
  auto found = map.find(key);
  if (found != map.end() && found->second.stream == stream) return;
  map[key] = KnownConnection{stream, std::move(host), std::nullopt};
  g_object_weak_ref(stream, &forgetConnection, new ConnectionKey(key));
}

KnownConnection* knownConnection(SoupSession* session, guint64 id) {
  auto found = connections().find(ConnectionKey{session, id});
  return found == connections().end() ? nullptr : &found->second;
}

// Whether an idle connection to the host has been idle for nearly the
// session's idle limit.  Its idle timer may have passed unseen while the loop
// was busy and then close it under the next request, which libsoup would
// neither answer nor report: such a request goes on a connection of its own.
bool mayReuseACondemnedConnection(SoupSession* session, const std::string& host) {
  guint idleSeconds = 0;
  g_object_get(session, "idle-timeout", &idleSeconds, nullptr);
  if (idleSeconds == 0) return false;
  const gint64 limit = gint64(idleSeconds) * G_USEC_PER_SEC;
  const gint64 threshold = limit - std::min<gint64>(2 * G_USEC_PER_SEC, limit / 2);
  const gint64 now = g_get_monotonic_time();
  for (const auto& [key, connection] : connections()) {
    if (key.session == session && connection.host == host && connection.idleSince &&
        now - *connection.idleSince >= threshold) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct Exchange::State : std::enable_shared_from_this<Exchange::State> {
  // What a libsoup callback carries: it acts only while its attempt is the
  // current one of a live exchange.
  struct Ref {
    std::weak_ptr<State> state;
    unsigned attempt;
  };
  struct FillRef : Ref {
    std::shared_ptr<std::string> buffer;  // written by libsoup until its callback
  };
  // A read that waits for the body's stream to become readable, then reads
  // into [at, at + max) of the buffer.
  struct WaitRef : FillRef {
    std::size_t at;
    std::size_t max;
  };

  GObjectPtr<SoupSession> session;
  ExchangeSpec spec;
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<GInputStream> body;
  Phase phase = Phase::connect;
  // One timer for all three phases: a phase that begins only moves the
  // deadline, and the timer, when it fires early, waits out the rest.  A
  // request that ends in time so adds and removes one source, not three.
  guint timer = 0;
  gint64 timerDue = 0;         // monotonic, when the timer fires
  gint64 deadline = 0;         // monotonic, the current phase's limit; 0: none
  GSource* waiting = nullptr;  // until the body's stream is readable
  unsigned attempt = 0;
  bool resent = false;
  bool openedConnection = false;  // this attempt opened its own connection
  bool answered = false;          // some of the answer came
  bool headDone = false;
  bool bodyDone = false;
  GObject* watched = nullptr;  // the reused connection the request went out on
  std::exception_ptr failure;
  std::optional<Completion<void>> sending;
  std::optional<Completion<std::string>> reading;
  std::optional<Completion<std::size_t>> filling;
  std::vector<gulong> handlers;
  std::size_t readyBytes = 0;  // read without waiting since the loop last turned

  ~State() {
    stopTimer();
    detachMessage(!bodyDone);
  }

  bool isGet() {
    const char* method = message ? soup_message_get_method(message.get()) : nullptr;
    return method && g_ascii_strcasecmp(method, "GET") == 0;
  }

  void stopTimer() {
    if (timer) g_source_remove(timer);
    timer = 0;
    deadline = 0;
  }

  void armTimer(gint64 now) {
    const gint64 left = deadline - now;
    const guint ms = left > 0 ? static_cast<guint>((left + 999) / 1000) : 0;
    timerDue = now + gint64(ms) * 1000;
    timer = g_timeout_add(ms, &State::onTimeout, this);
  }

  void enter(Phase next) {
    phase = next;
    uint32_t ms = next == Phase::connect ? spec.connectMs : next == Phase::response ? spec.responseMs : spec.bodyMs;
    if (ms == 0) {
      deadline = 0;  // a timer still running finds no limit and ends
      return;
    }
    const gint64 now = g_get_monotonic_time();
    deadline = now + gint64(ms) * 1000;
    if (timer && timerDue <= deadline) return;
    if (timer) g_source_remove(timer);
    armTimer(now);
  }

  void watch(GObject* stream) {
    unwatch();
    if (!stream) return;
    watched = stream;
    g_object_weak_ref(stream, &State::onWatchedGone, this);
  }
  void unwatch() {
    if (watched) g_object_weak_unref(watched, &State::onWatchedGone, this);
    watched = nullptr;
  }

  // Leaves the current message to libsoup: no handler of ours stays on it and
  // nothing it reports later is looked at.
  void detachMessage(bool cancel) {
    unwatch();
    stopWaiting();
    if (message) {
      for (gulong handler : handlers) g_signal_handler_disconnect(message.get(), handler);
    }
    handlers.clear();
    if (cancel && cancellable) g_cancellable_cancel(cancellable.get());
    body.reset();
    message.reset();
  }

  void startAttempt(bool freshConnection) {
    ++attempt;
    openedConnection = false;
    answered = false;
    message = GObjectPtr<SoupMessage>(spec.makeMessage());
    if (!message) {
      fail(spec.sendError("the request could not be made"));
      return;
    }
    if (!freshConnection) freshConnection = mayReuseACondemnedConnection(session.get(), hostOf(message.get()));
    if (freshConnection) soup_message_add_flags(message.get(), SOUP_MESSAGE_NEW_CONNECTION);
    cancellable = GObjectPtr<GCancellable>(g_cancellable_new());
    SoupMessage* m = message.get();
    handlers = {
        g_signal_connect(m, "network-event", G_CALLBACK(&State::onNetworkEvent), this),
        g_signal_connect(m, "starting", G_CALLBACK(&State::onStarting), this),
        g_signal_connect(m, "wrote-headers", G_CALLBACK(&State::onWroteHeaders), this),
        g_signal_connect(m, "restarted", G_CALLBACK(&State::onRestarted), this),
        g_signal_connect(m, "got-informational", G_CALLBACK(&State::onAnswer), this),
        g_signal_connect(m, "got-headers", G_CALLBACK(&State::onAnswer), this),
    };
    enter(Phase::connect);
    soup_session_send_async(session.get(), m, G_PRIORITY_DEFAULT, cancellable.get(), &State::onSent,
                            new Ref{weak_from_this(), attempt});
  }

  // Settles whatever waits with the error; later reads fail with it too.
  void fail(std::exception_ptr error) {
    auto self = shared_from_this();
    stopTimer();
    failure = error;
    detachMessage(true);
    if (sending) {
      auto done = std::move(*sending);
      sending.reset();
      done.fail(error);
    }
    if (reading) {
      auto done = std::move(*reading);
      reading.reset();
      done.fail(error);
    }
    if (filling) {
      auto done = std::move(*filling);
      filling.reset();
      done.fail(error);
    }
  }

  static gboolean onTimeout(gpointer data) {
    auto* state = static_cast<State*>(data);
    state->timer = 0;
    if (state->deadline == 0) return G_SOURCE_REMOVE;
    const gint64 now = g_get_monotonic_time();
    if (now < state->deadline) {
      state->armTimer(now);
      return G_SOURCE_REMOVE;
    }
    state->fail(state->spec.timeoutError(state->phase));
    return G_SOURCE_REMOVE;
  }

  static void onNetworkEvent(SoupMessage* m, GSocketClientEvent event, GIOStream* stream, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (event == G_SOCKET_CLIENT_CONNECTED && state->phase == Phase::connect) state->enter(Phase::response);
    if (event == G_SOCKET_CLIENT_COMPLETE) {
      state->openedConnection = true;
      rememberConnection(state->session.get(), soup_message_get_connection_id(m), G_OBJECT(stream), hostOf(m));
    }
  }

  static void onStarting(SoupMessage* m, gpointer data) {
    auto* state = static_cast<State*>(data);
    KnownConnection* connection = knownConnection(state->session.get(), soup_message_get_connection_id(m));
    if (connection) connection->idleSince.reset();
    if (!state->openedConnection) state->watch(connection ? connection->stream : nullptr);
  }

  // A reused connection reports no network events: the request going out
  // shows that it is open.
  static void onWroteHeaders(SoupMessage*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->phase == Phase::connect) state->enter(Phase::response);
  }

  // libsoup sends the request again by itself (after a reused connection
  // failed in a way it recognises); the old connection is no concern then.
  static void onRestarted(SoupMessage*, gpointer data) { static_cast<State*>(data)->unwatch(); }

  static void onAnswer(SoupMessage*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->answered = true;
    state->unwatch();
  }

  // Called while the connection's stream is being finalised: decide in a
  // later turn, out of libsoup's own call.
  static void onWatchedGone(gpointer data, GObject*) {
    auto* state = static_cast<State*>(data);
    state->watched = nullptr;
    if (state->answered || state->headDone) return;
    g_timeout_add_full(G_PRIORITY_DEFAULT, 0, &State::onStale, new Ref{state->weak_from_this(), state->attempt},
                       [](gpointer ref) { delete static_cast<Ref*>(ref); });
  }

  static gboolean onStale(gpointer data) {
    auto* ref = static_cast<Ref*>(data);
    auto state = ref->state.lock();
    if (!state || state->attempt != ref->attempt || state->answered || state->headDone || !state->sending) {
      return G_SOURCE_REMOVE;
    }
    if (state->isGet() && !state->resent) {
      state->resent = true;
      state->stopTimer();
      state->detachMessage(true);
      state->startAttempt(true);
    } else {
      state->fail(state->spec.sendError(kClosedBeforeAnswer));
    }
    return G_SOURCE_REMOVE;
  }

  static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
    GErrorPtr error;
    GObjectPtr<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
    auto state = ref->state.lock();
    if (!state || state->attempt != ref->attempt || !state->sending) return;
    if (!stream) {
      state->fail(state->spec.sendError(error.message()));
      return;
    }
    state->unwatch();
    state->headDone = true;
    state->body = std::move(stream);
    state->enter(Phase::body);
    auto done = std::move(*state->sending);
    state->sending.reset();
    done.complete();
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
    GErrorPtr error;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out());
    std::string chunk;
    if (bytes) {
      gsize size = 0;
      const auto* at = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      chunk.assign(at ? at : "", size);
      g_bytes_unref(bytes);
    }
    auto state = ref->state.lock();
    if (!state || state->attempt != ref->attempt || !state->reading) return;
    if (!bytes) {
      state->fail(state->spec.readError(error.message()));
      return;
    }
    if (chunk.empty()) state->endBody();
    auto done = std::move(*state->reading);
    state->reading.reset();
    done.complete(std::move(chunk));
  }

  static void onFilled(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FillRef> ref(static_cast<FillRef*>(data));
    GErrorPtr error;
    const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, error.out());
    auto state = ref->state.lock();
    if (!state || state->attempt != ref->attempt || !state->filling) return;
    if (count < 0) {
      state->fail(state->spec.readError(error.message()));
      return;
    }
    // The loop turned just before this piece: it starts what is read on at once.
    state->readyBytes = static_cast<std::size_t>(count);
    if (count == 0) state->endBody();
    auto done = std::move(*state->filling);
    state->filling.reset();
    done.complete(static_cast<std::size_t>(count));
  }

  void stopWaiting() {
    if (!waiting) return;
    g_source_destroy(waiting);
    g_source_unref(waiting);
    waiting = nullptr;
  }

  // The read GIO's asynchronous read would make, without the read it tries
  // first (the caller's has just found nothing) and without a task.
  void waitReadable(GPollableInputStream* pollable, std::shared_ptr<std::string> buffer, std::size_t at,
                    std::size_t max) {
    waiting = g_pollable_input_stream_create_source(pollable, cancellable.get());
    g_source_set_callback(waiting, G_SOURCE_FUNC(&State::onReadable),
                          new WaitRef{{{weak_from_this(), attempt}, std::move(buffer)}, at, max},
                          [](gpointer ref) { delete static_cast<WaitRef*>(ref); });
    g_source_attach(waiting, nullptr);
  }

  static gboolean onReadable(GObject* stream, gpointer data) {
    auto* ref = static_cast<WaitRef*>(data);
    auto state = ref->state.lock();
    if (!state || state->attempt != ref->attempt || !state->filling) return G_SOURCE_REMOVE;
    GErrorPtr error;
    const gssize count = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream),
                                                                  ref->buffer->data() + ref->at, ref->max,
                                                                  state->cancellable.get(), error.out());
    if (count < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return G_SOURCE_CONTINUE;
    // Ours no more: the source ends when this returns, and what follows may
    // wait anew.
    g_source_unref(state->waiting);
    state->waiting = nullptr;
    if (count < 0) {
      state->fail(state->spec.readError(error.message()));
      return G_SOURCE_REMOVE;
    }
    // The loop turned just before this piece: it starts what is read on at once.
    state->readyBytes = static_cast<std::size_t>(count);
    if (count == 0) state->endBody();
    auto done = std::move(*state->filling);
    state->filling.reset();
    done.complete(static_cast<std::size_t>(count));
    return G_SOURCE_REMOVE;
  }

  void endBody() {
    stopTimer();
    bodyDone = true;
    if (message) {
      KnownConnection* connection = knownConnection(session.get(), soup_message_get_connection_id(message.get()));
      if (connection) connection->idleSince = g_get_monotonic_time();
    }
  }
};

Exchange::Exchange(SoupSession* session, ExchangeSpec spec) : _state(std::make_shared<State>()) {
  _state->session = GObjectPtr<SoupSession>::ref(session);
  _state->spec = std::move(spec);
}

Exchange::~Exchange() = default;

Task<void> Exchange::send() {
  if (_state->sending || _state->attempt > 0) {
    return Task<void>::fromError(std::make_exception_ptr(StateError("The request was already sent.")));
  }
  _state->sending.emplace();
  Task<void> task = _state->sending->task();
  _state->startAttempt(false);
  return task;
}

Task<std::string> Exchange::read(std::size_t max) {
  State& state = *_state;
  if (state.failure) return Task<std::string>::fromError(state.failure);
  if (state.bodyDone) return Task<std::string>::fromValue(std::string());
  if (!state.body || state.reading || state.filling) {
    return Task<std::string>::fromError(std::make_exception_ptr(StateError("The response body cannot be read now.")));
  }
  state.reading.emplace();
  Task<std::string> task = state.reading->task();
  g_input_stream_read_bytes_async(state.body.get(), max, G_PRIORITY_DEFAULT, state.cancellable.get(), &State::onRead,
                                  new State::Ref{_state, state.attempt});
  return task;
}

Task<std::size_t> Exchange::readInto(std::shared_ptr<std::string> buffer, std::size_t at, std::size_t max) {
  State& state = *_state;
  if (state.failure) return Task<std::size_t>::fromError(state.failure);
  if (state.bodyDone) return Task<std::size_t>::fromValue(0);
  if (!state.body || state.reading || state.filling || !buffer || at > buffer->size() || max > buffer->size() - at) {
    return Task<std::size_t>::fromError(std::make_exception_ptr(StateError("The response body cannot be read now.")));
  }
  char* into = buffer->data() + at;
  // What the stream holds already is taken at once, without a turn of the
  // loop for every piece; the loop still gets one every so many bytes.
  auto* pollable = G_IS_POLLABLE_INPUT_STREAM(state.body.get()) ? G_POLLABLE_INPUT_STREAM(state.body.get()) : nullptr;
  bool empty = false;  // the stream had nothing yet
  if (pollable && state.readyBytes < kReadyBytesPerTurn && g_pollable_input_stream_can_poll(pollable)) {
    GErrorPtr error;
    const gssize count = g_pollable_input_stream_read_nonblocking(pollable, into, max, state.cancellable.get(),
                                                                  error.out());
    if (count >= 0) {
      state.readyBytes += static_cast<std::size_t>(count);
      if (count == 0) state.endBody();
      return Task<std::size_t>::fromValue(static_cast<std::size_t>(count));
    }
    if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      state.fail(state.spec.readError(error.message()));
      return Task<std::size_t>::fromError(state.failure);
    }
    empty = true;
  }
  state.filling.emplace();
  Task<std::size_t> task = state.filling->task();
  // Only a stream found empty waits for its source: past the bound, what is
  // left may lie in libsoup's own buffer, which that source does not see.
  if (empty) {
    state.waitReadable(pollable, std::move(buffer), at, max);
    return task;
  }
  auto* ref = new State::FillRef{{_state, state.attempt}, std::move(buffer)};
  g_input_stream_read_async(state.body.get(), into, max, G_PRIORITY_DEFAULT, state.cancellable.get(), &State::onFilled,
                            ref);
  return task;
}

SoupMessage* Exchange::message() const { return _state->message.get(); }

}  // namespace harbright::http_detail
