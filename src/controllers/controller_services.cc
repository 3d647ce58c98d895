/*
 * Builds the concrete services behind the controller's interfaces. realControllerServices creates
 * one RealServiceSet, which holds the services that depend on one another, and wraps it in thin
 * adapters that forward calls and move their by-value arguments on. Those adapters keep plain
 * references to the set, while the returned ControllerServices carries the shared pointer that
 * keeps it alive. The adapters for the project store, the shell and process discovery own their
 * object instead, and the lifecycle adapter borrows a desktop service from its caller. A single
 * clock, chosen first, is passed to the services that take one.
 */
#include "controllers/controller_services.h"

#include "core/storage/app_paths.h"
#include "services/desktop/desktop_lifecycle_service.h"
#include "services/desktop/file_picker_service.h"
#include "services/desktop/language_preference_service.h"
#include "services/desktop/startup_service.h"
#include "services/desktop/theme_preference_service.h"
#include "services/environment/environment_setup_service.h"
#include "services/processes/ownership_guard_service.h"
#include "services/processes/process_discovery_service.h"
#include "services/processes/shell_service.h"
#include "services/store/credential_service.h"
#include "services/store/project_store.h"
#include "services/supervisor/process_supervisor.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "services/usage/installation_identity_service.h"
#include "services/usage/token_usage_service.h"

#ifndef HARBRIGHT_VERSION
#error "HARBRIGHT_VERSION is set by the build"
#endif
#ifndef HARBRIGHT_BUILD_NUMBER
#error "HARBRIGHT_BUILD_NUMBER is set by the build"
#endif

namespace harbright {

namespace {

// The options hold the clock's address, not a copy, so the clock must outlive the service built
// from them. Fields not set here keep their defaults.
TunnelProfileService::Options profileOptions(Clock& clock) {
  TunnelProfileService::Options options;
  options.clock = &clock;
  return options;
}

TokenUsageService::Options tokenUsageOptions(Clock& clock) {
  TokenUsageService::Options options;
  options.clock = &clock;
  return options;
}

ProcessSupervisor::Options supervisorOptions(Clock& clock) {
  ProcessSupervisor::Options options;
  options.clock = &clock;
  return options;
}

// The real services, in the order the controller builds them.  The shell
// service is built by the tunnel profile service for its own use.
struct RealServiceSet {
  // Members are initialized in the order of their declarations below, whatever the order of this
  // list; startup has no entry and is default-constructed between credentials and guard. The
  // storage pointer must not be null, because *secrets is dereferenced to build the credentials;
  // realControllerServices checks that before it gets here. The name clock means the parameter in
  // these initializers, not the member.
  RealServiceSet(AppPaths paths, std::shared_ptr<host::SecretStorage> storage,
                 std::shared_ptr<host::DirectoryChooser> chooser, Clock& clock)
      : secrets(std::move(storage)),
        clock(clock),
        store(paths),
        credentials(paths, *secrets, clock),
        guard(RuntimeControlGuard{true}),
        theme(paths),
        language(paths),
        tokens(platformApiBaseUrl(), paths, tokenUsageOptions(clock)),
        identity(paths),
        profiles(credentials, guard, profileOptions(clock)),
        supervisor(guard, store, credentials, supervisorOptions(clock)),
        environment(credentials, store.paths(), environmentOptions()),
        picker(std::move(chooser)) {}

  // Called from the constructor's initializer list while environment itself is not built yet, so
  // it may use only members declared earlier, such as clock. The callback merely stores this; it
  // reads environment when it is called, which must not happen before construction is over. The
  // captured pointer also means that the set has to stay at one address, which holding it through
  // make_shared ensures.
  EnvironmentSetupService::Options environmentOptions() {
    auto options = EnvironmentSetupService::optionsFromEnvironment();
    options.clock = &clock;
    // Installing or upgrading Serena installs the lifecycle tools as well.
    options.ensureSerenaLifecycleTools = [this] { return environment.serenaLifecycle().ensureInstalled(); };
    return options;
  }

