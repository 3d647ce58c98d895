/*
 * Lets one copy of the program run at a time by binding a loopback TCP port: the copy that binds
 * it listens, and a later one sends "activate" there and gets a null service. The listener reads
 * each connection to its end, compares the trimmed text with the message and runs the activation
 * callback. Connections being read stand in _reading, oldest first, so that the oldest can give
 * way to a newcomer. The count of open places is shared with the connections because an activation
 * may outlast the service.
 */
#include "services/desktop/single_instance_service.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/text/text.h"
#include "host/host_task.h"

namespace harbright {

namespace {

constexpr const char kLoopback[] = "127.0.0.1";
constexpr const char kActivationMessage[] = "activate";

// The caller owns the result. The inner address can go at once because the socket address holds
// its own reference.
GSocketAddress* loopbackAddress(uint16_t port) {
  GInetAddress* address = g_inet_address_new_from_string(kLoopback);
  GSocketAddress* socketAddress = g_inet_socket_address_new(address, port);
  g_object_unref(address);
  return socketAddress;
}

// Connects, writes the activation message, waits until it has gone, closes.
// Every failure ends the attempt quietly; past limitMs the attempt is
// cancelled wherever it is.
void sendActivation(uint16_t port, uint32_t limitMs, host::Reply<void> done) {
  // One attempt's state, passed along the callbacks as their data pointer. It frees itself in
  // finish, which runs once: after a failed connect, a failed write, or the flush whatever its
  // result. done reports success in each case, so the caller learns only that the attempt is over.
  struct Send {
    host::Reply<void> done;
    GCancellable* cancellable = g_cancellable_new();
    guint limit = 0;
    GSocketConnection* connection = nullptr;
    void finish() {
      if (limit) g_source_remove(limit);
      if (connection) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
      }
      g_object_unref(cancellable);
      done(host::HostResult<void>::success());
      delete this;
    }
  };
  auto* send = new Send{std::move(done)};
  send->limit = g_timeout_add(
      limitMs,
      [](gpointer data) -> gboolean {
        auto* send = static_cast<Send*>(data);
        // Zero tells finish that this source is already going, so it must not remove it again.
        send->limit = 0;
        // Nothing is freed here: the pending operation completes with an error and its own
        // callback calls finish.
        g_cancellable_cancel(send->cancellable);
        return G_SOURCE_REMOVE;
      },
      send);
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = loopbackAddress(port);
  g_socket_client_connect_async(
      client, G_SOCKET_CONNECTABLE(address), send->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* send = static_cast<Send*>(data);
        send->connection = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, nullptr);
        if (!send->connection) return send->finish();
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(send->connection));
        // The buffer must outlive the write, which a static constant does. The terminating NUL is
        // left out, so 8 bytes go.
        g_output_stream_write_all_async(
            out, kActivationMessage, sizeof(kActivationMessage) - 1, G_PRIORITY_DEFAULT, send->cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* send = static_cast<Send*>(data);
              if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr)) {
                return send->finish();
              }
              g_output_stream_flush_async(
                  G_OUTPUT_STREAM(source), G_PRIORITY_DEFAULT, send->cancellable,
                  [](GObject* source, GAsyncResult* result, gpointer data) {
                    g_output_stream_flush_finish(G_OUTPUT_STREAM(source), result, nullptr);
                    static_cast<Send*>(data)->finish();
                  },
                  data);
            },
            data);
      },
      send);
  g_object_unref(address);
  g_object_unref(client);
}

}  // namespace

struct SingleInstanceService::Connection {
  SingleInstanceService* owner;
  Lifetime life;
  GSocketConnection* socket;
  std::shared_ptr<std::size_t> openCount;  // outlives the service
  GCancellable* cancellable = g_cancellable_new();
  bool holdsPlace = true;  // counted in openCount
  bool reading = true;     // in owner->_reading
  // Valid only while reading is true, since stopReading erases the element.
  std::list<Connection*>::iterator place{};
  Clock::TimerId readLimit = 0;
  std::string received{};  // without the white space dropped so far
  // Counts dropped white space too, so endless padding still stops at kMaxPaddedBytes.
  std::size_t readBytes = 0;
  bool blanksDropped = false;  // white space after the text was dropped
  std::size_t textEnd = 0;     // where the text ended then
  // The pending read writes here, so the Connection must not be freed before onRead has run.
  char chunk[256]{};
};

