// The action wrapper, the queries the views enable their buttons by, and
// every user operation on projects, tunnel profiles, credentials and
// settings.

#include <memory>

#include "controllers/app_controller.h"
#include "core/async/delay.h"
#include "core/errors.h"
#include "core/text/text.h"
#include "services/tunnel/tunnel_profile_service.h"

namespace harbright {

namespace {

// An id with this prefix marks a project that was built from a found tunnel profile instead of a
// stored project. The prefix alone does not decide it: isDiscoveredProject also requires that the
// snapshot holds no project with the same id.
constexpr const char kDiscoveredPrefix[] = "discovered-profile:";
// Apply-now: the old tunnel is given this long to let go of its ports.
constexpr uint32_t kApplyRestartPauseMs = 500;

bool stateIs(const TunnelProfile& profile, std::initializer_list<TunnelProfileState> states) {
  for (TunnelProfileState state : states) {
    if (profile.state() == state) return true;
  }
  return false;
}

// There is no default case, so a compiler can warn when a new preference is added. The system case
// leaves the switch and shares the last return, which also catches a value outside the enum.
std::string themeName(ThemePreference preference) {
  switch (preference) {
    case ThemePreference::light:
      return "Light";
    case ThemePreference::dark:
      return "Dark";
    case ThemePreference::system:
      break;
  }
  return "System";
}

// The two names outside ASCII are written as escapes, so the text does not depend on the encoding
// the source is read in.
std::string languageName(AppLanguage language) {
  switch (language) {
    case AppLanguage::thai:
      return "\u0e44\u0e17\u0e22";
    case AppLanguage::chinese:
      return "\u4e2d\u6587";
    case AppLanguage::english:
      break;
  }
  return "English";
}

}  // namespace

// The linked project's credential wins unless it is blank, and it is not checked against the list.
// Without it, a credential is picked only when there is no choice to make. A linked id of "  " and
// the single credential "k1" give "k1"; with "k1" and "k2" in the list the result is empty, and
// the user has to select one.
std::optional<std::string> profileRunCredentialId(const std::optional<std::string>& linkedProjectCredentialId,
                                                  const std::vector<RuntimeCredential>& credentials) {
  if (linkedProjectCredentialId && !text::isBlank(*linkedProjectCredentialId)) return linkedProjectCredentialId;
  if (credentials.size() == 1 && !text::isBlank(credentials.front().id())) return credentials.front().id();
  return std::nullopt;
}

// ---------------------------------------------------------------- wrapper

std::string AppController::_profileBusyKey(std::string_view profileName) { return text::profileKey(profileName); }

// Every parameter is taken by value, because this coroutine outlives the call that made it. A
// failure of the action ends here as status text and is not rethrown, so a caller that must know
// the outcome has the action write it into a shared object, as doctorProfile and saveProfileYaml
// do.
Task<void> AppController::_run(std::string label, std::function<Task<void>()> action,
                               std::optional<std::string> profileName, BusyMark mark) {
  // Taken before the first suspension. The controller may be destroyed while the action runs, so
  // after the await this local is asked first, before any member is touched.
  Lifetime life = _life.lifetime();
  const bool showBusy = mark == BusyMark::global;
  const std::string key = profileName ? _profileBusyKey(*profileName) : std::string();
  // A count and not a flag, because saves and doctor runs do not test for a busy profile and can
  // overlap another action on it. With two running the count is 2; the first to end leaves 1 and
  // the profile stays busy, the second removes the key.
  if (!key.empty()) ++_busyKeys[key];
  if (showBusy) ++_busyCount;
  // With neither mark the start is silent: the label is not shown, and views hear of the action
  // only when it ends. saveProjectLanguages runs this way.
  if (showBusy || !key.empty()) {
    _statusMessage = label;
    _syncTrayActions();
    _notify();
  }
  // settle turns an exception into a value, so the marks set above are taken back after a failure
  // as well. The lambdas given as actions only call a member coroutine that takes its arguments by
  // value, so that coroutine does not depend on the lambda's captures.
  auto outcome = co_await settle(_guarded(action));
  if (!life.alive()) co_return;
  if (!key.empty()) {
    auto it = _busyKeys.find(key);
    // The entry has to go at zero, not just hold 0: _isKeyBusy tests for presence, and the
    // start-all and stop-all queries test whether the map is empty.
    if (it != _busyKeys.end() && --it->second <= 0) _busyKeys.erase(it);
  }
  if (showBusy) --_busyCount;
  // After shutdown an action that ends says nothing to anybody.
  if (_shutDown) co_return;
  // Only a real failure overwrites the status. After a success, the text the action left through
  // _setResult stands; a cancellation is not reported as an error.
  if (!outcome.ok() && !isCancellation(outcome.error)) _statusMessage = actionErrorText(outcome.error);
  _syncTrayActions();
  _notify();
}

// The last argument is a past participle that completes the sentence: "started" gives "nothing was
// started".
std::string AppController::_busyText(const std::string& name, const char* what) {
  return "Project " + name + " is busy with another operation; nothing was " + what + ".";
}

// Does not notify. The text reaches the views with the notification _run sends after the action
// has ended.
void AppController::_setResult(std::string text) {
  if (!_shutDown) _statusMessage = std::move(text);
}

// ---------------------------------------------------------------- queries

const AppController::SnapshotIndex& AppController::_index() const {
  // The index is rebuilt lazily when the snapshot it was built from is no longer the current one.
  // The address alone is not enough, since a new snapshot can be placed at the same address, so
  // the generation is compared too. Code that replaces the snapshot must change the generation, or
  // the positions stored below would point into the wrong list.
  const ManagerSnapshot* current = _snapshot ? &*_snapshot : nullptr;
  if (_snapshotIndex.snapshot == current && _snapshotIndex.generation == _snapshotGeneration) return _snapshotIndex;
  SnapshotIndex index;
  index.snapshot = current;
  index.generation = _snapshotGeneration;
  if (current) {
    for (const auto& project : current->projects()) index.managedIds.insert(project.id());
    const auto& profiles = current->tunnelProfiles();
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      std::string key = text::profileKey(profiles[i].name());
      // emplace leaves an existing entry alone, so the first of several profiles with the same key
      // wins: with equal keys at positions 0 and 2, the lookup gives 0. Profiles with an empty key
      // cannot be found through the index.
      if (!key.empty()) index.firstProfileByKey.emplace(std::move(key), i);
    }
  }
  _snapshotIndex = std::move(index);
  return _snapshotIndex;
}

