/*
 * Answers the AppControllerView interface from a few members with fixed starting values, with no
 * service behind it. Queries return those members, constants, or values taken from the profile
 * passed in. Most operations go through unavailable(), which hands back a failed task. The
 * exceptions are setThemePreference and setLanguage, which store the value and notify those
 * registered through addListener; setUiMode, which just stores flags; and runStartupToolPreflight,
 * which completes with false.
 */
#pragma once

// The controller's state as built, before any service runs: what the window
// shows until the application controller takes its place.  Theme and language
// changes apply at once (they are not stored); every other operation fails
// with a state error that says the manager is not running.

#include "controllers/app_controller_view.h"
#include "controllers/change_notifier.h"

namespace harbright {

class InitialAppController : public AppControllerView {
 public:
  InitialAppController();

  ThemePreference themePreference() const override { return _theme; }
  AppLanguage language() const override { return _language; }
  // Stays empty for the life of this object, since nothing here assigns _snapshot; callers must
  // test it before reading the value.
  const std::optional<ManagerSnapshot>& snapshot() const override { return _snapshot; }
  bool busy() const override { return false; }
  // Refers to a member, as the other reference getters do, so the result must not be kept beyond
  // this controller's lifetime.
  const std::string& statusMessage() const override { return _status; }
  const std::string& appVersion() const override { return _version; }
  const UpdateStatus& updateStatus() const override { return _update; }
  const std::optional<EnvironmentStatus>& environmentStatus() const override { return _environment; }
  const TokenUsageSnapshot& tokenUsageSnapshot() const override { return _tokens; }
  const std::vector<RuntimeCredential>& credentials() const override { return _credentials; }
  bool launchAtLoginEnabled() const override { return false; }
  const std::string& installationId() const override { return _installationId; }
  bool windowVisible() const override { return _windowVisible; }
  bool profilesPageActive() const override { return _profilesPage; }
  bool activityPageActive() const override { return _activityPage; }

  // False goes with the empty reason below. It does not mean an update can be applied:
  // applyReadyUpdate still fails.
  bool updateApplyBlocked() const override { return false; }
  std::string updateApplyBlockReason() const override { return {}; }
  std::vector<ProjectProfile> effectiveProjects() const override { return {}; }
  // The project is ignored: whichever one is asked about gets the same initial runtime.
  ProjectRuntime runtimeFor(const ProjectProfile&) const override { return ProjectRuntime::initial(); }
  bool isManagedProject(const ProjectProfile&) const override { return false; }
  bool isDiscoveredProject(const ProjectProfile&) const override { return false; }
  std::optional<TunnelProfile> observedProfileForProject(const ProjectProfile&) const override { return {}; }
  bool isProjectBusy(const ProjectProfile&) const override { return false; }
  bool isProfileBusy(const TunnelProfile&) const override { return false; }
  // The can... queries answer false to match the operations they guard. A caller that asks
  // canStartProject before startProject therefore never meets the failed task.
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
  // Answered from the argument and not from controller state, so a caller holding a profile gets
  // its real path here, as it gets its text from profileConsole.
  std::string profileProjectPath(const TunnelProfile& profile) const override { return profile.projectPath(); }
  // The return type is a reference, so an empty member stands behind it; a temporary string would
  // dangle once the call returned.
  const std::string& profileLiveConsole(const TunnelProfile&) const override { return _noConsole; }
  std::string profileConsole(const TunnelProfile& profile) const override { return profile.consoleText(); }

  // Activity comes before profiles here, while the members are declared the other way round, and
  // swapped bools still compile. For example, setUiMode(true, false, true) makes
  // profilesPageActive() true and activityPageActive() false.
  void setUiMode(bool windowShown, bool activityPageShown, bool profilesPageShown) override;

