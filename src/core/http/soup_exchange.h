#pragma once

// One HTTP exchange over libsoup with a time limit per phase that holds
// whatever libsoup does.  When a limit passes, the exchange fails at once and
// its message is cancelled and dropped; a libsoup callback that comes later
// (or never) finds nothing left to act on.
//
// A kept-alive connection can be closed under a request that was just
// written on it: libsoup's idle timer fires late when the loop was busy, and
// libsoup then neither answers nor calls back.  A request is therefore not
// sent on a host's connections while one of them has been idle for nearly the
// session's idle limit, and a GET caught that way all the same is sent once
// more on a fresh connection; any other method fails at once.

#include <libsoup/soup.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/async/task.h"

namespace harbright::http_detail {

enum class Phase { connect, response, body };

struct ExchangeSpec {
  // Builds the request; called again for the one resend.
  std::function<SoupMessage*()> makeMessage;
  uint32_t connectMs = 0;   // until the connection is open (0: no limit)
  uint32_t responseMs = 0;  // until the status line and headers arrived
  uint32_t bodyMs = 0;      // from the headers until the whole body was read
  std::function<std::exception_ptr(Phase)> timeoutError;
  // libsoup's failure text, or ours for a connection closed under the request.
  std::function<std::exception_ptr(const std::string& reason)> sendError;
  std::function<std::exception_ptr(const std::string& reason)> readError;
};

class Exchange {
 public:
  Exchange(SoupSession* session, ExchangeSpec spec);
  ~Exchange();  // abandons whatever still runs
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Until the response head arrived; message() then has status and headers.
  Task<void> send();
  // The next piece of the body, at most max bytes; empty at its end.
  Task<std::string> read(std::size_t max);
  // Reads the next piece of the body straight into (*buffer)[at, at + max),
  // which must exist; gives how many bytes came, 0 at its end.  Bytes that
  // arrived already are given at once (up to a bound, then the next read
  // waits for a turn of the loop).  The buffer is held until libsoup is done
  // with it, even when the exchange fails first.
  Task<std::size_t> readInto(std::shared_ptr<std::string> buffer, std::size_t at, std::size_t max);
  SoupMessage* message() const;

  struct State;

 private:
  std::shared_ptr<State> _state;
};

// Text for a request caught on a connection closed before any byte of the
// answer came.
extern const char* const kClosedBeforeAnswer;

}  // namespace harbright::http_detail
