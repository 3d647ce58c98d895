#pragma once

// The application's one controller: it owns the services, holds the state
// the views read, starts the system in the background once the window is
// prepared, and shuts it down at exit.  Everything runs on the main loop;
// every wait is followed by a check that the controller is still running.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/app_controller_view.h"
#include "controllers/change_notifier.h"
#include "controllers/controller_services.h"
#include "controllers/update_automation.h"
#include "core/async/completion.h"
#include "core/async/lifetime.h"
#include "core/async/single_flight.h"
#include "core/async/timer.h"

namespace harbright {

// --- refresh, schedule and links: pure functions over their arguments ---

// Trimmed, lower-cased, every trailing "/" removed.
std::string _normalizeManagedMcpUrl(std::string_view url);
// The projects, same length and order; a project whose profile names no
// observed profile takes the name of the one observed profile with its
// Serena MCP URL, when no other project has that URL.
std::vector<ProjectProfile> reconcileManagedProjectProfileNames(const std::vector<ProjectProfile>& projects,
                                                                const std::vector<TunnelProfile>& profiles);
// The first project naming the profile, else the one project with its MCP
// URL.
std::optional<ProjectProfile> linkedManagedProjectForTunnelProfile(const TunnelProfile& profile,
                                                                   const std::vector<ProjectProfile>& projects);
// A profile without a project path takes its linked project's.
TunnelProfile linkTunnelProfileToManagedProject(const TunnelProfile& profile,
                                                const std::vector<ProjectProfile>& projects);
std::vector<TunnelProfile> linkTunnelProfilesToManagedProjects(const std::vector<TunnelProfile>& profiles,
                                                               const std::vector<ProjectProfile>& projects);

// --- presence notices ---

struct PresenceNotice {
  std::string title;
  NotificationKind kind;
  bool operator==(const PresenceNotice&) const = default;
};
// The title and kind of a change from previous to next of the profile named
// name.
PresenceNotice presenceNotice(TunnelPresenceState previous, TunnelPresenceState next, const std::string& name);
// The profile's presence detail as a notice body: control characters other
// than line breaks become blanks; past kPresenceBodyUnits UTF-16 units it is
// cut and ends with "…".
std::string presenceNoticeBody(const TunnelProfile& profile);
inline constexpr std::size_t kPresenceBodyUnits = 300;

// --- user operations and start-up migration: pure functions ---

// The arguments of a project that runs Serena itself over streamable HTTP on
// port, for folder (made absolute, "/" separators).  A double quote in the
// folder is written as \" so that the argument splitter keeps one argument.
std::string standardSerenaArguments(int port, const std::string& folder);
// A project that leaves Serena to an observed tunnel profile: named after
// the folder's last segment (else the profile's name), with the discovered
// tunnel client (else "tunnel-client") and the profile's AI client (else
// "ChatGPT").  The project list's synthesised entry and the migration's
// import differ only in these choices.
struct TunnelProfileProjectChoices {
  std::string id;
  std::string folder;      // also the working directory
  bool automatic = false;  // automatic start and restart
  std::string runtimeCredentialId{};
};
ProjectProfile projectForTunnelProfile(const TunnelProfile& profile, const std::optional<std::string>& tunnelClientPath,
                                       TunnelProfileProjectChoices choices);
// The managed project that the start-up migration makes of an unclaimed
// observed profile whose folder exists.
ProjectProfile importedProjectForTunnelProfile(const TunnelProfile& profile, const std::string& folder,
                                               const std::optional<std::string>& tunnelClientPath,
                                               const std::vector<RuntimeCredential>& credentials, std::string id);
// The projects whose Serena runs (by their runtime, or by their observed
// profile), in the order of projects.
std::vector<ProjectProfile> selectManagedProjectsForLifecycleRuntimeRefresh(
    const std::vector<TunnelProfile>& observed, const std::vector<ProjectProfile>& projects,
    const std::map<std::string, ProjectRuntime>& runtimes);
// The credential of a profile start or restart: the linked project's, else
// the only one in the list; none otherwise (an empty id counts as none).
std::optional<std::string> profileRunCredentialId(const std::optional<std::string>& linkedProjectCredentialId,
                                                  const std::vector<RuntimeCredential>& credentials);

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
  bool busy() const override { return _busyCount > 0; }
  const std::string& statusMessage() const override { return _statusMessage; }
  const std::string& appVersion() const override { return _appVersion; }
  const UpdateStatus& updateStatus() const override { return _updateAutomation.updateStatus(); }
  const std::optional<EnvironmentStatus>& environmentStatus() const override { return _environmentStatus; }
  const TokenUsageSnapshot& tokenUsageSnapshot() const override { return _tokenUsageSnapshot; }
  const std::vector<RuntimeCredential>& credentials() const override { return _credentials; }
  bool launchAtLoginEnabled() const override { return _launchAtLoginEnabled; }
  const std::string& installationId() const override { return _installationId; }
  bool windowVisible() const override { return _windowVisible; }
  bool profilesPageActive() const override { return _profilesPageActive; }
  bool activityPageActive() const override { return _activityPageActive; }

