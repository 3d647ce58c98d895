// The snapshot refresh: one refresh at a time, joined by whoever asks while
// it runs, and a fresh form for callers that have just changed something;
// its schedule; the links between tunnel profiles and managed projects.

#include <glib.h>

#include <unordered_map>
#include <unordered_set>

#include "controllers/app_controller.h"
#include "core/async/delay.h"
#include "core/text/text.h"

namespace harbright {

namespace {

// Builds the manager's state from the stored projects and the observed tunnel profiles, and
// publishes it as one snapshot. Callers enter through a plain or a fresh refresh; both end in
// _refreshRuntimeCore, which loads, discovers, reconciles profile names, counts tokens, publishes
// and then brings the dependents in line. The free functions decide which project belongs to which
// profile, first by the key of the profile name and then by an MCP URL that only one project has.
// The coroutines take a Lifetime before they wait and test it before they touch a member again.
// The timer and the window's mode decide how often all this runs.
constexpr const char kRefreshLogDomain[] = "Harbright";
constexpr const char kDiscoveredIdPrefix[] = "discovered-profile:";

// The last segment of a path, at "/" or "\", trailing separators removed,
// trimmed.
std::string lastPathSegment(const std::string& path) {
  // Finds the last character that is not a separator, so trailing ones do not count:
  // "/work/demo//" gives end 9 and start 6, hence "demo". A path that is empty or only separators
  // gives an empty string, for which projectForTunnelProfile falls back to the profile's name.
  std::size_t end = path.find_last_not_of("/\\");
  if (end == std::string::npos) return {};
  std::size_t start = path.find_last_of("/\\", end);
  start = start == std::string::npos ? 0 : start + 1;
  return text::trim(path.substr(start, end - start + 1));
}

// Stands in for a project where a profile has none. The id is the prefix plus the name key, so a
// key "demo" gives "discovered-profile:demo" and the same profile keeps its id from one snapshot
// to the next.
ProjectProfile discoveredProject(const TunnelProfile& profile, const std::optional<std::string>& tunnelClientPath) {
  return projectForTunnelProfile(
      profile, tunnelClientPath,
      {.id = kDiscoveredIdPrefix + profile.nameKey(), .folder = text::trim(profile.projectPath())});
}

// Managed projects come first and claim their profile key; a profile adds a discovered project
// only when its key is still free. With projects A (alpha), B (alpha) and C (no profile) and the
// profiles alpha and beta, the result is A, C and a discovered project for beta.
std::vector<ProjectProfile> effectiveProjectsOf(const ManagerSnapshot& snapshot) {
  std::vector<ProjectProfile> out;
  out.reserve(snapshot.projects().size() + snapshot.tunnelProfiles().size());
  std::unordered_set<std::string> taken;
  for (const auto& project : snapshot.projects()) {
    std::string key = text::profileKey(project.tunnelProfile());
    // A project without a profile claims no key, so several of them can stand side by side.
    if (key.empty()) {
      out.push_back(project);
    } else if (taken.insert(std::move(key)).second) {
      out.push_back(project);
    }
  }
  for (const auto& profile : snapshot.tunnelProfiles()) {
    std::string key = text::profileKey(profile.name());
    // The insert also records the key, so a second profile with the same key adds nothing.
    if (key.empty() || !taken.insert(std::move(key)).second) continue;
    out.push_back(discoveredProject(profile, snapshot.tunnelClientPath()));
  }
  return out;
}

}  // namespace

// Starts from the defaults and overwrites only what the profile or the choices supply. The tunnel
// executable and the AI client keep their default when the given value is missing or empty.
ProjectProfile projectForTunnelProfile(const TunnelProfile& profile, const std::optional<std::string>& tunnelClientPath,
                                       TunnelProfileProjectChoices choices) {
  ProjectProfile::Fields fields = ProjectProfile::defaults();
  fields.id = std::move(choices.id);
  fields.name = lastPathSegment(choices.folder);
  if (fields.name.empty()) fields.name = profile.name();
  fields.projectPath = choices.folder;
  fields.workingDirectory = choices.folder;
  if (tunnelClientPath && !tunnelClientPath->empty()) fields.tunnelExecutable = *tunnelClientPath;
  fields.tunnelProfile = profile.name();
  // One choice sets both switches, so such a project either starts and restarts by itself or does
  // neither.
  fields.autoStart = choices.automatic;
  fields.autoRestart = choices.automatic;
  if (std::string aiClient = text::trim(profile.aiClientName()); !aiClient.empty()) fields.aiClient = aiClient;
  fields.runtimeCredentialId = std::move(choices.runtimeCredentialId);
  return ProjectProfile(std::move(fields));
}

// --- pure functions ---

std::string _normalizeManagedMcpUrl(std::string_view url) {
  std::string normalized = text::toLower(text::trim(url));
  while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
  return normalized;
}

// Gives a project a new profile name when its own is no longer observed but its URL points to
// exactly one profile. The result has the length and order of the projects, which
// _reconcileProfileNames needs to compare both lists by index. Example: a project names "old",
// only "new" is observed, and both alone have the same URL; the project then names "new".
std::vector<ProjectProfile> reconcileManagedProjectProfileNames(const std::vector<ProjectProfile>& projects,
                                                                const std::vector<TunnelProfile>& profiles) {
  if (projects.empty()) return {};
  std::unordered_set<std::string> observedKeys;
  // The pointers lead into the profiles parameter, which stays unchanged while this map is in use.
  std::unordered_map<std::string, std::vector<const TunnelProfile*>> profilesByUrl;
  for (const auto& profile : profiles) {
    std::string key = text::profileKey(profile.name());
    if (!key.empty()) observedKeys.insert(std::move(key));
    std::string url = _normalizeManagedMcpUrl(profile.mcpServerUrl());
    if (!url.empty()) profilesByUrl[url].push_back(&profile);
  }
  // Counted over all projects before any is renamed, so a URL shared with a project whose name
  // still fits is ambiguous too.
  std::unordered_map<std::string, int> projectsPerUrl;
  for (const auto& project : projects) {
    std::string url = _normalizeManagedMcpUrl(project.serenaMcpUrl());
    if (!url.empty()) ++projectsPerUrl[url];
  }
  std::vector<ProjectProfile> out;
  out.reserve(projects.size());
  for (const auto& project : projects) {
    out.push_back(project);
    std::string key = text::profileKey(project.tunnelProfile());
    // A name that is still observed wins, even if the URL would lead to another profile.
    if (!key.empty() && observedKeys.contains(key)) continue;
    std::string url = _normalizeManagedMcpUrl(project.serenaMcpUrl());
    if (url.empty() || projectsPerUrl[url] > 1) continue;
    auto found = profilesByUrl.find(url);
    // With two profiles on the same URL there is no telling which one the project meant, so it
    // keeps its name.
    if (found == profilesByUrl.end() || found->second.size() != 1) continue;
    std::string name = text::trim(found->second.front()->name());
    if (name.empty() || text::profileKey(name) == key) continue;
    out.back() = project.copyWith({.tunnelProfile = std::move(name)});
  }
  return out;
}

// The name decides first, and the first project with the same key is taken. The URL is tried when
// no project has that key, and counts only if a single project uses it.
std::optional<ProjectProfile> linkedManagedProjectForTunnelProfile(const TunnelProfile& profile,
                                                                   const std::vector<ProjectProfile>& projects) {
  std::string key = text::profileKey(profile.name());
  if (!key.empty()) {
    for (const auto& project : projects) {
      if (text::profileKey(project.tunnelProfile()) == key) return project;
    }
  }
  std::string url = _normalizeManagedMcpUrl(profile.mcpServerUrl());
  if (url.empty()) return std::nullopt;
  const ProjectProfile* match = nullptr;
  for (const auto& project : projects) {
    if (_normalizeManagedMcpUrl(project.serenaMcpUrl()) != url) continue;
    // A second project on the same URL makes the link ambiguous, and no link is better than a
    // wrong folder or credential.
    if (match) return std::nullopt;
    match = &project;
  }
  if (!match) return std::nullopt;
  return *match;
}

// Fills in the project path of a profile that has none. A profile with its own path, without a
// linked project, or with a linked project that has no path either comes back unchanged, its URL
// included.
TunnelProfile linkTunnelProfileToManagedProject(const TunnelProfile& profile,
                                                const std::vector<ProjectProfile>& projects) {
  if (!text::isBlank(profile.projectPath())) return profile;
  std::optional<ProjectProfile> linked = linkedManagedProjectForTunnelProfile(profile, projects);
  if (!linked || text::isBlank(linked->projectPath())) return profile;
  // The profile's own URL is kept; the project's is taken only for a blank one.
  std::string url = text::isBlank(profile.mcpServerUrl()) ? linked->serenaMcpUrl() : profile.mcpServerUrl();
  return profile.copyWith({.mcpServerUrl = std::move(url), .projectPath = text::trim(linked->projectPath())});
}

std::vector<TunnelProfile> linkTunnelProfilesToManagedProjects(const std::vector<TunnelProfile>& profiles,
                                                               const std::vector<ProjectProfile>& projects) {
  std::vector<TunnelProfile> out;
  out.reserve(profiles.size());
  for (const auto& profile : profiles) out.push_back(linkTunnelProfileToManagedProject(profile, projects));
  return out;
}

// --- the refresh ---

Task<void> AppController::refreshRuntime(Notify notify) {
  _ensureNotShutDown();
  Lifetime life = _life.lifetime();
  // Joining a running refresh is cheap, but that one may have loaded the projects before the
  // caller's last change. A caller that has just changed something needs refreshRuntimeFresh.
  Task<void> refresh = _refreshInFlight.run([this] { return _refreshRuntimeCore(); });
  co_await refresh;
  // The wait may outlast the controller, so the local lifetime is asked before _started is read.
  if (!life.alive()) co_return;
  // Each caller decides on its own notification, even when several have joined one refresh.
  if (notify == Notify::yes && _started) _notify();
}

Task<void> AppController::refreshRuntimeFresh(Notify notify) {
  _ensureNotShutDown();
  Lifetime life = _life.lifetime();
  Task<void> refresh = _freshRefresh();
  co_await refresh;
  if (!life.alive()) co_return;
  if (notify == Notify::yes && _started) _notify();
}

// Picks a refresh that loads after this call. Example: while R runs, X and Y each change
// something; X creates the follow-up F and Y gets the same F. Once F has begun, a caller Z gets a
// new follow-up behind it. With nothing running, a refresh starts at once.
Task<void> AppController::_freshRefresh() {
  // A follow-up that has not begun yet starts after this caller's change.
  if (_refreshFollowUp) return *_refreshFollowUp;
  if (auto running = _refreshInFlight.current()) {
    Task<void> followUp = _refreshAfter(*running);
    // A follow-up that has already ended is not kept, or later callers would be handed a finished
    // task instead of a new refresh.
    if (!followUp.done()) _refreshFollowUp = followUp;
    return followUp;
  }
  return _refreshInFlight.run([this] { return _refreshRuntimeCore(); });
}

Task<void> AppController::_refreshAfter(Task<void> running) {
  Lifetime life = _life.lifetime();
  // Only the end of the earlier refresh matters here; its failure does not fail the follow-up.
  co_await settle(running);
  // Throws instead of returning, so that a waiting caller does not take its state for refreshed.
  if (!life.alive()) throw CancelledError();
  // From here on a fresh caller needs yet another refresh.
  _refreshFollowUp.reset();
  if (_shutDown) throw CancelledError();
  Task<void> refresh = _refreshInFlight.run([this] { return _refreshRuntimeCore(); });
  co_await refresh;
}

// A failed load, discovery or estimate ends the refresh with nothing published, and the previous
// snapshot stays. Reconciled names that cannot be saved and token usage that cannot be recorded
// are only logged. The last steps rely on the published snapshot, so their order matters.
Task<void> AppController::_refreshRuntimeCore() {
  Lifetime life = _life.lifetime();
  // After shutdown a refresh that is still on its way publishes and
  // synchronises nothing.
  auto stillRunning = [this, &life] {
    // The lifetime comes first, as _shutDown is itself a member and must not be read once the
    // controller is gone.
    if (!life.alive() || _shutDown) throw CancelledError();
  };
  std::vector<ProjectProfile> loaded = co_await _services.store->load();
  stillRunning();
  TunnelObserverResult observed = co_await _services.profiles->discover();
  stillRunning();
  // This list can differ from the loaded one by more than names: after a save it is what the store
  // holds now. Everything below works with it.
  std::vector<ProjectProfile> projects = co_await _reconcileProfileNames(std::move(loaded), observed.profiles);
  stillRunning();
  std::map<std::string, int64_t> estimates = co_await _estimateAiTokens(projects, observed.profiles);
  stillRunning();
  auto recorded = co_await settle(_guarded([&] { return _services.tokenUsage->recordSessionUsage(estimates); }));
  stillRunning();
  // When recording fails, the earlier totals stay in place and go into the new snapshot.
  if (recorded.ok()) {
    _tokenUsageSnapshot = std::move(*recorded.value);
  } else {
    _logAuxiliaryFailure("The token statistics could not be recorded", recorded.error);
  }
  co_await _handlePresenceTransitions(observed.profiles);
  stillRunning();

  // The totals current now: the history may have moved them meanwhile.
  ManagerSnapshot::Fields fields{projects,
                                 observed.profiles,
                                 _services.store->dataDirectory(),
                                 observed.executable,
                                 observed.error,
                                 _tokenUsageSnapshot.totalEstimatedTokens(),
                                 _tokenUsageSnapshot.estimatedTokensByProfile()};
  // Published before the services and the tray are synchronised, so that whatever they read from
  // the controller is already the new state.
  _publishSnapshot(ManagerSnapshot(std::move(fields)));
  std::set<std::string> managedKeys;
  for (const auto& project : projects) {
    std::string key = text::profileKey(project.tunnelProfile());
    if (!key.empty()) managedKeys.insert(std::move(key));
  }
  _services.profiles->synchronizeAutoRestartProfiles(observed.profiles, _credentialResolver(), std::move(managedKeys));
  _syncTrayActions();
  // A success forgets the last failure, so the same error is logged again if it returns later.
  _lastBackgroundFailure.clear();

  // Picks up the start-up stage that a failed first refresh left undone. The flag is cleared
  // before the spawn, so one success starts it once. The gate is a new one, since the start-up
  // chain has already passed its own, and the stage is spawned so that callers of the refresh do
  // not sit through its delay.
  if (_runtimeStateRetryPending && _started) {
    _runtimeStateRetryPending = false;
    spawn(_completeRuntimeState(Completion<void>()));
  }
}

// Returns the list as stored after the renames, or the reconciled copy if the save failed, so the
// snapshot shows the new names either way.
Task<std::vector<ProjectProfile>> AppController::_reconcileProfileNames(std::vector<ProjectProfile> loaded,
                                                                        std::vector<TunnelProfile> observed) {
  std::vector<ProjectProfile> reconciled = reconcileManagedProjectProfileNames(loaded, observed);
  struct Rename {
    std::string id;
    std::string from;
    std::string to;
  };
  std::vector<Rename> renames;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (reconciled[i].tunnelProfile() != loaded[i].tunnelProfile()) {
      renames.push_back({loaded[i].id(), loaded[i].tunnelProfile(), reconciled[i].tunnelProfile()});
    }
  }
  // Without a rename the store is not written, which spares a write on every periodic refresh.
  if (renames.empty()) co_return loaded;
  Lifetime life = _life.lifetime();
  // Applied to the list as stored now, by id, and only where the profile
  // name is still the one this refresh loaded: a change made meanwhile wins.
  auto change = [renames](std::vector<ProjectProfile> current) {
    for (auto& project : current) {
      for (const auto& rename : renames) {
        // If a project was loaded as "old" and became "mine" during the wait, the rename from
        // "old" no longer fits and "mine" stays.
        if (project.id() == rename.id && project.tunnelProfile() == rename.from) {
          project = project.copyWith({.tunnelProfile = rename.to});
          // Going on would compare the later renames with the name just given.
          break;
        }
      }
    }
    return current;
  };
  auto saved = co_await settle(_guarded([&] { return _services.store->update(change); }));
  if (!life.alive()) throw CancelledError();
  if (saved.ok()) co_return std::move(*saved.value);
  // The next refresh tries again.
  _logAuxiliaryFailure("The reconciled projects could not be saved", saved.error);
  co_return reconciled;
}