  // The arguments of the failing operations are unnamed because they are dropped: nothing is
  // queued or replayed later.
  Task<void> refreshRuntime(bool) override { return unavailable<void>(); }
  Task<void> refreshAll() override { return unavailable<void>(); }
  Task<void> refreshEstimatedAiTokens() override { return unavailable<void>(); }
  Task<void> refreshCredentials(bool) override { return unavailable<void>(); }
  Task<void> startAllProjects() override { return unavailable<void>(); }
  Task<void> stopAllProjects() override { return unavailable<void>(); }
  Task<void> startProject(ProjectProfile) override { return unavailable<void>(); }
  Task<void> stopProject(ProjectProfile) override { return unavailable<void>(); }
  Task<void> restartProject(ProjectProfile) override { return unavailable<void>(); }
  Task<void> saveProject(ProjectProfile) override { return unavailable<void>(); }
  Task<void> removeProject(ProjectProfile) override { return unavailable<void>(); }
  Task<bool> saveProjectLanguages(std::optional<std::vector<std::string>>, std::string, std::string) override {
    return unavailable<bool>();
  }
  Task<std::vector<std::string>> loadProjectLanguages(std::string) override {
    return unavailable<std::vector<std::string>>();
  }
  Task<bool> provisionProject(ProvisionRequest) override { return unavailable<bool>(); }
  Task<void> startProfile(TunnelProfile) override { return unavailable<void>(); }
  Task<void> stopProfile(TunnelProfile) override { return unavailable<void>(); }
  Task<void> restartProfile(TunnelProfile) override { return unavailable<void>(); }
  Task<std::string> doctorProfile(TunnelProfile) override { return unavailable<std::string>(); }
  Task<bool> saveProfileYaml(TunnelProfile, std::string) override { return unavailable<bool>(); }
  Task<void> saveProfileConfiguration(bool, std::optional<std::string>, ProfileConfigurationEdit, TunnelProfile,
                                      std::string) override {
    return unavailable<void>();
  }
  Task<void> openProfileUi(TunnelProfile) override { return unavailable<void>(); }
  Task<void> openProfileFile(TunnelProfile) override { return unavailable<void>(); }
  Task<bool> primeProfileDetailedTail(TunnelProfile) override { return unavailable<bool>(); }
  Task<std::string> pollProfileDetailedTail(TunnelProfile) override { return unavailable<std::string>(); }
  Task<void> saveCredential(std::string, std::string, std::string) override { return unavailable<void>(); }
  Task<void> deleteCredential(RuntimeCredential) override { return unavailable<void>(); }
  Task<void> setStartupEnabled(bool) override { return unavailable<void>(); }
  Task<void> setThemePreference(ThemePreference preference) override;
  Task<void> setLanguage(AppLanguage language) override;
  Task<void> scanEnvironment(bool, bool) override { return unavailable<void>(); }
  Task<void> refreshEnvironmentWithUpdates() override { return unavailable<void>(); }
  Task<void> installOrUpdateUv() override { return unavailable<void>(); }
  Task<void> installOrUpdateSerena() override { return unavailable<void>(); }
  Task<void> installOrUpdateTunnelClient() override { return unavailable<void>(); }
  Task<ToolUninstallReport> uninstallUv() override { return unavailable<ToolUninstallReport>(); }
  Task<ToolUninstallReport> uninstallSerena() override { return unavailable<ToolUninstallReport>(); }
  Task<ToolUninstallReport> uninstallTunnelClient() override { return unavailable<ToolUninstallReport>(); }
  Task<bool> installMissingRequiredTools() override { return unavailable<bool>(); }
  // Completes normally with false, unlike installMissingRequiredTools above, so code that awaits
  // the preflight goes on without having to handle an error.
  Task<bool> runStartupToolPreflight() override { return Task<bool>::fromValue(false); }
  Task<void> checkForUpdates(bool) override { return unavailable<void>(); }
  Task<void> downloadUpdate() override { return unavailable<void>(); }
  Task<void> applyReadyUpdate() override { return unavailable<void>(); }
  Task<std::optional<std::string>> pickDirectory() override { return unavailable<std::optional<std::string>>(); }
  Task<void> openChatGptApps() override { return unavailable<void>(); }
  Task<void> openTunnels() override { return unavailable<void>(); }
  Task<void> openRuntimeKeys() override { return unavailable<void>(); }
  Task<void> openTunnelClientWebsite() override { return unavailable<void>(); }
  Task<void> openSerenaDocs() override { return unavailable<void>(); }
  Task<void> openUvDocs() override { return unavailable<void>(); }

  // Listeners hear of theme and language changes only, the two places that notify. The caller
  // receives the notifier's own Subscription.
  Subscription addListener(std::function<void()> listener) override {
    return _notifier.addListener(std::move(listener));
  }

 private:
  // Shared by the failing operations. T is the operation's result type, so each returns the task
  // type its signature demands without making up a value.
  template <typename T>
  static Task<T> unavailable() {
    // The error travels inside the task and is not thrown from the call itself, so callers meet it
    // where they handle the task's outcome, as with an operation that failed while running.
    return Task<T>::fromError(std::make_exception_ptr(StateError("The manager is not running.")));
  }

  ThemePreference _theme = ThemePreference::system;
  AppLanguage _language = AppLanguage::english;
  std::optional<ManagerSnapshot> _snapshot;
  // Nothing here changes this text, so statusMessage() gives it for as long as this controller is
  // in use.
  std::string _status = "Initializing manager...";
  // A literal of its own, not read through a VersionSource, so appVersion() can answer at once
  // without waiting for a task.
  std::string _version = "0.1.0.65";
  // The idle phase with empty texts: no check, download or ready update is reported, and
  // checkForUpdates fails without altering it.
  UpdateStatus _update{UpdateStatus::Fields{UpdatePhase::idle, "", std::nullopt, ""}};
  std::optional<EnvironmentStatus> _environment;
  // Starts from zero and empty fields, and refreshEstimatedAiTokens leaves it so.
  TokenUsageSnapshot _tokens{TokenUsageSnapshot::Fields{0, {}, {}}};
  std::vector<RuntimeCredential> _credentials;
  std::string _installationId;
  std::string _noConsole;
  // Until the first setUiMode call the window counts as visible with neither page active.
  bool _windowVisible = true, _profilesPage = false, _activityPage = false;
  ChangeNotifier _notifier;
};

}  // namespace harbright