  // Queries.
  bool updateApplyBlocked() const override { return _updateAutomation.updateApplyBlocked(); }
  std::string updateApplyBlockReason() const override { return _updateAutomation.updateApplyBlockReason(); }
  const std::vector<ProjectProfile>& effectiveProjects() const override { return _effectiveProjects; }
  ProjectRuntime runtimeFor(const ProjectProfile& project) const override;
  // --- user operations: queries ---
  bool isManagedProject(const ProjectProfile& project) const override;
  bool isDiscoveredProject(const ProjectProfile& project) const override;
  std::optional<TunnelProfile> observedProfileForProject(const ProjectProfile& project) const override;
  bool isProjectBusy(const ProjectProfile& project) const override;
  bool isProfileBusy(const TunnelProfile& profile) const override;
  bool canStartAllProjects() const override;
  bool canStopAllProjects() const override;
  bool canStartProject(const ProjectProfile& project) const override;
  bool canStopProject(const ProjectProfile& project) const override;
  bool canRestartProject(const ProjectProfile& project) const override;
  bool canEditProject(const ProjectProfile& project) const override;
  bool canRemoveProject(const ProjectProfile& project) const override;
  bool canStartProfile(const TunnelProfile& profile) const override;
  bool canStopProfile(const TunnelProfile& profile) const override;
  bool canRestartProfile(const TunnelProfile& profile) const override;
  const std::map<std::string, ProjectRuntime>& runtimes() const { return _runtimes; }
  std::string profileProjectPath(const TunnelProfile& profile) const override;
  std::optional<ProjectProfile> linkedManagedProject(const TunnelProfile& profile) const override;
  const std::string& profileLiveConsole(const TunnelProfile& profile) const override;
  std::string profileConsole(const TunnelProfile& profile) const override;

  void setUiMode(bool windowShown, bool activityPageShown, bool profilesPageShown) override;