Task<std::map<std::string, int64_t>> AppController::_estimateAiTokens(std::vector<ProjectProfile> projects,
                                                                      std::vector<TunnelProfile> profiles) {
  // A running estimate is joined, whatever lists it was started with.
  return _tokenEstimateInFlight.run([this, &projects, &profiles] {
    return _guarded([&] {
      // The profiles are linked first, so one without its own project path is estimated with its
      // project's folder.
      return _services.profiles->estimateSessionTokensByProfile(
          linkTunnelProfilesToManagedProjects(profiles, projects));
    });
  });
}

// Updates the token figures alone, on the lists of the last snapshot, with no load or discovery.
// Before the first snapshot it does nothing. A failed estimate or recording reaches the caller.
Task<void> AppController::refreshEstimatedAiTokens() {
  _ensureNotShutDown();
  if (!_snapshot) co_return;
  Lifetime life = _life.lifetime();
  std::map<std::string, int64_t> estimates = co_await _estimateAiTokens(_snapshot->projects(),
                                                                        _snapshot->tunnelProfiles());
  if (!life.alive() || _shutDown) co_return;
  TokenUsageSnapshot tokens = co_await _services.tokenUsage->recordSessionUsage(std::move(estimates));
  if (!life.alive() || _shutDown) co_return;
  // The snapshot is looked at again because it may have been replaced during the waits.
  if (_snapshot) _applyTokenUsageSnapshot(tokens, Notify::yes);
}

