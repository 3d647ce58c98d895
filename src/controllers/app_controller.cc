/*
 * Builds and ends the controller, answers runtime and console lookups, takes in service events and
 * runs shutdown. An event changes the stored state first and then asks for a coalesced
 * notification, so listeners read the new state. Coroutines take a Lifetime before their first
 * wait and return without touching members once it has ended. Shutdown clears _started before it
 * disposes the services, which turns the event handlers into no-ops.
 */
#include "controllers/app_controller.h"

#include <glib.h>

#include "core/async/timeout.h"
#include "core/text/text.h"

namespace harbright {

namespace {

constexpr const char kLogDomain[] = "Harbright";

}  // namespace

// The services are moved into _services first because the references and timers after it are taken
// from there; the member order in the class keeps this so.
AppController::AppController(ControllerServices services)
    : _services(std::move(services)),
      _clock(*_services.clock),
      _lifecycle(*_services.lifecycle),
      _notifyTimer(_clock),
      _credentialReloadTimer(_clock),
      _refreshTimer(_clock),
      _updateAutomation(_updateAutomationInputs(), _clock, _services.updateService) {
  _themePreference = _services.preferences->loadTheme();
  _language = _services.preferences->loadLanguage();
  _environmentStatus = _services.environment->loadCachedStatusSync();
}

// Both lifetimes end first, so a coroutine still waiting sees that the controller is gone.
AppController::~AppController() {
  _runLife.dispose();
  _life.dispose();
  _runtimeEventsSubscription.cancel();
  _consoleEventsSubscription.cancel();
}

void AppController::_notify() { _notifier.notifyListeners(); }

void AppController::_ensureNotShutDown() const {
  if (_shutDown) throw StateError("The manager is shutting down.");
}

ProjectRuntime AppController::runtimeFor(const ProjectProfile& project) const {
  auto it = _runtimes.find(project.id());
  return it == _runtimes.end() ? ProjectRuntime::initial() : it->second;
}

// The reference points into the live buffer, which the next console event changes in place; copy
// the text to keep it.
const std::string& AppController::profileLiveConsole(const TunnelProfile& profile) const {
  auto it = _consoleBuffers.find(profile.name());
  return it == _consoleBuffers.end() ? _noConsole : it->second.text;
}

std::string AppController::profileConsole(const TunnelProfile& profile) const {
  const std::string& live = profileLiveConsole(profile);
  const std::string& own = profile.consoleText();
  if (live.empty()) return own;
  if (own.empty()) return live;
  std::string combined;
  combined.reserve(own.size() + 1 + live.size());
  combined.append(own).append("\n").append(live);
  return combined;
}

void AppController::_handleRuntimeEvent(const ProjectRuntimeEvent& event) {
  if (!_started) return;
  _runtimes.insert_or_assign(event.projectId(), event.runtime());
  _syncTrayActions();
  _scheduleHighFrequencyNotify();
}

void AppController::_handleConsoleEvent(const ProfileConsoleEvent& event) {
  if (!_started) return;
  ConsoleBuffer& buffer = _consoleBuffers[event.profileName];
  buffer.units += text::appendLenient(buffer.text, event.line);
  buffer.text.push_back('\n');
  buffer.units += 1;
  // At 399,990 units, a 20-unit line and its newline give 400,011, so the last 300,000 are kept.
  // The gap between the limits spares a cut on every further line.
  if (buffer.units > kConsoleMaxUnits) {
    buffer.text = text::utf16Suffix(buffer.text, kConsoleKeepUnits);
    // Measured again so that the count matches whatever the cut returned.
    buffer.units = text::utf16Length(buffer.text);
  }
  if (_profilesPageActive || _activityPageActive) _scheduleHighFrequencyNotify();
}

void AppController::_scheduleHighFrequencyNotify() {
  // A pending timer is left alone: events at 0, 50 and 190 ms give one notification at 200 ms.
  // Restarting it would let a steady stream postpone the notification.
  if (!_started || _notifyTimer.pending()) return;
  _notifyTimer.start(kNotifyCoalesceMs, [this] {
    if (_started) _notify();
  });
}

void AppController::_syncTrayActions() {
  spawn(_lifecycle.updateProcessActionAvailability(canStartAllProjects(), canStopAllProjects()));
}

TunnelProfileService::CredentialIdResolver AppController::_credentialResolver() {
  Lifetime life = _life.lifetime();
  return [this, life](const TunnelProfile& profile) -> std::optional<std::string> {
    // The resolver may be called after the controller is gone, so this check must precede any use
    // of this.
    if (!life.alive()) return std::nullopt;
    return _credentialIdForProfile(profile);
  };
}

Task<void> AppController::refreshCredentials(Notify notify) {
  _ensureNotShutDown();
  Lifetime life = _life.lifetime();
  std::vector<RuntimeCredential> listed = co_await _services.credentials->list();
  if (!life.alive()) co_return;
  _credentials = std::move(listed);
  if (notify == Notify::yes) _notify();
}

Task<void> AppController::_refreshStartup() {
  Lifetime life = _life.lifetime();
  auto repaired = co_await settle(_services.startup->repairIfEnabled());
  if (!life.alive()) co_return;
  // A failed repair counts as not enabled.
  _launchAtLoginEnabled = repaired.ok() && *repaired.value;
}

Task<void> AppController::scanEnvironment(EnvironmentScan scan) {
  _ensureNotShutDown();
  Lifetime life = _life.lifetime();
  Task<EnvironmentStatus> scanning = _scanAndStore(scan.checkUpdates);
  co_await scanning;
  if (!life.alive()) co_return;
  if (scan.notify == Notify::yes && _started) _notify();
}

Task<std::optional<std::string>> AppController::pickDirectory() {
  // Not a coroutine, so _guarded turns the shutdown exception into a failed task.
  return _guarded([this] {
    _ensureNotShutDown();
    return _services.filePicker->pickDirectory();
  });
}

Task<void> AppController::shutdown() {
  if (!_shutdownTask) _shutdownTask = _shutdown();
  return *_shutdownTask;
}

Task<void> AppController::_shutdown() {
  Lifetime life = _life.lifetime();
  _shutDown = true;
  _started = false;
  // _life stays alive, since the waits below depend on it.
  _runLife.dispose();
  _refreshTimer.cancel();
  _dropQueuedNotices();
  _notifyTimer.cancel();
  _credentialReloadTimer.cancel();
  _updateAutomation.stop();
  _runtimeStateRetryPending = false;

  // A refresh that outlasts the wait is logged and shutdown goes on; a cancelled one is expected
  // and not logged.
  if (auto running = _refreshInFlight.current()) {
    auto waited = co_await settle(withTimeout(*running, kShutdownRefreshWaitMs, *_services.clock));
    if (!life.alive()) co_return;
    if (!waited.ok() && !isCancellation(waited.error)) {
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "The running refresh did not settle before shutdown: %s",
            waited.errorText().c_str());
    }
  }

  _runtimeEventsSubscription.cancel();
  _consoleEventsSubscription.cancel();

  // A failed disposal does not stop the next one; the first failure is rethrown at the end, and a
  // later one is only logged.
  std::exception_ptr firstFailure;
  auto profiles = co_await settle(_guarded([this] { return _services.profiles->dispose(); }));
  if (!life.alive()) co_return;
  if (!profiles.ok()) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "Disposing the tunnel profiles failed: %s", profiles.errorText().c_str());
    firstFailure = profiles.error;
  }
  auto supervisor = co_await settle(_guarded([this] { return _services.supervisor->dispose(); }));
  if (!life.alive()) co_return;
  if (!supervisor.ok()) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "Disposing the supervisor failed: %s", supervisor.errorText().c_str());
    if (!firstFailure) firstFailure = supervisor.error;
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace harbright