  // Operations.
  // Refreshes the snapshot, or joins the refresh that runs.
  Task<void> refreshRuntime(Notify notify = Notify::yes) override;
  Task<void> refreshAll() override;
  Task<void> refreshEstimatedAiTokens() override;
  Task<void> refreshCredentials(Notify notify) override;
  Task<void> startAllProjects() override;
  Task<void> stopAllProjects() override;
  Task<void> startProject(ProjectProfile project) override;
  Task<void> stopProject(ProjectProfile project) override;
  Task<void> restartProject(ProjectProfile project) override;
  Task<void> saveProject(ProjectProfile project) override;
  Task<void> removeProject(ProjectProfile project) override;
  Task<bool> saveProjectLanguages(std::optional<std::vector<std::string>> languages, std::string projectName,
                                  std::string projectFolder) override;
  Task<std::vector<std::string>> loadProjectLanguages(std::string projectFolder) override;
  // Answers false at once, reporting nothing, while an action holds the
  // global mark or the profile's key.
  Task<bool> provisionProject(ProvisionRequest request) override;
  Task<void> startProfile(TunnelProfile profile) override;
  Task<void> stopProfile(TunnelProfile profile) override;
  Task<void> restartProfile(TunnelProfile profile) override;
  Task<std::string> doctorProfile(TunnelProfile profile) override;
  Task<bool> saveProfileYaml(TunnelProfile profile, std::string yaml) override;
  Task<void> saveProfileConfiguration(bool applyNow, std::optional<std::string> credentialId,
                                      ProfileConfigurationEdit edit, TunnelProfile profile,
                                      std::string projectPath) override;
  Task<void> openProfileUi(TunnelProfile profile) override;
  Task<void> openProfileFile(TunnelProfile profile) override;
  Task<bool> primeProfileDetailedTail(TunnelProfile profile) override;
  Task<std::string> pollProfileDetailedTail(TunnelProfile profile) override;
  Task<void> saveCredential(std::string name, std::string platform, std::string secret) override;
  Task<void> deleteCredential(RuntimeCredential credential) override;
  Task<void> setStartupEnabled(bool enabled) override;
  // The views follow at once; the choice is then stored.
  Task<void> setThemePreference(ThemePreference preference) override;
  Task<void> setLanguage(AppLanguage language) override;
  Task<void> scanEnvironment(EnvironmentScan scan = {}) override;
  // --- tool flows: each does nothing while busy ---
  Task<void> refreshEnvironmentWithUpdates() override;
  Task<void> installOrUpdateUv() override;
  Task<void> installOrUpdateSerena() override;
  // Stops what holds the tunnel client just before it is replaced, and starts
  // it again afterwards.
  Task<void> installOrUpdateTunnelClient() override;
  Task<ToolUninstallReport> uninstallUv() override;
  Task<ToolUninstallReport> uninstallSerena() override;
  Task<ToolUninstallReport> uninstallTunnelClient() override;
  Task<bool> installMissingRequiredTools() override;
  // Acts once per run.
  Task<bool> runStartupToolPreflight() override;
  static constexpr const char kUninstallWhileBusy[] =
      "Another action is still running; try again when it has finished.";
  // How long the stopped tunnels are given to let go of the executable.
  static constexpr uint32_t kTunnelUpdateStopPauseMs = 250;
  static constexpr uint32_t kTunnelRemovalStopPauseMs = 300;
  static constexpr uint32_t kSerenaRemovalStopPauseMs = 250;
  Task<void> checkForUpdates(bool autoDownload) override;
  Task<void> downloadUpdate() override;
  Task<void> applyReadyUpdate() override;
  Task<std::optional<std::string>> pickDirectory() override;
  Task<void> openChatGptApps() override;
  Task<void> openTunnels() override;
  Task<void> openRuntimeKeys() override;
  Task<void> openTunnelClientWebsite() override;
  Task<void> openSerenaDocs() override;
  Task<void> openUvDocs() override;

  // --- user operations: the action wrapper ---
  // Marks the action busy (a count per key and a global count), shows its
  // label, runs it and leaves its failure, without the first "Bad state: ",
  // in the status line.  Never fails.  The action is not a coroutine
  // itself: it calls a member coroutine with its arguments by value.
  // profileOnly marks only the profile's key (none without a profile) and
  // shows the label only then.
  enum class BusyMark { global, profileOnly };
  Task<void> _run(std::string label, std::function<Task<void>()> action,
                  std::optional<std::string> profileName = std::nullopt, BusyMark mark = BusyMark::global);
  static std::string _profileBusyKey(std::string_view profileName);
  // The failure of a supervisor request dropped because the project is busy.
  static std::string _busyText(const std::string& name, const char* what);

  Subscription addListener(std::function<void()> listener) override {
    return _notifier.addListener(std::move(listener));
  }

