// Sessions, publishing, start, adoption, stop and restart.

#include "services/supervisor/process_supervisor.h"

#include "core/async/delay.h"
#include "core/errors.h"
#include "core/text/text.h"
#include "services/processes/process_working_directory_policy.h"

namespace harbright {

std::optional<int> ProcessSupervisor::ProjectSession::knownSerenaPid() const {
  if (serenaProcess) return serenaProcess->pid;
  return discoveredSerenaPid;
}

// The pid can come from an adopted tunnel, which has no launchedTunnel, so it says what is tracked
// and not what is proven: _stopTunnelRuntime checks the identity before it ends anything by this
// pid.
std::optional<int> ProcessSupervisor::ProjectSession::trackedTunnelPid() const {
  if (runtime.tunnelPid()) return runtime.tunnelPid();
  return launchedTunnelPid();
}

ProcessSupervisor::ProcessSupervisor(OwnershipGuardService& guard, ProjectStore store, CredentialService& credentials)
    : ProcessSupervisor(guard, std::move(store), credentials, Options{}) {}

// Members are built in their declared order: _clock comes first because discovery, log and timer
// take it, and _store copies store before _log moves from it. Both copies share one update queue.
ProcessSupervisor::ProcessSupervisor(OwnershipGuardService& guard, ProjectStore store, CredentialService& credentials,
                                     Options options)
    : _clock(options.clock ? *options.clock : systemClock()),
      _guard(guard),
      _store(store),
      _credentials(credentials),
      _portRepair(std::move(options.portRepair)),
      _processDiscovery(_clock),
      _log(std::move(store), _clock),
      _monitorTimer(_clock) {
  // The observer is built in the body because its clock must be filled in first. _clock is a
  // reference, so this is the address of the clock itself and not of a member.
  if (!options.observer.clock) options.observer.clock = &_clock;
  _observer = std::make_unique<TunnelObserverService>(std::move(options.observer));
}

// The timer goes first so that no new monitor pass begins. Ending _life then makes operations that
// are still waiting throw CancelledError at their next _ensureAlive instead of going on with
// members that no longer exist.
ProcessSupervisor::~ProcessSupervisor() {
  _monitorTimer.cancel();
  _life.dispose();
  _observer->dispose();
}

// _life is not ended here, so an operation under way runs on to its end; _publish just drops what
// it reports from now on.
void ProcessSupervisor::dispose() {
  _disposed = true;
  _monitorTimer.cancel();
}

// Call this after each wait, before touching a member again. It is static and reads only the
// caller's own Lifetime, so the check itself works when the supervisor is already gone.
void ProcessSupervisor::_ensureAlive(const Lifetime& life) {
  if (!life.alive()) throw CancelledError();
}

// A time that was never set counts as old, so a check that has not run yet is due at once. The
// limit is inclusive: with an age of 45 s, a time exactly 45 s back is already older.
bool ProcessSupervisor::_olderThan(const std::optional<Instant>& at, std::chrono::milliseconds age) const {
  return !at || _now() - *at >= age;
}

std::optional<ProjectRuntime> ProcessSupervisor::runtimeOf(const std::string& projectId) const {
  auto session = _existingSession(projectId);
  if (!session) return std::nullopt;
  return session->runtime;
}

ProcessSupervisor::SessionRef ProcessSupervisor::_existingSession(const std::string& id) const {
  auto it = _sessions.find(id);
  return it == _sessions.end() ? nullptr : it->second;
}

// An existing session comes back with the profile it had; _userOperation is what hands it the
// newer one. A new session goes into both the map and the order list, and forget has to take it
// out of both.
ProcessSupervisor::SessionRef ProcessSupervisor::_session(const ProjectProfile& profile) {
  if (auto existing = _existingSession(profile.id())) return existing;
  auto session = std::make_shared<ProjectSession>(profile);
  _sessions.emplace(profile.id(), session);
  _sessionOrder.push_back(session);
  return session;
}

// Only the file name counts, in any letter case and with either kind of slash:
// "C:\Tools\Tunnel-Client.exe" becomes "tunnel-client.exe" and matches. The answer decides whether
// the tunnel can be identified by its profile, which discovery, port repair and the wider search
// of _stopTunnelRuntime rely on.
bool ProcessSupervisor::_usesTunnelClient(const ProjectProfile& profile) {
  std::string executable = text::trim(profile.tunnelExecutable());
  for (char& c : executable) {
    if (c == '\\') c = '/';
  }
  auto slash = executable.rfind('/');
  if (slash != std::string::npos) executable = executable.substr(slash + 1);
  executable = text::toLower(executable);
  return executable == "tunnel-client" || executable == "tunnel-client.exe";
}

void ProcessSupervisor::_writeLog(const ProjectSession& session, std::string_view tag, const std::string& text) {
  _log.append(session.profile, tag, text);
}

// After dispose or forget the runtime is not even updated, so the session keeps its last published
// state. Otherwise the changes are merged first, and both the event and the log line are taken
// from the merged runtime.
void ProcessSupervisor::_publish(ProjectSession& session, const ProjectRuntimeChanges& changes) {
  if (_disposed || session.forgotten) return;
  session.runtime = session.runtime.copyWith(changes);
  _events.emit(ProjectRuntimeEvent(session.profile.id(), session.runtime));
  _writeLog(session, LogTag::manager, session.runtime.lastMessage());
}

// ---------------------------------------------------------------- operations

Task<bool> ProcessSupervisor::start(ProjectProfile profile) { return _start(std::move(profile), StartedBy::user); }

// The local reference keeps the session alive through the erasing, and an operation under way
// holds its own. Its busy flag stays with the old session, so a later start of the same project
// gets a fresh one and is not dropped because of it.
void ProcessSupervisor::forget(const std::string& projectId) {
  SessionRef session = _existingSession(projectId);
  if (!session) return;
  session->forgotten = true;
  session->stopped = true;
  session->adoptedSerenaOutput.reset();
  ++session->userOperations;  // a monitor pass under way leaves it alone
  _sessions.erase(projectId);
  std::erase(_sessionOrder, session);
}

void ProcessSupervisor::updateProfile(const ProjectProfile& profile) {
  if (SessionRef session = _existingSession(profile.id())) session->profile = profile;
}

// Publishes before it throws, because restart has already shown both sides as restarting: the
// tunnel goes back to running and Serena to the state the caller noted beforehand. _userOperation
// catches the error, clears busy and passes it on.
void ProcessSupervisor::_failUnidentifiedStop(ProjectSession& session, ManagedProcessState serenaState) {
  ProjectRuntimeChanges changes;
  changes.serenaState = serenaState;
  changes.tunnelState = ManagedProcessState::running;
  changes.lastMessage = kUnidentifiedTunnelOwner;
  _publish(session, changes);
  throw AppError("Could not stop " + session.profile.name() + ": " + kUnidentifiedTunnelOwner);
}

// A dropped start does not end the loop, nor does a Serena or tunnel that fails in the pipeline,
// as _startPipeline publishes that instead of throwing. What does end it is an error from the
// ownership guard or from the steps before the pipeline.
Task<void> ProcessSupervisor::startAll(std::vector<ProjectProfile> profiles) {
  auto life = _life.lifetime();
  for (auto& profile : profiles) {
    co_await _start(profile, StartedBy::user);
    _ensureAlive(life);
  }
}

Task<void> ProcessSupervisor::autoStart(std::vector<ProjectProfile> profiles) {
  auto life = _life.lifetime();
  for (auto& profile : profiles) {
    if (!profile.autoStart()) continue;
    co_await _start(profile, StartedBy::autoStart);
    _ensureAlive(life);
  }
}

// A project without a session is passed over, since stop just gives false for it. A stop that
// throws, for example over an unidentified tunnel, leaves the loop before the profiles after it
// are reached.
Task<void> ProcessSupervisor::stopAll(std::vector<ProjectProfile> profiles) {
  auto life = _life.lifetime();
  for (auto& profile : profiles) {
    co_await stop(profile);
    _ensureAlive(life);
  }
}

Task<bool> ProcessSupervisor::_userOperation(ProjectProfile profile, UserOperation kind,
                                             std::function<Task<void>(SessionRef)> steps) {
  auto life = _life.lifetime();
  co_await _guard.ensureExclusiveOwnership();
  _ensureAlive(life);
  // Looked up only after the guard's wait, as the session may have been created or forgotten
  // meanwhile.
  SessionRef session = kind.createsSession ? _session(profile) : _existingSession(profile.id());
  if (!session) co_return false;
  // Done before the busy check, so even a start that is dropped leaves its newer profile with the
  // session.
  if (kind.createsSession) session->profile = profile;
  // There is no wait between this test and setting busy, so on the single loop two requests cannot
  // both get through.
  if (session->busy) co_return false;
  session->busy = true;
  // Set before the steps run, so that recovery already knows the user's wish while they wait. It
  // is not turned back on failure: a failed stop still counts as stopped, and a failed start as
  // started.
  session->stopped = kind.stopsProject;
  ++session->userOperations;
  // The error is held back until busy is cleared; thrown straight through, it would leave the
  // project busy and every later request dropped. No _ensureAlive is needed after this wait,
  // because only the shared session is touched and no member.
  auto outcome = co_await settle(steps(session));
  session->busy = false;
  if (!outcome.ok()) std::rethrow_exception(outcome.error);
  co_return true;
}

Task<bool> ProcessSupervisor::_start(ProjectProfile profile, StartedBy by) {
  return _userOperation(std::move(profile), {.createsSession = true},
                        [this, by](SessionRef session) { return _startSteps(std::move(session), by); });
}

Task<void> ProcessSupervisor::_startSteps(SessionRef session, StartedBy by) {
  auto life = _life.lifetime();
  const bool isAutomatic = by == StartedBy::autoStart;
  const bool separate = session->profile.launchSerenaSeparately();
  // Stays true when Serena is left to the tunnel profile, so that the tunnel alone then decides
  // whether anything must be started.
  bool serenaUp = true;
  if (separate) {
    serenaUp = co_await _isSerenaRunning(
        session, SerenaCheck{.allowGrace = isAutomatic, .requireProcessEvidenceForGrace = isAutomatic});
    _ensureAlive(life);
  }
  // A tunnel is kept or adopted only when its Serena is up; otherwise both are replaced. Example:
  // with a separate Serena running and no tunnel, adoption finds nothing, the Serena is left alone
  // and the pipeline launches just the tunnel.
  if (serenaUp) {
    bool tunnelUp = co_await _isTunnelRunning(session);
    _ensureAlive(life);
    if (tunnelUp) {
      ProjectRuntimeChanges changes;
      changes.serenaState = ManagedProcessState::running;
      changes.serenaPid = session->knownSerenaPid();
      changes.tunnelState = ManagedProcessState::running;
      changes.lastMessage = "Already running";
      _publish(*session, changes);
      co_return;
    }
    bool adopted = co_await _tryAdoptExistingTunnel(session);
    _ensureAlive(life);
    if (adopted) co_return;
  }
  // Unlike stop, a start goes on when this gives false: the launch that follows tries to repair a
  // blocked port.
  co_await _stopTunnelRuntime(session);
  _ensureAlive(life);
  if (separate && !serenaUp) {
    co_await _stopSerenaRuntime(session);
    _ensureAlive(life);
  }
  // Must come after the stop, which reads launchedTunnel and the tracked pid to find what to end.
  _forgetTunnel(*session);
  co_await _startPipeline(session, {.preserveExistingSerena = separate && serenaUp});
}

// ------------------------------------------------------------------ pipeline

void ProcessSupervisor::_validate(const ProjectProfile& profile) {
  if (text::trim(profile.name()).empty()) throw StateError("Project name is required.");
  if (text::trim(profile.tunnelExecutable()).empty()) throw StateError("Tunnel executable is required.");
  if (text::trim(profile.tunnelProfile()).empty()) throw StateError("Tunnel profile is required.");
  // Needed only when we launch Serena ourselves. As with the other fields, blanks alone count as
  // empty, and the error ends up as the failed state that _startPipeline publishes.
  if (profile.launchSerenaSeparately() && text::trim(profile.serenaExecutable()).empty()) {
    throw StateError("Serena executable is required.");
  }
}

// Turns a failing pipeline into a published state instead of an error, so start and restart give
// true even when the tunnel did not come up; the runtime tells the difference. A cancelled
// pipeline publishes nothing, nor does one whose supervisor is gone.
Task<void> ProcessSupervisor::_startPipeline(SessionRef session, PipelineStart start) {
  auto life = _life.lifetime();
  auto outcome = co_await settle(_pipelineSteps(session, start));
  if (outcome.ok() || isCancellation(outcome.error) || !life.alive()) co_return;
  const std::string text = outcome.errorText();
  ProjectRuntimeChanges changes;
  changes.tunnelState = ManagedProcessState::failed;
  // Every caller stopped the old tunnel first: a pid left here is stale and
  // would only hold the monitor on identity checks.
  if (!session->launchedTunnel) changes.clearTunnelPid = true;
  // With a Serena pid known, the failure is taken as the tunnel's and Serena keeps its last
  // published state. Without one, for instance when its executable could not be started, Serena is
  // shown as failed too.
  if (session->profile.launchSerenaSeparately() && !session->knownSerenaPid()) {
    changes.serenaState = ManagedProcessState::failed;
  }
  changes.lastMessage = text;
  _publish(*session, changes);
  _writeLog(*session, LogTag::error, text);
}

Task<void> ProcessSupervisor::_pipelineSteps(SessionRef session, PipelineStart start) {
  auto life = _life.lifetime();
  const bool isRestart = start.isRestart;
  // A copy and not a reference, since updateProfile can replace the session's profile during any
  // wait below.
  const ProjectProfile profile = session->profile;
  _validate(profile);
  const std::string url = text::trim(profile.serenaMcpUrl());

  // The base runtime keeps the current run's start time.
  ProjectRuntimeChanges base;
  // stop clears the start time and restart does not: a project started at 9:00 and restarted at
  // 10:00 still shows 9:00, while one stopped and started again shows the new time.
  base.startedAt = session->runtime.startedAt() ? *session->runtime.startedAt() : _clock.wallNow();

  if (!profile.launchSerenaSeparately()) {
    ProjectRuntimeChanges changes = _serenaWithoutPid(ManagedProcessState::running);
    changes.startedAt = base.startedAt;
    changes.lastMessage = "Serena MCP delegated to tunnel-client profile";
    _publish(*session, changes);
  } else if (start.preserveExistingSerena) {
    // Checked again without grace, because the start may have accepted Serena on grace and
    // stopping the old tunnel took time. A tunnel launched now would have no server behind it.
    bool up = co_await _isSerenaRunning(session, SerenaCheck{.allowGrace = false});
    _ensureAlive(life);
    if (!up) throw StateError("Existing Serena endpoint became unavailable before tunnel startup.");
    ProjectRuntimeChanges changes = base;
    changes.serenaState = ManagedProcessState::running;
    changes.serenaPid = session->knownSerenaPid();
    std::string message = "Using existing persistent Serena MCP";
    if (auto pid = session->knownSerenaPid()) message += " \u00b7 PID " + std::to_string(*pid);
    changes.lastMessage = message;
    _publish(*session, changes);
    if (!url.empty()) {
      co_await _waitForSerenaEndpoint(session, url);
      _ensureAlive(life);
    }
  } else {
    ProjectRuntimeChanges changes = base;
    changes.serenaState = isRestart ? ManagedProcessState::restarting : ManagedProcessState::starting;
    changes.lastMessage = isRestart ? "Restarting Serena MCP" : "Starting Serena MCP";
    _publish(*session, changes);
    if (!url.empty()) {
      // An earlier Serena of this project may still serve the URL, and the new one could not take
      // its place there. The project path goes into both the search and the ending, so that the
      // Serena of another project is not the target.
      std::optional<int> stale = co_await _processDiscovery.findSerenaPidForProject(url, profile.projectPath());
      _ensureAlive(life);
      if (stale) {
        _writeLog(*session, LogTag::serena, "Cleaning stale Serena PID " + std::to_string(*stale) + " before startup");
        co_await _processDiscovery.terminateSerenaTreeForProject(*stale, profile.projectPath());
        _ensureAlive(life);
        co_await delay(250, life, _clock);
      }
    }
    auto child = _startManaged(session, profile.serenaExecutable(), _splitArguments(profile.serenaArguments()));
    // A new Serena: nothing known of an earlier one holds for it (the
    // child slot is taken over just below).
    _forgetSerena(*session,
                  {.discoveredPid = true, .endpointAnswer = true, .endpointGrace = true, .endpointFailures = true});
    session->serenaProcess = child;
    ProjectRuntimeChanges started;
    started.serenaState = ManagedProcessState::running;
    started.serenaPid = child->pid;
    _publish(*session, started);
    if (profile.startupDelaySeconds() > 0) {
      // Capped at one day, which is 86,400,000 ms and fits the 32-bit delay. Uncapped, values from
      // 4,294,968 s upwards would wrap round to a short wait.
      const int64_t seconds = std::min<int64_t>(profile.startupDelaySeconds(), 24 * 3600);
      co_await delay(static_cast<uint32_t>(seconds * 1000), life, _clock);
    }
    // The child may have ended during the delay. Without a URL there is no endpoint wait below, so
    // this is the last check before the tunnel.
    if (!_isAlive(child)) throw StateError("Serena exited before tunnel startup.");
    if (!url.empty()) {
      co_await _waitForSerenaEndpoint(session, url);
      _ensureAlive(life);
      // The process that serves the URL need not be the child, as the executable may start the
      // server as a process of its own. The pid found here lets _stopSerenaRuntime end that one as
      // well as the child.
      std::optional<int> listening = co_await _processDiscovery.findSerenaPidForProject(url, profile.projectPath());
      _ensureAlive(life);
      if (listening) {
        session->discoveredSerenaPid = listening;
        session->serenaPidVerifiedAt = _now();
        ProjectRuntimeChanges found;
        found.serenaState = ManagedProcessState::running;
        found.serenaPid = *listening;
        _publish(*session, found);
      }
    }
  }

  // The tunnel.
  std::vector<std::string> arguments = _expandArguments(profile.tunnelArguments(), profile.tunnelProfile());
  {
    ProjectRuntimeChanges changes;
    changes.tunnelState = isRestart ? ManagedProcessState::restarting : ManagedProcessState::starting;
    changes.lastMessage = isRestart ? "Restarting tunnel-client" : "Starting tunnel-client";
    // Published ahead of the launch, which first waits for the credential, the tunnel discovery
    // and a possible port repair.
    _publish(*session, changes);
  }
  LaunchedProcess launched = co_await _launchTunnel(session, arguments);
  _ensureAlive(life);

  ProjectRuntimeChanges running;
  running.tunnelState = ManagedProcessState::running;
  running.tunnelPid = launched.pid;
  std::string message = "Running - Tunnel PID " + std::to_string(launched.pid);
  if (!profile.launchSerenaSeparately()) {
    message += ", MCP managed by tunnel profile";
  } else {
    auto serenaPid = session->knownSerenaPid();
    // A Serena that answers but whose process was not found has no pid, which gives for example
    // "Running - Tunnel PID 4100, Serena PID external".
    message += ", Serena PID " + (serenaPid ? std::to_string(*serenaPid) : std::string("external"));
    running.serenaState = ManagedProcessState::running;
    running.serenaPid = serenaPid;
  }
  running.lastMessage = message;
  _publish(*session, running);
}

Task<LaunchedProcess> ProcessSupervisor::_launchTunnel(SessionRef session, std::vector<std::string> arguments) {
  auto life = _life.lifetime();
  const ProjectProfile profile = session->profile;
  auto environment = co_await _tunnelEnvironment(profile.runtimeCredentialId());
  _ensureAlive(life);
  LaunchedProcess launched = co_await _startDetachedTunnel(session, profile.tunnelExecutable(), arguments, environment);
  _ensureAlive(life);
  // Tracked only once the launch has succeeded. If it throws, launchedTunnel stays empty, and
  // _startPipeline takes that as the sign to clear the shown pid.
  session->launchedTunnel = launched;
  session->verifiedTunnelPid = launched.pid;
  session->tunnelVerifiedAt = _now();
  session->tunnelLaunchedAt = _now();
  session->tunnelAdopted = false;
  co_return launched;
}

// ------------------------------------------------------------------ adoption

Task<bool> ProcessSupervisor::_tryAdoptExistingTunnel(SessionRef session) {
  auto life = _life.lifetime();
  TunnelObserverResult observed = co_await _observer->discover();
  _ensureAlive(life);
  const ProjectProfile& profile = session->profile;
  const std::string wanted = text::profileKey(profile.tunnelProfile());
  std::optional<TunnelProfile> match;
  for (const auto& candidate : observed.profiles) {
    if (text::profileKey(candidate.name()) == wanted) {
      match = candidate;
      break;
    }
  }
  // Nothing in the session has changed up to here, so a refusal leaves the start free to go on
  // with stopping and launching.
  if (!match || match->state() != TunnelProfileState::ready) co_return false;

  // The pid that the profile reports is preferred, then the process found at its health address.
  // Neither may turn up; the tunnel is adopted all the same, and a later stop has to identify its
  // process by itself.
  std::optional<int> pid;
  if (match->pid() && *match->pid() >= 1) {
    pid = static_cast<int>(*match->pid());
  } else if (!text::isBlank(match->healthAddress())) {
    pid = co_await _processDiscovery.findTunnelPidForProfile(match->healthAddress(), profile.tunnelProfile());
    _ensureAlive(life);
  }

  // No wait follows from here on, so other work on the loop cannot see a half-adopted session.
  // launchedTunnel is dropped because trackedTunnelPid would otherwise fall back to an earlier
  // launch when the adopted tunnel has no pid.
  session->tunnelAdopted = true;
  session->verifiedTunnelPid = pid;
  session->tunnelVerifiedAt = _now();
  session->launchedTunnel.reset();
  if (!profile.launchSerenaSeparately()) _forgetSerena(*session, kForgetSerenaProcess);
  session->observedProfile = match;
  session->identityFailures = 0;
  session->tunnelFailures.clearReadiness();
  session->controlPlane.clearFailures();

  std::string adopted = "Adopted existing tunnel profile " + match->name();
  if (pid) adopted += " \u00b7 PID " + std::to_string(*pid);
  std::string message = adopted;
  ProjectRuntimeChanges changes;
  if (profile.launchSerenaSeparately()) {
    changes.serenaState = ManagedProcessState::running;
    changes.serenaPid = session->knownSerenaPid();
    if (auto serenaPid = session->knownSerenaPid()) message += " \u00b7 Serena PID " + std::to_string(*serenaPid);
  } else {
    changes = _serenaWithoutPid(ManagedProcessState::running);
  }
  changes.tunnelState = ManagedProcessState::running;
  if (pid) {
    changes.tunnelPid = pid;
  } else {
    changes.clearTunnelPid = true;
  }
  if (!session->runtime.startedAt()) changes.startedAt = _clock.wallNow();
  changes.lastMessage = message;
  _publish(*session, changes);
  _writeLog(*session, LogTag::manager, adopted);
  co_return true;
}

Task<std::optional<TunnelProfile>> ProcessSupervisor::_resolveObservedTunnelProfile(SessionRef session,
                                                                                    ObservedLookup lookup) {
  if (lookup == ObservedLookup::cached && session->observedProfile) co_return session->observedProfile;
  auto life = _life.lifetime();
  TunnelObserverResult observed = co_await _observer->discover();
  _ensureAlive(life);
  const std::string wanted = text::profileKey(session->profile.tunnelProfile());
  std::optional<TunnelProfile> match;
  for (const auto& candidate : observed.profiles) {
    if (text::profileKey(candidate.name()) == wanted) {
      match = candidate;
      break;
    }
  }
  // Stored even when nothing matched, so that a profile which has disappeared does not linger as
  // the cached answer.
  session->observedProfile = match;
  co_return match;
}

// ------------------------------------------------------------- tunnel launch

Task<LaunchedProcess> ProcessSupervisor::_startDetachedTunnel(
    SessionRef session, std::string executable, std::vector<std::string> arguments,
    std::optional<std::map<std::string, std::string>> environment) {
  auto life = _life.lifetime();
  const ProjectProfile profile = session->profile;
  if (_usesTunnelClient(profile)) {
    // Discovered anew, because the repair has to judge the port the profile has now and not the
    // one in the cache.
    std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session, ObservedLookup::rediscover);
    _ensureAlive(life);
    if (observed) {
      std::optional<TunnelAdminPortRepairResult> repaired = co_await _portRepair.repairIfBlocked(*observed);
      _ensureAlive(life);
      if (repaired) {
        // Replaces the profile with the old port, so that cached lookups from now on use the new
        // one.
        session->observedProfile = repaired->profile;
        _writeLog(*session, LogTag::recovery,
                  "Automatically repaired tunnel Admin/Health port " + std::to_string(repaired->previousPort) + " -> " +
                      std::to_string(repaired->port) + " for " + repaired->profile.name() +
                      "; Serena MCP URL unchanged");
      }
    }
  }
  const std::string directory = ProcessWorkingDirectoryPolicy::forLongRunningChild(profile.workingDirectory(),
                                                                                   profile.projectPath());
  LaunchedProcess launched = DetachedProcessLauncher::start(executable, arguments, environment, directory);
  // The environment (and with it the key) is never part of this line.
  _writeLog(*session, LogTag::tunnel,
            "[hidden detached] > " + executable + " " + text::join(arguments, " ") + " \u00b7 PID " +
                std::to_string(launched.pid));
  co_return launched;
}