bool AppController::isManagedProject(const ProjectProfile& project) const {
  return _index().managedIds.count(project.id()) > 0;
}

// A prefixed id that the snapshot lists as a project counts as managed, so such a project changes
// sides once it has been saved and a snapshot shows it. While there is no snapshot, the prefix
// alone decides.
bool AppController::isDiscoveredProject(const ProjectProfile& project) const {
  return text::startsWith(project.id(), kDiscoveredPrefix) && !isManagedProject(project);
}

// The result points into the current snapshot and is valid only until that is replaced. Use it
// within one synchronous step and do not keep it across a co_await.
const TunnelProfile* AppController::_observedProfileFor(const ProjectProfile& project) const {
  const std::string key = text::profileKey(project.tunnelProfile());
  if (key.empty()) return nullptr;
  const SnapshotIndex& index = _index();
  auto it = index.firstProfileByKey.find(key);
  if (it == index.firstProfileByKey.end()) return nullptr;
  // _snapshot needs no test here: without one the index is empty and the lookup has already
  // returned null.
  return &_snapshot->tunnelProfiles()[it->second];
}

// Gives a copy, for callers that go on to await while a refresh may replace the snapshot.
std::optional<TunnelProfile> AppController::observedProfileForProject(const ProjectProfile& project) const {
  const TunnelProfile* found = _observedProfileFor(project);
  return found ? std::optional<TunnelProfile>(*found) : std::nullopt;
}

// An empty key is not busy, so projects without a tunnel profile do not block each other through a
// shared empty name.
bool AppController::_isKeyBusy(const std::string& key) const { return !key.empty() && _busyKeys.count(key) > 0; }

// Projects and profiles use the same keys, made from the tunnel profile's name. An action on a
// project therefore also blocks the profile it names, and the other way round.
bool AppController::isProjectBusy(const ProjectProfile& project) const {
  return _isKeyBusy(_profileBusyKey(project.tunnelProfile()));
}

bool AppController::isProfileBusy(const TunnelProfile& profile) const {
  return _isKeyBusy(_profileBusyKey(profile.name()));
}

// Stricter than the query for a single project: one busy profile anywhere is enough to refuse,
// because the action would touch that profile's project too. Otherwise one project that can start
// is enough.
bool AppController::canStartAllProjects() const {
  if (busy() || !_busyKeys.empty() || !_snapshot) return false;
  for (const auto& project : _snapshot->projects()) {
    if (runtimeFor(project).canStartProcess()) return true;
  }
  return false;
}

bool AppController::canStopAllProjects() const {
  if (busy() || !_busyKeys.empty() || !_snapshot) return false;
  for (const auto& project : _snapshot->projects()) {
    if (runtimeFor(project).hasActiveProcess()) return true;
  }
  return false;
}

