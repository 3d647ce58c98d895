// Keeps standalone tunnel profiles (those no managed project claims) running:
// a 5 s monitor with confirmation thresholds and a growing retry delay.

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/text/text.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "utils/tunnel_failure_confirmation.h"

namespace harbright {

namespace {

// The control plane is asked at most once per 15 s while it answers well and once per 5 s after a
// failure, so a suspected loss is confirmed or cleared sooner. _checkAutoRestart picks between the
// two by the current failure count.
constexpr auto kControlPlaneInterval = std::chrono::seconds(15);
constexpr auto kControlPlaneRetryInterval = std::chrono::seconds(5);
constexpr const char* kAutoRestartDot = " \xC2\xB7 ";  // " · "

// Takes the number of failures before the one being handled: the first failure waits 2 s, the
// second 5 s, the third 10 s, and from the fourth on it stays at 30 s.
int retryDelaySeconds(int previousFailures) {
  switch (previousFailures) {
    case 0:
      return 2;
    case 1:
      return 5;
    case 2:
      return 10;
    default:
      return 30;
  }
}

}  // namespace

// ---- registrations ----

TunnelProfileService::RegistrationPtr TunnelProfileService::_registration(const std::string& path) const {
  // The registrations are a list of pairs, searched in order by exact path; a null result means
  // the monitor does not watch that profile.
  for (const auto& [key, reg] : _autoRestartRegistrations) {
    if (key == path) return reg;
  }
  return nullptr;
}

// Setting removed matters as much as erasing: a monitor pass works on its own copy of the list and
// holds the same shared record, so the flag is how it learns that the entry is gone.
void TunnelProfileService::_removeRegistration(const std::string& path) {
  std::erase_if(_autoRestartRegistrations, [&](const auto& entry) {
    if (entry.first != path) return false;
    entry.second->removed = true;
    return true;
  });
}

bool TunnelProfileService::isAutoRestartRegistered(const std::string& path) const {
  return _registration(path) != nullptr;
}

// Matches by name key, not by path. The set is filled from text::profileKey in
// synchronizeAutoRestartProfiles, so both sides must produce the same form of a name.
bool TunnelProfileService::_isExternallyManaged(const TunnelProfile& profile) const {
  return _externallyManagedProfileNames.count(profile.nameKey()) > 0;
}

// Arming lifts an earlier disarm first, even for an externally managed profile, which then loses
// its registration instead of gaining one. A missing credentialId leaves the one already stored.
void TunnelProfileService::_armAutoRestart(const TunnelProfile& profile,
                                           const std::optional<std::string>& credentialId) {
  _disarmedProfilePaths.erase(profile.path());
  if (_isExternallyManaged(profile)) {
    _removeRegistration(profile.path());
    return;
  }
  RegistrationPtr reg = _registration(profile.path());
  if (!reg) {
    reg = std::make_shared<AutoRestartRegistration>(AutoRestartRegistration{.profile = profile});
    _autoRestartRegistrations.emplace_back(profile.path(), reg);
  }
  // An existing record is refreshed, not replaced, so its failure counts and its retry time
  // survive a second arming.
  reg->profile = profile;
  if (credentialId) reg->credentialId = credentialId;
}

// The path is remembered as well as unregistered; otherwise the next synchronization would
// register the profile again, and a restart under way could not tell that it was stopped.
void TunnelProfileService::_disarmAutoRestart(const TunnelProfile& profile) {
  _disarmedProfilePaths.insert(profile.path());
  _removeRegistration(profile.path());
}

// Makes the registrations match the given list. An absent resolver or name set keeps the former
// one, whereas an empty name set clears it. The names must be replaced before the profiles are
// sorted, because _isExternallyManaged reads them.
void TunnelProfileService::synchronizeAutoRestartProfiles(
    std::vector<TunnelProfile> profiles, std::optional<CredentialIdResolver> credentialIdResolver,
    std::optional<std::set<std::string>> externallyManagedProfileNames) {
  _autoRestartSynchronized = true;
  if (credentialIdResolver) _credentialIdResolver = std::move(*credentialIdResolver);
  if (externallyManagedProfileNames) {
    _externallyManagedProfileNames.clear();
    for (const auto& name : *externallyManagedProfileNames) {
      std::string key = text::profileKey(name);
      if (!key.empty()) _externallyManagedProfileNames.insert(std::move(key));
    }
  }
  // Disarmed profiles count as current too, although they get no registration, so that their
  // disarm mark outlives the clean-up at the end.
  std::set<std::string> current;
  for (const auto& profile : profiles) {
    if (!_isExternallyManaged(profile)) current.insert(profile.path());
  }
  for (const auto& profile : profiles) {
    if (_isExternallyManaged(profile) || _disarmedProfilePaths.count(profile.path())) continue;
    std::optional<std::string> credential;
    if (_credentialIdResolver) credential = _credentialIdResolver(profile);
    RegistrationPtr reg = _registration(profile.path());
    if (!reg) {
      reg = std::make_shared<AutoRestartRegistration>(AutoRestartRegistration{.profile = profile});
      _autoRestartRegistrations.emplace_back(profile.path(), reg);
    }
    reg->profile = profile;
    // Without an answer the credential a start armed stays, so restarts of a
    // profile that needs its key keep it.
    if (credential) reg->credentialId = credential;
  }
  // Drops what is no longer listed or is now managed elsewhere; an empty profile list therefore
  // ends all registrations.
  std::erase_if(_autoRestartRegistrations, [&](const auto& entry) {
    if (current.count(entry.first)) return false;
    entry.second->removed = true;
    return true;
  });
  // A disarm mark lasts only while its profile is listed and unmanaged. If the path leaves and
  // comes back in a later list, it is registered afresh.
  std::erase_if(_disarmedProfilePaths, [&](const std::string& path) { return !current.count(path); });
}

// ---- the monitor ----

void TunnelProfileService::startMonitoring(CredentialIdResolver credentialIdResolver) {
  // The resolver is replaced even when the timer already runs; a repeated call then returns before
  // it could start a second timer.
  _credentialIdResolver = std::move(credentialIdResolver);
  if (_disposed || _monitorTimer) return;
  if (_autoRestartSynchronized) {
    // Runs one pass at once, so the first check does not wait for a full timer interval.
    if (!_autoRestartRegistrations.empty()) spawn(_monitorAutoRestart());
  } else {
    spawn(_bootstrapAutoRestart());
  }
  _monitorTimer = std::make_unique<Timer>(_clock);
  _monitorTimer->startPeriodic(kMonitorIntervalMs, [this] { spawn(_monitorAutoRestart()); });
}

// Used when no synchronization has happened yet: discovers the profiles, registers them, then runs
// a pass. A failed discovery ends here quietly; timer ticks find no registrations and return until
// a profile is armed or synchronized.
Task<void> TunnelProfileService::_bootstrapAutoRestart() {
  Lifetime life = _life.lifetime();
  Task<Settled<TunnelObserverResult>> discovering = settle(discover());
  Settled<TunnelObserverResult> discovered = co_await discovering;
  if (!life || _disposed || !discovered.ok()) co_return;
  synchronizeAutoRestartProfiles(discovered.value->profiles);
  Task<Settled<void>> pass = settle(_monitorAutoRestart());
  co_await pass;
}

// Checks the registrations one after another. The running flag keeps passes from overlapping: if
// one probe takes 12 s, the ticks that fall within it return at once.
Task<void> TunnelProfileService::_monitorAutoRestart() {
  if (_disposed || _autoRestartCheckRunning || _autoRestartRegistrations.empty()) co_return;
  Lifetime life = _life.lifetime();
  _autoRestartCheckRunning = true;
  // A copy, because arming, disarming or synchronizing during a co_await may change the member
  // list and invalidate its iterators. The shared pointers keep each record alive.
  std::vector<std::pair<std::string, RegistrationPtr>> pass = _autoRestartRegistrations;
  std::exception_ptr failure;
  for (const auto& entry : pass) {
    const RegistrationPtr& reg = entry.second;
    if (!life || _disposed) break;
    // A sync may have dropped it meanwhile (now claimed by a project, or gone).
    if (reg->removed) continue;
    Task<Settled<void>> checking = settle(_checkAutoRestart(reg));
    Settled<void> checked = co_await checking;
    if (!checked.ok()) {
      // The error is kept, not thrown here, so that the running flag is cleared first; otherwise
      // no later pass could start. The rest of the entries wait for the next pass.
      failure = checked.error;
      break;
    }
  }
  // The flag belongs to the service, so it is written only if the service still lives.
  if (life) _autoRestartCheckRunning = false;
  if (failure) std::rethrow_exception(failure);
}

void TunnelProfileService::_emitAutoRestart(const AutoRestartRegistration& reg, std::string line, bool isError) {
  _emitConsole({reg.profile.name(), std::move(line), isError});
}

// One check of one profile. A ready tunnel goes on to the control plane, one that is not ready to
// the local readiness and liveness counts, and either branch may end in _restartFromMonitor. The
// record is held by value so it outlives every suspension.
Task<void> TunnelProfileService::_checkAutoRestart(RegistrationPtr reg) {
  Lifetime life = _life.lifetime();
  if (_disposed || reg->restartInProgress || _disarmedProfilePaths.count(reg->profile.path())) co_return;
  auto now = _clock.monotonicNow();
  // During the retry delay not even a probe is made: after a 30 s delay is set, ticks return here
  // until it has passed.
  if (reg->retryNotBefore && now < *reg->retryNotBefore) co_return;

  // A function supplied in the options takes the place of the observer; the other probes and the
  // restart below follow the same pattern.
  Task<TunnelProfile> probing = _options.monitorProbeHealth ? _options.monitorProbeHealth(reg->profile)
                                                            : _observer->probeHealth(reg->profile);
  TunnelProfile probed = co_await probing;
  _ensureAlive(life);
  reg->profile = probed;
  std::optional<std::string> credential;
  if (_credentialIdResolver) credential = _credentialIdResolver(probed);
  if (credential) reg->credentialId = credential;

  if (probed.isReady()) {
    // One ready answer discards the local failures gathered so far.
    reg->localFailures.reset();
    ControlPlaneConfirmation& controlPlane = reg->controlPlane;
    auto interval = controlPlane.failures() == 0 ? std::chrono::steady_clock::duration(kControlPlaneInterval)
                                                 : std::chrono::steady_clock::duration(kControlPlaneRetryInterval);
    // now was taken before the health probe, so the spacing runs from check to check. With no
    // failures and a probe at 0 s, a check at 10 s returns here and one at 15 s asks again.
    if (reg->lastControlPlaneProbeAt && now - *reg->lastControlPlaneProbeAt < interval) co_return;
    // Noted before the wait, so a probe that throws also uses up its interval.
    reg->lastControlPlaneProbeAt = now;
    Task<TunnelControlPlaneProbeResult> asking = _options.monitorProbeControlPlane
                                                     ? _options.monitorProbeControlPlane(probed)
                                                     : _observer->probeControlPlane(probed);
    TunnelControlPlaneProbeResult result = co_await asking;
    _ensureAlive(life);
    if (result.healthy) {
      // Local readiness alone does not shorten the retry delay in this check; the count of failed
      // restarts falls to zero once the control plane is healthy as well.
      reg->restartFailures = 0;
      controlPlane.reset();
      reg->retryNotBefore.reset();
      co_return;
    }
    // A suspected session only logs and returns, leaving the next probe to confirm it; sessionGone
    // restarts the tunnel; degraded goes on to the log decision below and never restarts.
    switch (controlPlane.failed(result.requiresRestart)) {
      case ControlPlaneConfirmation::Verdict::sessionSuspected:
        _emitAutoRestart(
            *reg,
            "[health] control-plane session appears invalid; confirming once before tunnel restart: " + result.message);
        co_return;
      case ControlPlaneConfirmation::Verdict::sessionGone: {
        Task<void> restarting = _restartFromMonitor(
            reg, probed,
            "[auto-restart] control-plane session invalidation confirmed twice; restarting tunnel runtime");
        co_await restarting;
        co_return;
      }
      case ControlPlaneConfirmation::Verdict::degraded:
        break;
    }
    if (controlPlane.logsDegraded()) {
      _emitAutoRestart(*reg, "[health] control-plane degraded (" + std::to_string(controlPlane.failures()) +
                                 "); no restart while the local tunnel is ready: " + result.message);
    }
    co_return;
  }

  // Control-plane findings do not carry over an outage: with the probe time cleared, the next
  // ready check asks without waiting.
  reg->controlPlane.reset();
  reg->lastControlPlaneProbeAt.reset();
  TunnelFailureConfirmation& confirmation = reg->localFailures;
  const bool askLiveness = confirmation.notReady();
  // Read after notReady() has counted this probe, and kept in a local so that the later messages
  // show this number.
  const int r = confirmation.readinessFailures();
  if (confirmation.logsReadinessDegraded()) {
    _emitAutoRestart(*reg, "[health] tunnel readiness degraded (" + std::to_string(r) + "/" +
                               std::to_string(TunnelFailureConfirmation::kReadinessThreshold) +
                               "): " + probed.lastMessage());
  }
  if (!askLiveness) co_return;

  Task<bool> living = _options.monitorProbeLocalLiveness ? _options.monitorProbeLocalLiveness(probed)
                                                         : _observer->probeLocalLiveness(probed);
  bool live = co_await living;
  _ensureAlive(life);
  // A live process is left running however long it is not ready; on this path only a failed
  // liveness that notLive() confirms leads to a restart.
  if (live) {
    confirmation.live();
    if (confirmation.logsStillDegraded()) {
      _emitAutoRestart(
          *reg, "[health] /readyz remains degraded (" + std::to_string(r) + ") but /healthz is live; holding recovery");
    }
    co_return;
  }
  const bool confirmed = confirmation.notLive();
  const int l = confirmation.livenessFailures();
  if (!confirmed) {
    _emitAutoRestart(*reg, "[health] tunnel liveness failed (" + std::to_string(l) + "/" +
                               std::to_string(TunnelFailureConfirmation::kLivenessThreshold) +
                               "); confirming before restart");
    co_return;
  }
  Task<void> restarting = _restartFromMonitor(reg, probed,
                                              "[auto-restart] hard local failure confirmed after " + std::to_string(r) +
                                                  " readiness and " + std::to_string(l) +
                                                  " liveness failures; restarting tunnel runtime");
  co_await restarting;
}

// Restarts once and turns the outcome into either cleared counters or a longer delay. If the
// ownership check fails, it leaves without a log line or a counted failure, so a later check can
// try again.
Task<void> TunnelProfileService::_restartFromMonitor(RegistrationPtr reg, TunnelProfile probed, std::string logLine) {
  Lifetime life = _life.lifetime();
  Task<Settled<void>> guarding = settle(_guard.ensureExclusiveOwnership());
  Settled<void> guarded = co_await guarding;
  _ensureAlive(life);
  if (!guarded.ok()) co_return;
  // The user may have stopped the profile during the ownership check; restarting it now would undo
  // that.
  if (_disarmedProfilePaths.count(probed.path())) co_return;

  reg->restartInProgress = true;
  _emitAutoRestart(*reg, std::move(logLine));
  Task<Settled<TunnelProfile>> restarting = settle(_options.monitorRestart
                                                       ? _options.monitorRestart(probed, reg->credentialId)
                                                       : _restart(probed, reg->credentialId, ActedBy::monitor));
  Settled<TunnelProfile> restarted = co_await restarting;
  // Cleared before _ensureAlive, which may throw, and before the outcome is judged; if left set,
  // every later check of this record would return at once.
  reg->restartInProgress = false;
  _ensureAlive(life);
  // Stopped by the user meanwhile: the outcome belongs to nobody.
  if (reg->removed || _disarmedProfilePaths.count(probed.path())) co_return;
  if (!restarted.ok()) {
    // A cancellation is no failed restart, so it is passed up without a retry delay.
    if (isCancellation(restarted.error)) std::rethrow_exception(restarted.error);
    _registerAutoRestartFailure(*reg, restarted.errorText());
    co_return;
  }
  reg->profile = *restarted.value;
  if (restarted.value->isReady()) {
    reg->restartFailures = 0;
    reg->localFailures.reset();
    reg->controlPlane.reset();
    // Lets the next ready check ask the control plane at once about the new process.
    reg->lastControlPlaneProbeAt.reset();
    reg->retryNotBefore.reset();
    const auto& pid = restarted.value->pid();
    _emitAutoRestart(
        *reg, "[auto-restart] ready" + std::string(kAutoRestartDot) + "PID " + (pid ? std::to_string(*pid) : "-"));
  } else {
    // A restart that finishes without a ready tunnel is treated like one that threw.
    _registerAutoRestartFailure(*reg, restarted.value->lastMessage());
  }
}

void TunnelProfileService::_registerAutoRestartFailure(AutoRestartRegistration& reg, const std::string& failure) {
  // The delay comes from the count before it is raised: with 2 earlier failures this one waits 10
  // s. Swapping these two lines would skip the 2 s step.
  const int seconds = retryDelaySeconds(reg.restartFailures);
  reg.restartFailures = bumpedFailureCount(reg.restartFailures);
  // The delay starts when the restart has failed, not when it began, and uses the monotonic clock
  // so that wall-clock changes do not affect it.
  reg.retryNotBefore = _clock.monotonicNow() + std::chrono::seconds(seconds);
  _emitAutoRestart(
      reg, "[auto-restart] failed: " + failure + kAutoRestartDot + "retry in " + std::to_string(seconds) + "s", true);
}

}  // namespace harbright