  // Declared before credentials, which is built from the object it points to. Members are
  // destroyed in reverse order, so the storage is released by this set only after the services
  // below are gone.
  std::shared_ptr<host::SecretStorage> secrets;
  // Borrowed: whoever supplies the clock keeps it alive for as long as the set exists.
  Clock& clock;
  // Has to stay above supervisor and environment, whose initializers use store; moving it below
  // them would hand over an object that is not constructed.
  ProjectStore store;
  CredentialService credentials;
  StartupService startup;
  // One guard is passed to both profiles and supervisor, so it is declared ahead of them and
  // destroyed after them.
  OwnershipGuardService guard;
  ThemePreferenceService theme;
  LanguagePreferenceService language;
  TokenUsageService tokens;
  InstallationIdentityService identity;
  TunnelProfileService profiles;
  ProcessSupervisor supervisor;
  // Declared after credentials and store, which its initializer reads. Its options callback refers
  // back to this member through the set.
  EnvironmentSetupService environment;
  FilePickerService picker;
};

// Owns its ProjectStore by value and needs no RealServiceSet, so controllerProjectStore can wrap a
// store on its own.
class RealStore : public ControllerProjectStore {
 public:
  explicit RealStore(ProjectStore store) : _store(std::move(store)) {}
  Task<std::vector<ProjectProfile>> load() override { return _store.load(); }
  std::string dataDirectory() const override { return _store.paths().directory(); }
  Task<std::vector<ProjectProfile>> update(ProjectStore::Change change) override {
    return _store.update(std::move(change));
  }

 private:
  ProjectStore _store;
};

// Like the other adapters that take a RealServiceSet, it neither owns the set nor extends its
// life; using it after the set is destroyed would follow a dangling reference.
class RealCredentials : public ControllerCredentials {
 public:
  explicit RealCredentials(RealServiceSet& set) : _set(set) {}
  Task<std::vector<RuntimeCredential>> list() override { return _set.credentials.list(); }
  // --- user operations ---
  Task<RuntimeCredential> save(std::string platform, std::string name, std::string secret) override {
    // The order here is platform, name, secret, whereas AppControllerView::saveCredential takes
    // the name first. All three are strings, so swapped arguments would still compile.
    return _set.credentials.save(std::move(platform), std::move(name), std::move(secret));
  }
  Task<void> deleteCredential(std::string id) override { return _set.credentials.deleteCredential(std::move(id)); }

 private:
  RealServiceSet& _set;
};

class RealStartup : public ControllerStartup {
 public:
  explicit RealStartup(RealServiceSet& set) : _set(set) {}
  Task<bool> repairIfEnabled() override { return _set.startup.repairIfEnabled(); }
  // --- user operations ---
  Task<void> setEnabled(bool enabled) override { return _set.startup.setEnabled(enabled); }
  Task<bool> isEnabled() override { return _set.startup.isEnabled(); }

 private:
  RealServiceSet& _set;
};

// Joins two services, theme and language, under one interface. Loading is synchronous and gives
// the value at once; saving returns a task, so a caller that needs to know the outcome must wait
// for it.
class RealPreferences : public ControllerPreferences {
 public:
  explicit RealPreferences(RealServiceSet& set) : _set(set) {}
  ThemePreference loadTheme() const override { return _set.theme.loadSync(); }
  AppLanguage loadLanguage() const override { return _set.language.loadSync(); }
  Task<void> saveTheme(ThemePreference preference) override { return _set.theme.save(preference); }
  Task<void> saveLanguage(AppLanguage language) override { return _set.language.save(language); }