// A managed project is judged by its own runtime. A discovered one has only the observed profile
// to go by, and cannot be started when the snapshot does not show that profile. The profile must
// be stopped and have no pid as well.
bool AppController::canStartProject(const ProjectProfile& project) const {
  if (busy() || isProjectBusy(project)) return false;
  if (!isDiscoveredProject(project)) return !runtimeFor(project).hasActiveProcess();
  const TunnelProfile* observed = _observedProfileFor(project);
  return observed && !observed->isBusy() && !observed->pid() && observed->state() == TunnelProfileState::stopped;
}

// For a discovered project a pid is enough, whatever the state says. A profile shown as stopped
// but with pid 4120 can be stopped, and for the same reason cannot be started.
bool AppController::canStopProject(const ProjectProfile& project) const {
  if (busy() || isProjectBusy(project)) return false;
  if (!isDiscoveredProject(project)) return runtimeFor(project).hasActiveProcess();
  const TunnelProfile* observed = _observedProfileFor(project);
  return observed && !observed->isBusy() &&
         (observed->pid() ||
          stateIs(*observed, {TunnelProfileState::ready, TunnelProfileState::starting, TunnelProfileState::attention}));
}

// The starting state is left out on purpose of the rule: a profile that is still starting can be
// stopped but not restarted.
bool AppController::canRestartProject(const ProjectProfile& project) const {
  if (busy() || isProjectBusy(project)) return false;
  if (!isDiscoveredProject(project)) return runtimeFor(project).canRestartProcess();
  const TunnelProfile* observed = _observedProfileFor(project);
  return observed && !observed->isBusy() &&
         stateIs(*observed, {TunnelProfileState::ready, TunnelProfileState::attention});
}

// A discovered project whose profile is not observed can still be edited, while starting, stopping
// and restarting it are refused.
bool AppController::canEditProject(const ProjectProfile& project) const {
  if (busy() || isProjectBusy(project)) return false;
  if (!isDiscoveredProject(project)) return !runtimeFor(project).hasActiveProcess();
  const TunnelProfile* observed = _observedProfileFor(project);
  return !observed || !observed->isBusy();
}

// A discovered project has no stored entry to remove, so it is refused before its runtime is
// asked.
bool AppController::canRemoveProject(const ProjectProfile& project) const {
  return !busy() && !isDiscoveredProject(project) && !isProjectBusy(project) && runtimeFor(project).canStartProcess();
}

// The same conditions as the discovered branch of canStartProject. They have to agree, because
// startProject hands over to startProfile, which tests again and returns without a word when this
// says no.
bool AppController::canStartProfile(const TunnelProfile& profile) const {
  return !busy() && !isProfileBusy(profile) && !profile.isBusy() && !profile.pid() &&
         profile.state() == TunnelProfileState::stopped;
}

// Keep in step with the discovered branch of canStopProject, for the same reason: stopProject goes
// through stopProfile.
bool AppController::canStopProfile(const TunnelProfile& profile) const {
  return !busy() && !isProfileBusy(profile) && !profile.isBusy() &&
         (profile.pid() ||
          stateIs(profile, {TunnelProfileState::ready, TunnelProfileState::starting, TunnelProfileState::attention}));
}

bool AppController::canRestartProfile(const TunnelProfile& profile) const {
  return !busy() && !isProfileBusy(profile) && !profile.isBusy() &&
         stateIs(profile, {TunnelProfileState::ready, TunnelProfileState::attention});
}

// A copy of the list as it is at the call, so an action keeps working on the same projects when a
// refresh replaces the snapshot meanwhile. Without a snapshot it is empty.
std::vector<ProjectProfile> AppController::_managedProjects() const {
  return _snapshot ? _snapshot->projects() : std::vector<ProjectProfile>{};
}

// Either returns a filled value or throws. It is called inside an action before the service is
// asked for anything, so a missing key changes nothing and its text ends up in the status. The
// restart flag affects only the wording.
std::optional<std::string> AppController::_profileRunCredential(const TunnelProfile& profile, bool restart) const {
  std::optional<std::string> chosen = profileRunCredentialId(_credentialIdForProfile(profile), _credentials);
  if (chosen) return chosen;
  throw AppError(std::string("Runtime API Key is required before ") + (restart ? "restarting " : "starting ") +
                 profile.name() + ". Add or select the project Runtime API Key in Environment/Project settings.");
}

// ---------------------------------------------------------------- projects