// The totals are kept even without a snapshot, so the next refresh publishes them. An existing
// snapshot is rebuilt only when a figure differs, and its generation stays as it is; the
// notification goes out in both cases if asked for.
void AppController::_applyTokenUsageSnapshot(const TokenUsageSnapshot& tokens, Notify notify) {
  _tokenUsageSnapshot = tokens;
  if (_snapshot && (_snapshot->totalEstimatedTokens() != tokens.totalEstimatedTokens() ||
                    _snapshot->estimatedTokensByProfile() != tokens.estimatedTokensByProfile())) {
    // Projects and profiles are unchanged, and so is the list the window shows.
    _snapshot.emplace(_snapshot->withTokens(tokens.totalEstimatedTokens(), tokens.estimatedTokensByProfile()));
  }
  if (notify == Notify::yes && _started) _notify();
}

void AppController::_publishSnapshot(ManagerSnapshot snapshot) {
  // Computed before the snapshot is moved from on the next line.
  _effectiveProjects = effectiveProjectsOf(snapshot);
  _snapshot.emplace(std::move(snapshot));
  ++_snapshotGeneration;  // the queries index it again
}

// --- the schedule ---

uint32_t AppController::refreshPeriodMs() const {
  // A hidden window gets the hidden period, whichever page is marked active.
  if (!_windowVisible) return kHiddenRefreshMs;
  return _profilesPageActive || _activityPageActive ? kLiveRefreshMs : kShownRefreshMs;
}