 private:
  RealServiceSet& _set;
};

class RealTokenUsage : public ControllerTokenUsage {
 public:
  explicit RealTokenUsage(RealServiceSet& set) : _set(set) {}
  // Returns the snapshot directly, unlike the calls below, whose snapshots arrive through a task.
  TokenUsageSnapshot bindCached(const std::string& installationId) override {
    return _set.tokens.bindCached(installationId);
  }
  // The map has the same type as the result of RealProfiles::estimateSessionTokensByProfile: a
  // 64-bit count under each string key.
  Task<TokenUsageSnapshot> recordSessionUsage(std::map<std::string, int64_t> sessionTotals) override {
    return _set.tokens.recordSessionUsage(std::move(sessionTotals));
  }
  Task<TokenUsageSnapshot> refreshFromServer() override { return _set.tokens.refreshFromServer(); }
  Task<void> syncNow() override { return _set.tokens.syncNow(); }

 private:
  RealServiceSet& _set;
};

class RealIdentity : public ControllerInstallationIdentity {
 public:
  explicit RealIdentity(RealServiceSet& set) : _set(set) {}
  Task<std::string> getOrCreate() override { return _set.identity.getOrCreate(); }

 private:
  RealServiceSet& _set;
};

class RealProfiles : public ControllerTunnelProfiles {
 public:
  explicit RealProfiles(RealServiceSet& set) : _set(set) {}
  Task<TunnelObserverResult> discover() override { return _set.profiles.discover(); }
  // Hands out the service's own stream by reference, so the reference is valid only while the set
  // lives.
  EventStream<ProfileConsoleEvent>& consoleEvents() override { return _set.profiles.consoleEvents(); }
  void startMonitoring(CredentialIdResolver resolver) override { _set.profiles.startMonitoring(std::move(resolver)); }
  // Returns nothing to wait for, so a caller learns neither completion nor a later failure from
  // this call.
  void synchronizeAutoRestartProfiles(std::vector<TunnelProfile> profiles, CredentialIdResolver resolver,
                                      std::set<std::string> externallyManaged) override {
    _set.profiles.synchronizeAutoRestartProfiles(std::move(profiles), std::move(resolver),
                                                 std::move(externallyManaged));
  }
  // --- user operations and start-up migration ---
  Task<TunnelProfile> start(TunnelProfile profile, std::optional<std::string> credentialId) override {
    // An absent credential id is passed on as absent; no default is chosen at this level. The
    // profile is taken by value, so the caller's object stays as it was and the profile to go on
    // with is the one in the task's result.
    return _set.profiles.start(std::move(profile), std::move(credentialId));
  }
  Task<TunnelProfile> stop(TunnelProfile profile) override { return _set.profiles.stop(std::move(profile)); }
  Task<TunnelProfile> restart(TunnelProfile profile, std::optional<std::string> credentialId) override {
    return _set.profiles.restart(std::move(profile), std::move(credentialId));
  }
  Task<std::string> doctor(TunnelProfile profile) override { return _set.profiles.doctor(std::move(profile)); }
  Task<TunnelProfile> saveYaml(TunnelProfile profile, std::string yaml) override {
    return _set.profiles.saveYaml(std::move(profile), std::move(yaml));
  }
  Task<TunnelProfile> updateConfiguration(TunnelProfileService::ConfigurationUpdate update) override {
    return _set.profiles.updateConfiguration(std::move(update));
  }
  Task<void> openUi(TunnelProfile profile) override { return _set.profiles.openUi(std::move(profile)); }
  Task<void> openProfileFile(TunnelProfile profile) override {
    return _set.profiles.openProfileFile(std::move(profile));
  }
  // The answer holds only for the moment of the call: another process can take the port before it
  // is really bound, so a later bind may still fail after a true result.
  bool isLoopbackPortBindable(int port) const override { return _set.profiles.isLoopbackPortBindable(port); }
  Task<TunnelProfile> ensureProfile(TunnelProfileService::EnsureProfileRequest request) override {
    return _set.profiles.ensureProfile(std::move(request));
  }
  // provisioning
  Task<std::string> validateForProvisioning(TunnelProfile profile, std::optional<std::string> credentialId) override {
    return _set.profiles.validateForProvisioning(std::move(profile), std::move(credentialId));
  }
  Task<std::string> verifyReadyContract(TunnelProfile profile) override {
    return _set.profiles.verifyReadyContract(std::move(profile));
  }
  Task<void> dispose() override { return _set.profiles.dispose(); }

