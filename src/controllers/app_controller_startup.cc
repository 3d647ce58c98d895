// The controller's start: initialize and its three chains.  Every chain
// re-reads _running after each wait, so a shutdown between two steps stops it
// at its next step.

#include <glib.h>

#include "controllers/app_controller.h"
#include "core/async/delay.h"

namespace harbright {

namespace {

// Starts the controller and brings it to its working state in steps that do not hold up the
// caller. initialize subscribes to events, sets the timer and the first status text, then spawns
// three independent chains for version and tokens, for the runtime state, and for credentials and
// tools. The chains share the status message and the snapshot, and one gate, _runtimeReloadPassed,
// keeps the third chain's reload behind the second's. Most failures end in a log line or a status
// text, and one chain's failure does not end another.
constexpr const char kStartupLogDomain[] = "Harbright";

// The delays stagger the chains. Chain B begins its work after 650 ms and chain C after 750 ms;
// the scan comes at least 750 + 3250 = 4000 ms after the start, and the reload of chain B at least
// 650 + 1500 = 2150 ms.
constexpr uint32_t kRuntimeStateDelayMs = 650;
constexpr uint32_t kAutoStartDelayMs = 1500;
constexpr uint32_t kDeferredStateDelayMs = 750;
constexpr uint32_t kEnvironmentScanDelayMs = 3250;
constexpr uint32_t kCredentialReloadDelayMs = 900;

// Passes the gate when its scope ends, in a later loop turn, so that the
// waiter never runs inside this frame's teardown.
class PassOnExit {
 public:
  explicit PassOnExit(Completion<void> gate) : _gate(std::move(gate)) {}
  // A copy would have its own flag and pass the gate when its own scope ends, perhaps long before
  // the real one.
  PassOnExit(const PassOnExit&) = delete;
  PassOnExit& operator=(const PassOnExit&) = delete;
  ~PassOnExit() { pass(); }
  void pass() {
    // Lets the owner pass the gate early; the destructor then does nothing more.
    if (_passed) return;
    _passed = true;
    // The action holds its own handle on the gate, as this object may be gone by the time it runs.
    post([gate = _gate]() mutable { gate.complete(); });
  }

