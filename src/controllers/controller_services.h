#pragma once

// What the application controller calls of each service it owns, one small
// interface per service, and the bundle that carries them.  The controller
// sees nothing else of the services, so its start-up and shut-down run in
// tests against scripted stand-ins; realControllerServices builds the real
// ones.  Interfaces grow with the operations that need them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/async/event_stream.h"
#include "core/async/task.h"
#include "models/environment_status.h"
#include "models/preferences.h"
#include "models/project_profile.h"
#include "models/project_runtime.h"
#include "models/runtime_credential.h"
#include "models/token_usage_snapshot.h"
#include "models/tunnel_profile.h"
#include "services/desktop/notification_service.h"
#include "services/environment/environment_setup_service.h"
#include "services/store/project_store.h"
#include "services/tunnel/tunnel_observer_service.h"
#include "services/tunnel/tunnel_profile_service.h"
#include "services/update/velopack_update_service.h"

namespace harbright {

class DesktopLifecycleService;

namespace host {
class DirectoryChooser;
class SecretStorage;
}  // namespace host

// The window and tray, as the controller uses them.
class ControllerLifecycle {
 public:
  virtual ~ControllerLifecycle() = default;
  // The tray's "Start all projects" and "Stop all projects" entries.
  virtual void setTrayActions(std::function<Task<void>()> onStartAll, std::function<Task<void>()> onStopAll) = 0;
  virtual Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll) = 0;
  // The lifecycle's desktop notifications, and its one exit path.
  virtual Task<void> showNotification(std::string title, std::string body, NotificationKind kind) = 0;
  virtual Task<void> exitApplication() = 0;
};

class ControllerProjectStore {
 public:
  virtual ~ControllerProjectStore() = default;
  virtual Task<std::vector<ProjectProfile>> load() = 0;
  virtual std::string dataDirectory() const = 0;

  // --- refresh and user operations: the one serialised change of the file
  // (ProjectStore::update) ---
  virtual Task<std::vector<ProjectProfile>> update(ProjectStore::Change change) = 0;
};

class ControllerCredentials {
 public:
  virtual ~ControllerCredentials() = default;
  virtual Task<std::vector<RuntimeCredential>> list() = 0;

  // --- user operations ---
  virtual Task<RuntimeCredential> save(std::string platform, std::string name, std::string secret) = 0;
  virtual Task<void> deleteCredential(std::string id) = 0;
};

class ControllerStartup {
 public:
  virtual ~ControllerStartup() = default;
  virtual Task<bool> repairIfEnabled() = 0;

  // --- user operations ---
  virtual Task<void> setEnabled(bool enabled) = 0;
  virtual Task<bool> isEnabled() = 0;
};

class ControllerPreferences {
 public:
  virtual ~ControllerPreferences() = default;
  virtual ThemePreference loadTheme() const = 0;
  virtual AppLanguage loadLanguage() const = 0;
  virtual Task<void> saveTheme(ThemePreference preference) = 0;
  virtual Task<void> saveLanguage(AppLanguage language) = 0;
};

class ControllerTokenUsage {
 public:
  virtual ~ControllerTokenUsage() = default;
  virtual TokenUsageSnapshot bindCached(const std::string& installationId) = 0;
  // Cumulative session estimates by profile name.
  virtual Task<TokenUsageSnapshot> recordSessionUsage(std::map<std::string, int64_t> sessionTotals) = 0;
  virtual Task<TokenUsageSnapshot> refreshFromServer() = 0;
  virtual Task<void> syncNow() = 0;
};

class ControllerInstallationIdentity {
 public:
  virtual ~ControllerInstallationIdentity() = default;
  virtual Task<std::string> getOrCreate() = 0;
};

class ControllerTunnelProfiles {
 public:
  using CredentialIdResolver = TunnelProfileService::CredentialIdResolver;
  virtual ~ControllerTunnelProfiles() = default;
  virtual Task<TunnelObserverResult> discover() = 0;
  virtual EventStream<ProfileConsoleEvent>& consoleEvents() = 0;
  virtual void startMonitoring(CredentialIdResolver resolver) = 0;
  // externallyManaged: the profile keys that managed projects name.
  virtual void synchronizeAutoRestartProfiles(std::vector<TunnelProfile> profiles, CredentialIdResolver resolver,
                                              std::set<std::string> externallyManaged) = 0;

