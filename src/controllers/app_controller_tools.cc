// The tool flows: installing, updating and removing uv, Serena Agent and the
// tunnel client around the processes that hold them, the start-up check for
// missing tools, and the numbered environment scans.

#include <memory>
#include <set>

#include "controllers/app_controller.h"
#include "core/async/delay.h"
#include "core/errors.h"
#include "core/text/text.h"
#include "services/tunnel/tunnel_profile_service.h"

namespace harbright {

namespace {

// Changes the installed tools while keeping track of the processes that use them. A flow notes
// what is active in the snapshot, stops it where the tool needs that, changes the tool, then scans
// the environment and refreshes the runtime state. An update of the tunnel client starts again
// what it stopped, while a removal leaves it stopped. Installs run under _run, and removals under
// _runUninstall, which turns errors into a report; neither begins while busy() holds. Scans are
// numbered as they begin, so _scanAndStore can merge results that arrive out of order.
bool profileIsActive(const TunnelProfile& profile) {
  return profile.isReady() || profile.pid() || profile.isBusy() || profile.isAiConnected() || profile.isAiActive();
}

bool allInstalled(const EnvironmentStatus& status) {
  return status.uv().installed() && status.serena().installed() && status.tunnelClient().installed();
}

// What runs on the tunnel client, from the lists of the snapshot at the start
// of a flow.
struct ActiveTunnels {
  std::vector<ProjectProfile> managed;
  std::vector<TunnelProfile> profiles;  // the active observed profiles
  std::set<std::string> profileKeys;    // theirs
  std::set<std::string> projectKeys;    // every managed project's
};

// Works on copies, because refreshes during the flow can replace the snapshot. Without a snapshot
// all lists are empty and the flow finds nothing to stop.
ActiveTunnels activeTunnels(const std::optional<ManagerSnapshot>& snapshot) {
  ActiveTunnels active;
  if (!snapshot) return active;
  active.managed = snapshot->projects();
  for (const auto& profile : snapshot->tunnelProfiles()) {
    if (!profileIsActive(profile)) continue;
    active.profiles.push_back(profile);
    std::string key = text::profileKey(profile.name());
    // A profile without a key stays in the list and is still stopped; it just cannot be matched to
    // a project.
    if (!key.empty()) active.profileKeys.insert(std::move(key));
  }
  for (const auto& project : active.managed) {
    std::string key = text::profileKey(project.tunnelProfile());
    if (!key.empty()) active.projectKeys.insert(std::move(key));
  }
  return active;
}

// The managed projects that run, or whose profile is active.
std::vector<ProjectProfile> projectsOnActiveTunnels(const AppController& controller, const ActiveTunnels& active) {
  std::vector<ProjectProfile> projects;
  for (const auto& project : active.managed) {
    // An empty key is never in the set, so a project without a profile counts only through its own
    // process.
    if (controller.runtimeFor(project).hasActiveProcess() ||
        active.profileKeys.count(text::profileKey(project.tunnelProfile()))) {
      projects.push_back(project);
    }
  }
  return projects;
}

// The callback shares ownership of the list, and the service's lines and the flow's own end up
// there in the order they occur.
EnvironmentSetupService::StepCallback stepSink(const std::shared_ptr<std::vector<std::string>>& steps) {
  return [steps](const std::string& line) { steps->push_back(line); };
}

}  // namespace

// Filled before the installation starts and shared with the callback that does the stopping, so
// the restart knows what ran even after the snapshot has moved on.
struct AppController::TunnelRestartPlan {
  // Kept for the restart, where a profile's credential is looked up through its linked project.
  std::vector<ProjectProfile> managed;
  std::vector<TunnelProfile> activeProfiles;  // stopped, managed or not
  std::vector<ProjectProfile> projects;       // stopped and started again
  std::vector<TunnelProfile> profiles;        // started again: those no project names
  // Tells whether the service got as far as the stop callback. If it did not, nothing was stopped
  // and nothing is started again.
  bool beforeReplaceRan = false;
};

// ---------------------------------------------------------------- scans

Task<EnvironmentStatus> AppController::_scanAndStore(bool checkUpdates) {
  Lifetime life = _life.lifetime();
  // Taken before the wait, so the numbers give the order in which scans began. The first is 1,
  // which leaves 0 to mean that none has been stored.
  const uint64_t number = ++_scansBegun;
  Task<EnvironmentStatus> scanning = _services.environment->scan(checkUpdates);
  EnvironmentStatus status = co_await scanning;
  if (!life.alive()) co_return status;
  // The tools as the newest scan found them, the update information of the
  // newest check: a check that ends after a newer scan without one still
  // counts, and a scan without one never takes back what a check found.
  const bool newestCheck = checkUpdates && number > _storedCheck;
  // Example: scan 1 checks for updates, scan 2 does not and ends first. Scan 2 is stored whole, as
  // no check is stored yet. When scan 1 ends, 1 is not above 2, so its tools are dropped, but its
  // update information is merged into the stored status.
  if (number > _storedScan) {
    _storedScan = number;
    _environmentStatus = newestCheck || _storedCheck == 0 || !_environmentStatus
                             ? status
                             : status.withUpdateInfoOf(*_environmentStatus);
  } else if (newestCheck && _environmentStatus) {
    _environmentStatus = _environmentStatus->withUpdateInfoOf(status);
  }
  // Set last, because the branches above still need the previous number.
  if (newestCheck) _storedCheck = number;
  // The caller gets the result of its own scan, not the merged status.
  co_return status;
}

// True means the user should see the setup: a tool is missing or the scan failed. False also
// covers a repeated call and a controller that is shutting down.
Task<bool> AppController::runStartupToolPreflight() {
  if (_startupPreflightDone) co_return false;
  // Set before the first wait, so a second call in the meantime does not scan again.
  _startupPreflightDone = true;
  // A stored status with everything installed settles the question without a scan.
  if (_environmentStatus && allInstalled(*_environmentStatus)) co_return false;
  Lifetime life = _life.lifetime();
  Task<EnvironmentStatus> scanning = _guarded([this] {
    _ensureNotShutDown();
    return _scanAndStore(true);
  });
  auto scanned = co_await settle(scanning);
  if (!life.alive() || _shutDown) co_return false;
  if (!scanned.ok()) {
    _statusMessage = "Required tool scan failed: " + scanned.errorText();
    if (_started) _notify();
    co_return true;
  }
  if (_started) _notify();
  co_return !allInstalled(*scanned.value);
}

Task<void> AppController::refreshEnvironmentWithUpdates() {
  if (busy()) co_return;
  Lifetime life = _life.lifetime();
  Task<void> scanning = _guarded([this] { return scanEnvironment({.checkUpdates = true}); });
  auto scanned = co_await settle(scanning);
  // A success needs nothing more here; only a failure gets its own status text.
  if (!life.alive() || _shutDown || scanned.ok()) co_return;
  _statusMessage = "Environment/version check failed: " + scanned.errorText();
  _notify();
}

// ---------------------------------------------------------------- installs

Task<void> AppController::installOrUpdateUv() {
  // While another flow is busy this returns a finished task and no error, as the two installs
  // below do.
  if (busy()) return completedTask();
  return _run("Install/update uv", [this] { return _installAndRescan(_services.environment->installOrUpdateUv()); });
}

Task<void> AppController::installOrUpdateSerena() {
  if (busy()) return completedTask();
  return _run("Install/update Serena",
              [this] { return _installAndRescan(_services.environment->installOrUpdateSerena()); });
}

Task<void> AppController::_installAndRescan(Task<std::string> installing) {
  Lifetime life = _life.lifetime();
  std::string text = co_await installing;
  if (!life.alive()) co_return;
  // The install's text is set before the scan, so it is already in place should the scan fail.
  _setResult(std::move(text));
  // Checks for updates too, since the stored update information describes the tool as it was
  // before the install.
  co_await scanEnvironment({.checkUpdates = true, .notify = Notify::no});
}

Task<void> AppController::installOrUpdateTunnelClient() {
  if (busy()) return completedTask();
  return _run("Install/update tunnel-client", [this] { return _installOrUpdateTunnelClientAction(); });
}

Task<void> AppController::_installOrUpdateTunnelClientAction() {
  Lifetime life = _life.lifetime();
  // Read before anything is stopped; later snapshots would no longer show these tunnels as active.
  ActiveTunnels active = activeTunnels(_snapshot);
  auto plan = std::make_shared<TunnelRestartPlan>();
  plan->activeProfiles = active.profiles;
  plan->projects = projectsOnActiveTunnels(*this, active);
  for (const auto& profile : active.profiles) {
    // A profile that a managed project names comes back with that project, and listing it here
    // would start it twice. With alpha named by project P and beta by none, both are stopped, then
    // P and beta are started.
    if (!active.projectKeys.count(text::profileKey(profile.name()))) plan->profiles.push_back(profile);
  }
  // Moved only now, as projectsOnActiveTunnels above still reads the list.
  plan->managed = std::move(active.managed);

  // The service decides when to call the stop callback, so a failure before that point leaves the
  // tunnels running.
  Task<std::string> installing = _guarded([this, plan] {
    return _services.environment->installOrUpdateTunnelClient([this, plan] { return _stopBeforeTunnelReplace(plan); });
  });
  auto installed = co_await settle(installing);
  if (!life.alive()) co_return;
  if (!installed.ok()) {
    // A stop that failed, or a failure after the stops: nothing was replaced,
    // and what was stopped runs again.
    if (plan->beforeReplaceRan) {
      _setResult("Restarting tunnels after tunnel-client update...");
      if (!_shutDown) _notify();
      // The restart failures are dropped here, since the install error is the one the user needs
      // to see.
      co_await _restartAfterTunnelUpdate(plan);
      if (!life.alive()) co_return;
    }
    std::rethrow_exception(installed.error);
  }
  const std::string text = *installed.value;
  _setResult(text);
  std::vector<std::string> failures;
  if (plan->beforeReplaceRan) {
    // A passing text for the time of the restart; the install's own text is put back afterwards.
    _setResult("Restarting tunnels after tunnel-client update...");
    if (!_shutDown) _notify();
    failures = co_await _restartAfterTunnelUpdate(plan);
    if (!life.alive()) co_return;
    _setResult(text);
  }
  if (!failures.empty()) {
    // The update stands: the setup page shows the new version with the error.
    Task<void> scanning = _guarded([this] { return scanEnvironment({.checkUpdates = true, .notify = Notify::no}); });
    // Both follow-ups are settled, so an error in them cannot take the place of the restart
    // failures thrown below.
    co_await settle(scanning);
    if (!life.alive()) co_return;
    Task<void> refreshing = _guarded([this] { return refreshRuntimeFresh(Notify::no); });
    co_await settle(refreshing);
    if (!life.alive()) co_return;
    throw StateError("tunnel-client was updated, but some tunnels could not be restarted: " +
                     text::join(failures, "; "));
  }
  co_await scanEnvironment({.checkUpdates = true, .notify = Notify::no});
  if (!life.alive()) co_return;
  co_await refreshRuntimeFresh(Notify::no);
}

Task<void> AppController::_stopBeforeTunnelReplace(std::shared_ptr<TunnelRestartPlan> plan) {
  Lifetime life = _life.lifetime();
  // Set before the first stop, so a stop that fails halfway still leads to a restart of those
  // already stopped.
  plan->beforeReplaceRan = true;
  _setResult(plan->activeProfiles.empty() && plan->projects.empty()
                 ? "Replacing tunnel-client..."
                 : "Stopping active tunnel-client processes before update...");
  if (!_shutDown) _notify();
  // Projects go first, through the supervisor. Their profiles are also in the active list below
  // and are stopped there once more, which catches tunnels the supervisor has no session for.
  for (const auto& project : plan->projects) {
    co_await _stopProjectForTools(project);
    // A normal return would tell the service to go on and replace the client, so the end of the
    // controller has to be an exception.
    if (!life.alive()) throw CancelledError();
  }
  for (const auto& profile : plan->activeProfiles) {
    co_await _stopProfileForTools(profile);
    if (!life.alive()) throw CancelledError();
  }
  // The pause comes after the last stop and before the service goes on, and applies even if
  // nothing had to be stopped.
  co_await delay(kTunnelUpdateStopPauseMs, life, _clock);
  if (!life.alive()) throw CancelledError();
}

// Tries each project and profile and collects the failures as "name: reason", so one that does not
// start does not keep the rest down.
Task<std::vector<std::string>> AppController::_restartAfterTunnelUpdate(std::shared_ptr<TunnelRestartPlan> plan) {
  Lifetime life = _life.lifetime();
  std::vector<std::string> failures;
  for (const auto& project : plan->projects) {
    Task<bool> starting = _guarded([this, &project] { return _services.supervisor->start(project); });
    auto started = co_await settle(starting);
    if (!life.alive()) co_return failures;
    // There are two ways to fail: an exception, or a false result, which is reported as the
    // project being busy.
    if (!started.ok()) {
      failures.push_back(project.name() + ": " + started.errorText());
    } else if (!*started.value) {
      failures.push_back(project.name() + ": " + _busyText(project.name(), "started"));
    }
  }
  for (const auto& profile : plan->profiles) {
    // The link is sought in the plan's projects and not in the snapshot, so it matches what was
    // known when the tunnels were stopped.
    std::optional<ProjectProfile> linked = linkedManagedProjectForTunnelProfile(profile, plan->managed);
    std::optional<std::string> credential = profileRunCredentialId(
        linked ? std::optional<std::string>(linked->runtimeCredentialId()) : std::nullopt, _credentials);
    Task<TunnelProfile> starting = _guarded(
        [this, &profile, &credential] { return _services.profiles->start(profile, credential); });
    auto started = co_await settle(starting);
    if (!life.alive()) co_return failures;
    if (!started.ok()) failures.push_back(profile.name() + ": " + started.errorText());
  }
  co_return failures;
}

// Returns whether something was really stopped, so that a removal can list only true stops. A
// false result while the supervisor still has a runtime for the project is an error: the tool must
// not be changed under it.
Task<bool> AppController::_stopProjectForTools(ProjectProfile project) {
  Lifetime life = _life.lifetime();
  bool acted = co_await _services.supervisor->stop(project);
  if (!life.alive()) throw CancelledError();
  // Without a session nothing of ours ran; its tunnel is stopped through its
  // observed profile.
  if (!acted && _services.supervisor->runtimeOf(project.id())) {
    throw AppError(_busyText(project.name(), "stopped"));
  }
  co_return acted;
}

Task<void> AppController::_stopProfileForTools(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  TunnelProfile stopped = co_await _services.profiles->stop(profile);
  if (!life.alive()) throw CancelledError();
  // The service reports this case in the returned profile and not by an exception, so it is turned
  // into one here to halt the flow.
  if (TunnelProfileService::stoppedWithUnknownOwner(stopped)) {
    throw AppError("Could not stop " + profile.name() + ": " + stopped.lastMessage());
  }
}

Task<bool> AppController::installMissingRequiredTools() {
  Lifetime life = _life.lifetime();
  // If another flow is busy nothing is installed, and the answer comes from the status already
  // stored.
  if (!busy()) {
    Task<void> running = _run("Install required tools", [this] { return _installMissingRequiredToolsAction(); });
    co_await running;
    if (!life.alive()) co_return false;
  }
  co_return _environmentStatus&& allInstalled(*_environmentStatus);
}

Task<void> AppController::_installMissingRequiredToolsAction() {
  Lifetime life = _life.lifetime();
  // Settled so that a partial installation can still be recorded before its error goes on.
  Task<std::vector<std::string>> installing = _installMissingTools();
  auto installed = co_await settle(installing);
  if (!life.alive()) co_return;
  if (!installed.ok()) {
    // What did install stays installed: the stored status says so, and the
    // next attempt starts from there.  The install's error is the one shown.
    Task<EnvironmentStatus> rescanning = _scanAndStore(false);
    co_await settle(rescanning);
    if (!life.alive()) co_return;
    std::rethrow_exception(installed.error);
  }
  std::vector<std::string> texts = std::move(*installed.value);
  // The installs can take long, so a shutdown in the meantime ends the flow here, before another
  // scan.
  _ensureNotShutDown();
  co_await _scanAndStore(true);
  if (!life.alive()) co_return;
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  // The stored scan decides, not the absence of errors: an installer can finish while its tool is
  // still not found. In that case the installers' own texts are shown.
  if (_environmentStatus && allInstalled(*_environmentStatus)) {
    _setResult("Required tools are installed and ready.");
  } else {
    _setResult(texts.empty() ? "Required tool installation is incomplete." : text::join(texts, "\n"));
  }
}

// Installs what the latest scan reports missing and returns one text per installation; the list is
// empty when nothing was missing. If one fails, the exception leaves at once and the remaining
// tools are not tried.
Task<std::vector<std::string>> AppController::_installMissingTools() {
  Lifetime life = _life.lifetime();
  std::optional<EnvironmentStatus> latest = _environmentStatus;
  if (!latest) {
    // The scans in this method go to the service directly and are not stored; the caller stores
    // one at the end.
    Task<EnvironmentStatus> scanning = _services.environment->scan(true);
    latest = co_await scanning;
    if (!life.alive()) co_return std::vector<std::string>{};
  }
  // In order, each decided on the latest scan; a scan follows the uv and the
  // Serena install.
  enum class Tool { uv, serena, tunnelClient };
  std::vector<std::string> texts;
  for (Tool tool : {Tool::uv, Tool::serena, Tool::tunnelClient}) {
    const bool installed = tool == Tool::uv       ? latest->uv().installed()
                           : tool == Tool::serena ? latest->serena().installed()
                                                  : latest->tunnelClient().installed();
    // Looks at the scan made after the previous install, so a tool that came along with it is not
    // installed again.
    if (installed) continue;
    // The tunnel client gets an empty callback: it is missing at this point, so there is no stop
    // step to run.
    Task<std::string> installing = tool == Tool::uv       ? _services.environment->installOrUpdateUv()
                                   : tool == Tool::serena ? _services.environment->installOrUpdateSerena()
                                                          : _services.environment->installOrUpdateTunnelClient({});
    std::string text = co_await installing;
    if (!life.alive()) co_return texts;
    texts.push_back(std::move(text));
    // It is the last in the order, so no further decision depends on another scan.
    if (tool == Tool::tunnelClient) break;
    Task<EnvironmentStatus> scanning = _services.environment->scan(false);
    latest = co_await scanning;
    if (!life.alive()) co_return texts;
  }
  co_return texts;
}

// ---------------------------------------------------------------- uninstalls

Task<ToolUninstallReport> AppController::_runUninstall(std::string tool,
                                                       std::function<Task<std::string>(UninstallSteps)> action) {
  // A refusal is a report as well, with no success and no steps, so the caller handles a single
  // kind of result.
  if (busy()) co_return ToolUninstallReport({tool, false, kUninstallWhileBusy, {}});
  Lifetime life = _life.lifetime();
  auto steps = std::make_shared<std::vector<std::string>>();
  // Raised here and lowered once after the action, whether it succeeded or not, since the outcome
  // is settled and does not throw past this point.
  ++_busyCount;
  _statusMessage = "Uninstall " + tool;
  _syncTrayActions();
  _notify();
  // The references stay valid because this frame awaits the action and holds both until it ends.
  Task<std::string> running = _guarded([&action, &steps] { return action(steps); });
  auto outcome = co_await settle(running);
  std::string text = outcome.ok() ? *outcome.value : actionErrorText(outcome.error);
  // The steps done before the error stay in the list, and this line marks where the removal
  // stopped.
  if (!outcome.ok()) steps->push_back("Uninstall stopped with an error: " + text);
  // Built from locals alone, so the report is complete even if the controller has gone in the
  // meantime.
  ToolUninstallReport report({tool, outcome.ok(), text, *steps});
  if (!life.alive()) co_return report;
  // Lowered before the shutdown check, so the count balances on that path too.
  --_busyCount;
  if (_shutDown) co_return report;
  _statusMessage = text;
  _syncTrayActions();
  _notify();
  co_return report;
}

Task<ToolUninstallReport> AppController::uninstallUv() {
  return _runUninstall("uv", [this](UninstallSteps steps) { return _uninstallUvAction(std::move(steps)); });
}

Task<std::string> AppController::_uninstallUvAction(UninstallSteps steps) {
  Lifetime life = _life.lifetime();
  std::string text = co_await _services.environment->uninstallUv(stepSink(steps));
  if (!life.alive()) co_return text;
  co_await scanEnvironment({.checkUpdates = true, .notify = Notify::no});
  // Added only after the scan has gone through, so the report does not claim one that failed.
  steps->push_back("Environment status was re-scanned after uninstall.");
  co_return text;
}

Task<ToolUninstallReport> AppController::uninstallSerena() {
  return _runUninstall("Serena Agent",
                       [this](UninstallSteps steps) { return _uninstallSerenaAction(std::move(steps)); });
}

Task<std::string> AppController::_uninstallSerenaAction(UninstallSteps steps) {
  Lifetime life = _life.lifetime();
  std::vector<ProjectProfile> active;
  // Looks at managed projects with a running process only; observed profiles without one are not
  // stopped for Serena.
  for (const auto& project : _managedProjects()) {
    if (runtimeFor(project).hasActiveProcess()) active.push_back(project);
  }
  if (active.empty()) {
    steps->push_back("No active managed Serena runtime needed to be stopped.");
  } else {
    _setResult("Stopping managed project runtimes before removing Serena...");
    if (!_shutDown) _notify();
    for (const auto& project : active) {
      // A stop that fails throws, and Serena is then not removed. The projects already stopped
      // stay stopped.
      bool acted = co_await _stopProjectForTools(project);
      if (!life.alive()) co_return std::string();
      if (acted) steps->push_back("Stopped managed runtime: " + project.name() + ".");
    }
    // Runs only when there was something to stop, between the last stop and the removal.
    co_await delay(kSerenaRemovalStopPauseMs, life, _clock);
    if (!life.alive()) co_return std::string();
  }
  // The removal is requested here, after the stops and the pause; asking for it earlier would let
  // it run beside them.
  Task<std::string> removing = _uninstallAndRefresh(_services.environment->uninstallSerena(stepSink(steps)), steps);
  co_return co_await removing;
}

Task<ToolUninstallReport> AppController::uninstallTunnelClient() {
  return _runUninstall("tunnel-client",
                       [this](UninstallSteps steps) { return _uninstallTunnelClientAction(std::move(steps)); });
}

Task<std::string> AppController::_uninstallTunnelClientAction(UninstallSteps steps) {
  Lifetime life = _life.lifetime();
  ActiveTunnels active = activeTunnels(_snapshot);
  const std::vector<ProjectProfile> projects = projectsOnActiveTunnels(*this, active);
  if (!projects.empty() || !active.profiles.empty()) {
    _setResult("Stopping active tunnels before removing tunnel-client...");
    if (!_shutDown) _notify();
  }
  bool stoppedAny = false;
  for (const auto& project : projects) {
    bool acted = co_await _stopProjectForTools(project);
    if (!life.alive()) co_return std::string();
    // Nothing was stopped for this project, so no step is recorded; if its profile is active, the
    // loop below stops it.
    if (!acted) continue;
    steps->push_back("Stopped managed project tunnel: " + project.name() + ".");
    stoppedAny = true;
  }
  for (const auto& profile : active.profiles) {
    co_await _stopProfileForTools(profile);
    if (!life.alive()) co_return std::string();
    steps->push_back("Stopped observed tunnel profile: " + profile.name() + ".");
    // A stop that did not throw counts, so any active profile brings the pause below.
    stoppedAny = true;
  }
  // Decided by what was stopped and not by the lists: a project whose stop had nothing to do
  // brings neither the pause nor a false step.
  if (stoppedAny) {
    co_await delay(kTunnelRemovalStopPauseMs, life, _clock);
    if (!life.alive()) co_return std::string();
  } else {
    steps->push_back("No active tunnel process needed to be stopped.");
  }
  Task<std::string> removing = _uninstallAndRefresh(_services.environment->uninstallTunnelClient(stepSink(steps)),
                                                    steps);
  co_return co_await removing;
}

// The common end of the Serena and tunnel client removals: wait for the removal, scan, then
// refresh. The refresh is a fresh one because a running one may have looked at the profiles before
// the tool was gone.
Task<std::string> AppController::_uninstallAndRefresh(Task<std::string> removing, UninstallSteps steps) {
  Lifetime life = _life.lifetime();
  std::string text = co_await removing;
  if (!life.alive()) co_return text;
  co_await scanEnvironment({.checkUpdates = true, .notify = Notify::no});
  if (!life.alive()) co_return text;
  co_await refreshRuntimeFresh(Notify::no);
  // Recorded only once both the scan and the refresh have gone through.
  steps->push_back("Environment and runtime status were refreshed after uninstall.");
  co_return text;
}

}  // namespace harbright