  // --- refresh, schedule and links ---
  // For callers that have just changed state: the snapshot it waits for was
  // begun after the call.  While a refresh runs it waits for it and then runs
  // one more, shared by every fresh caller that arrives before that one
  // begins.
  Task<void> refreshRuntimeFresh(Notify notify = Notify::yes);
  // The refresh period for the current window and page.
  uint32_t refreshPeriodMs() const;
  static constexpr uint32_t kLiveRefreshMs = 3000;
  static constexpr uint32_t kShownRefreshMs = 30000;
  static constexpr uint32_t kHiddenRefreshMs = 60000;
  // A page that becomes live is refreshed this long after.
  static constexpr uint32_t kLiveRefreshDelayMs = 250;
  // At most one presence notice per profile in this window.
  static constexpr std::chrono::seconds kPresenceNoticeGap{90};
  // How long a refresh waits for its presence notices in all.
  static constexpr uint32_t kPresenceWaitMs = 5000;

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
  TunnelProfileService::CredentialIdResolver _credentialResolver();
  void _applyTokenUsageSnapshot(const TokenUsageSnapshot& tokens, Notify notify = Notify::yes);
  // Self-update (app_controller_updates.cc): the automation reads and calls
  // these of the controller.
  void _initializeUpdateAvailabilityState();
  void _startUpdateAutomation();
  UpdateAutomation::Inputs _updateAutomationInputs();
  bool _updateWorkRunning() const;
  void _ensureNotShutDown() const;

  // --- user operations ---
  // The queries' view of the published snapshot, built once per publish.
  struct SnapshotIndex {
    const ManagerSnapshot* snapshot = nullptr;
    uint64_t generation = 0;
    std::set<std::string> managedIds;
    std::map<std::string, std::size_t> firstProfileByKey;  // into tunnelProfiles()
  };
  const SnapshotIndex& _index() const;
  const TunnelProfile* _observedProfileFor(const ProjectProfile& project) const;
  bool _isKeyBusy(const std::string& key) const;
  // The action's result text; nothing once shutdown has begun.
  void _setResult(std::string text);
  std::optional<std::string> _profileRunCredential(const TunnelProfile& profile, bool restart) const;
  std::vector<ProjectProfile> _managedProjects() const;
  Task<void> _startProjectAction(ProjectProfile project);
  Task<void> _stopProjectAction(ProjectProfile project);
  Task<void> _restartProjectAction(ProjectProfile project);
  Task<void> _startAllAction(std::vector<ProjectProfile> projects);
  Task<void> _stopAllAction(std::vector<ProjectProfile> projects);
  Task<void> _startProfileAction(TunnelProfile profile);
  Task<void> _stopProfileAction(TunnelProfile profile);
  Task<void> _restartProfileAction(TunnelProfile profile);
  Task<void> _doctorProfileAction(TunnelProfile profile, std::shared_ptr<std::string> output);
  Task<void> _saveProfileYamlAction(TunnelProfile profile, std::string yaml, std::shared_ptr<bool> saved);
  Task<void> _saveProfileConfigurationAction(bool applyNow, std::optional<std::string> credentialId,
                                             ProfileConfigurationEdit edit, TunnelProfile profile,
                                             std::string projectPath);
  Task<void> _saveProjectAction(ProjectProfile project);
  Task<void> _removeProjectAction(ProjectProfile project);
  Task<void> _saveProjectLanguagesAction(std::optional<std::vector<std::string>> languages, std::string projectName,
                                         std::string projectFolder, std::shared_ptr<bool> saved);
  Task<void> _saveCredentialAction(std::string name, std::string platform, std::string secret);
  Task<void> _deleteCredentialAction(RuntimeCredential credential);
  Task<void> _setStartupEnabledAction(bool enabled);
  Task<void> _refreshAllAction();
  // --- provisioning ---
  using ProvisionReport = std::function<void(const ProvisionProgress&)>;
  Task<void> _provisionAction(ProvisionRequest request, std::shared_ptr<bool> succeeded);
  // Reports the stage running, then its outcome; gives the success text or
  // fails again with the action's error.
  Task<std::string> _provisionStage(ProvisionStage stage, ProvisionReport report,
                                    std::function<Task<std::string>()> action);
  Task<std::string> _initializeProvisionedProfile(ProvisionRequest request,
                                                  std::shared_ptr<std::optional<TunnelProfile>> initialized);
  Task<std::string> _startProvisionedRuntime(ProjectProfile record);
  Task<std::string> _validateProvisionedProfile(TunnelProfile profile, std::string credentialId);
  Task<std::string> _registerProvisionedProject(ProjectProfile record);
  Task<void> _saveProjectRecordingFailure(ProjectProfile project, std::shared_ptr<std::exception_ptr> failure);
  ProjectProfile _provisionedRecord(const ProvisionRequest& request, const std::string& id,
                                    const TunnelProfile& profile) const;
  Task<void> _openLink(std::string address);