Task<std::optional<std::map<std::string, std::string>>> ProcessSupervisor::_tunnelEnvironment(
    std::string credentialId) {
  // No credential chosen means no extra variables and is not an error. A chosen one that gives no
  // secret stops the launch instead of starting the tunnel without its key.
  if (text::isBlank(credentialId)) co_return std::nullopt;
  auto life = _life.lifetime();
  std::optional<std::string> secret = co_await _credentials.resolveSecret(credentialId);
  _ensureAlive(life);
  if (!secret) throw StateError("The selected runtime credential could not be read.");
  // Set over the inherited environment by the launcher.
  co_return std::map<std::string, std::string>{{"CONTROL_PLANE_API_KEY", *secret}};
}

// --------------------------------------------------------------- stop, restart

Task<bool> ProcessSupervisor::stop(ProjectProfile profile) {
  // The given profile only says whether Serena is ours to stop; the session
  // keeps the one last started.
  const ProjectProfile given = profile;
  return _userOperation(std::move(profile), {.stopsProject = true},
                        [this, given](SessionRef session) { return _stopSteps(std::move(session), given); });
}

// The tunnel goes first: if its owner cannot be identified, the throw comes before Serena is
// touched and both keep running. Tracking is dropped last, as both stops read it.
Task<void> ProcessSupervisor::_stopRuntime(SessionRef session, ManagedProcessState serenaBefore, bool stopSerena,
                                           SerenaForget forget) {
  auto life = _life.lifetime();
  bool ended = co_await _stopTunnelRuntime(session);
  _ensureAlive(life);
  if (!ended) _failUnidentifiedStop(*session, serenaBefore);
  if (stopSerena) {
    co_await _stopSerenaRuntime(session);
    _ensureAlive(life);
  }
  _forgetRuntimeProcesses(*session, forget);
}

