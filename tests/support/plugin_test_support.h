#pragma once

// Registers one real plug-in and awaits its replies in tests.

#include <memory>
#include <string>

#include "core/async/task.h"
#include "host/host_task.h"
#include "host/plugin_registry.h"
#include "support/loop.h"

namespace harbright::test {

template <typename T>
std::shared_ptr<T> registerPlugin(host::PluginRegistry& registry, const char* name,
                                  void (*registerWith)(host::PluginRegistrar*)) {
  auto registrar = registry.registrarForPlugin(name);
  registerWith(registrar.get());
  return registry.get<T>(name);
}

// Calls start with a reply, waits for it, and checks it came in a later turn.
template <typename T, typename Start>
host::HostResult<T> call(Start start, int timeoutMs = 15000) {
  bool returned = false;
  bool repliedInsideCall = false;
  std::optional<host::HostResult<T>> result;
  start([&](host::HostResult<T> r) {
    if (!returned) repliedInsideCall = true;
    result.emplace(std::move(r));
  });
  returned = true;
  if (!runUntil([&] { return result.has_value(); }, timeoutMs)) throw TimeoutError("No reply came in time.");
  if (repliedInsideCall) throw StateError("The reply came inside the call.");
  return std::move(*result);
}

}  // namespace harbright::test