// The period is fixed when the timer starts, so a change of mode has to come through here to take
// effect. Before the start and after a stop this only cancels.
void AppController::_scheduleRefresh() {
  _refreshTimer.cancel();
  if (!_started) return;
  _refreshTimer.startPeriodic(refreshPeriodMs(), [this] {
    if (_started) spawn(_backgroundRefresh(0));
  });
}

void AppController::setUiMode(bool windowShown, bool activityPageShown, bool profilesPageShown) {
  // Taken before the fields are overwritten, as the last step compares the old mode with the new.
  bool wasLive = _windowVisible && (_profilesPageActive || _activityPageActive);
  // An unchanged mode leaves the timer alone; restarting it on each call would keep pushing the
  // next refresh back.
  if (windowShown == _windowVisible && activityPageShown == _activityPageActive &&
      profilesPageShown == _profilesPageActive) {
    return;
  }
  _windowVisible = windowShown;
  _activityPageActive = activityPageShown;
  _profilesPageActive = profilesPageShown;
  _scheduleRefresh();
  bool live = _windowVisible && (_profilesPageActive || _activityPageActive);
  // Only the step into live mode brings an extra refresh. Changing from the activity page to the
  // profiles page stays live and just restarts the timer.
  if (_started && live && !wasLive) spawn(_backgroundRefresh(kLiveRefreshDelayMs));
}

