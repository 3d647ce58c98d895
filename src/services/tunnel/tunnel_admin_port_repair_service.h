#pragma once

// Moves a tunnel profile's health/admin port to a free one, in the profile
// file itself, when another program holds it.  Works from the file on disk,
// never from the profile's cached address; the MCP server URL is untouched.
// Keeps no state.

#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "models/tunnel_profile.h"

namespace harbright {

struct TunnelAdminPortRepairResult {
  TunnelProfile profile;  // stopped, without pid, with the new file text and address
  int previousPort = 0;
  int port = 0;
};

class TunnelAdminPortRepairService {
 public:
  struct Options {
    // Whether a port is free on 127.0.0.1; the loopback probe when empty.
    std::function<bool(int port)> portBindable;
  };

  TunnelAdminPortRepairService() = default;
  explicit TunnelAdminPortRepairService(Options options) : _options(std::move(options)) {}

  // Nothing when the file is missing, has not exactly one 127.0.0.1
  // listen_addr line, names an impossible port or one that is free.
  // Throws when a file cannot be read, listed or written, and StateError
  // when no port of 18000 to 48000 can be bound.  The profile file is either
  // unchanged or wholly replaced; the backup copy stays.
  Task<std::optional<TunnelAdminPortRepairResult>> repairIfBlocked(TunnelProfile profile) const;
  Task<bool> isPortBindable(int port) const;

  static constexpr int kFirstPort = 18000;
  static constexpr int kLastPort = 48000;

 private:
  bool _bindable(int port) const;

  Options _options;
};

}  // namespace harbright
