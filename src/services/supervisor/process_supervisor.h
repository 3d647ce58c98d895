#pragma once

// Runs the managed projects: each project's Serena MCP server as our own
// child (when the project asks for it) and its tunnel client as a detached
// process; adopts a tunnel that already runs, stops and restarts both,
// publishes every runtime change and writes the project's log.
//
// Everything runs on the main loop.  Per project one operation runs at a
// time (`busy`); a second request is dropped, not queued.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/async/event_stream.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/async/timer.h"
#include "core/process/output_file.h"
#include "core/process/process.h"
#include "models/project_profile.h"
#include "models/project_runtime.h"
#include "models/tunnel_profile.h"
#include "services/processes/detached_process_launcher.h"
#include "services/processes/ownership_guard_service.h"
#include "services/processes/process_discovery_service.h"
#include "services/store/credential_service.h"
#include "services/store/project_log.h"
#include "services/store/project_store.h"
#include "services/supervisor/recovery_decision.h"
#include "services/tunnel/tunnel_admin_port_repair_service.h"
#include "services/tunnel/tunnel_observer_service.h"
#include "utils/tunnel_failure_confirmation.h"

namespace harbright {

class ProcessSupervisor {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  struct Options {
    Clock* clock = nullptr;  // systemClock() when null
    // The supervisor's own observer; its clock is the supervisor's when unset.
    TunnelObserverService::Options observer;
    TunnelAdminPortRepairService::Options portRepair;
  };

  // guard and credentials must outlive the supervisor.
  ProcessSupervisor(OwnershipGuardService& guard, ProjectStore store, CredentialService& credentials);
  ProcessSupervisor(OwnershipGuardService& guard, ProjectStore store, CredentialService& credentials, Options options);
  ~ProcessSupervisor();
  ProcessSupervisor(const ProcessSupervisor&) = delete;
  ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

  // start, stop and restart give false when the request was dropped: the
  // project was busy with another operation, or (stop) it has no session.
  // runtimeOf tells the two apart.
  Task<bool> start(ProjectProfile profile);
  // One after another; a failure ends the loop and reaches the caller.
  Task<void> startAll(std::vector<ProjectProfile> profiles);
  // Only the profiles marked for automatic start.
  Task<void> autoStart(std::vector<ProjectProfile> profiles);
  // A tunnel whose owning process cannot be identified is not ended: the
  // runtime keeps it running with kUnidentifiedTunnelOwner, and the stop
  // (or restart, or recovery) fails with "Could not stop <name>: " and that
  // text.
  Task<bool> stop(ProjectProfile profile);
  Task<void> stopAll(std::vector<ProjectProfile> profiles);
  Task<bool> restart(ProjectProfile profile);

  // Drops the project's session without publishing anything: the monitor
  // no longer watches it and an operation still running on it publishes
  // nothing more.  Its processes are left alone.
  void forget(const std::string& projectId);
  // Hands a saved record to the project's session, when it has one.
  void updateProfile(const ProjectProfile& profile);

  static constexpr const char kUnidentifiedTunnelOwner[] =
      "Ready tunnel found, but its owning process could not be safely identified";

  EventStream<ProjectRuntimeEvent>& events() { return _events; }

  // Publishes nothing more; sessions and outside processes are left alone.
  void dispose();
  bool disposed() const { return _disposed; }

  // Watches every started project every 5 s; a second call does nothing.
  void startMonitoring();

  // The last published runtime of a project, when it has a session.
  std::optional<ProjectRuntime> runtimeOf(const std::string& projectId) const;

