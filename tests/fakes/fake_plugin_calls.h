#pragma once

// What the in-memory desktop plug-ins were asked, and how they answer.  The
// fakes share one call log, so a test sees the order across window and tray.
// Every reply comes in a later loop turn, as from the real plug-ins; a call
// may be made to fail or its reply held until released.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host_result.h"
#include "host/later.h"

namespace harbright::test {

using PluginCallLog = std::shared_ptr<std::vector<std::string>>;

inline PluginCallLog newPluginCallLog() { return std::make_shared<std::vector<std::string>>(); }

class FakePluginCalls {
 public:
  explicit FakePluginCalls(std::string prefix, PluginCallLog log) : _prefix(std::move(prefix)), _log(std::move(log)) {}

  const PluginCallLog& log() const { return _log; }
  // Calls of this fake, without the prefix, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& entry : *_log) {
      if (entry.rfind(_prefix + ".", 0) == 0) out.push_back(entry.substr(_prefix.size() + 1));
    }
    return out;
  }
  int count(const std::string& call) const {
    int n = 0;
    for (const auto& entry : calls()) n += entry == call ? 1 : 0;
    return n;
  }

  // Calls by name (without arguments) that fail, or whose replies wait.
  std::set<std::string> failing;
  std::set<std::string> holding;
  static constexpr const char* failure = "The desktop refused the call.";

  // Sends the held replies of a call, in order; gives how many there were.
  int release(const std::string& name) {
    auto held = std::move(_held[name]);
    _held.erase(name);
    for (auto& send : held) send();
    return static_cast<int>(held.size());
  }
  std::size_t heldCount(const std::string& name) const {
    auto it = _held.find(name);
    return it == _held.end() ? 0 : it->second.size();
  }

 protected:
  void record(const std::string& entry) { _log->push_back(_prefix + "." + entry); }

  // Records the call and answers it: ok, failing, or held.
  template <typename T>
  void answer(const std::string& name, const std::string& entry, host::Reply<T> reply, host::HostResult<T> ok) {
    record(entry);
    auto result = failing.count(name) ? host::HostResult<T>::failure(failure) : std::move(ok);
    auto send = [reply = std::move(reply), result = std::move(result)]() mutable {
      host::replyLater(std::move(reply), std::move(result));
    };
    if (holding.count(name)) {
      _held[name].push_back(std::move(send));
    } else {
      send();
    }
  }
  void answer(const std::string& name, const std::string& entry, host::Reply<void> reply) {
    answer<void>(name, entry, std::move(reply), host::HostResult<void>::success());
  }

 private:
  std::string _prefix;
  PluginCallLog _log;
  std::map<std::string, std::vector<std::function<void()>>> _held;
};

}  // namespace harbright::test