Task<void> ProcessSupervisor::_stopSteps(SessionRef session, ProjectProfile given) {
  auto life = _life.lifetime();
  // When Serena is ours, _stopSerenaRuntime has already forgotten everything about it. When it is
  // not, its process is left running and only the tracking goes, with the count of endpoint
  // failures kept.
  co_await _stopRuntime(session, session->runtime.serenaState(), given.launchSerenaSeparately(), kForgetSerenaProcess);
  _ensureAlive(life);
  ProjectRuntimeChanges changes = _serenaWithoutPid(ManagedProcessState::stopped);
  changes.tunnelState = ManagedProcessState::stopped;
  changes.clearTunnelPid = true;
  changes.clearStartedAt = true;
  changes.lastMessage = "Stopped by user";
  _publish(*session, changes);
}

Task<bool> ProcessSupervisor::restart(ProjectProfile profile) {
  const ProjectProfile given = profile;
  return _userOperation(std::move(profile), {.createsSession = true},
                        [this, given](SessionRef session) { return _restartSteps(std::move(session), given); });
}

Task<void> ProcessSupervisor::_restartSteps(SessionRef session, ProjectProfile given) {
  auto life = _life.lifetime();
  // Read before the publish below overwrites it; otherwise an unidentified tunnel would leave
  // Serena shown as restarting.
  const ManagedProcessState serenaBefore = session->runtime.serenaState();
  ProjectRuntimeChanges changes;
  changes.serenaState = ManagedProcessState::restarting;
  changes.tunnelState = ManagedProcessState::restarting;
  changes.lastMessage = "Restarting";
  _publish(*session, changes);
  co_await _stopRuntime(session, serenaBefore, given.launchSerenaSeparately(), kForgetSerenaProcess);
  _ensureAlive(life);
  co_await _startPipeline(session, {.isRestart = true});
}