  // --- user operations and start-up migration ---
  virtual Task<TunnelProfile> start(TunnelProfile profile, std::optional<std::string> credentialId) = 0;
  virtual Task<TunnelProfile> stop(TunnelProfile profile) = 0;
  virtual Task<TunnelProfile> restart(TunnelProfile profile, std::optional<std::string> credentialId) = 0;
  virtual Task<std::string> doctor(TunnelProfile profile) = 0;
  virtual Task<TunnelProfile> saveYaml(TunnelProfile profile, std::string yaml) = 0;
  virtual Task<TunnelProfile> updateConfiguration(TunnelProfileService::ConfigurationUpdate update) = 0;
  virtual Task<void> openUi(TunnelProfile profile) = 0;
  virtual Task<void> openProfileFile(TunnelProfile profile) = 0;
  virtual bool isLoopbackPortBindable(int port) const = 0;
  virtual Task<TunnelProfile> ensureProfile(TunnelProfileService::EnsureProfileRequest request) = 0;
  // provisioning: `doctor --json` with the credential's key, and the wait for
  // the first control-plane poll; both fail with a sentence for the user.
  virtual Task<std::string> validateForProvisioning(TunnelProfile profile, std::optional<std::string> credentialId) = 0;
  virtual Task<std::string> verifyReadyContract(TunnelProfile profile) = 0;
  virtual Task<void> dispose() = 0;

  // --- refresh: token estimates and the detailed Serena tail ---
  // Session estimates by profile key, one per distinct project path.
  virtual Task<std::map<std::string, int64_t>> estimateSessionTokensByProfile(std::vector<TunnelProfile> profiles) = 0;
  virtual Task<bool> primeSerenaLiveTail(TunnelProfile profile) = 0;
  virtual Task<std::string> readSerenaLiveDelta(TunnelProfile profile) = 0;
};

class ControllerSupervisor {
 public:
  virtual ~ControllerSupervisor() = default;
  virtual void startMonitoring() = 0;
  virtual EventStream<ProjectRuntimeEvent>& events() = 0;
  virtual Task<void> autoStart(std::vector<ProjectProfile> projects) = 0;

  // --- user operations ---
  // False when the request was dropped (the project was busy, or for stop
  // it has no session; runtimeOf tells the two apart).
  virtual Task<bool> start(ProjectProfile project) = 0;
  virtual Task<bool> stop(ProjectProfile project) = 0;
  virtual Task<bool> restart(ProjectProfile project) = 0;
  virtual Task<void> startAll(std::vector<ProjectProfile> projects) = 0;
  virtual Task<void> stopAll(std::vector<ProjectProfile> projects) = 0;
  virtual std::optional<ProjectRuntime> runtimeOf(const std::string& projectId) const = 0;
  // Drops the session without a runtime event.
  virtual void forget(const std::string& projectId) = 0;
  // Hands a saved record to an existing session.
  virtual void updateProfile(const ProjectProfile& project) = 0;
  virtual Task<void> dispose() = 0;
};

class ControllerEnvironment {
 public:
  virtual ~ControllerEnvironment() = default;
  virtual std::optional<EnvironmentStatus> loadCachedStatusSync() const = 0;
  virtual Task<EnvironmentStatus> scan(bool checkUpdates) = 0;
  // The tools' text, or nothing when Serena is not installed.
  virtual Task<std::optional<std::string>> ensureSerenaLifecycleToolsIfInstalled() = 0;

  // --- user operations and lifecycle-tools reload ---
  virtual Task<std::string> updateSerenaProjectLanguages(std::optional<std::vector<std::string>> languages,
                                                         std::string projectName, std::string projectPath) = 0;
  virtual Task<std::optional<std::vector<std::string>>> readSerenaProjectLanguages(std::string projectPath) = 0;
  // provisioning
  // A result that begins "WARNING:" reports a health-check warning.
  virtual Task<std::string> prepareSerenaProject(std::optional<std::vector<std::string>> languages,
                                                 std::string projectName, std::string projectPath,
                                                 bool overwriteExisting) = 0;
  virtual Task<bool> isSerenaLifecycleRuntimeRefreshRequired() = 0;
  virtual Task<void> markSerenaLifecycleRuntimeRefreshed() = 0;