Task<void> AppController::startAllProjects() {
  // Tested again at the call, since the state may have changed after the view enabled its button.
  // A refusal is a finished task, not an error.
  if (!canStartAllProjects()) return completedTask();
  return _run("Start all projects", [this, projects = _managedProjects()] { return _startAllAction(projects); });
}

Task<void> AppController::_startAllAction(std::vector<ProjectProfile> projects) {
  return _services.supervisor->startAll(std::move(projects));
}

Task<void> AppController::stopAllProjects() {
  if (!canStopAllProjects()) return completedTask();
  return _run("Stop all projects", [this, projects = _managedProjects()] { return _stopAllAction(projects); });
}

Task<void> AppController::_stopAllAction(std::vector<ProjectProfile> projects) {
  return _services.supervisor->stopAll(std::move(projects));
}

// A discovered project is handed to startProfile outside _run. Wrapping it here would mark the
// profile's key busy first, and startProfile's own test would then refuse. Stop and restart follow
// the same pattern.
Task<void> AppController::startProject(ProjectProfile project) {
  if (!canStartProject(project)) co_return;
  if (isDiscoveredProject(project)) {
    if (auto observed = observedProfileForProject(project)) co_await startProfile(*observed);
    co_return;
  }
  Task<void> running = _run(
      "Start project " + project.name(), [this, project] { return _startProjectAction(project); },
      project.tunnelProfile(), BusyMark::profileOnly);
  co_await running;
}

Task<void> AppController::_startProjectAction(ProjectProfile project) {
  // The supervisor answers false when it does not take the request. That is turned into an
  // exception, because _run only reports failures that are thrown.
  bool accepted = co_await _services.supervisor->start(project);
  if (!accepted) throw AppError(_busyText(project.name(), "started"));
}

Task<void> AppController::stopProject(ProjectProfile project) {
  if (!canStopProject(project)) co_return;
  if (isDiscoveredProject(project)) {
    if (auto observed = observedProfileForProject(project)) co_await stopProfile(*observed);
    co_return;
  }
  Task<void> running = _run(
      "Stop project " + project.name(), [this, project] { return _stopProjectAction(project); },
      project.tunnelProfile(), BusyMark::profileOnly);
  co_await running;
}

Task<void> AppController::_stopProjectAction(ProjectProfile project) {
  bool accepted = co_await _services.supervisor->stop(project);
  // Without a session there was nothing of ours to stop.
  if (!accepted && _services.supervisor->runtimeOf(project.id())) {
    throw AppError(_busyText(project.name(), "stopped"));
  }
}

Task<void> AppController::restartProject(ProjectProfile project) {
  if (!canRestartProject(project)) co_return;
  if (isDiscoveredProject(project)) {
    if (auto observed = observedProfileForProject(project)) co_await restartProfile(*observed);
    co_return;
  }
  Task<void> running = _run(
      "Restart project " + project.name(), [this, project] { return _restartProjectAction(project); },
      project.tunnelProfile(), BusyMark::profileOnly);
  co_await running;
}

Task<void> AppController::_restartProjectAction(ProjectProfile project) {
  bool accepted = co_await _services.supervisor->restart(project);
  if (!accepted) throw AppError(_busyText(project.name(), "restarted"));
}

// There is no can-query in front, so a save is carried out even if the profile has become busy. It
// marks both the global count and the key of the profile.
Task<void> AppController::saveProject(ProjectProfile project) {
  return _run(
      "Save project", [this, project] { return _saveProjectAction(project); }, project.tunnelProfile(),
      BusyMark::global);
}

Task<void> AppController::_saveProjectAction(ProjectProfile project) {
  Lifetime life = _life.lifetime();
  // The change is made on the list the store hands in, not on the snapshot, which may be older. A
  // known id is replaced where it stands and a new one goes to the end: saving B into [A, B] keeps
  // the order, saving C gives [A, B, C].
  Task<std::vector<ProjectProfile>> updating = _services.store->update([project](std::vector<ProjectProfile> projects) {
    for (auto& stored : projects) {
      if (stored.id() == project.id()) {
        stored = project;
        return projects;
      }
    }
    projects.push_back(project);
    return projects;
  });
  co_await updating;
  if (!life.alive()) co_return;
  // Only after the store has accepted the change. If the update throws, the supervisor keeps
  // working with the profile that is still stored.
  _services.supervisor->updateProfile(project);
  // Silent, because _run notifies once at the end. The result text is set after the refresh so
  // that it is the last one written by this action.
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  _setResult("Saved project '" + project.name() + "'");
}

Task<void> AppController::removeProject(ProjectProfile project) {
  return _run(
      "Remove project", [this, project] { return _removeProjectAction(project); }, project.tunnelProfile(),
      BusyMark::global);
}

