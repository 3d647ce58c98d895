// Provisioning a new MCP project: the Serena project, a freshly initialised
// tunnel profile, the runtime behind it, its validation against the control
// plane and the saved record, reported stage by stage to the dialog.

#include <memory>

#include "controllers/app_controller.h"
#include "core/async/delay.h"
#include "core/errors.h"
#include "core/storage/path_text.h"
#include "core/text/text.h"
#include "core/text/uuid.h"
#include "services/processes/process_discovery_service.h"
#include "services/tunnel/tunnel_profile_service.h"

namespace harbright {

namespace {

// Between the start of the runtime and the second discovery.
constexpr uint32_t kProvisionSettleMs = 500;
// Starts a text that is returned, not thrown: the stage ends with this text as its result and
// provisioning goes on to validation.
constexpr const char kStartWarning[] = "WARNING: Serena HTTP and tunnel runtime did not start: ";

// The comparison key of a folder: trimmed, absolute, without trailing
// separators; an empty folder keeps an empty key.
std::string projectPathKey(const std::string& folder) {
  // With this key "/work/demo/" and "/work/demo" are the same folder. A path of separators alone
  // shrinks to an empty key, which projectToReplace does not match.
  std::string path = text::trim(folder);
  if (path.empty()) return path;
  path = absolutePath(path);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// The saved project the new record replaces: the first naming the profile,
// else the first with the folder.  The name goes first, so that the record
// of the re-created profile is the one that keeps its id.
std::optional<ProjectProfile> projectToReplace(const std::vector<ProjectProfile>& saved, const std::string& profileName,
                                               const std::string& folder) {
  // Two full passes are needed. If the list holds A with the same folder and then B with the same
  // profile name, a single loop testing both would return A, where B is wanted.
  const std::string profile = text::profileKey(profileName);
  if (!profile.empty()) {
    for (const auto& project : saved) {
      if (text::profileKey(project.tunnelProfile()) == profile) return project;
    }
  }
  const std::string key = projectPathKey(folder);
  if (!key.empty()) {
    for (const auto& project : saved) {
      if (projectPathKey(project.projectPath()) == key) return project;
    }
  }
  return std::nullopt;
}

// One failed half is enough, whatever state the other is in.
bool failed(const ProjectRuntime& runtime) {
  return runtime.serenaState() == ManagedProcessState::failed || runtime.tunnelState() == ManagedProcessState::failed;
}

}  // namespace

// Refuses with false, before any work, while the controller or this profile is busy. _run returns
// no value, so the result travels through a shared flag that starts false and is set on the last
// step of _provisionAction; any failure or early return therefore reads as not provisioned.
Task<bool> AppController::provisionProject(ProvisionRequest request) {
  if (busy() || _isKeyBusy(_profileBusyKey(request.profileName))) co_return false;
  auto succeeded = std::make_shared<bool>(false);
  const std::string profileName = request.profileName;
  Task<void> running = _run(
      "Provision MCP project", [this, request, succeeded] { return _provisionAction(request, succeeded); }, profileName,
      BusyMark::global);
  co_await running;
  co_return *succeeded;
}

// Runs the stages strictly in order, each needing what the one before it left: the Serena project,
// the profile, the running tunnel, the checks against it and at last the saved record. A stage
// that fails throws, which skips the rest.
Task<void> AppController::_provisionAction(ProvisionRequest request, std::shared_ptr<bool> succeeded) {
  Lifetime life = _life.lifetime();
  // The dialog's callback may be empty; wrapping it here spares the stages the test.
  ProvisionReport report = [onProgress = request.onProgress](const ProvisionProgress& progress) {
    if (onProgress) onProgress(progress);
  };

  Task<std::vector<ProjectProfile>> loading = _services.store->load();
  // Read from the store and not from the snapshot, so the choice of the replaced project rests on
  // what is saved now.
  std::vector<ProjectProfile> saved = co_await loading;
  if (!life.alive()) co_return;
  const std::optional<ProjectProfile> replaced = projectToReplace(saved, request.profileName, request.projectPath);
  if (replaced) {
    // The old project is stopped before its folder and profile are touched by the stages below.
    Task<bool> stopping = _services.supervisor->stop(*replaced);
    bool accepted = co_await stopping;
    if (!life.alive()) co_return;
    // Without a session there was nothing of ours to stop; a busy one was
    // not stopped and must not be replaced under its feet.
    if (!accepted && _services.supervisor->runtimeOf(replaced->id())) {
      throw AppError(_busyText(replaced->name(), "stopped"));
    }
  }
  // Keeping the id of the replaced project lets the new record take its place under the same
  // identity; a fresh id is made only when nothing is replaced.
  const std::string id = replaced ? replaced->id() : text::randomUuid();

  Task<std::string> preparing = _provisionStage(ProvisionStage::prepareSerena, report, [this, request] {
    return _services.environment->prepareSerenaProject(request.languages, request.projectName, request.projectPath,
                                                       true);
  });
  std::string prepared = co_await preparing;
  if (!life.alive()) co_return;
  _setResult(prepared);
  if (!_shutDown) _notify();

  // A stage yields only text, so the profile comes back through this shared slot. Reading it
  // afterwards is valid because a stage that failed has thrown before that point.
  auto initialized = std::make_shared<std::optional<TunnelProfile>>();
  Task<std::string> initializing = _provisionStage(
      ProvisionStage::initializeProfile, report,
      [this, request, initialized] { return _initializeProvisionedProfile(request, initialized); });
  co_await initializing;
  if (!life.alive()) co_return;
  const TunnelProfile profile = **initialized;
  // The same record is started and later registered, so the supervisor's session and the saved
  // project share one id and one set of arguments.
  const ProjectProfile record = _provisionedRecord(request, id, profile);

  Task<std::string> starting = _provisionStage(ProvisionStage::startTunnel, report,
                                               [this, record] { return _startProvisionedRuntime(record); });
  co_await starting;
  if (!life.alive()) co_return;

  co_await delay(kProvisionSettleMs, life, _clock);
  if (!life.alive()) co_return;
  Task<TunnelObserverResult> discovering = _services.profiles->discover();
  TunnelObserverResult observed = co_await discovering;
  if (!life.alive()) co_return;
  // Validation should see the profile as observed after the start. If discovery does not list it,
  // the one from the initialisation stands in.
  TunnelProfile target = profile;
  const std::string targetName = profile.nameKey();
  for (const auto& candidate : observed.profiles) {
    if (candidate.nameKey() == targetName) {
      target = candidate;
      break;
    }
  }

  const std::string credentialId = request.credentialId;
  Task<std::string> validating = _provisionStage(ProvisionStage::validateProfile, report, [this, target, credentialId] {
    return _validateProvisionedProfile(target, credentialId);
  });
  co_await validating;
  if (!life.alive()) co_return;

  Task<std::string> verifying = _provisionStage(ProvisionStage::verifyControlPlane, report, [this, target] {
    // The text of this check is only reported; a failed contract has to arrive as an exception to
    // stop the provisioning.
    return _services.profiles->verifyReadyContract(target);
  });
  co_await verifying;
  if (!life.alive()) co_return;

  // Registration comes last, so a profile that fails validation or the control plane check leaves
  // no new record behind.
  Task<std::string> registering = _provisionStage(ProvisionStage::registerProject, report,
                                                  [this, record] { return _registerProvisionedProject(record); });
  co_await registering;
  if (!life.alive()) co_return;

  // Refreshed before success is declared, so the controller's state is up to date when the caller
  // sees true.
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  _setResult(request.projectName + " provisioned and connected successfully");
  *succeeded = true;
}

// Wraps one action in its progress reports: running first, then either failed with the error text
// or the completion state derived from the action's text. The error is rethrown after the report,
// so the caller stops as well.
Task<std::string> AppController::_provisionStage(ProvisionStage stage, ProvisionReport report,
                                                 std::function<Task<std::string>()> action) {
  Lifetime life = _life.lifetime();
  report(ProvisionProgress(stage, ProvisionStageState::running,
                           "Running " + std::string(provisionStageLabel(stage)) + "..."));
  auto outcome = co_await settle(_guarded(action));
  // Thrown, not returned, because an empty string would look like a stage that passed.
  if (!life.alive()) throw CancelledError();
  if (!outcome.ok()) {
    // A cancellation is passed on without being shown to the dialog as a failure.
    if (!isCancellation(outcome.error)) {
      report(ProvisionProgress(stage, ProvisionStageState::failed, actionErrorText(outcome.error)));
    }
    std::rethrow_exception(outcome.error);
  }
  // An empty result is shown as "Passed", but the caller still receives the empty text.
  std::string text = outcome.value->empty() ? std::string("Passed") : *outcome.value;
  report(ProvisionProgress(stage, provisionCompletionState(text), text));
  co_return *outcome.value;
}

// Stops an existing profile of the same name, then creates or rewrites it and leaves the result in
// initialized. The slot is filled only on success; every failure leaves by exception.
Task<std::string> AppController::_initializeProvisionedProfile(
    ProvisionRequest request, std::shared_ptr<std::optional<TunnelProfile>> initialized) {
  Lifetime life = _life.lifetime();
  Task<TunnelObserverResult> discovering = _services.profiles->discover();
  TunnelObserverResult observed = co_await discovering;
  if (!life.alive()) throw CancelledError();
  const std::string key = text::profileKey(request.profileName);
  std::optional<TunnelProfile> existing;
  for (const auto& candidate : observed.profiles) {
    if (candidate.nameKey() == key) {
      existing = candidate;
      break;
    }
  }
  if (existing) {
    Task<TunnelProfile> stopping = _services.profiles->stop(*existing);
    TunnelProfile stopped = co_await stopping;
    if (!life.alive()) throw CancelledError();
    // init --force would rewrite the file of a tunnel that still runs.
    if (TunnelProfileService::stoppedWithUnknownOwner(stopped)) {
      throw AppError("Could not stop " + existing->name() + ": " + stopped.lastMessage());
    }
  }
  TunnelProfileService::EnsureProfileRequest ensure;
  // Only a profile that discovery found, and that was stopped above, is overwritten; a new name is
  // initialised without force.
  ensure.force = existing.has_value();
  ensure.healthPort = request.healthPort;
  ensure.profileName = request.profileName;
  ensure.projectPath = request.projectPath;
  ensure.tunnelId = request.tunnelId;
  Task<TunnelProfile> ensuring = _services.profiles->ensureProfile(std::move(ensure));
  TunnelProfile profile = co_await ensuring;
  if (!life.alive()) throw CancelledError();
  *initialized = profile;
  if (existing) co_return "Existing profile " + profile.name() + " was updated and is ready for validation.";
  co_return "Profile " + profile.name() + " is ready for validation.";
}

// Starts from the defaults and overrides what is known. An undetected Serena or tunnel client path
// leaves the default executable in place instead of blanking it.
ProjectProfile AppController::_provisionedRecord(const ProvisionRequest& request, const std::string& id,
                                                 const TunnelProfile& profile) const {
  ProjectProfile::Fields fields = ProjectProfile::defaults();
  fields.id = id;
  fields.name = request.projectName;
  fields.projectPath = request.projectPath;
  fields.workingDirectory = request.projectPath;
  fields.launchSerenaSeparately = true;
  if (_environmentStatus && !text::isBlank(_environmentStatus->serena().path())) {
    fields.serenaExecutable = _environmentStatus->serena().path();
  }
  const int port = ProcessDiscoveryService::_uriPort(profile.mcpServerUrl()).value_or(0);
  // The arguments take their port from the URL stored on the next line, so Serena listens where
  // the tunnel profile expects it. Change the two together.
  fields.serenaArguments = standardSerenaArguments(port, request.projectPath);
  fields.serenaMcpUrl = profile.mcpServerUrl();
  if (_snapshot && _snapshot->tunnelClientPath() && !_snapshot->tunnelClientPath()->empty()) {
    fields.tunnelExecutable = *_snapshot->tunnelClientPath();
  }
  fields.tunnelProfile = profile.name();
  fields.autoStart = true;
  fields.autoRestart = true;
  fields.runtimeCredentialId = request.credentialId;
  return ProjectProfile(std::move(fields));
}

// A refused or failed start comes back as warning text, so the later stages still run; only an
// exception or a cancellation ends the provisioning here.
Task<std::string> AppController::_startProvisionedRuntime(ProjectProfile record) {
  Lifetime life = _life.lifetime();
  Task<bool> starting = _services.supervisor->start(record);
  bool accepted = co_await starting;
  if (!life.alive()) throw CancelledError();
  // The supervisor reports a failed start through the runtime, not by
  // failing: read it, so the stage does not claim a start that did not
  // happen.
  if (!accepted) co_return kStartWarning + _busyText(record.name(), "started");
  const std::optional<ProjectRuntime> runtime = _services.supervisor->runtimeOf(record.id());
  // A missing runtime is not taken as a failure: only a session that reports the failed state
  // turns into a warning.
  if (runtime && failed(*runtime)) co_return kStartWarning + withoutFirstBadState(runtime->lastMessage());
  co_return "Serena HTTP and tunnel runtime started.";
}

// The absence of an exception is the verdict; the text returned by the service is replaced by a
// fixed one.
Task<std::string> AppController::_validateProvisionedProfile(TunnelProfile profile, std::string credentialId) {
  Lifetime life = _life.lifetime();
  Task<std::string> validating = _services.profiles->validateForProvisioning(std::move(profile), credentialId);
  co_await validating;
  if (!life.alive()) throw CancelledError();
  co_return "Doctor checks passed.";
}

Task<std::string> AppController::_registerProvisionedProject(ProjectProfile record) {
  Lifetime life = _life.lifetime();
  // _run hands back no outcome, so the action leaves its error here for this method to read once
  // the wrapper has finished.
  auto failure = std::make_shared<std::exception_ptr>();
  Task<void> saving = _run(
      "Save project", [this, record, failure] { return _saveProjectRecordingFailure(record, failure); },
      record.tunnelProfile(), BusyMark::global);
  co_await saving;
  if (!life.alive()) throw CancelledError();
  // The wrapper has shown the failure; the stage and the result follow it.
  if (*failure) std::rethrow_exception(*failure);
  co_return "Managed project registered.";
}

Task<void> AppController::_saveProjectRecordingFailure(ProjectProfile project,
                                                       std::shared_ptr<std::exception_ptr> failure) {
  // The failure takes two ways: the stored copy makes the registration stage fail, the rethrow
  // gives _run an error to show. Dropping either would hide it from one of them.
  auto outcome = co_await settle(_saveProjectAction(std::move(project)));
  if (outcome.ok()) co_return;
  *failure = outcome.error;
  std::rethrow_exception(outcome.error);
}

}  // namespace harbright