  // Timing constants.
  static constexpr uint32_t kMonitorIntervalMs = 5000;
  static constexpr auto kControlPlaneProbeInterval = std::chrono::seconds(60);
  static constexpr auto kDegradedControlPlaneProbeInterval = std::chrono::seconds(30);
  static constexpr auto kSerenaEndpointFreshness = std::chrono::seconds(10);
  static constexpr uint32_t kSerenaProbeTimeoutMs = 1500;
  static constexpr auto kLiveProcessGrace = std::chrono::seconds(90);
  static constexpr auto kTunnelIdentityCacheAge = std::chrono::seconds(300);
  static constexpr auto kSerenaPidRecheckInterval = std::chrono::seconds(45);
  static constexpr auto kSocketPressurePause = std::chrono::seconds(45);
  static constexpr auto kSocketPressureLogInterval = std::chrono::seconds(15);
  static constexpr auto kRecoveryBackoffStep = std::chrono::seconds(15);
  static constexpr auto kTunnelStartupGrace = std::chrono::seconds(20);
  static constexpr uint32_t kSerenaExitRecoveryDelayMs = 1000;
  static constexpr int kSerenaEndpointProbes = 30;
  static constexpr uint32_t kSerenaEndpointProbeGapMs = 250;
  static constexpr uint32_t kSerenaStopGraceMs = 5000;

  // Command-line texts to argument lists.  Placeholders are replaced inside
  // each argument after splitting, so a value never adds arguments.
  static std::vector<std::string> _expandArguments(const std::string& templateText, const std::string& profileName);
  static std::vector<std::string> _splitArguments(const std::string& text);
  static bool _usesTunnelClient(const ProjectProfile& profile);
  // Socket-buffer exhaustion, in the other platform's words and Linux's.
  static bool _isSystemSocketPressure(const std::string& errorText);

 protected:
  // One project's state; shared so that waits outlive map changes.
  struct ManagedChild {
    std::unique_ptr<ChildProcess> process;
    int pid = 0;
  };
  // The output files of a Serena that is not our child (an earlier run's),
  // followed while it is the session's.
  struct SerenaOutputFollowers {
    std::unique_ptr<OutputFileFollower> out;
    std::unique_ptr<OutputFileFollower> err;
  };
  struct ProjectSession {
    explicit ProjectSession(ProjectProfile p) : profile(std::move(p)) {}
    ProjectProfile profile;
    ProjectRuntime runtime = ProjectRuntime::initial();
    std::shared_ptr<ManagedChild> serenaProcess;
    std::unique_ptr<SerenaOutputFollowers> adoptedSerenaOutput;
    std::optional<LaunchedProcess> launchedTunnel;  // launchedTunnelPid, with its start time
    std::optional<int> verifiedTunnelPid;
    std::optional<Instant> tunnelVerifiedAt;
    bool tunnelAdopted = false;
    bool stopped = true;
    bool busy = false;
    bool forgotten = false;
    bool recoveryQueued = false;
    uint64_t userOperations = 0;  // starts, stops and restarts that ran
    std::optional<TunnelProfile> observedProfile;
    int identityFailures = 0;
    int serenaEndpointFailures = 0;
    std::optional<int> discoveredSerenaPid;
    std::optional<Instant> serenaPidVerifiedAt;
    std::optional<Instant> serenaEndpointOkAt;
    std::optional<Instant> serenaEndpointFailingSince;
    TunnelFailureConfirmation tunnelFailures;  // readiness and liveness failures
    ControlPlaneConfirmation controlPlane;     // failed control-plane probes
    std::optional<Instant> lastControlPlaneProbeAt;
    std::optional<Instant> tunnelLaunchedAt;
    int recoveryFailures = 0;
    std::optional<Instant> nextRecoveryAt;

    std::optional<int> launchedTunnelPid() const {
      return launchedTunnel ? std::optional<int>(launchedTunnel->pid) : std::nullopt;
    }
    // The child's pid, else the discovered one.
    std::optional<int> knownSerenaPid() const;
    // runtime.tunnelPid, else the launched one.
    std::optional<int> trackedTunnelPid() const;
  };
  using SessionRef = std::shared_ptr<ProjectSession>;

  struct SerenaCheck {
    bool allowGrace = true;
    bool allowLiveEndpointFailureGrace = false;
    bool requireProcessEvidenceForGrace = false;
    // An earlier answer of the endpoint does not count: it is probed now.
    bool probeNow = false;
  };

  SessionRef _session(const ProjectProfile& profile);
  SessionRef _existingSession(const std::string& id) const;

  void _publish(ProjectSession& session, const ProjectRuntimeChanges& changes);
  void _writeLog(const ProjectSession& session, std::string_view tag, const std::string& text);