Task<void> AppController::_removeProjectAction(ProjectProfile project) {
  Lifetime life = _life.lifetime();
  const std::string id = project.id();
  // Removal goes by id alone, so edits made to the stored project in the meantime do not prevent
  // it. An id that is no longer there leaves the list as it was.
  Task<std::vector<ProjectProfile>> updating = _services.store->update([id](std::vector<ProjectProfile> projects) {
    std::erase_if(projects, [&id](const ProjectProfile& stored) { return stored.id() == id; });
    return projects;
  });
  co_await updating;
  if (!life.alive()) co_return;
  // Its processes are left as they are, but nothing relaunches it.
  _services.supervisor->forget(id);
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  _setResult("Removed project '" + project.name() + "'");
}

// _run does not pass failures on, so the answer travels through a shared flag that starts as false
// and is set only when the update has succeeded. The flag is shared because both this coroutine
// and the action hold it.
Task<bool> AppController::saveProjectLanguages(std::optional<std::vector<std::string>> languages,
                                               std::string projectName, std::string projectFolder) {
  auto saved = std::make_shared<bool>(false);
  Task<void> running = _run(
      "Save project languages",
      [this, languages, projectName, projectFolder, saved] {
        return _saveProjectLanguagesAction(languages, projectName, projectFolder, saved);
      },
      std::nullopt, BusyMark::profileOnly);
  co_await running;
  co_return *saved;
}

Task<void> AppController::_saveProjectLanguagesAction(std::optional<std::vector<std::string>> languages,
                                                      std::string projectName, std::string projectFolder,
                                                      std::shared_ptr<bool> saved) {
  Lifetime life = _life.lifetime();
  std::string text = co_await _services.environment->updateSerenaProjectLanguages(
      std::move(languages), std::move(projectName), std::move(projectFolder));
  if (!life.alive()) co_return;
  // The status text is the one the service returns, not one composed here.
  _setResult(std::move(text));
  *saved = true;
}

// Runs outside _run: no busy mark, no status text, and an exception reaches the caller. A missing
// language list comes back as an empty one, so the caller cannot tell the two apart.
Task<std::vector<std::string>> AppController::loadProjectLanguages(std::string projectFolder) {
  std::optional<std::vector<std::string>> languages = co_await _services.environment->readSerenaProjectLanguages(
      std::move(projectFolder));
  co_return languages.value_or(std::vector<std::string>{});
}

// ---------------------------------------------------------------- profiles

Task<void> AppController::startProfile(TunnelProfile profile) {
  if (!canStartProfile(profile)) return completedTask();
  return _run(
      "Start " + profile.name(), [this, profile] { return _startProfileAction(profile); }, profile.name(),
      BusyMark::profileOnly);
}

Task<void> AppController::_startProfileAction(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  // Resolved first: when no credential can be chosen this throws, and the service is not called.
  std::optional<std::string> credential = _profileRunCredential(profile, false);
  co_await _services.profiles->start(profile, credential);
  if (!life.alive()) co_return;
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  // "Requested" is meant literally: nothing here checks that the tunnel has come up.
  _setResult("Start requested for " + profile.name());
}

Task<void> AppController::stopProfile(TunnelProfile profile) {
  if (!canStopProfile(profile)) return completedTask();
  return _run(
      "Stop " + profile.name(), [this, profile] { return _stopProfileAction(profile); }, profile.name(),
      BusyMark::profileOnly);
}

Task<void> AppController::_stopProfileAction(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  TunnelProfile stopped = co_await _services.profiles->stop(profile);
  if (!life.alive()) co_return;
  // The service can return normally and still report in the returned profile that the stop did not
  // succeed. This is turned into an error before the refresh, so the "Stopped" text cannot appear.
  if (TunnelProfileService::stoppedWithUnknownOwner(stopped)) {
    throw AppError("Could not stop " + profile.name() + ": " + stopped.lastMessage());
  }
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  _setResult("Stopped " + profile.name());
}

Task<void> AppController::restartProfile(TunnelProfile profile) {
  if (!canRestartProfile(profile)) return completedTask();
  return _run(
      "Restart " + profile.name(), [this, profile] { return _restartProfileAction(profile); }, profile.name(),
      BusyMark::profileOnly);
}

