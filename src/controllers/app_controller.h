#pragma once

// The application's one controller: it owns the services, holds the state
// the views read, starts the system in the background once the window is
// prepared, and shuts it down at exit.  Everything runs on the main loop;
// every wait is followed by a check that the controller is still running.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controllers/app_controller_view.h"
#include "controllers/change_notifier.h"
#include "controllers/controller_services.h"
#include "core/async/completion.h"
#include "core/async/lifetime.h"
#include "core/async/single_flight.h"
#include "core/async/timer.h"

namespace harbright {

class AppController : public AppControllerView {
 public:
  static constexpr const char kInitialStatus[] = "Initializing manager...";
  static constexpr const char kInitialVersion[] = "0.1.0.65";
  // A live console is cut back to its last kConsoleKeepUnits once it holds
  // more than kConsoleMaxUnits UTF-16 code units.
  static constexpr std::size_t kConsoleMaxUnits = 400000;
  static constexpr std::size_t kConsoleKeepUnits = 300000;
  static constexpr uint32_t kNotifyCoalesceMs = 200;
  // How long shutdown waits for a running refresh.
  static constexpr uint32_t kShutdownRefreshWaitMs = 5000;

  // Builds nothing and starts nothing more: reads the stored preferences and
  // the cached environment status.
  explicit AppController(ControllerServices services);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Acts on the first call only, and never after shutdown.
  Task<void> initialize();
  // Stops every chain, timer and handler and disposes the tunnel profile
  // service, then the supervisor.  Outside processes keep running.  A second
  // call joins the first.
  Task<void> shutdown();
  bool started() const { return _started; }

  // State.
  ThemePreference themePreference() const override { return _themePreference; }
  AppLanguage language() const override { return _language; }
  const std::optional<ManagerSnapshot>& snapshot() const override { return _snapshot; }
  bool busy() const override { return _busy; }
  const std::string& statusMessage() const override { return _statusMessage; }
  const std::string& appVersion() const override { return _appVersion; }
  const UpdateStatus& updateStatus() const override { return _updateStatus; }
  const std::optional<EnvironmentStatus>& environmentStatus() const override { return _environmentStatus; }
  const TokenUsageSnapshot& tokenUsageSnapshot() const override { return _tokenUsageSnapshot; }
  const std::vector<RuntimeCredential>& credentials() const override { return _credentials; }
  bool launchAtLoginEnabled() const override { return _launchAtLoginEnabled; }
  const std::string& installationId() const override { return _installationId; }
  bool windowVisible() const override { return _windowVisible; }
  bool profilesPageActive() const override { return _profilesPageActive; }
  bool activityPageActive() const override { return _activityPageActive; }

  // Queries.
  bool updateApplyBlocked() const override { return false; }
  std::string updateApplyBlockReason() const override { return {}; }
  std::vector<ProjectProfile> effectiveProjects() const override;
  ProjectRuntime runtimeFor(const ProjectProfile& project) const override;
  bool isManagedProject(const ProjectProfile&) const override { return false; }
  bool isDiscoveredProject(const ProjectProfile&) const override { return false; }
  std::optional<TunnelProfile> observedProfileForProject(const ProjectProfile&) const override { return {}; }
  bool isProjectBusy(const ProjectProfile&) const override { return false; }
  bool isProfileBusy(const TunnelProfile&) const override { return false; }
  bool canStartAllProjects() const override { return false; }
  bool canStopAllProjects() const override { return false; }
  bool canStartProject(const ProjectProfile&) const override { return false; }
  bool canStopProject(const ProjectProfile&) const override { return false; }
  bool canRestartProject(const ProjectProfile&) const override { return false; }
  bool canEditProject(const ProjectProfile&) const override { return false; }
  bool canRemoveProject(const ProjectProfile&) const override { return false; }
  bool canStartProfile(const TunnelProfile&) const override { return false; }
  bool canStopProfile(const TunnelProfile&) const override { return false; }
  bool canRestartProfile(const TunnelProfile&) const override { return false; }
  std::string profileProjectPath(const TunnelProfile& profile) const override { return profile.projectPath(); }
  std::optional<ProjectProfile> linkedManagedProject(const TunnelProfile&) const override { return std::nullopt; }
  const std::string& profileLiveConsole(const TunnelProfile& profile) const override;
  std::string profileConsole(const TunnelProfile& profile) const override;

  void setUiMode(bool windowShown, bool activityPageShown, bool profilesPageShown) override;

