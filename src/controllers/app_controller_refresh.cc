// The snapshot refresh: one refresh at a time, joined by whoever asks while
// it runs, and a fresh form for callers that have just changed something.

#include <glib.h>

#include "controllers/app_controller.h"
#include "core/text/text.h"

namespace harbright {

namespace {

constexpr const char kLogDomain[] = "Harbright";

}  // namespace

Task<void> AppController::refreshRuntime(bool notify) {
  _ensureNotShutDown();
  Lifetime life = _life.lifetime();
  Task<void> refresh = _refreshInFlight.run([this] { return _refreshRuntimeCore(); });
  co_await refresh;
  if (!life.alive()) co_return;
  if (notify && _started) _notify();
}

Task<void> AppController::refreshRuntimeFresh(bool notify) {
  _ensureNotShutDown();
  Lifetime life = _life.lifetime();
  Task<void> refresh = _freshRefresh();
  co_await refresh;
  if (!life.alive()) co_return;
  if (notify && _started) _notify();
}

Task<void> AppController::_freshRefresh() {
  // A follow-up that has not begun yet starts after this caller's change.
  if (_refreshFollowUp) return *_refreshFollowUp;
  if (auto running = _refreshInFlight.current()) {
    Task<void> followUp = _refreshAfter(*running);
    if (!followUp.done()) _refreshFollowUp = followUp;
    return followUp;
  }
  return _refreshInFlight.run([this] { return _refreshRuntimeCore(); });
}

Task<void> AppController::_refreshAfter(Task<void> running) {
  Lifetime life = _life.lifetime();
  co_await settle(running);
  if (!life.alive()) throw CancelledError();
  // From here on a fresh caller needs yet another refresh.
  _refreshFollowUp.reset();
  if (_shutDown) throw CancelledError();
  Task<void> refresh = _refreshInFlight.run([this] { return _refreshRuntimeCore(); });
  co_await refresh;
}

Task<void> AppController::_refreshRuntimeCore() {
  Lifetime life = _life.lifetime();
  std::vector<ProjectProfile> projects = co_await _services.store->load();
  if (!life.alive()) throw CancelledError();
  TunnelObserverResult observed = co_await _services.profiles->discover();
  if (!life.alive()) throw CancelledError();
  // A refresh that outlived shutdown's wait publishes nothing.
  if (_shutDown) throw CancelledError();

  std::set<std::string> managedKeys;
  for (const auto& project : projects) {
    std::string key = text::profileKey(project.tunnelProfile());
    if (!key.empty()) managedKeys.insert(std::move(key));
  }
  ManagerSnapshot::Fields fields{projects,
                                 observed.profiles,
                                 _services.store->dataDirectory(),
                                 observed.executable,
                                 observed.error,
                                 _tokenUsageSnapshot.totalEstimatedTokens(),
                                 _tokenUsageSnapshot.estimatedTokensByProfile()};
  _snapshot.emplace(std::move(fields));
  ++_snapshotGeneration;
  _services.profiles->synchronizeAutoRestartProfiles(observed.profiles, _credentialResolver(), std::move(managedKeys));
  _syncTrayActions();

  if (_runtimeStateRetryPending && _started) {
    _runtimeStateRetryPending = false;
    spawn(_completeRuntimeState(Completion<void>()));
  }
}

}  // namespace harbright