// Two ways to restart. When the profile reports an upstream failure and a managed project is
// linked to it, that project is restarted through the supervisor, and no credential is looked up
// here. In the other cases, including an upstream failure without a linked project, the tunnel
// itself is restarted with a credential.
Task<void> AppController::_restartProfileAction(TunnelProfile profile) {
  Lifetime life = _life.lifetime();
  std::optional<ProjectProfile> linked;
  if (profile.hasUpstreamMcpFailure()) linked = linkedManagedProjectForTunnelProfile(profile, _managedProjects());
  if (linked) {
    // The tunnel is fine; the project's Serena behind it is not.
    bool accepted = co_await _services.supervisor->restart(*linked);
    if (!life.alive()) co_return;
    if (!accepted) throw AppError(_busyText(linked->name(), "restarted"));
    co_await refreshRuntimeFresh(Notify::no);
    if (!life.alive()) co_return;
    // An accepted restart only means the request was taken, so the runtime is read again after it.
    // A failed state of either process is reported as an error; having no runtime at all is not.
    std::optional<ProjectRuntime> after = _services.supervisor->runtimeOf(linked->id());
    if (after &&
        (after->serenaState() == ManagedProcessState::failed || after->tunnelState() == ManagedProcessState::failed)) {
      throw AppError("Could not recover " + profile.name() + ": " + after->lastMessage());
    }
    _setResult("Recovered " + profile.name() + " by restarting " + linked->name() + " runtime");
    co_return;
  }
  std::optional<std::string> credential = _profileRunCredential(profile, true);
  TunnelProfile restarted = co_await _services.profiles->restart(profile, credential);
  if (!life.alive()) co_return;
  // The second test recognises a skipped start by the beginning of the message, so that wording is
  // part of what this method and the service must agree on.
  if (TunnelProfileService::stoppedWithUnknownOwner(restarted) ||
      text::startsWith(restarted.lastMessage(), "Start skipped")) {
    throw AppError("Could not restart " + profile.name() + ": " + restarted.lastMessage());
  }
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  _setResult("Restarted " + profile.name());
}

// Can be run in any profile state, as no can-query guards it. After a failure the returned text is
// empty, and the reason is in the status.
Task<std::string> AppController::doctorProfile(TunnelProfile profile) {
  auto output = std::make_shared<std::string>();
  Task<void> running = _run(
      "Doctor " + profile.name(), [this, profile, output] { return _doctorProfileAction(profile, output); },
      profile.name(), BusyMark::profileOnly);
  co_await running;
  co_return *output;
}

Task<void> AppController::_doctorProfileAction(TunnelProfile profile, std::shared_ptr<std::string> output) {
  Lifetime life = _life.lifetime();
  std::string text = co_await _services.profiles->doctor(profile);
  if (!life.alive()) co_return;
  *output = std::move(text);
  _setResult("Doctor completed for " + profile.name());
}

Task<bool> AppController::saveProfileYaml(TunnelProfile profile, std::string yaml) {
  auto saved = std::make_shared<bool>(false);
  Task<void> running = _run(
      "Save YAML " + profile.name(),
      [this, profile, yaml, saved] { return _saveProfileYamlAction(profile, yaml, saved); }, profile.name(),
      BusyMark::profileOnly);
  co_await running;
  co_return *saved;
}

Task<void> AppController::_saveProfileYamlAction(TunnelProfile profile, std::string yaml, std::shared_ptr<bool> saved) {
  Lifetime life = _life.lifetime();
  // The flag is set directly after the write and before the refresh. If the refresh then fails,
  // the caller still learns that the YAML was saved, while the status shows the error.
  co_await _services.profiles->saveYaml(profile, std::move(yaml));
  if (!life.alive()) co_return;
  *saved = true;
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  _setResult("Saved " + profile.name() + " (backup created)");
}

Task<void> AppController::saveProfileConfiguration(bool applyNow, std::optional<std::string> credentialId,
                                                   ProfileConfigurationEdit edit, TunnelProfile profile,
                                                   std::string projectPath) {
  return _run(
      "Save profile configuration",
      [this, applyNow, credentialId, edit, profile, projectPath] {
        return _saveProfileConfigurationAction(applyNow, credentialId, edit, profile, projectPath);
      },
      profile.name(), BusyMark::profileOnly);
}

