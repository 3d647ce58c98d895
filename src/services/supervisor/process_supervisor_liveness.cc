// Whether a project's Serena and tunnel count as up, and the machine-wide
// socket-pressure pause.  The recovery these rules feed is in
// process_supervisor_recovery.cc.

#include <algorithm>

#include <glib.h>

#include "core/async/delay.h"
#include "core/errors.h"
#include "core/text/text.h"
#include "services/supervisor/process_supervisor.h"

namespace harbright {

namespace {

bool qualifiedUrl(const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return false;
  }
  std::string scheme = g_uri_get_scheme(uri) ? text::toLower(g_uri_get_scheme(uri)) : "";
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (port < 0) port = scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
  return !host.empty() && port > 0;
}

std::string pidText(const std::optional<int>& pid) { return pid ? std::to_string(*pid) : std::string("-"); }

}  // namespace

bool ProcessSupervisor::_isSystemSocketPressure(const std::string& errorText) {
  // The markers are lower case, so lowering the text makes the search ignore case: "connect:
  // ENOBUFS" matches "enobufs".
  const std::string lower = text::toLower(errorText);
  // The other platform's texts, and the Linux ones for the same shortage.
  for (const char* marker : {"errno = 10055", "error 10055", "wsaenobufs", "system lacked sufficient buffer space",
                             "because a queue was full", "no buffer space available", "enobufs"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The pause belongs to the supervisor, not to the session passed in. A shortage seen by one
// project therefore holds back the Serena checks of the others, while the log line goes to the
// reporting session.
void ProcessSupervisor::_armSystemSocketPressure(ProjectSession& session, const std::string& errorText) {
  const Instant until = _now() + kSocketPressurePause;
  // The deadline only moves forward, so a new report can extend the pause but not shorten it.
  if (!_socketPressureUntil || until > *_socketPressureUntil) _socketPressureUntil = until;
  // Failures counted during a shortage say nothing about this Serena, so they must not bring it
  // closer to recovery.
  _forgetSerena(session, kForgetSerenaFailures);
  // The time of the last line is shared by the sessions, so a burst of errors from several
  // projects does not repeat the message in each log.
  if (_olderThan(_lastSocketPressureLog, kSocketPressureLogInterval)) {
    _lastSocketPressureLog = _now();
    _writeLog(session, LogTag::health,
              "Windows socket resources are temporarily exhausted; pausing all automatic recoveries for 45s to "
              "prevent a project-wide restart storm: " +
                  errorText);
  }
}

bool ProcessSupervisor::_systemSocketPressureActive() const {
  // The pause ends by the clock alone. A deadline that has passed may stay set and counts as
  // inactive.
  return _socketPressureUntil && _now() < *_socketPressureUntil;
}

// ------------------------------------------------------------------- Serena

void ProcessSupervisor::_showSerenaPid(ProjectSession& session, int pid) {
  // Checks run repeatedly, so an unchanged pid is not published again.
  if (session.runtime.serenaPid() == pid) return;
  ProjectRuntimeChanges changes;
  changes.serenaState = ManagedProcessState::running;
  changes.serenaPid = pid;
  _publish(session, changes);
}

Task<bool> ProcessSupervisor::_isSerenaRunning(SessionRef session, SerenaCheck check) {
  auto life = _life.lifetime();
  bool up = co_await _checkSerenaRunning(session, check);
  _ensureAlive(life);
  // Must follow the check, which may have just found or dropped the discovered pid that decides
  // whether output is followed.
  _followAdoptedSerenaOutput(session);
  co_return up;
}

Task<bool> ProcessSupervisor::_checkSerenaRunning(SessionRef session, SerenaCheck check) {
  // A Serena that is not launched separately has no process of its own to watch, so it counts as
  // up and gives no reason for recovery.
  if (!session->profile.launchSerenaSeparately()) co_return true;
  auto life = _life.lifetime();
  // A copy, so that the steps below work with one set of settings even if the session's profile
  // changes during an await.
  const ProjectProfile profile = session->profile;
  bool alive = false;

  // The session's own child takes precedence over a pid found earlier, which is then dropped.
  if (_isAlive(session->serenaProcess)) {
    alive = true;
    _forgetSerena(*session, {.discoveredPid = true});
  } else if (session->discoveredSerenaPid && *session->discoveredSerenaPid >= 1) {
    const int pid = *session->discoveredSerenaPid;
    bool ok = false;
    // The system can give a pid to another process, so its link to the project is checked again
    // once the last verification is too old. In between, it is enough that the pid exists.
    if (_olderThan(session->serenaPidVerifiedAt, kSerenaPidRecheckInterval)) {
      auto checked = co_await settle(_processDiscovery.isSerenaPidForProject(pid, profile.projectPath()));
      _ensureAlive(life);
      // A lookup that fails counts the same as a pid that does not belong to the project.
      ok = checked.ok() && *checked.value;
      if (ok) session->serenaPidVerifiedAt = _now();
    } else {
      auto checked = co_await settle(_processDiscovery.pidExists(pid));
      _ensureAlive(life);
      ok = checked.ok() && *checked.value;
    }
    if (ok) {
      alive = true;
      _showSerenaPid(*session, pid);
    } else {
      _forgetSerena(*session, {.discoveredPid = true, .endpointAnswer = true, .endpointGrace = true});
    }
  }

  // Placed before the network steps, which would need more sockets. Reporting up for the length of
  // the pause keeps a shortage from being taken for a dead Serena.
  if (_systemSocketPressureActive()) co_return true;

  const std::string url = text::trim(profile.serenaMcpUrl());
  if (!url.empty() && !alive) {
    auto found = co_await settle(_processDiscovery.findSerenaPidForProject(url, profile.projectPath()));
    _ensureAlive(life);
    // The lookup can fail, or succeed without finding a pid, so both layers are checked before the
    // number is read.
    if (found.ok() && *found.value && **found.value >= 1) {
      const int pid = **found.value;
      session->discoveredSerenaPid = pid;
      session->serenaPidVerifiedAt = _now();
      alive = true;
      _showSerenaPid(*session, pid);
    } else if (found.ok()) {
      // Asked only if the lookup worked but found no Serena for this project. Some other listener
      // on the address counts as process evidence for the grace rules below, but its pid is not
      // stored because it was not matched to the project.
      auto listener = co_await settle(_processDiscovery.findListeningPidByAddress(url));
      _ensureAlive(life);
      if (listener.ok() && *listener.value && **listener.value >= 1) {
        auto exists = co_await settle(_processDiscovery.pidExists(**listener.value));
        _ensureAlive(life);
        if (exists.ok()) alive = *exists.value;
      }
    }
  }

  if (!url.empty() && qualifiedUrl(url)) {
    // A recent answer spares the probe unless the caller asks for one now. This reports up even
    // when no process was found above.
    if (!check.probeNow && session->serenaEndpointOkAt &&
        _now() - *session->serenaEndpointOkAt < kSerenaEndpointFreshness) {
      _forgetSerena(*session, kForgetSerenaFailures);
      co_return true;
    }
    auto probe = co_await settle(_probeSerenaHttp(url));
    _ensureAlive(life);
    if (probe.ok()) {
      session->serenaEndpointOkAt = _now();
      _forgetSerena(*session, kForgetSerenaFailures);
      if (!alive) {
        // Read before it is overwritten below, so that adoption is logged only when the pid
        // differs from the one already known.
        const std::optional<int> previous = session->discoveredSerenaPid;
        auto found = co_await settle(_processDiscovery.findSerenaPidForProject(url, profile.projectPath()));
        _ensureAlive(life);
        std::optional<int> pid = found.ok() ? *found.value : std::nullopt;
        session->discoveredSerenaPid = pid;
        if (pid) {
          session->serenaPidVerifiedAt = _now();
          if (pid != previous) {
            _writeLog(*session, LogTag::serena,
                      "Adopted persistent Serena endpoint " + url + " \u00b7 PID " + std::to_string(*pid));
          }
          _showSerenaPid(*session, *pid);
        }
      }
      // An answering endpoint is enough to count as up, even if no pid could be found for it.
      co_return true;
    }
    // Without this, the next check could still rely on the earlier answer and skip its probe.
    _forgetSerena(*session, {.endpointAnswer = true});
    if (_isSystemSocketPressure(probe.errorText())) {
      _armSystemSocketPressure(*session, probe.errorText());
      // A probe that failed for lack of sockets leaves before the failure counter is raised.
      co_return true;
    }
  } else if (url.empty() && alive) {
    // Without a URL there is no endpoint to judge, so a live process alone counts as up and the
    // old endpoint records are cleared.
    _forgetSerena(*session, {.endpointAnswer = true, .endpointGrace = true, .endpointFailures = true});
    co_return true;
  }

  // A failed check.
  const int n = ++session->serenaEndpointFailures;
  if (alive && check.allowGrace && check.allowLiveEndpointFailureGrace) {
    // Set only at the first failure of a run, so the grace period has a fixed start and further
    // failures do not extend it.
    if (!session->serenaEndpointFailingSince) session->serenaEndpointFailingSince = _now();
    if (n == 1) {
      _writeLog(*session, LogTag::health,
                "Serena process is alive but its HTTP endpoint is temporarily unresponsive; holding recovery for up "
                "to 90s because an active MCP tool can block the endpoint");
    }
    const auto failing = _now() - *session->serenaEndpointFailingSince;
    if (failing < kLiveProcessGrace) co_return true;
    _writeLog(*session, LogTag::recovery,
              "Serena process remained alive but its HTTP endpoint was unresponsive for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(failing).count()) +
                  "s; live-process grace expired and recovery is now allowed");
    // The start time is kept, so while the endpoint stays silent later checks of this kind also
    // report down instead of starting a new grace period.
    co_return false;
  }
  // The time-based grace does not apply here, so its start is cleared and a later run gets its
  // full length.
  _forgetSerena(*session, {.endpointGrace = true});
  if (n == 1) {
    _writeLog(*session, LogTag::health,
              alive ? "Serena process is alive but its HTTP endpoint is unresponsive; confirming before recovery"
                    : "Serena process/endpoint check failed once; confirming before recovery");
  }
  // With grace allowed, failures 1 and 2 still report up and failure 3 reports down. If process
  // evidence is required and none was found, the first failure already reports down.
  if (!check.allowGrace || (check.requireProcessEvidenceForGrace && !alive) || n >= 3) co_return false;
  co_return true;
}

// ------------------------------------------------------------------- tunnel

Task<bool> ProcessSupervisor::_isTunnelRunning(SessionRef session) {
  auto life = _life.lifetime();
  const ProjectProfile profile = session->profile;
  const std::optional<int> tracked = session->trackedTunnelPid();
  const bool trackedValid = tracked && *tracked >= 1;
  // Without the tunnel client there is no profile or health address to compare, so the tunnel is
  // up as long as its tracked pid exists.
  if (!_usesTunnelClient(profile)) {
    if (!trackedValid) co_return false;
    bool matches = co_await _pidMatchesSession(session, *tracked);
    co_return matches;
  }
  // An adopted tunnel is still searched for when its pid is missing. Without a pid or an adoption
  // there is nothing to confirm.
  if (!trackedValid && !session->tunnelAdopted) co_return false;

  bool matched = false;
  if (trackedValid) {
    matched = co_await _pidMatchesSession(session, *tracked);
    _ensureAlive(life);
  }
  // The tracked pid is gone or belongs to something else. A replacement is searched for first by
  // health address, then by profile name, and either result must pass _acceptTunnelCandidate.
  if (!matched) {
    std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session);
    _ensureAlive(life);
    if (!observed || text::isBlank(observed->healthAddress())) {
      // The first lookup gave no usable address, so a second one asks for rediscovery before the
      // address route is given up.
      observed = co_await _resolveObservedTunnelProfile(session, ObservedLookup::rediscover);
      _ensureAlive(life);
    }
    std::optional<int> accepted;
    if (observed && !text::isBlank(observed->healthAddress())) {
      // Whoever listens there now may be another profile's tunnel: it must
      // be this profile's before it is taken for it.
      std::optional<int> candidate = co_await _processDiscovery.findTunnelPidByAddress(observed->healthAddress());
      _ensureAlive(life);
      accepted = co_await _acceptTunnelCandidate(session, candidate);
      _ensureAlive(life);
    }
    if (!accepted) {
      std::optional<int> candidate = co_await _processDiscovery.findTunnelPidByProfileName(profile.tunnelProfile());
      _ensureAlive(life);
      accepted = co_await _acceptTunnelCandidate(session, candidate);
      _ensureAlive(life);
    }
    if (!accepted) {
      // Failures 1 and 2 still report up, and from the third on the result is down. The log lines
      // appear only at 1 and 3, so a lasting failure does not fill the log.
      const int n = ++session->identityFailures;
      if (n == 1)
        _writeLog(*session, LogTag::health, "Tunnel process identity check failed once; confirming before recovery");
      if (n == 3) {
        _writeLog(*session, LogTag::recovery,
                  "Tunnel process identity failed 3 consecutive checks for PID " + pidText(tracked) +
                      "; recovery is now allowed");
      }
      co_return n < 3;
    }
    session->tunnelAdopted = true;
    // The session now follows a tunnel that was found rather than started here, so the record of
    // the launched one must not remain beside it.
    session->launchedTunnel.reset();
    session->verifiedTunnelPid = accepted;
    session->tunnelVerifiedAt = _now();
    ProjectRuntimeChanges changes;
    changes.tunnelPid = *accepted;
    _publish(*session, changes);
    // Finding the tracked pid again is not logged as a change. If no pid was tracked, the message
    // shows "-" in its place.
    if (accepted != tracked) {
      _writeLog(*session, LogTag::manager,
                "Re-adopted canonical tunnel PID " + std::to_string(*accepted) + " for profile " +
                    profile.tunnelProfile() + " after tracked PID " + pidText(tracked) + " became stale");
    }
  }
  // Identity was confirmed, by the tracked pid or by a replacement, so only consecutive failures
  // add up to three. Health is judged separately from here on.
  session->identityFailures = 0;
  bool healthy = co_await _probeTunnelHealth(session);
  co_return healthy;
}

Task<std::optional<int>> ProcessSupervisor::_acceptTunnelCandidate(SessionRef session, std::optional<int> candidate) {
  if (!candidate || *candidate < 1) co_return std::nullopt;
  auto life = _life.lifetime();
  // A candidate passes the same test as a tracked pid, which also records it as verified when it
  // matches.
  bool matches = co_await _pidMatchesSession(session, *candidate);
  _ensureAlive(life);
  if (!matches) co_return std::nullopt;
  co_return candidate;
}

Task<bool> ProcessSupervisor::_pidMatchesSession(SessionRef session, int pid) {
  auto life = _life.lifetime();
  bool exists = false;
  if (pid >= 1) {
    exists = co_await _processDiscovery.pidExists(pid);
    _ensureAlive(life);
  }
  if (!exists) {
    // Only a verification of this very pid is dropped. A failed candidate leaves the record of
    // another pid untouched.
    if (session->verifiedTunnelPid == pid) {
      session->verifiedTunnelPid.reset();
      session->tunnelVerifiedAt.reset();
    }
    co_return false;
  }
  if (!_usesTunnelClient(session->profile)) co_return true;
  // The pid was already found to exist above, so the cache saves only the identity lookup and
  // cannot hide a process that has ended.
  if (session->verifiedTunnelPid == pid && !_olderThan(session->tunnelVerifiedAt, kTunnelIdentityCacheAge)) {
    co_return true;
  }
  bool matches = co_await _processDiscovery.isTunnelClientPidForProfile(pid, session->profile.tunnelProfile());
  _ensureAlive(life);
  if (matches) {
    session->verifiedTunnelPid = pid;
    // Pid and time are set and cleared together, since the cache test above reads them as a pair.
    session->tunnelVerifiedAt = _now();
  } else if (session->verifiedTunnelPid == pid) {
    session->verifiedTunnelPid.reset();
    session->tunnelVerifiedAt.reset();
  }
  co_return matches;
}

Task<bool> ProcessSupervisor::_probeTunnelHealth(SessionRef session) {
  if (!_usesTunnelClient(session->profile)) co_return true;
  // A tunnel launched a moment ago may not be ready yet. Returning before the probes also keeps
  // its startup from adding to the failure counts.
  if (session->tunnelLaunchedAt && _now() - *session->tunnelLaunchedAt < kTunnelStartupGrace) co_return true;
  auto life = _life.lifetime();
  std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session);
  _ensureAlive(life);
  if (!observed) {
    TunnelFailureConfirmation& confirmation = session->tunnelFailures;
    // An unresolved profile raises the same readiness count as a failed probe, so it carries over
    // into later checks. Its result is not used here, because this branch reports up in every
    // case.
    confirmation.notReady();
    const int n = confirmation.readinessFailures();
    if (n == 1 || confirmation.logsStillDegraded()) {
      _writeLog(*session, LogTag::health,
                "Tunnel profile unresolved (" + std::to_string(n) +
                    "); keeping the verified tunnel process alive because profile discovery alone is not a restart "
                    "signal");
    }
    co_return true;
  }
  TunnelProfile probed = co_await _observer->probeHealth(*observed);
  _ensureAlive(life);
  session->observedProfile = probed;

  if (probed.state() == TunnelProfileState::ready) {
    // A ready tunnel ends the run of local failures. What follows concerns only the control plane,
    // which has its own count.
    session->tunnelFailures.reset();
    ControlPlaneConfirmation& controlPlane = session->controlPlane;
    // The control plane is probed at its own pace, not at every health check, and one recorded
    // failure is enough to switch to the degraded interval.
    const auto interval = controlPlane.failures() >= 1 ? kDegradedControlPlaneProbeInterval
                                                       : kControlPlaneProbeInterval;
    if (session->lastControlPlaneProbeAt && _now() - *session->lastControlPlaneProbeAt < interval) co_return true;
    // Set before the await, so a probe that is slow or throws still counts towards the interval
    // and is not repeated at once.
    session->lastControlPlaneProbeAt = _now();
    TunnelControlPlaneProbeResult result = co_await _observer->probeControlPlane(probed);
    _ensureAlive(life);
    if (result.healthy) {
      if (controlPlane.failures() >= 1) {
        _writeLog(*session, LogTag::health,
                  "Control-plane connectivity recovered after " + std::to_string(controlPlane.failures()) +
                      " degraded probe(s)");
      }
      controlPlane.reset();
      co_return true;
    }
    // Only sessionGone reports down, and so leads to a tunnel restart. A suspected session waits
    // for another probe to confirm it, and a merely degraded control plane is logged at most.
    switch (controlPlane.failed(result.requiresRestart)) {
      case ControlPlaneConfirmation::Verdict::sessionSuspected:
        _writeLog(
            *session, LogTag::health,
            "Control-plane session appears invalid; confirming once before tunnel-only recovery: " + result.message);
        co_return true;
      case ControlPlaneConfirmation::Verdict::sessionGone:
        _writeLog(*session, LogTag::recovery,
                  "Control-plane session invalidation confirmed twice; restarting tunnel only while preserving "
                  "Serena: " +
                      result.message);
        co_return false;
      case ControlPlaneConfirmation::Verdict::degraded:
        break;
    }
    if (controlPlane.logsDegraded()) {
      _writeLog(*session, LogTag::health,
                "Control-plane probe degraded (" + std::to_string(controlPlane.failures()) +
                    "); no restart will be triggered while local tunnel readiness and process identity remain "
                    "healthy: " +
                    result.message);
    }
    co_return true;
  }

  TunnelFailureConfirmation& confirmation = session->tunnelFailures;
  // Counts this failure and tells whether there have been enough to ask for liveness. Until then
  // the tunnel counts as up without a second probe.
  const bool askLiveness = confirmation.notReady();
  // Read after notReady, so the number in the messages below includes the current failure.
  const int r = confirmation.readinessFailures();
  if (confirmation.logsReadinessDegraded()) {
    _writeLog(*session, LogTag::health,
              "Local tunnel readiness degraded (" + std::to_string(r) + "/" +
                  std::to_string(TunnelFailureConfirmation::kReadinessThreshold) + "): " + probed.lastMessage());
  }
  if (!askLiveness) co_return true;
  bool live = co_await _observer->probeLocalLiveness(probed);
  _ensureAlive(life);
  if (!live) {
    // A single failed liveness probe is not enough. The tunnel is reported down only when notLive
    // confirms the failure, and until then the check still reports up.
    const bool confirmed = confirmation.notLive();
    const int l = confirmation.livenessFailures();
    if (l == 1 || l == TunnelFailureConfirmation::kLivenessThreshold) {
      _writeLog(*session, LogTag::health,
                "Tunnel daemon liveness failed (" + std::to_string(l) + "/" +
                    std::to_string(TunnelFailureConfirmation::kLivenessThreshold) + ") after " + std::to_string(r) +
                    " readiness failures");
    }
    if (!confirmed) co_return true;
    _writeLog(*session, LogTag::recovery,
              "Hard tunnel failure confirmed: process identity still matched, /readyz failed " + std::to_string(r) +
                  " times and /healthz failed " + std::to_string(l) + " consecutive times");
    co_return false;
  }
  // The daemon answered, so the confirmation is told before the result is logged. The tunnel then
  // counts as up however long readiness has been failing.
  confirmation.live();
  if (confirmation.logsStillDegraded()) {
    _writeLog(*session, LogTag::health,
              "Tunnel /readyz remains degraded (" + std::to_string(r) +
                  ") but /healthz is live; holding recovery to avoid restarting a healthy daemon");
  }
  co_return true;
}

}  // namespace harbright