  Task<std::map<std::string, int64_t>> estimateSessionTokensByProfile(std::vector<TunnelProfile> profiles) override {
    return _set.profiles.estimateSessionTokensByProfile(std::move(profiles));
  }
  Task<bool> primeSerenaLiveTail(TunnelProfile profile) override {
    return _set.profiles.primeSerenaLiveTail(std::move(profile));
  }
  Task<std::string> readSerenaLiveDelta(TunnelProfile profile) override {
    return _set.profiles.readSerenaLiveDelta(std::move(profile));
  }

 private:
  RealServiceSet& _set;
};

// Forwards to the set's supervisor, which shares the guard with the tunnel profile service and was
// built with the set's store and credentials.
class RealSupervisor : public ControllerSupervisor {
 public:
  explicit RealSupervisor(RealServiceSet& set) : _set(set) {}
  void startMonitoring() override { _set.supervisor.startMonitoring(); }
  EventStream<ProjectRuntimeEvent>& events() override { return _set.supervisor.events(); }
  Task<void> autoStart(std::vector<ProjectProfile> projects) override {
    return _set.supervisor.autoStart(std::move(projects));
  }
  // --- user operations ---
  Task<bool> start(ProjectProfile project) override { return _set.supervisor.start(std::move(project)); }
  Task<bool> stop(ProjectProfile project) override { return _set.supervisor.stop(std::move(project)); }
  Task<bool> restart(ProjectProfile project) override { return _set.supervisor.restart(std::move(project)); }
  Task<void> startAll(std::vector<ProjectProfile> projects) override {
    return _set.supervisor.startAll(std::move(projects));
  }
  Task<void> stopAll(std::vector<ProjectProfile> projects) override {
    return _set.supervisor.stopAll(std::move(projects));
  }
  std::optional<ProjectRuntime> runtimeOf(const std::string& projectId) const override {
    return _set.supervisor.runtimeOf(projectId);
  }
  void forget(const std::string& projectId) override { _set.supervisor.forget(projectId); }
  void updateProfile(const ProjectProfile& project) override { _set.supervisor.updateProfile(project); }
  Task<void> dispose() override {
    // The supervisor's dispose returns no task, so it has finished by the time the completed task
    // is handed back. An exception from it would leave this call directly instead of being carried
    // in the task.
    _set.supervisor.dispose();
    return completedTask();
  }

 private:
  RealServiceSet& _set;
};

class RealEnvironment : public ControllerEnvironment {
 public:
  explicit RealEnvironment(RealServiceSet& set) : _set(set) {}
  // Synchronous and possibly empty, so callers must handle the case without a cached status; scan
  // delivers a full status through a task.
  std::optional<EnvironmentStatus> loadCachedStatusSync() const override {
    return _set.environment.loadCachedStatusSync();
  }
  Task<EnvironmentStatus> scan(bool checkUpdates) override { return _set.environment.scan(checkUpdates); }
  Task<std::optional<std::string>> ensureSerenaLifecycleToolsIfInstalled() override {
    return _set.environment.ensureSerenaLifecycleToolsIfInstalled();
  }
  // --- user operations and lifecycle-tools reload ---
  Task<std::string> updateSerenaProjectLanguages(std::optional<std::vector<std::string>> languages,
                                                 std::string projectName, std::string projectPath) override {
    // An absent language list and an empty one are different values, and both reach the service
    // unchanged. Name comes before path, and as both are strings the compiler would not notice a
    // swap.
    return _set.environment.updateSerenaProjectLanguages(std::move(languages), std::move(projectName),
                                                         std::move(projectPath));
  }
  Task<std::optional<std::vector<std::string>>> readSerenaProjectLanguages(std::string projectPath) override {
    return _set.environment.readSerenaProjectLanguages(std::move(projectPath));
  }
  // provisioning
  Task<std::string> prepareSerenaProject(std::optional<std::vector<std::string>> languages, std::string projectName,
                                         std::string projectPath, bool overwriteExisting) override {
    return _set.environment.prepareSerenaProject(std::move(languages), std::move(projectName), std::move(projectPath),
                                                 overwriteExisting);
  }
  // Only asks; nothing here marks the refresh as done. The caller has to call
  // markSerenaLifecycleRuntimeRefreshed itself.
  Task<bool> isSerenaLifecycleRuntimeRefreshRequired() override {
    return _set.environment.isSerenaLifecycleRuntimeRefreshRequired();
  }
  Task<void> markSerenaLifecycleRuntimeRefreshed() override {
    return _set.environment.markSerenaLifecycleRuntimeRefreshed();
  }