Task<bool> ProcessSupervisor::_stopTunnelRuntime(SessionRef session) {
  auto life = _life.lifetime();
  const ProjectProfile profile = session->profile;
  const std::optional<int> tracked = session->trackedTunnelPid();
  // Such a program cannot be matched to a profile, so the pid must equal that of our own launch,
  // and the whole launch record is passed on, start time included. For anything else nothing is
  // ended and the result is still true.
  if (!_usesTunnelClient(profile)) {
    // Another tunnel program: only the process we launched ourselves.
    if (tracked && session->launchedTunnel && *tracked == session->launchedTunnel->pid) {
      co_await _processDiscovery.terminateOwnedTree(*session->launchedTunnel);
    }
    co_return true;
  }
  std::optional<TunnelProfile> observed;
  std::optional<int> target;
  if (tracked) {
    // The system can give the pid of an ended tunnel to another program, so a tracked pid is a
    // target only while it still belongs to this profile's client.
    bool matches = co_await _processDiscovery.isTunnelClientPidForProfile(*tracked, profile.tunnelProfile());
    _ensureAlive(life);
    if (matches) target = tracked;
  }
  // Without a usable tracked pid the search widens, first to the process at the observed health
  // address and then to any client running with this profile name.
  if (!target) {
    observed = co_await _resolveObservedTunnelProfile(session, ObservedLookup::rediscover);
    _ensureAlive(life);
    if (observed && !text::isBlank(observed->healthAddress())) {
      target = co_await _processDiscovery.findTunnelPidForProfile(observed->healthAddress(), profile.tunnelProfile());
      _ensureAlive(life);
    }
    if (!target) {
      target = co_await _processDiscovery.findTunnelPidByProfileName(profile.tunnelProfile());
      _ensureAlive(life);
    }
  }
  if (!target) {
    // No process and no ready profile means that there is nothing left to stop, which counts as
    // success.
    if (!observed || !observed->isReady()) co_return true;
    // Discovery keeps a ready profile ready through one failed probe; only
    // an answer from the address now shows that something still runs there.
    TunnelProfile answered = co_await _observer->probeHealth(*observed);
    _ensureAlive(life);
    session->observedProfile = answered;
    if (!answered.isReady()) co_return true;
    // Another profile's tunnel client on the address is known not to be
    // ours: our tunnel is gone (the start repairs the blocked port).  Only a
    // ready answer that no tunnel client owns is unidentified.
    std::optional<int> holder = co_await _processDiscovery.findTunnelPidByAddress(observed->healthAddress());
    _ensureAlive(life);
    // For example, another profile's client with pid 4100 on the address gives true and the stop
    // goes on; no client there gives false, and _stopRuntime fails the operation.
    co_return holder.has_value();
  }
  co_await _processDiscovery.terminateTreeForProfile(*target, profile.tunnelProfile());
  co_return true;
}

