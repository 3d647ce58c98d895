/*
 * Every operation settles its outcome against entries when it is called, and later() posts that
 * finished result to the main loop. A write is thus visible in entries before its reply arrives,
 * and a failed write or remove leaves entries untouched. Tests may fill or inspect entries
 * directly.
 */
#pragma once

// A keyring in memory.  Like the real plug-in it replies in a later turn of
// the main loop; failures can be switched on per operation.

#include <map>
#include <optional>
#include <string>

#include "core/async/delay.h"
#include "host/secret_storage.h"

namespace harbright::test {

class InMemorySecretStorage : public host::SecretStorage {
 public:
  std::map<std::string, std::string> entries;
  // Set to 2, the first two calls fail and the third succeeds.
  int failingReadAlls = 0;  // this many readAll calls fail, then they succeed
  // Affects read() only; readAll() goes by failingReadAlls.
  bool failReads = false;
  // Covers remove() as well as write().
  bool failWrites = false;
  int readAllCalls = 0;
  int readCalls = 0;

  static constexpr const char* failure = "The keyring is locked.";

  void read(const std::string& key, host::Reply<std::optional<std::string>> reply) override {
    ++readCalls;
    if (failReads) return later(std::move(reply), host::HostResult<std::optional<std::string>>::failure(failure));
    auto it = entries.find(key);
    std::optional<std::string> value;
    // A missing key is a success with an empty optional, not a failure.
    if (it != entries.end()) value = it->second;
    later(std::move(reply), host::HostResult<std::optional<std::string>>::success(value));
  }
  void readAll(host::Reply<std::map<std::string, std::string>> reply) override {
    ++readAllCalls;
    if (failingReadAlls > 0) {
      --failingReadAlls;
      return later(std::move(reply), host::HostResult<std::map<std::string, std::string>>::failure(failure));
    }
    later(std::move(reply), host::HostResult<std::map<std::string, std::string>>::success(entries));
  }
  void write(const std::string& key, const std::string& value, host::Reply<void> reply) override {
    if (failWrites) return later(std::move(reply), host::HostResult<void>::failure(failure));
    entries[key] = value;
    later(std::move(reply), host::HostResult<void>::success());
  }
  void remove(const std::string& key, host::Reply<void> reply) override {
    if (failWrites) return later(std::move(reply), host::HostResult<void>::failure(failure));
    // Removing an absent key also succeeds.
    entries.erase(key);
    later(std::move(reply), host::HostResult<void>::success());
  }

 private:
  template <typename Reply, typename Result>
  static void later(Reply reply, Result result) {
    // The lambda owns both the reply and the result and refers to no member, so it does not depend
    // on this storage still existing when it runs.
    post([reply = std::move(reply), result = std::move(result)] { reply(result); });
  }
};

}  // namespace harbright::test