  // --- tool flows ---
  Task<std::string> installOrUpdateUv() override { return _set.environment.installOrUpdateUv(); }
  Task<std::string> installOrUpdateSerena() override { return _set.environment.installOrUpdateSerena(); }
  Task<std::string> installOrUpdateTunnelClient(BeforeReplace beforeReplace) override {
    // The callback is moved into the environment service; this adapter does not call it or wait
    // for it.
    return _set.environment.installOrUpdateTunnelClient(std::move(beforeReplace));
  }
  Task<std::string> uninstallUv(StepCallback onStep) override {
    return _set.environment.uninstallUv(std::move(onStep));
  }
  Task<std::string> uninstallSerena(StepCallback onStep) override {
    return _set.environment.uninstallSerena(std::move(onStep));
  }
  Task<std::string> uninstallTunnelClient(StepCallback onStep) override {
    return _set.environment.uninstallTunnelClient(std::move(onStep));
  }

 private:
  RealServiceSet& _set;
};

class RealFilePicker : public ControllerFilePicker {
 public:
  explicit RealFilePicker(RealServiceSet& set) : _set(set) {}
  Task<std::optional<std::string>> pickDirectory() override { return _set.picker.pickDirectory(); }

 private:
  RealServiceSet& _set;
};

// --- user operations and start-up migration ---
class RealShell : public ControllerShell {
 public:
  Task<void> open(std::string target) override { return _shell.open(std::move(target)); }

 private:
  // This adapter's own instance, separate from the one the tunnel profile service builds for
  // itself.
  ShellService _shell;
};

class RealProcessDiscovery : public ControllerProcessDiscovery {
 public:
  // Needs just the clock, not the service set, but the clock is borrowed here too and has to
  // remain valid while it is in use.
  explicit RealProcessDiscovery(Clock& clock) : _discovery(clock) {}
  Task<std::optional<int>> findSerenaPidForProject(std::string url, std::string projectPath) override {
    // The result may hold no process id, so callers must test it before using the number.
    return _discovery.findSerenaPidForProject(std::move(url), std::move(projectPath));
  }

 private:
  ProcessDiscoveryService _discovery;
};

// Connects the controller to a desktop lifecycle service that it does not own. The service must
// outlive the adapter, because even the destructor writes to it.
class DesktopLifecycleAdapter : public ControllerLifecycle {
 public:
  explicit DesktopLifecycleAdapter(DesktopLifecycleService& lifecycle) : _lifecycle(lifecycle) {}
  ~DesktopLifecycleAdapter() override {
    // The tray callbacks may capture objects that do not live as long as the desktop service.
    // Clearing them here keeps the service from calling into such objects once the adapter is
    // gone.
    _lifecycle.onStartAll = nullptr;
    _lifecycle.onStopAll = nullptr;
  }
  void setTrayActions(std::function<Task<void>()> onStartAll, std::function<Task<void>()> onStopAll) override {
    // Both callbacks are replaced together, and an empty function leaves that action unset. They
    // are stored in the service itself, so two adapters on one service would overwrite each
    // other's, and the destruction of either would clear both.
    _lifecycle.onStartAll = std::move(onStartAll);
    _lifecycle.onStopAll = std::move(onStopAll);
  }
  Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll) override {
    return _lifecycle.updateProcessActionAvailability(canStartAll, canStopAll);
  }
  Task<void> showNotification(std::string title, std::string body, NotificationKind kind) override {
    return _lifecycle.notifications().show(std::move(title), std::move(body), kind);
  }
  Task<void> exitApplication() override { return _lifecycle.exitApplication(); }

