// Automatic recovery: what a monitor pass (or a Serena child's exit) decides
// for one project, the tunnel-only and the whole-project restart, and the
// backoff after a failed one.

#include <algorithm>

#include "core/async/delay.h"
#include "core/errors.h"
#include "core/text/text.h"
#include "services/supervisor/process_supervisor.h"
#include "services/supervisor/recovery_decision.h"

namespace harbright {

// The order of the tests is the rule: a reason to stay away wins over probe results, and a missing
// probe result wins over a verdict, so the dereferences below run only when both results are set.
// Example: Serena up and tunnel down gives restartTunnel if serenaIsOurs, else restartProject.
RecoveryDecision decideRecovery(const RecoveryFacts& facts) {
  if (facts.superseded || facts.busy || facts.stopped || !facts.autoRestart || facts.socketPressure ||
      facts.backingOff) {
    return RecoveryDecision::leave;
  }
  // This tests whether the optionals are empty, not their values; a Serena already known to be
  // down still gives check until the tunnel result is in.
  if (!facts.serenaDown || !facts.tunnelDown) return RecoveryDecision::check;
  if (!*facts.serenaDown && !*facts.tunnelDown) return RecoveryDecision::healthy;
  // A Serena left to the tunnel profile comes back only with the project.
  if (!*facts.serenaDown && facts.serenaIsOurs) return RecoveryDecision::restartTunnel;
  return RecoveryDecision::restartProject;
}

// Called for an exit; recoveryQueued folds repeated exits into one pending recovery. The recovery
// itself runs later, in _queuedRecovery.
void ProcessSupervisor::_queueRecovery(SessionRef session) {
  if (session->recoveryQueued || session->stopped || !session->profile.autoRestart() || session->tunnelAdopted) return;
  // An exit during our own stop, restart or recovery is that operation's to
  // settle; a fast restart must not be followed by a recovery of its own.
  if (session->busy) return;
  session->recoveryQueued = true;
  // Counted now, before the delay, so that a user operation during the delay makes the queued
  // recovery superseded.
  const uint64_t operations = session->userOperations;
  spawn(_queuedRecovery(std::move(session), operations));
}

Task<void> ProcessSupervisor::_queuedRecovery(SessionRef session, uint64_t operations) {
  auto life = _life.lifetime();
  auto waited = co_await settle(delay(kSerenaExitRecoveryDelayMs, life, _clock));
  if (!waited.ok() || !life.alive()) co_return;
  // The true tells _recoverSession that the exit was seen, so it probes without grace. settle
  // keeps a failure from skipping the reset of recoveryQueued below, which would block later
  // exits.
  auto outcome = co_await settle(_recoverSession(session, operations, true));
  session->recoveryQueued = false;
  (void)outcome;
}

void ProcessSupervisor::_registerRecoveryFailure(ProjectSession& session, const std::string& text) {
  // Capping before the addition keeps the counter at 1000001 at most, so it cannot overflow.
  session.recoveryFailures = std::min(session.recoveryFailures, 1000000) + 1;
  // The wait grows by one step a failure and stops at four: failures 1, 2, 3, 4, 5 wait 1, 2, 3,
  // 4, 4 times kRecoveryBackoffStep.
  const int units = std::clamp(session.recoveryFailures, 1, 4);
  const auto backoff = kRecoveryBackoffStep * units;
  session.nextRecoveryAt = _now() + backoff;
  _writeLog(session, LogTag::recovery,
            "Recovery attempt failed; backing off " + std::to_string(backoff.count()) + "s before retry (" +
                std::to_string(session.recoveryFailures) + " consecutive failure(s)): " + text);
}

// Both fields go together: the deadline to allow recovery at once, the count so that the next
// failure waits one step again.
void ProcessSupervisor::_clearRecoveryFailure(ProjectSession& session) {
  session.recoveryFailures = 0;
  session.nextRecoveryAt.reset();
}

// Asks decideRecovery again after each wait, since the project may change meanwhile. The backoff
// is read once at the start; superseded and socketPressure are refreshed by each decide call, busy
// and stopped once more before the project is claimed.
Task<void> ProcessSupervisor::_recoverSession(SessionRef session, uint64_t operations, bool serenaExitWitnessed) {
  auto life = _life.lifetime();
  const bool serenaIsOurs = session->profile.launchSerenaSeparately();
  RecoveryFacts facts{
      .busy = session->busy,
      .stopped = session->stopped,
      .autoRestart = session->profile.autoRestart(),
      .backingOff = session->nextRecoveryAt && *session->nextRecoveryAt > _now(),
      .serenaIsOurs = serenaIsOurs,
  };
  // The user's own start, stop or restart since the pass began decides, and
  // the pause may begin during any check.
  auto decide = [&] {
    facts.superseded = session->userOperations != operations;
    facts.socketPressure = _systemSocketPressureActive();
    return decideRecovery(facts);
  };
  if (decide() == RecoveryDecision::leave) co_return;
  if (serenaIsOurs) {
    // A witnessed exit needs no benefit of the doubt, so it is probed at once; a periodic pass
    // grants the graces, so that one missed probe need not cause a restart.
    const SerenaCheck check = serenaExitWitnessed
                                  ? SerenaCheck{.allowGrace = false, .probeNow = true}
                                  : SerenaCheck{.allowGrace = true, .allowLiveEndpointFailureGrace = true};
    bool up = co_await _isSerenaRunning(session, check);
    _ensureAlive(life);
    facts.serenaDown = !up;
  } else {
    // A Serena run by the tunnel profile is not probed and counts as up, so the tunnel alone
    // decides: up is healthy, down is restartProject.
    facts.serenaDown = false;
  }
  if (decide() == RecoveryDecision::leave) co_return;
  bool tunnelUp = co_await _isTunnelRunning(session);
  _ensureAlive(life);
  facts.tunnelDown = !tunnelUp;
  // Both results are set by now, so check can no longer come back.
  RecoveryDecision decision = decide();
  if (decision == RecoveryDecision::leave) co_return;
  if (decision == RecoveryDecision::healthy) {
    _clearRecoveryFailure(*session);
    co_return;
  }
  co_await _guard.ensureExclusiveOwnership();
  _ensureAlive(life);
  // These two were read before the probes; another operation may have begun or the project been
  // stopped since.
  facts.busy = session->busy;
  facts.stopped = session->stopped;
  if (decide() == RecoveryDecision::leave) co_return;
  // No co_await lies between the last decision and this claim, so no other coroutine on the loop
  // can take the project in between.
  session->busy = true;
  auto outcome = co_await settle(_recoverSteps(session, decision));
  _ensureAlive(life);
  // A cancelled attempt is not a failed one and adds no backoff. Socket pressure arms the shared
  // pause instead of raising this project's failure count.
  if (!outcome.ok() && !isCancellation(outcome.error)) {
    if (_isSystemSocketPressure(outcome.errorText())) {
      _armSystemSocketPressure(*session, outcome.errorText());
    } else {
      // A failed tunnel-only recovery must not leave the card on "restarting"
      // through the back-offs.
      if (decision == RecoveryDecision::restartTunnel &&
          session->runtime.tunnelState() == ManagedProcessState::restarting) {
        ProjectRuntimeChanges failed;
        failed.tunnelState = ManagedProcessState::failed;
        failed.clearTunnelPid = true;  // the old tunnel was stopped
        failed.lastMessage = outcome.errorText();
        _publish(*session, failed);
      }
      _registerRecoveryFailure(*session, outcome.errorText());
    }
  }
  session->busy = false;
}

Task<void> ProcessSupervisor::_recoverSteps(SessionRef session, RecoveryDecision decision) {
  auto life = _life.lifetime();
  // A copy, so the whole attempt works from one profile even if the session's own is replaced
  // during a wait.
  const ProjectProfile profile = session->profile;
  const int attempt = session->runtime.restartCount() + 1;
  if (decision == RecoveryDecision::restartTunnel) {
    ProjectRuntimeChanges begin;
    begin.serenaState = ManagedProcessState::running;
    begin.serenaPid = session->knownSerenaPid();
    begin.tunnelState = ManagedProcessState::restarting;
    begin.restartCount = attempt;
    begin.lastMessage = "Tunnel confirmed unavailable; restarting tunnel only (attempt " + std::to_string(attempt) +
                        ")";
    _publish(*session, begin);
    bool ended = co_await _stopTunnelRuntime(session);
    _ensureAlive(life);
    if (!ended) _failUnidentifiedStop(*session, ManagedProcessState::running);
    _forgetTunnel(*session);
    // A tunnel-only restart rests on a live Serena, so it is checked again after the stop. The
    // throw below lands in _recoverSession, which marks the tunnel failed and sets the backoff.
    bool stillUp = co_await _isSerenaRunning(session,
                                             SerenaCheck{.allowGrace = true, .allowLiveEndpointFailureGrace = true});
    _ensureAlive(life);
    if (!stillUp) throw StateError("Serena became unavailable during tunnel recovery.");
    if (_systemSocketPressureActive()) co_return;
    const std::string url = text::trim(profile.serenaMcpUrl());
    if (!url.empty()) {
      co_await _waitForSerenaEndpoint(session, url);
      _ensureAlive(life);
    }
    std::vector<std::string> arguments = _expandArguments(profile.tunnelArguments(), profile.tunnelProfile());
    LaunchedProcess launched = co_await _launchTunnel(session, arguments);
    _ensureAlive(life);
    auto serenaPid = session->knownSerenaPid();
    ProjectRuntimeChanges done;
    done.serenaState = ManagedProcessState::running;
    done.serenaPid = serenaPid;
    done.tunnelState = ManagedProcessState::running;
    done.tunnelPid = launched.pid;
    done.lastMessage = "Tunnel recovered without restarting Serena \u00b7 Tunnel PID " + std::to_string(launched.pid) +
                       " \u00b7 Serena PID " + (serenaPid ? std::to_string(*serenaPid) : std::string("external"));
    _publish(*session, done);
    _clearRecoveryFailure(*session);
    co_return;
  }

  ProjectRuntimeChanges begin;
  begin.serenaState = ManagedProcessState::restarting;
  begin.tunnelState = ManagedProcessState::restarting;
  begin.restartCount = attempt;
  begin.lastMessage = "Serena confirmed unavailable; restarting project runtime (attempt " + std::to_string(attempt) +
                      ")";
  // Read before the publish below announces restarting, because _stopRuntime is handed the state
  // Serena had before this attempt.
  const ManagedProcessState serenaBefore = session->runtime.serenaState();
  _publish(*session, begin);
  co_await _stopRuntime(session, serenaBefore, profile.launchSerenaSeparately(), kForgetAllSerena);
  _ensureAlive(life);
  co_await _startPipeline(session, {.isRestart = true});
  _ensureAlive(life);
  // Failure of the pipeline is also read from the published states. Serena's own state counts only
  // when the supervisor launches it separately.
  const bool failed = session->runtime.tunnelState() == ManagedProcessState::failed ||
                      (profile.launchSerenaSeparately() &&
                       session->runtime.serenaState() == ManagedProcessState::failed);
  // Tested before failed: under socket pressure the result neither adds a backoff nor clears an
  // earlier one.
  if (_systemSocketPressureActive()) co_return;
  if (failed) {
    _registerRecoveryFailure(*session, session->runtime.lastMessage());
  } else {
    _clearRecoveryFailure(*session);
  }
}

}  // namespace harbright
