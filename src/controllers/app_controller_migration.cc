// Two start-up duties: making every observed tunnel profile a managed
// project that runs Serena itself over HTTP, and restarting the running
// Serena servers when the lifecycle tools they loaded are out of date.

#include <glib.h>

#include "controllers/app_controller.h"
#include "core/async/delay.h"
#include "core/storage/path_text.h"
#include "core/text/text.h"
#include "core/text/uuid.h"
#include "services/processes/process_discovery_service.h"

namespace harbright {

namespace {

// Between the stop of a tunnel and its re-initialisation on a new port.
constexpr uint32_t kReinitialisePauseMs = 250;

// Puts a backslash before each double quote, so that a folder named a"b stays inside the quoted
// --project argument as a\"b.
std::string quotedForArguments(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The last segment of a folder, trailing separators dropped.
bool isExistingDirectory(const std::string& path) {
  return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// Any one sign is enough: a recorded pid counts even when the state is neither ready nor starting.
bool tunnelRuns(const TunnelProfile& profile) {
  return profile.pid() || profile.state() == TunnelProfileState::ready ||
         profile.state() == TunnelProfileState::starting;
}

// An address without a port, or with port 0, becomes nullopt, so _reinitialiseForHttp hands
// ensureProfile no health port instead of an unusable one.
std::optional<int> healthPortOf(const TunnelProfile& profile) {
  std::optional<int> port = ProcessDiscoveryService::_portFromAddress(text::trim(profile.healthAddress()));
  if (!port || *port <= 0) return std::nullopt;
  return port;
}

}  // namespace

// Migration and provisioning both build the command line here, and _migrateProfile compares a
// saved record with this text. Changing a flag or even the order therefore makes existing projects
// differ and be rewritten at their next migration.
std::string standardSerenaArguments(int port, const std::string& folder) {
  return "start-mcp-server --transport streamable-http --host 127.0.0.1 --port " + std::to_string(port) +
         " --context chatgpt --project \"" + quotedForArguments(absoluteForwardSlashes(folder)) +
         "\" --open-web-dashboard false --log-level INFO";
}

// The caller chooses the id and the folder. The first credential in the given order is taken; with
// none listed the id stays an empty string, which _credentialIdForProfile treats as no credential.
ProjectProfile importedProjectForTunnelProfile(const TunnelProfile& profile, const std::string& folder,
                                               const std::optional<std::string>& tunnelClientPath,
                                               const std::vector<RuntimeCredential>& credentials, std::string id) {
  return projectForTunnelProfile(
      profile, tunnelClientPath,
      {.id = std::move(id),
       .folder = folder,
       .automatic = true,
       .runtimeCredentialId = credentials.empty() ? std::string() : credentials.front().id()});
}

// A project is selected when its own runtime has an active process or, failing that, when the
// observed tunnel profile it names is running. The second test catches tunnels that the runtimes
// map does not show as active. The result keeps the order of the projects.
std::vector<ProjectProfile> selectManagedProjectsForLifecycleRuntimeRefresh(
    const std::vector<TunnelProfile>& observed, const std::vector<ProjectProfile>& projects,
    const std::map<std::string, ProjectRuntime>& runtimes) {
  std::map<std::string, const TunnelProfile*> byKey;
  for (const auto& profile : observed) {
    std::string key = text::profileKey(profile.name());
    // The map points into observed, which must outlive it. When two profiles share a key, the
    // later one is used.
    if (!key.empty()) byKey.insert_or_assign(std::move(key), &profile);
  }
  std::vector<ProjectProfile> selected;
  for (const auto& project : projects) {
    auto runtime = runtimes.find(project.id());
    bool active = runtime != runtimes.end() && runtime->second.hasActiveProcess();
    if (!active) {
      // A project with a blank profile name finds nothing here, because empty keys were never
      // entered.
      auto profile = byKey.find(text::profileKey(project.tunnelProfile()));
      active = profile != byKey.end() && tunnelRuns(*profile->second);
    }
    if (active) selected.push_back(project);
  }
  return selected;
}

// Without an environment status, or with a blank path in it, the bare command name is used, so
// migrated records still get an executable.
std::string AppController::_migrationSerenaExecutable() const {
  if (_environmentStatus) {
    const std::string& path = _environmentStatus->serena().path();
    if (!text::isBlank(path)) return path;
  }
  return "serena";
}

// Takes the observed profiles one at a time through _migrateProfile, which edits the shared pass,
// then saves all changed projects at once and refreshes the runtime. The profiles must not run in
// parallel: each sees the claims and imports of those before it. With nothing observed or nothing
// changed, the input comes back untouched and nothing is written.
Task<std::vector<ProjectProfile>> AppController::_migrateManagedProjectsToHttpSerena(
    std::vector<ProjectProfile> projects) {
  // The controller may be gone after any co_await, so the lifetime is checked before members are
  // touched again.
  Lifetime life = _life.lifetime();
  const std::vector<TunnelProfile> observed = _snapshot ? _snapshot->tunnelProfiles() : std::vector<TunnelProfile>{};
  if (observed.empty()) co_return projects;

  auto pass = std::make_shared<MigrationPass>();
  pass->working = projects;
  for (std::size_t i = 0; i < pass->working.size(); ++i) {
    std::string key = text::profileKey(pass->working[i].tunnelProfile());
    // Maps a profile key to an index in working. If two projects name the same profile, the later
    // one is claimed.
    if (!key.empty()) pass->byKey.insert_or_assign(std::move(key), i);
  }
  pass->tunnelClientPath = _snapshot->tunnelClientPath();
  pass->serenaExecutable = _migrationSerenaExecutable();

  for (const TunnelProfile& profile : observed) {
    if (text::profileKey(profile.name()).empty()) continue;
    Task<void> migrating = _migrateProfile(profile, pass);
    // The failure is held instead of thrown at once, so that the work done for earlier profiles
    // can be saved first.
    auto passed = co_await settle(migrating);
    if (!life.alive()) throw CancelledError();
    if (!passed.ok()) {
      // What changed before the failure is kept.
      if (!pass->changedIds.empty() && !isCancellation(passed.error)) {
        Task<std::vector<ProjectProfile>> saving = _saveMigrated(pass);
        // The outcome of this save is dropped on purpose: the caller should get the error that
        // stopped the migration, not a later one from the store.
        co_await settle(saving);
      }
      std::rethrow_exception(passed.error);
    }
  }

  if (pass->changedIds.empty()) co_return projects;
  co_await _saveMigrated(pass);
  if (!life.alive()) throw CancelledError();
  co_await refreshRuntimeFresh(Notify::no);
  if (!life.alive()) throw CancelledError();
  co_return _snapshot ? _snapshot->projects() : pass->working;
}

// Only the projects the pass changed are written back, by id, so that an
// edit saved meanwhile is kept.
Task<std::vector<ProjectProfile>> AppController::_saveMigrated(std::shared_ptr<MigrationPass> pass) {
  std::map<std::string, ProjectProfile> changed;
  // The map sorts by id, so this list remembers the order in which new projects are to be
  // appended.
  std::vector<std::string> order;
  for (const auto& project : pass->working) {
    if (pass->changedIds.count(project.id())) {
      changed.insert_or_assign(project.id(), project);
      order.push_back(project.id());
    }
  }
  // The lambda holds its own copies and works on the list the store hands it, not on the list the
  // migration began with.
  return _services.store->update([changed, order](std::vector<ProjectProfile> stored) {
    std::set<std::string> placed;
    for (auto& project : stored) {
      auto it = changed.find(project.id());
      if (it == changed.end()) continue;
      project = it->second;
      placed.insert(project.id());
    }
    // Ids not found in the stored list, such as fresh imports, go to the end. With A and B stored
    // and B and C changed, the result is A, the new B, C.
    for (const auto& id : order) {
      if (!placed.count(id)) stored.push_back(changed.at(id));
    }
    return stored;
  });
}

// Forces a new initialisation under the same name, tunnel id and health port. No MCP port is
// requested, so callers must read the URL from the returned profile.
Task<TunnelProfile> AppController::_reinitialiseForHttp(TunnelProfile profile, std::string folder) {
  TunnelProfileService::EnsureProfileRequest request;
  request.force = true;
  request.healthPort = healthPortOf(profile);
  request.profileName = profile.name();
  request.projectPath = std::move(folder);
  request.tunnelId = profile.tunnelId();
  return _services.profiles->ensureProfile(std::move(request));
}

// Finds or imports the project for one profile, settles which endpoint it uses, then rewrites the
// record so that the project launches Serena there. An early co_return ends the work on this
// profile only; whatever was already put in the pass, such as a claim or an import, is still
// saved.
Task<void> AppController::_migrateProfile(TunnelProfile profile, std::shared_ptr<MigrationPass> pass) {
  Lifetime life = _life.lifetime();
  std::vector<ProjectProfile>& working = pass->working;
  const std::string key = text::profileKey(profile.name());
  // Claim: by profile key, else by the one project with the same MCP URL.
  std::optional<std::size_t> claimed;
  if (auto it = pass->byKey.find(key); it != pass->byKey.end()) claimed = it->second;
  if (!claimed && !text::isBlank(profile.mcpServerUrl())) {
    const std::string url = _normalizeManagedMcpUrl(profile.mcpServerUrl());
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < working.size(); ++i) {
      if (!url.empty() && _normalizeManagedMcpUrl(working[i].serenaMcpUrl()) == url) matches.push_back(i);
    }
    // Only a unique match is a claim. If two projects share the URL, neither is taken and the
    // profile goes on to be imported as a project of its own.
    if (matches.size() == 1) {
      claimed = matches.front();
      ProjectProfile& project = working[*claimed];
      const std::string oldKey = text::profileKey(project.tunnelProfile());
      if (oldKey != key) {
        project = project.copyWith({.tunnelProfile = profile.name()});
        // The index follows the rename: if a project naming "alpha" is claimed by "beta", later
        // lookups for "alpha" no longer reach it, while "beta" does.
        if (!oldKey.empty()) pass->byKey.erase(oldKey);
        pass->byKey[key] = *claimed;
        pass->changedIds.insert(project.id());
      }
    }
  }
  std::string folder = claimed ? text::trim(working[*claimed].projectPath()) : std::string();
  if (folder.empty()) folder = text::trim(profile.projectPath());
  // This comes before the import, so a profile whose folder does not exist never creates a
  // project.
  if (!isExistingDirectory(folder)) co_return;
  if (!claimed) {
    // The credential of an import: the first one listed at that moment.
    if (!pass->credentialsListed) {
      // Credentials are listed at most once per pass, and not at all when every profile finds its
      // project.
      Task<std::vector<RuntimeCredential>> listing = _services.credentials->list();
      pass->credentials = co_await listing;
      if (!life.alive()) throw CancelledError();
      pass->credentialsListed = true;
    }
    working.push_back(importedProjectForTunnelProfile(profile, folder, pass->tunnelClientPath, pass->credentials,
                                                      text::randomUuid()));
    // An index is kept because push_back may reallocate the vector and leave earlier references to
    // its elements dangling.
    claimed = working.size() - 1;
    pass->byKey[key] = *claimed;
    pass->changedIds.insert(working.back().id());
  }
  const std::size_t at = *claimed;
  if (!text::isBlank(working[at].projectPath())) folder = text::trim(working[at].projectPath());

  // The endpoint.
  std::string url = text::trim(profile.mcpServerUrl());
  const ProjectRuntime runtime = runtimeFor(working[at]);
  bool serenaActive = runtime.serenaPid() || runtime.serenaState() == ManagedProcessState::running ||
                      runtime.serenaState() == ManagedProcessState::starting ||
                      runtime.serenaState() == ManagedProcessState::restarting;
  const std::optional<int> port = url.empty() ? std::nullopt : ProcessDiscoveryService::_uriPort(url);
  const bool hasTunnelId = !text::isBlank(profile.tunnelId());
  // A move needs all of these: a real port, no active Serena of this project, a tunnel id to
  // initialise with, and a port that cannot be bound. If the URL names 8000 and nothing holds
  // 8000, the profile stays where it is.
  bool move = port && *port > 0 && !serenaActive && hasTunnelId && !_services.profiles->isLoopbackPortBindable(*port);
  if (move) {
    // The project's own Serena may hold the port while no runtime of this
    // run knows it: moving would orphan it and the next start would move
    // again.
    std::optional<int> own = co_await _services.processDiscovery->findSerenaPidForProject(url, folder);
    if (!life.alive()) throw CancelledError();
    // Finding the project's own Serena on the endpoint cancels the move, and the existing URL is
    // kept.
    move = !own;
  }
  if (move) {
    if (tunnelRuns(profile)) {
      TunnelProfile withoutPid = profile.copyWith({.clearPid = true});
      Task<TunnelProfile> stopping = _services.profiles->stop(std::move(withoutPid));
      TunnelProfile stopped = co_await stopping;
      if (!life.alive()) throw CancelledError();
      // Still running under an unknown owner: no re-initialisation under it.
      if (TunnelProfileService::stoppedWithUnknownOwner(stopped)) co_return;
      co_await delay(kReinitialisePauseMs, life, _clock);
      if (!life.alive()) throw CancelledError();
    }
    TunnelProfile moved = co_await _reinitialiseForHttp(profile, folder);
    if (!life.alive()) throw CancelledError();
    url = text::trim(moved.mcpServerUrl());
    if (url.empty()) co_return;
    // Marked even though the record may turn out to match below: a marked id is what makes the
    // pass end with a save and a runtime refresh.
    pass->changedIds.insert(working[at].id());
  } else if (url.empty()) {
    // A profile with neither URL nor tunnel id cannot be initialised, so its launch settings stay
    // as they are.
    if (!hasTunnelId) co_return;
    TunnelProfile initialised = co_await _reinitialiseForHttp(profile, folder);
    if (!life.alive()) throw CancelledError();
    url = text::trim(initialised.mcpServerUrl());
    if (url.empty()) co_return;
    pass->changedIds.insert(working[at].id());
  }

  // The project runs Serena itself on that port.
  const std::optional<int> finalPort = ProcessDiscoveryService::_uriPort(url);
  // The port is read again because either branch above may have replaced the URL; without a usable
  // one there are no arguments to build.
  if (!finalPort || *finalPort < 1) co_return;
  const std::string arguments = standardSerenaArguments(*finalPort, folder);
  const ProjectProfile current = working[at];
  // This comparison lets a repeated migration settle: a record that already matches is not marked
  // here, so a start-up with nothing to change neither saves nor refreshes.
  if (current.launchSerenaSeparately() && text::trim(current.serenaMcpUrl()) == url &&
      text::trim(current.serenaExecutable()) == text::trim(pass->serenaExecutable) &&
      text::trim(current.serenaArguments()) == text::trim(arguments) && text::trim(current.projectPath()) == folder &&
      text::trim(current.workingDirectory()) == folder) {
    co_return;
  }
  working[at] = current.copyWith({.launchSerenaSeparately = true,
                                  .projectPath = folder,
                                  .serenaArguments = arguments,
                                  .serenaExecutable = pass->serenaExecutable,
                                  .serenaMcpUrl = url,
                                  .workingDirectory = folder});
  pass->changedIds.insert(current.id());
}

// ------------------------------------------------------------------ reload

Task<bool> AppController::_refreshSerenaLifecycleRuntimesIfRequired(std::vector<ProjectProfile> projects) {
  return _lifecycleRefreshInFlight.run(
      [this, projects = std::move(projects)] { return _reloadLifecycleRuntimes(projects); });
}

// Restarts the selected projects one after the other and sets the marker only if every restart was
// accepted. Of three projects with the second refused, the first and third are restarted, the
// result is false and the marker stays unset. False also means that no refresh was required; with
// nothing selected the marker is set at once.
Task<bool> AppController::_reloadLifecycleRuntimes(std::vector<ProjectProfile> projects) {
  Lifetime life = _life.lifetime();
  bool required = co_await _services.environment->isSerenaLifecycleRuntimeRefreshRequired();
  if (!life.alive() || !required) co_return false;
  const std::vector<TunnelProfile> observed = _snapshot ? _snapshot->tunnelProfiles() : std::vector<TunnelProfile>{};
  const std::vector<ProjectProfile> selected = selectManagedProjectsForLifecycleRuntimeRefresh(observed, projects,
                                                                                               _runtimes);
  bool everyRestartRan = true;
  for (const auto& project : selected) {
    // Checked before each restart, since the controller may have been stopped while the previous
    // one was awaited.
    if (!_started) co_return false;
    bool accepted = co_await _services.supervisor->restart(project);
    if (!life.alive()) co_return false;
    // A project busy with another operation keeps its old tools; the others
    // go on, and the marker waits for a reload that reaches them all.
    if (!accepted) everyRestartRan = false;
  }
  if (!_started || !everyRestartRan) co_return false;
  co_await _services.environment->markSerenaLifecycleRuntimeRefreshed();
  if (!life.alive()) co_return false;
  co_return true;
}

}  // namespace harbright