namespace {

// The length of an unfinished UTF-8 sequence at the end of bytes, which may
// still be completed by what comes next; 0 when the bytes end whole.
std::size_t unfinishedTail(std::string_view bytes) {
  // Steps back over continuation bytes to the lead byte and compares the length it announces with
  // the bytes present. E2 80 announces 3 but has 2, so the result is 2; E2 80 83 is whole and
  // gives 0.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

uint16_t singleInstancePort() {
  const char* value = std::getenv("HARBRIGHT_TEST_LOCK_PORT");
  if (value && *value) {
    char* end = nullptr;
    long port = std::strtol(value, &end, 10);
    // The whole value must be a number within 1..65535: "5000" is taken, while "5000x", "0" and
    // "70000" fall back to kPort.
    if (end && *end == '\0' && port > 0 && port < 65536) return static_cast<uint16_t>(port);
  }
  return SingleInstanceService::kPort;
}

bool SingleInstanceService::isActivation(const std::string& text) {
  // The strict check comes first, so malformed bytes never reach the lenient decoding.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  return text::trim(text::decodeLenient(text)) == kActivationMessage;
}

// Binding itself is the test for being first, so there is no gap between checking and claiming the
// port. On success the service takes over the server reference. Otherwise null comes back once the
// send attempt has ended, whether or not the message arrived. The clock is kept by reference and
// must outlive the service.
Task<std::shared_ptr<SingleInstanceService>> SingleInstanceService::acquire(Activation onActivate, uint16_t port,
                                                                            std::size_t maxOpenConnections,
                                                                            uint32_t sendLimitMs, Clock& clock) {
  GSocketService* server = g_socket_service_new();
  GSocketAddress* address = loopbackAddress(port);
  GError* error = nullptr;
  gboolean bound = g_socket_listener_add_address(G_SOCKET_LISTENER(server), address, G_SOCKET_TYPE_STREAM,
                                                 G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
  g_object_unref(address);
  if (bound) {
    co_return std::make_shared<SingleInstanceService>(server, std::move(onActivate), maxOpenConnections, clock);
  }
  g_error_free(error);
  g_object_unref(server);
  auto sent = co_await host::ask<void>(
      [port, sendLimitMs](host::Reply<void> done) { sendActivation(port, sendLimitMs, std::move(done)); });
  (void)sent;
  co_return nullptr;
}

SingleInstanceService::SingleInstanceService(GSocketService* server, Activation onActivate,
                                             std::size_t maxOpenConnections, Clock& clock)
    : _server(server), _onActivate(std::move(onActivate)), _maxOpenConnections(maxOpenConnections), _clock(clock) {
  _subscription = g_signal_connect(_server, "incoming", G_CALLBACK(onIncoming), this);
  g_socket_service_start(_server);
}

SingleInstanceService::~SingleInstanceService() { close(); }

void SingleInstanceService::close() {
  // Both dispose and the destructor come here; a null _server makes a repeated call do nothing.
  if (!_server) return;
  if (_subscription) g_signal_handler_disconnect(_server, _subscription);
  _subscription = 0;
  // Each read ends with its cancellation and frees its connection then.
  while (!_reading.empty()) {
    Connection* connection = _reading.front();
    // Takes the front entry out, which lets the loop end, and cancels the timer that holds a bare
    // pointer to this service.
    stopReading(connection);
    g_cancellable_cancel(connection->cancellable);
  }
  g_socket_service_stop(_server);
  g_socket_listener_close(G_SOCKET_LISTENER(_server));
  g_object_unref(_server);
  _server = nullptr;
  // The cancelled reads report later, find the life over and free their connections without
  // following owner.
  _life.dispose();
}

Task<void> SingleInstanceService::dispose() {
  close();
  co_return;
}

gboolean SingleInstanceService::onIncoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
  auto* self = static_cast<SingleInstanceService*>(data);
  // At the limit the oldest connection still being read makes room. With a limit of 4 and 4 open,
  // giveWay lowers the count to 3 and the newcomer brings it back to 4.
  if (*self->_openConnections >= self->_maxOpenConnections) {
    if (self->_reading.empty()) {
      // Every place is taken by an activation that runs: this one adds nothing.
      g_io_stream_close(G_IO_STREAM(socket), nullptr, nullptr);
      return TRUE;
    }
    self->giveWay(self->_reading.front());
  }
  ++*self->_openConnections;
  auto* connection = new Connection{self, self->_life.lifetime(), G_SOCKET_CONNECTION(g_object_ref(socket)),
                                    self->_openConnections};
  connection->place = self->_reading.insert(self->_reading.end(), connection);
  connection->readLimit = self->_clock.schedule(kReadLimitMs, [self, connection] {
    // Cleared first, so that stopReading does not cancel the timer that is just running.
    connection->readLimit = 0;
    self->giveWay(connection);
    return false;
  });
  readMore(connection);
  return TRUE;
}

// The connection is no longer read: it leaves the line and its time limit.
void SingleInstanceService::stopReading(Connection* connection) {
  // giveWay and later onRead may both call this for one connection; a second erase through place
  // would be invalid.
  if (!connection->reading) return;
  connection->reading = false;
  _reading.erase(connection->place);
  if (connection->readLimit) _clock.cancel(connection->readLimit);
  connection->readLimit = 0;
}

// Frees the connection's place now; its read ends with the cancellation and
// closes it.
void SingleInstanceService::giveWay(Connection* connection) {
  stopReading(connection);
  if (connection->holdsPlace) --*connection->openCount;
  // Keeps closeConnection from taking the same place off the count twice.
  connection->holdsPlace = false;
  g_cancellable_cancel(connection->cancellable);
}

void SingleInstanceService::readMore(Connection* connection) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection->socket));
  g_input_stream_read_async(in, connection->chunk, sizeof(connection->chunk), G_PRIORITY_DEFAULT,
                            connection->cancellable, &SingleInstanceService::onRead, connection);
}

