// The 5 s watch over every started project: one pass at a time; within it
// the projects are checked side by side, each recovered as soon as its own
// checks confirm it, so no project waits for the others' probes.

#include <map>

#include "core/text/text.h"
#include "services/supervisor/process_supervisor.h"

namespace harbright {

void ProcessSupervisor::startMonitoring() {
  if (_disposed || _monitorTimer.pending()) return;
  // Timers run on the monotonic clock, so a wall-clock step neither silences
  // nor fires a pass.
  _monitorTimer.startPeriodic(kMonitorIntervalMs, [this] {
    if (_monitorBusy || _disposed) return;
    spawn(_monitor());
  });
}

Task<void> ProcessSupervisor::_monitor() {
  if (_monitorBusy) co_return;
  _monitorBusy = true;
  auto life = _life.lifetime();
  auto outcome = co_await settle(_monitorSteps());
  // A failure ends the pass; the next tick starts afresh.
  if (life.alive()) _monitorBusy = false;
  (void)outcome;
}

Task<void> ProcessSupervisor::_monitorSteps() {
  auto life = _life.lifetime();
  const std::vector<SessionRef> sessions = _sessionOrder;
  std::vector<uint64_t> operations;
  for (const auto& session : sessions) operations.push_back(session->userOperations);

  bool needsDiscovery = false;
  for (const auto& session : sessions) {
    if (!session->stopped && _usesTunnelClient(session->profile) && !session->observedProfile) needsDiscovery = true;
  }
  if (needsDiscovery) {
    TunnelObserverResult observed = co_await _observer->discover();
    _ensureAlive(life);
    std::map<std::string, TunnelProfile> byKey;
    for (const auto& profile : observed.profiles) byKey.insert_or_assign(text::profileKey(profile.name()), profile);
    for (const auto& session : sessions) {
      if (session->observedProfile) continue;
      auto found = byKey.find(text::profileKey(session->profile.tunnelProfile()));
      if (found != byKey.end()) session->observedProfile = found->second;
    }
  }

  if (_disposed) co_return;
  std::vector<Task<void>> recoveries;
  recoveries.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) recoveries.push_back(_recoverSession(sessions[i], operations[i]));
  co_await whenAll(std::move(recoveries));
  _ensureAlive(life);
}

}  // namespace harbright
