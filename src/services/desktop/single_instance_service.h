#pragma once

// One running instance per machine: a TCP server socket on 127.0.0.1.  A
// second start finds the port taken, sends "activate" to the holder and ends;
// the holder brings its window to the front.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"

namespace harbright {

class SingleInstanceService {
 public:
  static constexpr uint16_t kPort = 45871;
  // A peer that sends more than this between the white space around its
  // text is not a second start of ours.  White space around it is read on,
  // up to kMaxPaddedBytes in all, and not kept.
  static constexpr std::size_t kMaxMessageBytes = 256;
  static constexpr std::size_t kMaxPaddedBytes = 64 * 1024;
  // Connections held open at once, so that idle peers cannot use up the
  // process's descriptors.  At the cap the oldest peer still being read gives
  // way to the newcomer, and a peer that has not finished its message within
  // kReadLimitMs is closed: a second start sends at once and closes, so no
  // idle peer can keep one out.
  static constexpr std::size_t kMaxOpenConnections = 16;
  static constexpr uint32_t kReadLimitMs = 1000;
  // A second start's connect, write and flush share this limit.
  static constexpr uint32_t kActivationSendLimitMs = 5000;

  using Activation = std::function<Task<void>()>;

  // The service when this process now holds the lock; null when another
  // holder was found (it has then been sent the activation message).
  static Task<std::shared_ptr<SingleInstanceService>> acquire(Activation onActivate, uint16_t port = kPort,
                                                              std::size_t maxOpenConnections = kMaxOpenConnections,
                                                              uint32_t sendLimitMs = kActivationSendLimitMs,
                                                              Clock& clock = systemClock());

  // Releases the port.
  Task<void> dispose();

  SingleInstanceService(GSocketService* server, Activation onActivate,
                        std::size_t maxOpenConnections = kMaxOpenConnections, Clock& clock = systemClock());
  ~SingleInstanceService();
  SingleInstanceService(const SingleInstanceService&) = delete;
  SingleInstanceService& operator=(const SingleInstanceService&) = delete;

  // Whether text is the activation message.
  static bool isActivation(const std::string& text);

  // Connections accepted and not yet closed.
  std::size_t openConnections() const { return *_openConnections; }

 private:
  struct Connection;
  static gboolean onIncoming(GSocketService* service, GSocketConnection* connection, GObject* source, gpointer data);
  static void readMore(Connection* connection);
  // Keeps what the trimmed comparison needs of the bytes received; false
  // when the peer's text can no longer be the activation message.
  static bool keepTrimmed(Connection* connection);
  static void closeConnection(Connection* connection);
  static void onRead(GObject* source, GAsyncResult* result, gpointer data);
  void finishConnection(Connection* connection);
  void stopReading(Connection* connection);
  void giveWay(Connection* connection);
  void close();

  GSocketService* _server;
  gulong _subscription = 0;
  Activation _onActivate;
  std::size_t _maxOpenConnections;
  Clock& _clock;
  std::shared_ptr<std::size_t> _openConnections = std::make_shared<std::size_t>(0);
  std::list<Connection*> _reading;  // oldest first
  LifeToken _life;
};

// The lock port to use: the fixed one, unless the test-only variable
// HARBRIGHT_TEST_LOCK_PORT names another (so tests never fight over the real
// port or a running Harbright).
uint16_t singleInstancePort();

}  // namespace harbright