  // The wrapper of start, stop and restart: the guard first; a project
  // without a session (stop) or a busy one drops the request (false); else
  // the steps run with the session busy and their error reaches the caller.
  struct UserOperation {
    bool createsSession = false;  // also hands the profile to the session
    bool stopsProject = false;    // the user stopped it: no recovery
  };
  Task<bool> _userOperation(ProjectProfile profile, UserOperation kind, std::function<Task<void>(SessionRef)> steps);
  // Who asked for a start: an automatic one gives Serena its grace.
  enum class StartedBy { user, autoStart };
  Task<bool> _start(ProjectProfile profile, StartedBy by);
  Task<void> _startSteps(SessionRef session, StartedBy by);
  struct PipelineStart {
    bool isRestart = false;               // published as restarting, not starting
    bool preserveExistingSerena = false;  // a Serena that answers is used, not replaced
  };
  Task<void> _startPipeline(SessionRef session, PipelineStart start);
  Task<void> _pipelineSteps(SessionRef session, PipelineStart start);
  static void _validate(const ProjectProfile& profile);
  Task<bool> _tryAdoptExistingTunnel(SessionRef session);
  // The session's observed profile, else (and always with rediscover) the
  // one a new discovery finds.
  enum class ObservedLookup { cached, rediscover };
  Task<std::optional<TunnelProfile>> _resolveObservedTunnelProfile(SessionRef session,
                                                                   ObservedLookup lookup = ObservedLookup::cached);
  Task<LaunchedProcess> _startDetachedTunnel(SessionRef session, std::string executable,
                                             std::vector<std::string> arguments,
                                             std::optional<std::map<std::string, std::string>> environment);
  Task<std::optional<std::map<std::string, std::string>>> _tunnelEnvironment(std::string credentialId);
  // Starts the project's tunnel detached with its credential and tracks it
  // as launched by us, verified now.
  Task<LaunchedProcess> _launchTunnel(SessionRef session, std::vector<std::string> arguments);
  Task<void> _stopSteps(SessionRef session, ProjectProfile given);
  Task<void> _restartSteps(SessionRef session, ProjectProfile given);
  // False when a ready tunnel was found whose owning process could not be
  // identified; nothing was ended then.
  Task<bool> _stopTunnelRuntime(SessionRef session);
  // After such a stop: the tunnel is shown running again with the reason,
  // and the operation fails with it.
  [[noreturn]] void _failUnidentifiedStop(ProjectSession& session, ManagedProcessState serenaState);
  Task<void> _stopSerenaRuntime(SessionRef session);
  // What of the tracked Serena is forgotten: every moment names its part,
  // as the moments differ in what they keep.
  struct SerenaForget {
    bool child = false;             // our child, and the followed output of an adopted one
    bool discoveredPid = false;     // the discovered pid and its verification
    bool endpointAnswer = false;    // the endpoint's last good answer
    bool endpointGrace = false;     // when the live-process grace began
    bool endpointFailures = false;  // the consecutive failed checks
  };
  static constexpr SerenaForget kForgetAllSerena{
      .child = true, .discoveredPid = true, .endpointAnswer = true, .endpointGrace = true, .endpointFailures = true};
  // The Serena that ran: its process and what was known of it; the
  // endpoint's failure streak stays counted.
  static constexpr SerenaForget kForgetSerenaProcess{
      .child = true, .discoveredPid = true, .endpointAnswer = true, .endpointGrace = false, .endpointFailures = false};
  // A failure streak of the endpoint ends (it answered, or the machine is
  // short of sockets).
  static constexpr SerenaForget kForgetSerenaFailures{
      .child = false, .discoveredPid = false, .endpointAnswer = false, .endpointGrace = true, .endpointFailures = true};
  static void _forgetSerena(ProjectSession& session, SerenaForget what);
  // A Serena side in this state with no pid.
  static ProjectRuntimeChanges _serenaWithoutPid(ManagedProcessState state);
  // Publishes Serena running with this pid when the runtime shows another.
  void _showSerenaPid(ProjectSession& session, int pid);
  // After the processes were stopped: no tunnel is tracked, and of Serena
  // what is named (at least kForgetSerenaProcess).
  static void _forgetRuntimeProcesses(ProjectSession& session, SerenaForget serena);
  // No launched or adopted tunnel is tracked, nor its health.
  static void _forgetTunnel(ProjectSession& session);
  // Ends the tunnel, and Serena when stopSerena, and forgets both: the part
  // that stop, restart and a full recovery share.
  Task<void> _stopRuntime(SessionRef session, ManagedProcessState serenaBefore, bool stopSerena, SerenaForget forget);
  static void _resetTunnelHealthState(ProjectSession& session);