Task<void> AppController::_backgroundRefresh(uint32_t delayMs) {
  Lifetime life = _runLife.lifetime();
  if (delayMs > 0) {
    co_await delay(delayMs, life, _clock);
    if (!_running(life)) co_return;
    // The user may have left the page or hidden the window during the delay, and then the early
    // refresh has no purpose.
    if (!_windowVisible || !(_profilesPageActive || _activityPageActive)) co_return;
  }
  // Nobody waits for this refresh, so its error is taken here and logged.
  auto refreshed = co_await settle(_guarded([this] { return refreshRuntime(Notify::yes); }));
  if (!_running(life)) co_return;
  if (!refreshed.ok()) _logBackgroundFailure(refreshed.error);
}

void AppController::_logBackgroundFailure(const std::exception_ptr& error) {
  if (isCancellation(error)) return;
  std::string text = errorText(error);
  // A periodic failure would otherwise fill the log: the errors A, A, B, A are logged as A, B, A.
  if (text == _lastBackgroundFailure) return;
  _lastBackgroundFailure = text;
  g_log(kRefreshLogDomain, G_LOG_LEVEL_WARNING, "The manager state could not be refreshed: %s", text.c_str());
}

void AppController::_logAuxiliaryFailure(const std::string& what, const std::exception_ptr& error) {
  if (isCancellation(error)) return;
  std::string text = what + ": " + errorText(error);
  // Has its own memory, apart from the background failures, because these errors occur within
  // refreshes that otherwise succeed.
  if (text == _lastAuxiliaryFailure) return;
  _lastAuxiliaryFailure = text;
  // The text goes in as an argument, so a percent sign in an error message is not read as a
  // format.
  g_log(kRefreshLogDomain, G_LOG_LEVEL_WARNING, "%s", text.c_str());
}

