#pragma once

// Replies of the desktop plug-ins.  Every reply arrives in a later turn of the
// main loop, never inside the call that asked for it.

#include <functional>
#include <optional>
#include <string>

namespace harbright::host {

template <typename T>
struct HostResult {
  std::optional<T> value;  // set when ok
  std::string error;       // a sentence, set when not ok
  bool ok() const { return error.empty(); }
  static HostResult success(T v) { return HostResult{std::move(v), {}}; }
  static HostResult failure(std::string e) { return HostResult{std::nullopt, std::move(e)}; }
};

template <>
struct HostResult<void> {
  std::string error;
  bool ok() const { return error.empty(); }
  static HostResult success() { return HostResult{}; }
  static HostResult failure(std::string e) { return HostResult{std::move(e)}; }
};

template <typename T>
using Reply = std::function<void(HostResult<T>)>;

}  // namespace harbright::host