  // Operations.
  // Refreshes the snapshot, or joins the refresh that runs.
  Task<void> refreshRuntime(bool notify = true) override;
  Task<void> refreshAll() override { return _notYet<void>(); }
  Task<void> refreshEstimatedAiTokens() override { return _notYet<void>(); }
  Task<void> refreshCredentials(bool notify) override;
  Task<void> startAllProjects() override { return _notYet<void>(); }
  Task<void> stopAllProjects() override { return _notYet<void>(); }
  Task<void> startProject(ProjectProfile) override { return _notYet<void>(); }
  Task<void> stopProject(ProjectProfile) override { return _notYet<void>(); }
  Task<void> restartProject(ProjectProfile) override { return _notYet<void>(); }
  Task<void> saveProject(ProjectProfile) override { return _notYet<void>(); }
  Task<void> removeProject(ProjectProfile) override { return _notYet<void>(); }
  Task<bool> saveProjectLanguages(std::optional<std::vector<std::string>>, std::string, std::string) override {
    return _notYet<bool>();
  }
  Task<std::vector<std::string>> loadProjectLanguages(std::string) override {
    return _notYet<std::vector<std::string>>();
  }
  Task<bool> provisionProject(ProvisionRequest) override { return _notYet<bool>(); }
  Task<void> startProfile(TunnelProfile) override { return _notYet<void>(); }
  Task<void> stopProfile(TunnelProfile) override { return _notYet<void>(); }
  Task<void> restartProfile(TunnelProfile) override { return _notYet<void>(); }
  Task<std::string> doctorProfile(TunnelProfile) override { return _notYet<std::string>(); }
  Task<bool> saveProfileYaml(TunnelProfile, std::string) override { return _notYet<bool>(); }
  Task<void> saveProfileConfiguration(bool, std::optional<std::string>, ProfileConfigurationEdit, TunnelProfile,
                                      std::string) override {
    return _notYet<void>();
  }
  Task<void> openProfileUi(TunnelProfile) override { return _notYet<void>(); }
  Task<void> openProfileFile(TunnelProfile) override { return _notYet<void>(); }
  Task<bool> primeProfileDetailedTail(TunnelProfile) override { return _notYet<bool>(); }
  Task<std::string> pollProfileDetailedTail(TunnelProfile) override { return _notYet<std::string>(); }
  Task<void> saveCredential(std::string, std::string, std::string) override { return _notYet<void>(); }
  Task<void> deleteCredential(RuntimeCredential) override { return _notYet<void>(); }
  Task<void> setStartupEnabled(bool) override { return _notYet<void>(); }
  // The views follow at once; the choice is then stored.
  Task<void> setThemePreference(ThemePreference preference) override;
  Task<void> setLanguage(AppLanguage language) override;
  Task<void> scanEnvironment(bool checkUpdates = false, bool notify = true) override;
  Task<void> refreshEnvironmentWithUpdates() override { return _notYet<void>(); }
  Task<void> installOrUpdateUv() override { return _notYet<void>(); }
  Task<void> installOrUpdateSerena() override { return _notYet<void>(); }
  Task<void> installOrUpdateTunnelClient() override { return _notYet<void>(); }
  Task<ToolUninstallReport> uninstallUv() override { return _notYet<ToolUninstallReport>(); }
  Task<ToolUninstallReport> uninstallSerena() override { return _notYet<ToolUninstallReport>(); }
  Task<ToolUninstallReport> uninstallTunnelClient() override { return _notYet<ToolUninstallReport>(); }
  Task<bool> installMissingRequiredTools() override { return _notYet<bool>(); }
  Task<bool> runStartupToolPreflight() override { return _notYet<bool>(); }
  Task<void> checkForUpdates(bool) override { return _notYet<void>(); }
  Task<void> downloadUpdate() override { return _notYet<void>(); }
  Task<void> applyReadyUpdate() override { return _notYet<void>(); }
  Task<std::optional<std::string>> pickDirectory() override;
  Task<void> openChatGptApps() override { return _notYet<void>(); }
  Task<void> openTunnels() override { return _notYet<void>(); }
  Task<void> openRuntimeKeys() override { return _notYet<void>(); }
  Task<void> openTunnelClientWebsite() override { return _notYet<void>(); }
  Task<void> openSerenaDocs() override { return _notYet<void>(); }
  Task<void> openUvDocs() override { return _notYet<void>(); }

  Subscription addListener(std::function<void()> listener) override {
    return _notifier.addListener(std::move(listener));
  }

  // --- refresh, schedule and links ---
  // For callers that have just changed state: the snapshot it waits for was
  // begun after the call.  While a refresh runs it waits for it and then runs
  // one more, shared by every fresh caller that arrives before that one
  // begins.
  Task<void> refreshRuntimeFresh(bool notify = true);
  // --- end of refresh, schedule and links ---

