// Running tunnels: the detached start with its readiness wait, the stop of a
// verified process, restart, the desktop opener, the forwards to the
// observer, the console stream and dispose.

#include <string>

#include "core/async/delay.h"
#include "core/errors.h"
#include "core/text/text.h"
#include "services/processes/detached_process_launcher.h"
#include "services/processes/process_working_directory_policy.h"
#include "services/tunnel/tunnel_admin_port_repair_service.h"
#include "services/tunnel/tunnel_profile_service.h"

namespace harbright {

namespace {

// Starts, stops and restarts the tunnel client of one profile as a detached process, and winds the
// service down. Each public operation delegates to a private one that also takes who asked: a
// user's start arms automatic restart and a user's stop disarms it, while the monitor's calls
// leave the registration alone. Ownership is checked before anything is touched, and a process is
// ended only after it has been matched to the profile. The profile record is passed along as a
// value, and each step returns a changed copy with the new state and message.
constexpr const char* kRunDot = " \xC2\xB7 ";  // " · "
// Twelve probes with 500 ms before each give a new tunnel about 6 seconds, plus the time the
// probes themselves take.
constexpr int kStartProbes = 12;
constexpr uint32_t kStartProbePauseMs = 500;
constexpr uint32_t kAfterReplaceMs = 300;
constexpr uint32_t kRestartPauseMs = 500;

}  // namespace

// ---- finding the process ----

Task<std::optional<int>> TunnelProfileService::_findProfileProcess(TunnelProfile profile) {
  // Goes from the most specific evidence to the least: the recorded PID, then the health address
  // with the name, then the name alone. The recorded PID is verified first because the system can
  // reuse the number for an unrelated process. An empty result means that no process could be tied
  // to the profile.
  if (profile.pid()) {
    Task<bool> checking = _processDiscovery.isTunnelClientPidForProfile(*profile.pid(), profile.name());
    bool verified = co_await checking;
    if (verified) co_return std::optional<int>(*profile.pid());
  }
  if (!text::isBlank(profile.healthAddress())) {
    Task<std::optional<int>> byAddress = _processDiscovery.findTunnelPidForProfile(profile.healthAddress(),
                                                                                   profile.name());
    std::optional<int> found = co_await byAddress;
    if (found) co_return found;
  }
  Task<std::optional<int>> byName = _processDiscovery.findTunnelPidByProfileName(profile.name());
  std::optional<int> found = co_await byName;
  co_return found;
}

// ---- start ----

Task<TunnelProfile> TunnelProfileService::start(TunnelProfile profile, std::optional<std::string> credentialId) {
  return _start(std::move(profile), std::move(credentialId), ActedBy::user);
}

// Order matters here: probe, replace an unhealthy process, repair the port, check the key, launch,
// then probe until ready. A throw after the replacement step leaves the old process ended and no
// new one started.
Task<TunnelProfile> TunnelProfileService::_start(TunnelProfile profile, std::optional<std::string> credentialId,
                                                 ActedBy by) {
  Lifetime life = _life.lifetime();
  const bool byMonitor = by == ActedBy::monitor;
  Task<void> guarding = _guard.ensureExclusiveOwnership();
  co_await guarding;
  _ensureAlive(life);
  // Armed before the probe, so a start that fails later has already armed the profile. The later
  // calls pass the probed record and finally the one with the new PID.
  if (!byMonitor) _armAutoRestart(profile, credentialId);

  Task<TunnelProfile> probing = _observer->probeHealth(profile);
  TunnelProfile probed = co_await probing;
  _ensureAlive(life);
  if (!byMonitor) _armAutoRestart(probed, credentialId);
  // A ready tunnel is never replaced, so everything below deals with one that did not answer as
  // ready.
  if (probed.isReady()) {
    co_return probed.copyWith({.lastMessage = "Start skipped: tunnel is already ready"});
  }

  Task<std::optional<int>> finding = _findProfileProcess(probed);
  std::optional<int> existing = co_await finding;
  _ensureAlive(life);
  if (existing) {
    _emitConsole({profile.name(),
                  "[recovery] replacing unhealthy tunnel PID " + std::to_string(*existing) + kRunDot +
                      "verified profile " + profile.name(),
                  false});
    // The profile name goes along with the PID, since the process found a moment ago may have
    // ended by now.
    Task<void> ending = _processDiscovery.terminateTreeForProfile(*existing, profile.name());
    co_await ending;
    _ensureAlive(life);
    Task<void> settling = delay(kAfterReplaceMs, life, _clock);
    co_await settling;
  }

  // From here on working is the current record. If the port was moved, it carries the repaired
  // profile, so the readiness probes below ask the new port and not the blocked one.
  TunnelProfile working = probed;
  Task<std::optional<TunnelAdminPortRepairResult>> repairing = _portRepair->repairIfBlocked(probed);
  std::optional<TunnelAdminPortRepairResult> repaired = co_await repairing;
  _ensureAlive(life);
  if (repaired) {
    working = repaired->profile;
    _emitConsole({profile.name(),
                  "[recovery] automatically moved Admin/Health port " + std::to_string(repaired->previousPort) +
                      " -> " + std::to_string(repaired->port) + "; Serena MCP URL unchanged",
                  false});
  }

  // A profile that takes its key from the environment must not start without one, so a missing or
  // blank credential id stops here, before the launch. Lowercasing the YAML lets the reference
  // match in any letter case.
  if (text::toLower(working.rawYaml()).find("env:control_plane_api_key") != std::string::npos &&
      (!credentialId || text::isBlank(*credentialId))) {
    throw AppError("Runtime API Key is required for " + profile.name() + "; refusing OAuth fallback.");
  }

  const std::string executable = _requireTunnelExecutable();
  Task<std::optional<std::map<std::string, std::string>>> resolving = _runtimeEnvironment(credentialId);
  std::optional<std::map<std::string, std::string>> environment = co_await resolving;
  _ensureAlive(life);
  // A long-running child keeps its working directory in use, so the directory is chosen by policy
  // and not simply inherited.
  const std::string workingDirectory = ProcessWorkingDirectoryPolicy::forLongRunningChild(profile.projectPath());
  LaunchedProcess launched = DetachedProcessLauncher::start(executable, {"run", "--profile", profile.name()},
                                                            environment, workingDirectory);
  environment.reset();  // the key is not kept beyond the launch
  const std::string pidText = std::to_string(launched.pid);
  _emitConsole({profile.name(),
                "[detached runtime] > " + executable + " run --profile " + profile.name() + kRunDot + "PID " + pidText,
                false});

  // Clears what the earlier probe reported about an AI client, because that belonged to the
  // previous process, and records the new PID for the probes that follow.
  working = working.copyWith({.aiClientName = "",
                              .isAiActive = false,
                              .isAiConnected = false,
                              .isBusy = true,
                              .lastMessage = "Starting detached tunnel runtime...",
                              .pid = launched.pid,
                              .state = TunnelProfileState::starting});
  for (int probe = 0; probe < kStartProbes; ++probe) {
    Task<void> pausing = delay(kStartProbePauseMs, life, _clock);
    co_await pausing;
    Task<TunnelProfile> readiness = _observer->probeHealth(working);
    TunnelProfile answered = co_await readiness;
    _ensureAlive(life);
    // The launched PID is put back after each probe, whatever PID the answer carries. The answer
    // also becomes the input of the next probe.
    working = answered.copyWith({.pid = launched.pid});
    if (working.isReady()) break;
  }

  // Running out of probes is not an error: the process is left running and the record says
  // attention, so a slow tunnel can still become ready later.
  TunnelProfile result = working.isReady()
                             ? working.copyWith(
                                   {.isBusy = false,
                                    .lastMessage = "Ready" + std::string(kRunDot) + "detached PID " + pidText,
                                    .state = TunnelProfileState::ready})
                             : working.copyWith({.isBusy = false,
                                                 .lastMessage = "Detached tunnel started but is not ready yet",
                                                 .state = TunnelProfileState::attention});
  if (!byMonitor) _armAutoRestart(result, credentialId);
  co_return result;
}

// ---- stop ----

Task<TunnelProfile> TunnelProfileService::stop(TunnelProfile profile) {
  return _stop(std::move(profile), ActedBy::user);
}

// Ends the process tree only when _findProfileProcess has tied a PID to the profile. The monitor's
// stop is the first half of its restart, so it keeps the registration.
Task<TunnelProfile> TunnelProfileService::_stop(TunnelProfile profile, ActedBy by) {
  Lifetime life = _life.lifetime();
  Task<void> guarding = _guard.ensureExclusiveOwnership();
  co_await guarding;
  _ensureAlive(life);
  // Disarming comes before the process is ended; otherwise the monitor could see the tunnel go
  // down and start it again. It also takes effect when no process is found.
  if (by == ActedBy::user) _disarmAutoRestart(profile);

  Task<std::optional<int>> finding = _findProfileProcess(profile);
  std::optional<int> pid = co_await finding;
  _ensureAlive(life);
  // No PID can mean two things, and the probe tells them apart: a tunnel that is down, or one that
  // runs under an unidentified owner. stoppedWithUnknownOwner recognises the second by the ready
  // state together with this exact message, so both must reach the caller unchanged.
  if (!pid) {
    Task<TunnelProfile> probing = _observer->probeHealth(profile);
    TunnelProfile probed = co_await probing;
    _ensureAlive(life);
    // A ready answer keeps its state: the tunnel still runs.
    co_return probed.copyWith(
        {.lastMessage = probed.isReady() ? kUnidentifiedOwnerMessage : "Tunnel is already stopped"});
  }

  _emitConsole({profile.name(),
                "[stopping detached PID " + std::to_string(*pid) + kRunDot + "verified profile " + profile.name() + "]",
                false});
  Task<void> ending = _processDiscovery.terminateTreeForProfile(*pid, profile.name());
  co_await ending;
  _ensureAlive(life);
  // Built from the caller's record without another probe. The PID is cleared so that a following
  // start does not begin its search with the ended process.
  co_return profile.copyWith({.clearPid = true,
                              .isAiActive = false,
                              .isAiConnected = false,
                              .isBusy = false,
                              .lastMessage = "Tunnel stopped",
                              .state = TunnelProfileState::stopped});
}

// ---- restart ----

Task<TunnelProfile> TunnelProfileService::restart(TunnelProfile profile, std::optional<std::string> credentialId) {
  return _restart(std::move(profile), std::move(credentialId), ActedBy::user);
}

// Stops, pauses for 500 ms and starts again, passing on who asked. For a user the stop disarms
// automatic restart and the start arms it again, so the monitor has no registration to act on in
// between.
Task<TunnelProfile> TunnelProfileService::_restart(TunnelProfile profile, std::optional<std::string> credentialId,
                                                   ActedBy by) {
  Lifetime life = _life.lifetime();
  const bool byMonitor = by == ActedBy::monitor;
  Task<void> guarding = _guard.ensureExclusiveOwnership();
  co_await guarding;
  _ensureAlive(life);
  // If the stop throws, the start is not reached, so a second client is not launched beside one
  // that may still run.
  Task<TunnelProfile> stopping = _stop(profile, by);
  TunnelProfile stopped = co_await stopping;
  _ensureAlive(life);
  // A tunnel that still runs with an unknown owner was not stopped: a start
  // now would only find it ready and skip.  The monitor keeps its own path.
  if (!byMonitor && stoppedWithUnknownOwner(stopped)) co_return stopped;
  Task<void> pausing = delay(kRestartPauseMs, life, _clock);
  co_await pausing;
  // The user stopped the profile while the monitor restarted it: it stays
  // stopped.
  if (byMonitor && _disarmedProfilePaths.count(profile.path())) co_return stopped;
  Task<TunnelProfile> starting = _start(
      stopped.copyWith({.lastMessage = "Restarting tunnel...", .state = TunnelProfileState::starting}), credentialId,
      by);
  TunnelProfile result = co_await starting;
  co_return result;
}

// ---- desktop opener ----

Task<void> TunnelProfileService::openUi(TunnelProfile profile) {
  if (text::isBlank(profile.healthAddress())) {
    // The error is returned as a failed task and not thrown, so the caller meets it where it
    // awaits, like a failure of the opener itself.
    return Task<void>::fromError(std::make_exception_ptr(AppError("Tunnel health endpoint is not configured.")));
  }
  return _shell.open(_normalizeBaseUrl(profile.healthAddress()) + "/ui");
}

Task<void> TunnelProfileService::openProfileFile(TunnelProfile profile) { return _shell.open(profile.path()); }

// ---- forwards ----

Task<std::map<std::string, int64_t>> TunnelProfileService::estimateSessionTokensByProfile(
    std::vector<TunnelProfile> profiles) {
  return _observer->estimateSessionTokensByProfile(std::move(profiles));
}

// Priming and readSerenaLiveDelta go to the same observer, the service's own, so both work on one
// set of state.
Task<bool> TunnelProfileService::primeSerenaLiveTail(TunnelProfile profile) {
  return _observer->primeSerenaLiveTail(std::move(profile));
}

Task<std::string> TunnelProfileService::readSerenaLiveDelta(TunnelProfile profile) {
  return _observer->readSerenaLiveDelta(std::move(profile));
}

// ---- console and dispose ----

void TunnelProfileService::_emitConsole(ProfileConsoleEvent event) {
  // Coroutines still unwinding after dispose may try to report; their events are dropped and the
  // stream is left untouched.
  if (_disposed || _consoleClosed) return;
  _consoleController.emit(std::move(event));
}

Task<void> TunnelProfileService::dispose() {
  // A second call does nothing. The flag is set before the teardown, so no console event gets out
  // while it runs.
  if (_disposed) return completedTask();
  _disposed = true;
  if (_monitorTimer) {
    _monitorTimer->cancel();
    _monitorTimer.reset();
  }
  // A check in progress can hold its own shared pointer to a registration, so clearing the table
  // is not enough; the mark tells that holder its entry is gone.
  for (auto& entry : _autoRestartRegistrations) entry.second->removed = true;
  _autoRestartRegistrations.clear();
  _disarmedProfilePaths.clear();
  // Waits in flight end with a cancellation; running tunnels stay.
  _life.dispose();
  _observer->dispose();
  _consoleClosed = true;
  // The steps above have already run by the time the caller receives this task.
  return completedTask();
}

}  // namespace harbright