// Works in the order profile, stored project, running tunnel. Nothing is rolled back: when a later
// step throws, the earlier ones stay saved and only the error is shown.
Task<void> AppController::_saveProfileConfigurationAction(bool applyNow, std::optional<std::string> credentialId,
                                                          ProfileConfigurationEdit edit, TunnelProfile profile,
                                                          std::string projectPath) {
  Lifetime life = _life.lifetime();
  // Looked up before the first suspension and with the profile as it was, because the update below
  // may give it another name.
  const std::optional<ProjectProfile> linked = linkedManagedProjectForTunnelProfile(profile, _managedProjects());
  // Filled by position, and several of the fields are text, so two swapped values could compile
  // unnoticed. Keep the order equal to that of the struct.
  TunnelProfileService::ConfigurationUpdate change{edit.healthListenAddress, edit.mcpCommand, edit.mcpServerUrl,
                                                   edit.profileName,         profile,         projectPath};
  Task<TunnelProfile> updating = _services.profiles->updateConfiguration(std::move(change));
  TunnelProfile updated = co_await updating;
  if (!life.alive()) co_return;

  // The credential given by the caller goes first, then the linked project's, both trimmed. A
  // given "  " with a linked "k7" yields "k7"; if both are blank there is none. A single stored
  // credential is not picked up here, unlike in profileRunCredentialId.
  std::string chosen = credentialId ? text::trim(*credentialId) : std::string();
  if (chosen.empty() && linked) chosen = text::trim(linked->runtimeCredentialId());
  const std::optional<std::string> credential = chosen.empty() ? std::nullopt : std::optional<std::string>(chosen);

  if (linked) {
    // Found again by id in the list as it is now, so a change made since the
    // last refresh is kept.
    const std::string id = linked->id();
    Task<std::vector<ProjectProfile>> saving = _services.store->update(
        [id, updated, credential](std::vector<ProjectProfile> projects) {
          for (auto& stored : projects) {
            if (stored.id() != id) continue;
            const std::string path = text::trim(updated.projectPath());
            const std::string url = text::trim(updated.mcpServerUrl());
            // A blank path, URL or credential keeps the stored value, so an edit cannot clear
            // them. A new path replaces both the project path and the working directory. The
            // tunnel name is written in every case, which keeps the project linked after a rename.
            stored = stored.copyWith({.projectPath = path.empty() ? stored.projectPath() : path,
                                      .runtimeCredentialId = credential ? *credential : stored.runtimeCredentialId(),
                                      .serenaMcpUrl = url.empty() ? stored.serenaMcpUrl() : url,
                                      .tunnelProfile = updated.name(),
                                      .workingDirectory = path.empty() ? stored.workingDirectory() : path});
            break;
          }
          return projects;
        });
    co_await saving;
    if (!life.alive()) co_return;
  }

  if (applyNow) {
    // Thrown before the running tunnel is touched. The configuration has been saved by then and
    // stays saved; it is just not applied.
    if (!credential) throw AppError("Runtime API Key is required before applying " + updated.name() + ".");
    // The tunnel that runs is the one of the profile as it was (its old name
    // after a rename): that one is stopped, then the updated one started.
    TunnelProfile stopped = co_await _services.profiles->stop(profile);
    if (!life.alive()) co_return;
    // If the old tunnel could not be stopped, the updated one is not started beside it.
    if (TunnelProfileService::stoppedWithUnknownOwner(stopped)) {
      throw AppError("Could not apply " + updated.name() + ": " + stopped.lastMessage());
    }
    co_await delay(kApplyRestartPauseMs, life, _clock);
    if (!life.alive()) co_return;
    co_await _services.profiles->start(updated, credential);
    if (!life.alive()) co_return;
  }
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) co_return;
  _setResult(applyNow ? "Profile saved and applied" : "Profile configuration saved");
}

// Runs outside _run, so it sets no busy mark and no status text. The lambda refers to this
// function's own parameter and must therefore be called before _guarded returns. The same holds
// for openProfileFile and _openLink.
Task<void> AppController::openProfileUi(TunnelProfile profile) {
  return _guarded([&] { return _services.profiles->openUi(std::move(profile)); });
}

Task<void> AppController::openProfileFile(TunnelProfile profile) {
  return _guarded([&] { return _services.profiles->openProfileFile(std::move(profile)); });
}

// ---------------------------------------------------------------- settings

Task<void> AppController::saveCredential(std::string name, std::string platform, std::string secret) {
  return _run("Save runtime credential",
              [this, name, platform, secret] { return _saveCredentialAction(name, platform, secret); });
}

Task<void> AppController::_saveCredentialAction(std::string name, std::string platform, std::string secret) {
  Lifetime life = _life.lifetime();
  // The service takes the platform before the name, the reverse of this method's order. Both are
  // strings, so the compiler would not notice a swap.
  RuntimeCredential saved = co_await _services.credentials->save(std::move(platform), std::move(name),
                                                                 std::move(secret));
  if (!life.alive()) co_return;
  co_await refreshCredentials(Notify::no);
  if (!life.alive()) co_return;
  // Named from the record the service returned, so the text shows what was stored and not what was
  // typed.
  _setResult("Saved " + saved.platform() + " runtime API key '" + saved.name() + "' in system secure storage");
}