Task<void> ProcessSupervisor::_stopSerenaRuntime(SessionRef session) {
  auto life = _life.lifetime();
  const ProjectProfile profile = session->profile;
  std::optional<int> candidate = session->discoveredSerenaPid;
  const std::string url = text::trim(profile.serenaMcpUrl());
  if (!url.empty()) {
    std::optional<int> found = co_await _processDiscovery.findSerenaPidForProject(url, profile.projectPath());
    _ensureAlive(life);
    // The process serving the URL now outranks the remembered pid, which may be out of date.
    if (found) candidate = found;
  }
  co_await _stopProcess(session->serenaProcess);
  _ensureAlive(life);
  if (candidate && *candidate >= 1) {
    // Asked only after the child was stopped, since that may have ended the candidate too and its
    // pid may no longer be this project's Serena.
    bool matches = co_await _processDiscovery.isSerenaPidForProject(*candidate, profile.projectPath());
    _ensureAlive(life);
    if (matches) {
      // An error from ending the discovered process is dropped, so the forgetting below still
      // happens and the operation goes on.
      auto ended = co_await settle(_processDiscovery.terminateSerenaTreeForProject(*candidate, profile.projectPath()));
      _ensureAlive(life);
      (void)ended;
    }
  }
  _forgetSerena(*session, kForgetAllSerena);
}