  // The event handlers, public so that tests and the benchmark drive them
  // directly.  Both do nothing unless the controller is started.
  void _handleRuntimeEvent(const ProjectRuntimeEvent& event);
  void _handleConsoleEvent(const ProfileConsoleEvent& event);

 private:
  // A live console: its text and its length in UTF-16 code units, kept as
  // lines arrive so that an append costs only the line.
  struct ConsoleBuffer {
    std::string text;
    std::size_t units = 0;
  };

  template <typename T>
  static Task<T> _notYet() {
    return Task<T>::fromError(std::make_exception_ptr(StateError("This action is not available yet.")));
  }

  // A call that may throw before it gives its task, as a task.
  template <typename F>
  static auto _guarded(F&& call) -> decltype(call()) {
    try {
      return call();
    } catch (...) {
      return decltype(call())::fromError(std::current_exception());
    }
  }
  // Lets the task run on with nobody told of its failure.
  template <typename T>
  static void _runQuietly(Task<T> task) {
    (void)task;
  }

  void _notify();
  bool _running(const Lifetime& life) const { return life.alive() && _started; }
  void _syncTrayActions();
  void _scheduleHighFrequencyNotify();
  void _scheduleRefresh() {}
  std::optional<std::string> _credentialIdForProfile(const TunnelProfile&) const { return std::nullopt; }
  TunnelProfileService::CredentialIdResolver _credentialResolver();
  void _applyTokenUsageSnapshot(const TokenUsageSnapshot& tokens, bool notify = true);
  void _initializeUpdateAvailabilityState();
  void _startUpdateAutomation() {}
  void _ensureNotShutDown() const;

  // --- refresh, schedule and links ---
  Task<void> _refreshRuntimeCore();
  Task<void> _freshRefresh();
  Task<void> _refreshAfter(Task<void> running);
  // --- end of refresh, schedule and links ---
  Task<void> _refreshStartup();
  Task<std::vector<ProjectProfile>> _migrateManagedProjectsToHttpSerena(std::vector<ProjectProfile> projects);
  Task<bool> _refreshSerenaLifecycleRuntimesIfRequired(std::vector<ProjectProfile> projects);

  // Chain A.
  Task<void> _initializeVersionAndTokens();
  Task<void> _loadPackageVersion();
  Task<void> _initializeInstallationState();
  Task<void> _refreshRemoteTokenUsage();
  // Chain B; its steps from the migration on run again after the next
  // successful refresh when its own refresh failed.
  Task<void> _initializeRuntimeState();
  Task<void> _completeRuntimeState(Completion<void> reloadPassed);
  void _reportRuntimeStateFailure(const std::exception_ptr& error);
  // Chain C.
  Task<void> _initializeDeferredStartupState();
  Task<void> _reloadLifecycleRuntimesAfterScan();
  Task<void> _shutdown();

  ControllerServices _services;
  Clock& _clock;
  ControllerLifecycle& _lifecycle;

  Subscription _runtimeEventsSubscription;
  Subscription _consoleEventsSubscription;
  Timer _notifyTimer;
  Timer _credentialReloadTimer;
  SingleFlight<void> _refreshInFlight;
  // The fresh refresh that waits for the running one to end.
  std::optional<Task<void>> _refreshFollowUp;
  std::map<std::string, ProjectRuntime> _runtimes;
  std::map<std::string, ConsoleBuffer> _consoleBuffers;

  std::optional<ManagerSnapshot> _snapshot;
  std::optional<EnvironmentStatus> _environmentStatus;
  std::vector<RuntimeCredential> _credentials;
  bool _launchAtLoginEnabled = false;
  bool _busy = false;
  bool _started = false;
  bool _shutDown = false;  // shutdown began; never cleared
  bool _windowVisible = true;
  bool _profilesPageActive = false;
  bool _activityPageActive = false;
  std::string _installationId;
  TokenUsageSnapshot _tokenUsageSnapshot{TokenUsageSnapshot::Fields{0, {}, {}}};
  std::string _statusMessage = kInitialStatus;
  ThemePreference _themePreference = ThemePreference::system;
  AppLanguage _language = AppLanguage::english;
  std::string _appVersion = kInitialVersion;
  UpdateStatus _updateStatus{UpdateStatus::Fields{UpdatePhase::idle, "", std::nullopt, ""}};

  // Passed once chain B is past its lifecycle-tools reload (or failed or
  // stopped); chain C's reload waits for it.
  Completion<void> _runtimeReloadPassed;
  bool _runtimeStateRetryPending = false;
  std::optional<Task<void>> _shutdownTask;
  std::string _noConsole;
  ChangeNotifier _notifier;
  LifeToken _life;
  // The started run: ends at shutdown, so the chains' waits end with it.
  LifeToken _runLife;
};

}  // namespace harbright