  // --- refresh, schedule and links ---
  Task<void> _refreshRuntimeCore();
  Task<void> _freshRefresh();
  Task<void> _refreshAfter(Task<void> running);
  void _scheduleRefresh();
  // A refresh that nobody waits for (timer, page): failures are logged once
  // per distinct text.
  Task<void> _backgroundRefresh(uint32_t delayMs);
  void _logBackgroundFailure(const std::exception_ptr& error);
  void _logAuxiliaryFailure(const std::string& what, const std::exception_ptr& error);
  Task<std::vector<ProjectProfile>> _reconcileProfileNames(std::vector<ProjectProfile> loaded,
                                                           std::vector<TunnelProfile> observed);
  Task<std::map<std::string, int64_t>> _estimateAiTokens(std::vector<ProjectProfile> projects,
                                                         std::vector<TunnelProfile> profiles);
  // Replaces the snapshot and the project list the window shows.
  void _publishSnapshot(ManagerSnapshot snapshot);
  TunnelProfile _profileWithLinkedProjectPath(const TunnelProfile& profile) const;
  std::optional<std::string> _credentialIdForProfile(const TunnelProfile& profile) const;

  // --- presence notices ---
  // Never fails; waits at most kPresenceWaitMs for the notices it queued.
  Task<void> _handlePresenceTransitions(std::vector<TunnelProfile> profiles);
  Task<void> _showQueuedNotices();
  void _dropQueuedNotices();
  Task<void> _refreshStartup();
  Task<std::vector<ProjectProfile>> _migrateManagedProjectsToHttpSerena(std::vector<ProjectProfile> projects);
  Task<bool> _refreshSerenaLifecycleRuntimesIfRequired(std::vector<ProjectProfile> projects);
  // --- start-up migration and lifecycle-tools reload ---
  Task<bool> _reloadLifecycleRuntimes(std::vector<ProjectProfile> projects);
  struct MigrationPass {
    std::vector<ProjectProfile> working;
    std::map<std::string, std::size_t> byKey;  // profile key to position; the last wins
    std::optional<std::string> tunnelClientPath;
    std::string serenaExecutable;
    std::vector<RuntimeCredential> credentials;
    bool credentialsListed = false;
    std::set<std::string> changedIds;
  };
  Task<void> _migrateProfile(TunnelProfile profile, std::shared_ptr<MigrationPass> pass);
  Task<std::vector<ProjectProfile>> _saveMigrated(std::shared_ptr<MigrationPass> pass);
  Task<TunnelProfile> _reinitialiseForHttp(TunnelProfile profile, std::string folder);
  // The Serena executable the migration writes.
  std::string _migrationSerenaExecutable() const;