  // The Serena child and its endpoint.
  std::shared_ptr<ManagedChild> _startManaged(SessionRef session, const std::string& executable,
                                              const std::vector<std::string>& arguments);
  void _onSerenaExit(std::weak_ptr<ProjectSession> session, std::weak_ptr<ManagedChild> child, int code);
  // Serena writes into files of its own, never into a pipe to us, so that it
  // outlives us however we end; we follow them into the project's log.
  ChildProcess::OutputFiles _serenaOutputFiles(const ProjectProfile& profile) const;
  ChildProcess::LineHandler _serenaLineHandler(const SessionRef& session, bool errors);
  // Follows the files while the session's Serena is a discovered one
  // (started by an earlier run), and stops when it is not.
  void _followAdoptedSerenaOutput(const SessionRef& session);
  bool _isAlive(const std::shared_ptr<ManagedChild>& child) const;
  Task<void> _waitForSerenaEndpoint(SessionRef session, std::string url);
  Task<void> _probeSerenaHttp(std::string uri);
  Task<void> _stopProcess(std::shared_ptr<ManagedChild> child);

  // Liveness rules shared with the monitor.
  // One monitor pass: every session's recovery side by side.
  Task<void> _monitor();
  Task<void> _monitorSteps();
  Task<bool> _isSerenaRunning(SessionRef session, SerenaCheck check);
  Task<bool> _checkSerenaRunning(SessionRef session, SerenaCheck check);
  Task<bool> _isTunnelRunning(SessionRef session);
  Task<bool> _pidMatchesSession(SessionRef session, int pid);
  // The candidate when it is at least 1 and this profile's tunnel, else none.
  Task<std::optional<int>> _acceptTunnelCandidate(SessionRef session, std::optional<int> candidate);
  Task<bool> _probeTunnelHealth(SessionRef session);
  // After a Serena child's exit: recovers the project 1 s later when allowed.
  void _queueRecovery(SessionRef session);
  Task<void> _queuedRecovery(SessionRef session, uint64_t operations);
  // `operations` is the session's user-operation count when the pass (or
  // the queued recovery) began; a start, stop or restart since then ends it.
  // After a witnessed exit of our own Serena child that exit is the
  // confirmation, so Serena is checked without grace and its endpoint is
  // probed afresh.
  Task<void> _recoverSession(SessionRef session, uint64_t operations, bool serenaExitWitnessed = false);
  Task<void> _recoverSteps(SessionRef session, RecoveryDecision decision);
  void _registerRecoveryFailure(ProjectSession& session, const std::string& text);
  static void _clearRecoveryFailure(ProjectSession& session);
  void _armSystemSocketPressure(ProjectSession& session, const std::string& errorText);
  bool _systemSocketPressureActive() const;

  // Throws CancelledError when the supervisor went away during a wait.
  static void _ensureAlive(const Lifetime& life);
  Instant _now() const { return _clock.monotonicNow(); }
  bool _olderThan(const std::optional<Instant>& at, std::chrono::milliseconds age) const;

  Clock& _clock;
  OwnershipGuardService& _guard;
  ProjectStore _store;
  CredentialService& _credentials;
  std::unique_ptr<TunnelObserverService> _observer;
  TunnelAdminPortRepairService _portRepair;
  ProcessDiscoveryService _processDiscovery;
  ProjectLog _log;

  std::vector<SessionRef> _sessionOrder;  // creation order
  std::map<std::string, SessionRef> _sessions;
  EventStream<ProjectRuntimeEvent> _events;
  bool _monitorBusy = false;
  bool _disposed = false;
  std::optional<Instant> _socketPressureUntil;
  std::optional<Instant> _lastSocketPressureLog;
  Timer _monitorTimer;
  LifeToken _life;
};

}  // namespace harbright