 private:
  DesktopLifecycleService& _lifecycle;
};

}  // namespace

// Takes the store by value: a caller passing a named store keeps its own object, and the copy is
// moved into the adapter.
std::unique_ptr<ControllerProjectStore> controllerProjectStore(ProjectStore store) {
  return std::make_unique<RealStore>(std::move(store));
}

// The shared pointer owns the adapter alone; the reference to the service still depends on the
// caller keeping the service alive.
std::shared_ptr<ControllerLifecycle> desktopLifecycle(DesktopLifecycleService& lifecycle) {
  return std::make_shared<DesktopLifecycleAdapter>(lifecycle);
}

ControllerServices realControllerServices(std::shared_ptr<ControllerLifecycle> lifecycle, RealServiceHosts hosts) {
  // A null clock pointer selects the system clock. A clock that is supplied is kept by address in
  // the services, so it must outlive them.
  Clock& clock = hosts.clock ? *hosts.clock : systemClock();
  // Has to come before the set is built, since the set's constructor dereferences the storage.
  // Throwing here means that no service has been created yet.
  if (!hosts.secrets) throw StateError("The secret storage plug-in is not registered.");
  // Both host pointers are moved out here, so hosts.secrets and hosts.chooser are empty from this
  // line on.
  auto set = std::make_shared<RealServiceSet>(AppPaths::current(), std::move(hosts.secrets), std::move(hosts.chooser),
                                              clock);
  ControllerServices services;
  services.clock = &clock;
  // Keeps the set alive after this function returns. Without this copy of the pointer the local
  // one would be the last owner, and the adapters created below would be left with dangling
  // references.
  services.shared = set;
  services.lifecycle = std::move(lifecycle);
  // Passes a copy of the set's store, so the controller's adapter and the supervisor work through
  // separate ProjectStore objects that start from the same paths.
  services.store = controllerProjectStore(set->store);
  services.credentials = std::make_unique<RealCredentials>(*set);
  services.startup = std::make_unique<RealStartup>(*set);
  services.preferences = std::make_unique<RealPreferences>(*set);
  services.tokenUsage = std::make_unique<RealTokenUsage>(*set);
  services.installationIdentity = std::make_unique<RealIdentity>(*set);
  services.profiles = std::make_unique<RealProfiles>(*set);
  services.supervisor = std::make_unique<RealSupervisor>(*set);
  services.environment = std::make_unique<RealEnvironment>(*set);
  services.filePicker = std::make_unique<RealFilePicker>(*set);
  services.version = std::make_unique<BuildVersionSource>();
  // --- user operations and start-up migration ---
  services.shell = std::make_unique<RealShell>();
  services.processDiscovery = std::make_unique<RealProcessDiscovery>(clock);
  return services;
}

Task<PackageVersion> BuildVersionSource::read() {
  // Both values are fixed when the program is compiled, and the #error checks at the top stop a
  // build that leaves either undefined. Nothing is read at run time, so the task is made straight
  // from the value.
  return Task<PackageVersion>::fromValue(PackageVersion{HARBRIGHT_VERSION, HARBRIGHT_BUILD_NUMBER});
}

}  // namespace harbright