void ProcessSupervisor::_forgetSerena(ProjectSession& session, SerenaForget what) {
  if (what.child) {
    session.serenaProcess.reset();
    session.adoptedSerenaOutput.reset();
  }
  // The pid and the time of its check go together, so that an old check cannot vouch for a pid
  // found later.
  if (what.discoveredPid) {
    session.discoveredSerenaPid.reset();
    session.serenaPidVerifiedAt.reset();
  }
  if (what.endpointAnswer) session.serenaEndpointOkAt.reset();
  if (what.endpointGrace) session.serenaEndpointFailingSince.reset();
  if (what.endpointFailures) session.serenaEndpointFailures = 0;
}

ProjectRuntimeChanges ProcessSupervisor::_serenaWithoutPid(ManagedProcessState state) {
  ProjectRuntimeChanges changes;
  changes.serenaState = state;
  changes.clearSerenaPid = true;
  return changes;
}

void ProcessSupervisor::_forgetRuntimeProcesses(ProjectSession& session, SerenaForget serena) {
  _forgetSerena(session, serena);
  _forgetTunnel(session);
}

// The runtime still holds the tunnel pid afterwards, and trackedTunnelPid reads that one first.
// Callers therefore publish a cleared or new pid next, as _stopSteps and the pipeline do.
void ProcessSupervisor::_forgetTunnel(ProjectSession& session) {
  session.launchedTunnel.reset();
  session.tunnelAdopted = false;
  _resetTunnelHealthState(session);
}

// The emptied times count as old in _olderThan, so nothing learned about the previous tunnel
// delays a check of the next one.
void ProcessSupervisor::_resetTunnelHealthState(ProjectSession& session) {
  session.verifiedTunnelPid.reset();
  session.tunnelVerifiedAt.reset();
  session.observedProfile.reset();
  session.lastControlPlaneProbeAt.reset();
  session.identityFailures = 0;
  session.tunnelFailures.reset();
  session.controlPlane.reset();
}

}  // namespace harbright