  // --- tool flows: each gives its result text ---
  using StepCallback = EnvironmentSetupService::StepCallback;
  using BeforeReplace = EnvironmentSetupService::BeforeReplace;
  virtual Task<std::string> installOrUpdateUv() = 0;
  virtual Task<std::string> installOrUpdateSerena() = 0;
  // beforeReplace (may be empty) runs just before the executable is replaced;
  // its failure fails the install with nothing replaced.
  virtual Task<std::string> installOrUpdateTunnelClient(BeforeReplace beforeReplace) = 0;
  // onStep hears every step line as it happens, also before a failure.
  virtual Task<std::string> uninstallUv(StepCallback onStep) = 0;
  virtual Task<std::string> uninstallSerena(StepCallback onStep) = 0;
  virtual Task<std::string> uninstallTunnelClient(StepCallback onStep) = 0;
};

class ControllerFilePicker {
 public:
  virtual ~ControllerFilePicker() = default;
  virtual Task<std::optional<std::string>> pickDirectory() = 0;
};

// --- user operations and start-up migration ---
// The desktop opener, for the outside links.
class ControllerShell {
 public:
  virtual ~ControllerShell() = default;
  virtual Task<void> open(std::string target) = 0;
};

// Who listens where.
class ControllerProcessDiscovery {
 public:
  virtual ~ControllerProcessDiscovery() = default;
  // The project's own Serena listening on the URL's port, if any.
  virtual Task<std::optional<int>> findSerenaPidForProject(std::string url, std::string projectPath) = 0;
};

struct PackageVersion {
  std::string version;
  std::string buildNumber;
};

// The application's version and build number.
class VersionSource {
 public:
  virtual ~VersionSource() = default;
  virtual Task<PackageVersion> read() = 0;
};

// Everything the controller owns.  Members are destroyed in reverse order,
// so `shared` (what the real services hold in common) goes last.
struct ControllerServices {
  Clock* clock = &systemClock();
  std::shared_ptr<void> shared;
  std::shared_ptr<ControllerLifecycle> lifecycle;
  std::unique_ptr<ControllerProjectStore> store;
  std::unique_ptr<ControllerCredentials> credentials;
  std::unique_ptr<ControllerStartup> startup;
  std::unique_ptr<ControllerPreferences> preferences;
  std::unique_ptr<ControllerTokenUsage> tokenUsage;
  std::unique_ptr<ControllerInstallationIdentity> installationIdentity;
  std::unique_ptr<ControllerTunnelProfiles> profiles;
  std::unique_ptr<ControllerSupervisor> supervisor;
  std::unique_ptr<ControllerEnvironment> environment;
  std::unique_ptr<ControllerFilePicker> filePicker;
  std::unique_ptr<VersionSource> version;
  // --- user operations and start-up migration ---
  std::unique_ptr<ControllerShell> shell;
  std::unique_ptr<ControllerProcessDiscovery> processDiscovery;
  // Builds the update service when the controller first needs it; null
  // builds it over the configured feed beside the running executable.
  std::function<std::unique_ptr<VelopackUpdateService>()> updateService;
};

struct RealServiceHosts {
  std::shared_ptr<host::SecretStorage> secrets;
  std::shared_ptr<host::DirectoryChooser> chooser;  // may be null
  Clock* clock = nullptr;                           // the system clock when null
};

// The real services over AppPaths::current(), built in the controller's
// order; nothing is started.
ControllerServices realControllerServices(std::shared_ptr<ControllerLifecycle> lifecycle, RealServiceHosts hosts);

// A project store as the controller's seam (copies of a store share its
// update queue).
std::unique_ptr<ControllerProjectStore> controllerProjectStore(ProjectStore store);

// The window and tray lifecycle as the controller's seam.  The lifecycle must
// outlive the adapter; the tray entries are taken back when the adapter goes.
std::shared_ptr<ControllerLifecycle> desktopLifecycle(DesktopLifecycleService& lifecycle);

// The version fixed at build time.
class BuildVersionSource : public VersionSource {
 public:
  Task<PackageVersion> read() override;
};

}  // namespace harbright