  // --- tool flows ---
  // A scan whose result is stored only when no scan begun after it has been
  // stored; its caller gets its own result either way.
  Task<EnvironmentStatus> _scanAndStore(bool checkUpdates);
  // Like _run, for an uninstall: the action adds step lines and gives the
  // result text; the report carries its failure.  Never fails.
  using UninstallSteps = std::shared_ptr<std::vector<std::string>>;
  Task<ToolUninstallReport> _runUninstall(std::string tool, std::function<Task<std::string>(UninstallSteps)> action);
  // The install's text in the status line, then a re-scan.
  Task<void> _installAndRescan(Task<std::string> installing);
  Task<void> _installOrUpdateTunnelClientAction();
  struct TunnelRestartPlan;
  Task<void> _stopBeforeTunnelReplace(std::shared_ptr<TunnelRestartPlan> plan);
  // The failures, one entry each.
  Task<std::vector<std::string>> _restartAfterTunnelUpdate(std::shared_ptr<TunnelRestartPlan> plan);
  Task<std::string> _uninstallUvAction(UninstallSteps steps);
  Task<std::string> _uninstallSerenaAction(UninstallSteps steps);
  Task<std::string> _uninstallTunnelClientAction(UninstallSteps steps);
  // The removal's text once it is done, the environment re-scanned and the
  // snapshot refreshed.
  Task<std::string> _uninstallAndRefresh(Task<std::string> removing, UninstallSteps steps);
  // Stops a managed project for a tool flow: true when the stop acted, false
  // when the supervisor had no session for it; a stop dropped because the
  // project is busy fails.
  Task<bool> _stopProjectForTools(ProjectProfile project);
  // Stops an observed profile for a tool flow; fails when its owner could not
  // be identified, so the tunnel still runs.
  Task<void> _stopProfileForTools(TunnelProfile profile);
  Task<void> _installMissingRequiredToolsAction();
  // Installs each missing tool in turn; their texts.
  Task<std::vector<std::string>> _installMissingTools();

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
  // Whether the status line still shows chain B's failure.
  bool _runtimeStateFailureShown() const;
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
  // --- start-up migration and lifecycle-tools reload ---
  SingleFlight<bool> _lifecycleRefreshInFlight;
  // --- refresh, schedule and links ---
  // The fresh refresh that waits for the running one to end.
  std::optional<Task<void>> _refreshFollowUp;
  Timer _refreshTimer;
  SingleFlight<std::map<std::string, int64_t>> _tokenEstimateInFlight;
  std::vector<ProjectProfile> _effectiveProjects;
  std::string _lastBackgroundFailure;
  std::string _lastAuxiliaryFailure;

  // --- presence notices ---
  struct QueuedNotice {
    std::string title;
    std::string body;
    NotificationKind kind;
    Completion<void> shown;
  };
  std::map<std::string, TunnelPresenceState> _lastPresence;
  std::map<std::string, std::chrono::steady_clock::time_point> _lastPresenceNoticeAt;
  std::deque<QueuedNotice> _noticeQueue;
  bool _showingNotices = false;
  std::map<std::string, ProjectRuntime> _runtimes;
  std::map<std::string, ConsoleBuffer> _consoleBuffers;

  std::optional<ManagerSnapshot> _snapshot;
  std::optional<EnvironmentStatus> _environmentStatus;
  std::vector<RuntimeCredential> _credentials;
  bool _launchAtLoginEnabled = false;
  // --- user operations ---
  int _busyCount = 0;
  std::map<std::string, int> _busyKeys;
  uint64_t _snapshotGeneration = 0;  // advanced by every publish
  mutable SnapshotIndex _snapshotIndex;
  // --- tool flows ---
  uint64_t _scansBegun = 0;
  uint64_t _storedScan = 0;   // the scan whose tools are in _environmentStatus
  uint64_t _storedCheck = 0;  // the update check whose information is there
  bool _startupPreflightDone = false;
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

  // Passed once chain B is past its lifecycle-tools reload (or failed or
  // stopped); chain C's reload waits for it.
  Completion<void> _runtimeReloadPassed;
  bool _runtimeStateRetryPending = false;
  // Chain B's failure as the status line showed it; only something newer
  // than the start-up replaces it there, never chain C's progress.
  std::string _runtimeStateFailure;
  std::optional<Task<void>> _shutdownTask;
  std::string _noConsole;
  ChangeNotifier _notifier;
  LifeToken _life;
  // The started run: ends at shutdown, so the chains' waits end with it.
  LifeToken _runLife;
  // Last, so that its timers and waits go first.
  UpdateAutomation _updateAutomation;
};

}  // namespace harbright