// --- links through the published snapshot ---

TunnelProfile AppController::_profileWithLinkedProjectPath(const TunnelProfile& profile) const {
  static const std::vector<ProjectProfile> none;
  // Before the first snapshot the empty list yields no link, and the profile comes back as it is.
  return linkTunnelProfileToManagedProject(profile, _snapshot ? _snapshot->projects() : none);
}

std::string AppController::profileProjectPath(const TunnelProfile& profile) const {
  return _profileWithLinkedProjectPath(profile).projectPath();
}

std::optional<ProjectProfile> AppController::linkedManagedProject(const TunnelProfile& profile) const {
  if (!_snapshot) return std::nullopt;
  return linkedManagedProjectForTunnelProfile(profile, _snapshot->projects());
}

std::optional<std::string> AppController::_credentialIdForProfile(const TunnelProfile& profile) const {
  std::optional<ProjectProfile> linked = linkedManagedProject(profile);
  // A blank credential id counts as none, so callers have a single case to test.
  if (!linked || text::isBlank(linked->runtimeCredentialId())) return std::nullopt;
  return linked->runtimeCredentialId();
}

Task<bool> AppController::primeProfileDetailedTail(TunnelProfile profile) {
  return _guarded([&] {
    _ensureNotShutDown();
    // The profile is passed with its linked folder, as the observed one may lack a project path.
    // pollProfileDetailedTail does the same, so both calls describe the same profile.
    return _services.profiles->primeSerenaLiveTail(_profileWithLinkedProjectPath(profile));
  });
}

Task<std::string> AppController::pollProfileDetailedTail(TunnelProfile profile) {
  return _guarded([&] {
    _ensureNotShutDown();
    return _services.profiles->readSerenaLiveDelta(_profileWithLinkedProjectPath(profile));
  });
}

}  // namespace harbright