void SingleInstanceService::onRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  // A count of 0 is the peer's end of stream; a negative one is an error or the cancellation.
  bool over = count <= 0 || !connection->life.alive() || !connection->reading;
  if (!over) {
    connection->received.append(connection->chunk, static_cast<std::size_t>(count));
    connection->readBytes += static_cast<std::size_t>(count);
    if (connection->readBytes > kMaxPaddedBytes || !keepTrimmed(connection)) {
      // Not ours: stop reading and drop it without acting.
      count = -1;
      over = true;
    } else {
      return readMore(connection);
    }
  }
  // The text is judged only at end of stream, so "activate" with more bytes to follow is not
  // accepted early.
  bool activates = count == 0 && connection->reading && connection->life.alive() && isActivation(connection->received);
  if (connection->life.alive()) connection->owner->stopReading(connection);
  if (activates) {
    connection->owner->finishConnection(connection);
    return;
  }
  closeConnection(connection);
}

// White space before the text and after it is dropped as it comes, so that
// any amount of it never makes the text too long; the trimmed text stays the
// same.
bool SingleInstanceService::keepTrimmed(Connection* connection) {
  std::string& received = connection->received;
  if (received.size() <= kMaxMessageBytes && !connection->blanksDropped) return true;
  // A character cut off by the chunk's end is left out of the check and the trimming, since the
  // next chunk may complete it.
  const std::size_t whole = received.size() - unfinishedTail(received);
  const std::string_view complete(received.data(), whole);
  if (!g_utf8_validate(complete.data(), static_cast<gssize>(complete.size()), nullptr)) return false;
  const std::size_t leading = complete.size() - text::trimStart(complete).size();
  const std::size_t textEnd = text::trimEnd(complete).size();
  // Text after dropped white space: white space inside, not the message.
  if (connection->blanksDropped && textEnd > connection->textEnd) return false;
  // With 2 blanks, "activate" and 50 blanks, leading is 2 and textEnd is 10: the 50 go first, then
  // the 2. Erasing from the back keeps the front offset valid.
  if (textEnd > leading && textEnd < whole) {
    connection->blanksDropped = true;
    received.erase(textEnd, whole - textEnd);
  }
  received.erase(0, leading);
  // Relative to the shortened text, 8 in that example. If "x" arrives next, the new end is 9 and
  // the check above refuses it.
  connection->textEnd = textEnd > leading ? textEnd - leading : 0;
  return received.size() <= kMaxMessageBytes;
}

void SingleInstanceService::closeConnection(Connection* connection) {
  g_io_stream_close(G_IO_STREAM(connection->socket), nullptr, nullptr);
  g_object_unref(connection->socket);
  g_object_unref(connection->cancellable);
  // The counter is reached through the connection's own shared pointer, so this also works after
  // the service has gone.
  if (connection->holdsPlace) --*connection->openCount;
  delete connection;
}

void SingleInstanceService::finishConnection(Connection* connection) {
  // The connection has left _reading but keeps its place in the count until the activation ends,
  // which is how onIncoming can find every place taken and nothing to displace. A callback that
  // throws becomes a failed task, so both outcomes end in the same handler.
  Task<void> activation;
  try {
    activation = _onActivate ? _onActivate() : completedTask();
  } catch (...) {
    activation = Task<void>::fromError(std::current_exception());
  }
  // Captures no pointer to the service, which may be gone when the activation ends.
  activation.onDone([connection, activation] {
    // A failed activation is not shown to anyone.
    if (activation.failed() && !isCancellation(activation.error())) {
      g_warning("Activating the window failed: %s", errorText(activation.error()).c_str());
    }
    closeConnection(connection);
  });
}

}  // namespace harbright