Task<void> AppController::deleteCredential(RuntimeCredential credential) {
  return _run("Remove runtime credential", [this, credential] { return _deleteCredentialAction(credential); });
}

Task<void> AppController::_deleteCredentialAction(RuntimeCredential credential) {
  Lifetime life = _life.lifetime();
  co_await _services.credentials->deleteCredential(credential.id());
  if (!life.alive()) co_return;
  co_await refreshCredentials(Notify::no);
  if (!life.alive()) co_return;
  // The name comes from the copy made at the call, which is still there after the stored
  // credential is gone.
  _setResult("Removed runtime credential '" + credential.name() + "'");
}

Task<void> AppController::setStartupEnabled(bool enabled) {
  return _run("Launch at login", [this, enabled] { return _setStartupEnabledAction(enabled); });
}

Task<void> AppController::_setStartupEnabledAction(bool enabled) {
  Lifetime life = _life.lifetime();
  co_await _services.startup->setEnabled(enabled);
  if (!life.alive()) co_return;
  // The setting is read back, and the result follows what the system reports. If enabling was
  // requested but isEnabled gives false, the field becomes false and the text says disabled.
  bool now = co_await _services.startup->isEnabled();
  if (!life.alive()) co_return;
  _launchAtLoginEnabled = now;
  _setResult(now ? "Launch at login enabled" : "Launch at login disabled");
}

Task<void> AppController::refreshAll() {
  return _run("Refresh manager state", [this] { return _refreshAllAction(); });
}

Task<void> AppController::_refreshAllAction() {
  Lifetime life = _life.lifetime();
  std::vector<Task<void>> steps;
  // The refreshes that take a notify option are told to stay quiet, so the views are updated once
  // by _run and not after each step.
  steps.push_back(_guarded([this] { return refreshRuntimeFresh(Notify::no); }));
  steps.push_back(_guarded([this] { return scanEnvironment({.notify = Notify::no}); }));
  steps.push_back(_guarded([this] { return refreshCredentials(Notify::no); }));
  steps.push_back(_refreshStartup());
  co_await whenAll(std::move(steps));
  if (!life.alive()) co_return;
  _setResult("Manager state refreshed");
}

// The new theme is applied and announced before it is saved, so the views change at once. A failed
// save does not undo it: the choice holds for this session and the status says so. It does not go
// through _run and so blocks no other action. Choosing the current theme saves nothing.
Task<void> AppController::setThemePreference(ThemePreference preference) {
  if (preference == _themePreference || _shutDown) co_return;
  Lifetime life = _life.lifetime();
  _themePreference = preference;
  _notify();
  // Capturing by reference works here because this is a coroutine: the parameter lives in its
  // frame, which lasts until the save has been awaited.
  Task<void> saving = _guarded([&] { return _services.preferences->saveTheme(preference); });
  auto saved = co_await settle(saving);
  if (!life.alive() || _shutDown) co_return;
  _statusMessage = saved.ok() ? "Appearance set to " + themeName(preference)
                              : "Appearance changed for this session, but could not be saved: " + saved.errorText();
  _notify();
}

// Follows the same order as setThemePreference: change, notify, save, then report. Only the
// language's name is shown in its own script; the sentence around it stays English.
Task<void> AppController::setLanguage(AppLanguage language) {
  if (language == _language || _shutDown) co_return;
  Lifetime life = _life.lifetime();
  _language = language;
  _notify();
  Task<void> saving = _guarded([&] { return _services.preferences->saveLanguage(language); });
  auto saved = co_await settle(saving);
  if (!life.alive() || _shutDown) co_return;
  _statusMessage = saved.ok() ? "Language set to " + languageName(language)
                              : "Language changed for this session, but could not be saved: " + saved.errorText();
  _notify();
}

// ---------------------------------------------------------------- links

Task<void> AppController::_openLink(std::string address) {
  return _guarded([&] { return _services.shell->open(std::move(address)); });
}

Task<void> AppController::openChatGptApps() { return _openLink("https://chatgpt.com/#settings/Connectors"); }

Task<void> AppController::openTunnels() {
  return _openLink("https://platform.openai.com/settings/organization/tunnels");
}

Task<void> AppController::openRuntimeKeys() {
  return _openLink("https://platform.openai.com/settings/organization/api-keys");
}

Task<void> AppController::openTunnelClientWebsite() { return _openLink("https://github.com/openai/tunnel-client"); }

Task<void> AppController::openSerenaDocs() {
  return _openLink("https://github.com/oraios/serena/blob/main/docs/02-usage/010_installation.md");
}

Task<void> AppController::openUvDocs() { return _openLink("https://docs.astral.sh/uv/getting-started/installation/"); }

}  // namespace harbright
