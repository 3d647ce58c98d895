#pragma once

// The platform API's token-usage endpoints on a loopback server, in the
// test's own main loop: it keeps pushes per installation (merged by
// maximum), answers pulls in the compact form and records every request.
// A test may script the next replies, hold requests until it releases
// them, drip a body that never ends, or send one above any sane size.

#include <libsoup/soup.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/token_usage_api.h"
#include "support/loopback_http_server.h"

namespace harbright::test {

class FakePlatformApi {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  enum class Mode {
    answer,  // the normal answers (or the scripted replies)
    hold,    // requests wait until release()
    drip,    // 200 and a body that never ends, a few bytes at a time
    huge,    // 200 and a body of hugeBytes
  };

  FakePlatformApi();
  ~FakePlatformApi();
  FakePlatformApi(const FakePlatformApi&) = delete;
  FakePlatformApi& operator=(const FakePlatformApi&) = delete;

  std::string baseUrl() const { return _server.url(""); }
  const std::vector<LoopbackServer::Received>& requests() const { return _server.received(); }
  fake::TokenUsageRecords& records(const std::string& installationId) { return _records[installationId]; }

  // Replies for the next requests, in order, in place of the normal answers.
  void queueReply(Reply reply) { _replies.push_back(std::move(reply)); }
  void setMode(Mode mode) { _mode = mode; }
  std::size_t hugeBytes = 5 * 1024 * 1024;

  // Answers every held request as if it had just come in (the pushes are
  // merged now) and goes back to answering at once.
  void release();
  std::size_t heldCount() const { return _held.size(); }

 private:
  void handle(SoupServerMessage* message);
  void answer(SoupServerMessage* message);
  void startDrip(SoupServerMessage* message);
  static gboolean onDrip(gpointer data);
  static void onFinished(SoupServerMessage* message, gpointer data);

  LoopbackServer _server;
  std::map<std::string, fake::TokenUsageRecords> _records;
  std::deque<Reply> _replies;
  Mode _mode = Mode::answer;
  std::vector<SoupServerMessage*> _held;
  std::vector<SoupServerMessage*> _dripping;  // each holds a reference
  guint _dripTimer = 0;
};

}  // namespace harbright::test