 private:
  Completion<void> _gate;
  bool _passed = false;
};

}  // namespace

Task<void> AppController::initialize() {
  // A second call, or one after shutdown, has no effect, so the subscriptions and chains are set
  // up once.
  if (_started || _shutDown) co_return;
  // Set before the rest because _scheduleRefresh starts no timer without it.
  _started = true;
  _services.supervisor->startMonitoring();
  _runtimeEventsSubscription = _services.supervisor->events().listen(
      [this](const ProjectRuntimeEvent& event) { _handleRuntimeEvent(event); });
  _consoleEventsSubscription = _services.profiles->consoleEvents().listen(
      [this](const ProfileConsoleEvent& event) { _handleConsoleEvent(event); });
  Lifetime life = _runLife.lifetime();
  // The tray can hold these actions longer than the controller runs, so each asks the lifetime
  // first and otherwise returns a finished task.
  _lifecycle.setTrayActions([this, life] { return _running(life) ? startAllProjects() : completedTask(); },
                            [this, life] { return _running(life) ? stopAllProjects() : completedTask(); });
  _scheduleRefresh();
  _statusMessage = "Loading manager state in background...";
  _syncTrayActions();
  _notify();
  _initializeUpdateAvailabilityState();
  _startUpdateAutomation();
  // The chains are spawned, not awaited, so initialize returns while they are still in their first
  // waits.
  spawn(_initializeVersionAndTokens());
  spawn(_initializeRuntimeState());
  spawn(_initializeDeferredStartupState());
}

// Chain A: the version, the installation id and the token statistics.
Task<void> AppController::_initializeVersionAndTokens() {
  Lifetime life = _runLife.lifetime();
  co_await _loadPackageVersion();
  if (!_running(life)) co_return;
  // Reached even when the version could not be read, since _loadPackageVersion takes its own
  // failure.
  co_await _initializeInstallationState();
}

Task<void> AppController::_loadPackageVersion() {
  Lifetime life = _runLife.lifetime();
  auto read = co_await settle(_guarded([this] { return _services.version->read(); }));
  if (!_running(life)) co_return;
  if (!read.ok()) {
    g_log(kStartupLogDomain, G_LOG_LEVEL_DEBUG, "The version could not be read: %s", read.errorText().c_str());
    co_return;
  }
  std::string version = read.value->version + "." + read.value->buildNumber;
  // The window is told only when the text changes.
  if (version != _appVersion) {
    _appVersion = std::move(version);
    _notify();
  }
}

Task<void> AppController::_initializeInstallationState() {
  Lifetime life = _runLife.lifetime();
  auto id = co_await settle(_guarded([this] { return _services.installationIdentity->getOrCreate(); }));
  if (!_running(life)) co_return;
  // Without an installation id there is nothing to bind the statistics to, so the remote pull is
  // left out as well.
  if (!id.ok()) co_return;
  _installationId = *id.value;
  std::optional<TokenUsageSnapshot> bound;
  // bindCached returns its value directly and not as a task, so its exception is caught here
  // instead of being settled.
  try {
    bound.emplace(_services.tokenUsage->bindCached(_installationId));
  } catch (...) {
    co_return;
  }
  // Applied silently, because the notification below covers both the id and the totals.
  _applyTokenUsageSnapshot(*bound, Notify::no);
  _notify();
  // The cached totals are on show before the server is asked, and a slow server does not hold the
  // chain.
  spawn(_refreshRemoteTokenUsage());
}

Task<void> AppController::_refreshRemoteTokenUsage() {
  Lifetime life = _runLife.lifetime();
  auto pulled = co_await settle(_guarded([this] { return _services.tokenUsage->refreshFromServer(); }));
  if (!_running(life)) co_return;
  // After a failed pull the cached totals stay and nothing is synchronised.
  if (!pulled.ok()) co_return;
  _applyTokenUsageSnapshot(*pulled.value, Notify::yes);
  _runQuietly(_guarded([this] { return _services.tokenUsage->syncNow(); }));
}

// Chain B: the lifecycle tools, the first refresh, the migration, the
// tunnel profile monitor, the reload and the automatic start.
Task<void> AppController::_initializeRuntimeState() {
  Lifetime life = _runLife.lifetime();
  // Covers each early return below. Chain C waits for this gate, and without the guard a failure
  // here would leave it waiting.
  PassOnExit reloadPassed(_runtimeReloadPassed);
  co_await delay(kRuntimeStateDelayMs, life, _clock);
  if (!_running(life)) co_return;
  // The outcome is ignored: the first refresh is worth doing without the lifecycle tools, and
  // chain C checks them again and reports what fails.
  co_await settle(_guarded([this] { return _services.environment->ensureSerenaLifecycleToolsIfInstalled(); }));
  if (!_running(life)) co_return;
  // Joins a refresh the timer may already have begun. It stays silent, as the next stage sets the
  // status text and notifies once for both.
  auto refreshed = co_await settle(refreshRuntime(Notify::no));
  if (!_running(life)) co_return;
  if (!refreshed.ok()) {
    // The rest follows the next refresh that succeeds.
    _runtimeStateRetryPending = true;
    _reportRuntimeStateFailure(refreshed.error);
    co_return;
  }
  // The gate goes along, so the next stage can pass it as soon as its reload is over.
  co_await _completeRuntimeState(_runtimeReloadPassed);
}

Task<void> AppController::_completeRuntimeState(Completion<void> gate) {
  Lifetime life = _runLife.lifetime();
  PassOnExit reloadPassed(std::move(gate));
  // A copy, since another refresh can replace the snapshot while the migration is awaited.
  std::vector<ProjectProfile> published = _snapshot ? _snapshot->projects() : std::vector<ProjectProfile>{};
  auto migrated = co_await settle(_guarded([&] { return _migrateManagedProjectsToHttpSerena(published); }));
  if (!_running(life)) co_return;
  if (!migrated.ok()) {
    _reportRuntimeStateFailure(migrated.error);
    co_return;
  }
  // From here on the migrated list counts; the published one may still show the projects as they
  // were before.
  std::vector<ProjectProfile> projects = std::move(*migrated.value);
  try {
    _services.profiles->startMonitoring(_credentialResolver());
  } catch (...) {
    _reportRuntimeStateFailure(std::current_exception());
    co_return;
  }
  // Forgets the earlier failure, so that _runtimeStateFailureShown no longer protects its text.
  _runtimeStateFailure.clear();
  _statusMessage = "Manager state refreshed";
  _syncTrayActions();
  _notify();

  co_await delay(kAutoStartDelayMs, life, _clock);
  if (!_running(life)) co_return;
  auto reloaded = co_await settle(_guarded([&] { return _refreshSerenaLifecycleRuntimesIfRequired(projects); }));
  if (!_running(life)) co_return;
  if (!reloaded.ok()) {
    _reportRuntimeStateFailure(reloaded.error);
    co_return;
  }
  // Passed before the automatic start, so chain C waits for the reload only and not for projects
  // to come up. On a failed reload the guard passes it on return.
  reloadPassed.pass();
  // The value tells whether a reload took place; if none was needed, the status text stays.
  if (*reloaded.value) {
    _statusMessage = "Serena lifecycle tools reloaded for active managed projects";
    _syncTrayActions();
    _notify();
  }
  spawn(_guarded([&] { return _services.supervisor->autoStart(projects); }));
}

void AppController::_reportRuntimeStateFailure(const std::exception_ptr& error) {
  if (!_started || isCancellation(error)) return;
  _statusMessage = "Manager state refresh failed: " + errorText(error);
  // The exact text is kept, so it can be recognised later as still being the one on show.
  _runtimeStateFailure = _statusMessage;
  g_log(kStartupLogDomain, G_LOG_LEVEL_WARNING, "%s", _statusMessage.c_str());
  _syncTrayActions();
  _notify();
}

// False as soon as any other message has replaced the failure, even if the failure itself still
// stands.
bool AppController::_runtimeStateFailureShown() const {
  return !_runtimeStateFailure.empty() && _statusMessage == _runtimeStateFailure;
}

// Chain C: credentials and launch at login, the environment scan, a second
// lifecycle-tools check, and the credentials again.
Task<void> AppController::_initializeDeferredStartupState() {
  Lifetime life = _runLife.lifetime();
  co_await delay(kDeferredStateDelayMs, life, _clock);
  if (!_running(life)) co_return;
  // Both tasks are created before either is awaited, so they can overlap. Each is settled, so a
  // failure of one does not keep the chain from the scan.
  Task<void> credentials = _guarded([this] { return refreshCredentials(Notify::no); });
  Task<void> startup = _refreshStartup();
  co_await settle(credentials);
  co_await settle(startup);
  if (!_running(life)) co_return;
  // One notification for both results, which is why the credentials were refreshed silently.
  _notify();

  co_await delay(kEnvironmentScanDelayMs, life, _clock);
  if (!_running(life)) co_return;
  co_await settle(_guarded([this] { return scanEnvironment({.notify = Notify::no}); }));
  if (!_running(life)) co_return;
  _notify();

  co_await _reloadLifecycleRuntimesAfterScan();
  if (!_running(life)) co_return;
  // The last reload is left to a timer member, so the chain can end here; the callback checks
  // _started because a shutdown may come first.
  _credentialReloadTimer.start(kCredentialReloadDelayMs, [this] {
    if (_started) _runQuietly(_guarded([this] { return refreshCredentials(Notify::yes); }));
  });
}

Task<void> AppController::_reloadLifecycleRuntimesAfterScan() {
  Lifetime life = _runLife.lifetime();
  auto ensured = co_await settle(
      _guarded([this] { return _services.environment->ensureSerenaLifecycleToolsIfInstalled(); }));
  if (!_running(life)) co_return;
  // Empty after a success. A failed tool check skips the reload and goes straight to the message
  // at the end.
  std::exception_ptr failure = ensured.error;
  if (!failure) {
    // One reload at a time: chain B's goes first.
    co_await _runtimeReloadPassed.task();
    if (!_running(life)) co_return;
    if (_snapshot) {
      // Read after the gate, so the list is the current one, and copied because it must last
      // through the wait.
      std::vector<ProjectProfile> projects = _snapshot->projects();
      auto reloaded = co_await settle(_guarded([&] { return _refreshSerenaLifecycleRuntimesIfRequired(projects); }));
      if (!_running(life)) co_return;
      if (!reloaded.ok()) {
        failure = reloaded.error;
      } else if (*reloaded.value) {
        // A failure of the runtime state matters more than this success and is not overwritten.
        if (!_runtimeStateFailureShown()) _statusMessage = "Serena lifecycle tools reloaded for managed projects";
        _syncTrayActions();
        _notify();
      }
    }
  }
  if (failure && !isCancellation(failure)) {
    _statusMessage = "Serena lifecycle tools could not be repaired automatically: " + errorText(failure);
    _notify();
  }
}

}  // namespace harbright
