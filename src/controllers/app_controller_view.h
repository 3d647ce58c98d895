#pragma once

// What the views see of the application controller: the state they read and
// the operations they call.  The views depend on this alone, so they run
// against a fake controller in tests; the controller implements it.
//
// Listeners added with addListener are called synchronously, once per
// notification; dropping the returned subscription stops further calls at
// once, also in the middle of a notification pass.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/event_stream.h"
#include "core/async/task.h"
#include "models/environment_status.h"
#include "models/manager_snapshot.h"
#include "models/preferences.h"
#include "models/project_profile.h"
#include "models/project_runtime.h"
#include "models/provision_progress.h"
#include "models/runtime_credential.h"
#include "models/token_usage_snapshot.h"
#include "models/tool_uninstall_report.h"
#include "models/tunnel_profile.h"
#include "models/update_status.h"

namespace harbright {

// The named arguments of provisionProject; the texts are trimmed already.
struct ProvisionRequest {
  std::string credentialId;
  std::optional<int> healthPort;
  std::function<void(const ProvisionProgress&)> onProgress;
  std::string profileName;
  std::optional<std::vector<std::string>> languages;  // none: detected
  std::string projectName;
  std::string projectPath;
  std::string tunnelId;
};

// The configuration fields of a tunnel profile's dialog, in the order the
// profile service applies them.
struct ProfileConfigurationEdit {
  std::string healthListenAddress;
  std::string mcpCommand;
  std::string mcpServerUrl;
  std::string profileName;
};

// Whether an operation tells the controller's listeners once it is done.
enum class Notify : bool { no = false, yes = true };

// What an environment scan does besides scanning.
struct EnvironmentScan {
  bool checkUpdates = false;  // asks whether the tools have updates too
  Notify notify = Notify::yes;
};

class AppControllerView {
 public:
  virtual ~AppControllerView() = default;

  // State.
  virtual ThemePreference themePreference() const = 0;
  virtual AppLanguage language() const = 0;
  virtual const std::optional<ManagerSnapshot>& snapshot() const = 0;
  virtual bool busy() const = 0;
  virtual const std::string& statusMessage() const = 0;
  virtual const std::string& appVersion() const = 0;
  virtual const UpdateStatus& updateStatus() const = 0;
  virtual const std::optional<EnvironmentStatus>& environmentStatus() const = 0;
  virtual const TokenUsageSnapshot& tokenUsageSnapshot() const = 0;
  virtual const std::vector<RuntimeCredential>& credentials() const = 0;
  virtual bool launchAtLoginEnabled() const = 0;
  virtual const std::string& installationId() const = 0;
  virtual bool windowVisible() const = 0;
  virtual bool profilesPageActive() const = 0;
  virtual bool activityPageActive() const = 0;

  // Queries.
  virtual bool updateApplyBlocked() const = 0;
  virtual std::string updateApplyBlockReason() const = 0;
  // The projects the window shows: managed ones first, then one for each
  // observed profile that none claims.
  virtual const std::vector<ProjectProfile>& effectiveProjects() const = 0;
  virtual ProjectRuntime runtimeFor(const ProjectProfile& project) const = 0;
  virtual bool isManagedProject(const ProjectProfile& project) const = 0;
  virtual bool isDiscoveredProject(const ProjectProfile& project) const = 0;
  virtual std::optional<TunnelProfile> observedProfileForProject(const ProjectProfile& project) const = 0;
  virtual bool isProjectBusy(const ProjectProfile& project) const = 0;
  virtual bool isProfileBusy(const TunnelProfile& profile) const = 0;
  virtual bool canStartAllProjects() const = 0;
  virtual bool canStopAllProjects() const = 0;
  virtual bool canStartProject(const ProjectProfile& project) const = 0;
  virtual bool canStopProject(const ProjectProfile& project) const = 0;
  virtual bool canRestartProject(const ProjectProfile& project) const = 0;
  virtual bool canEditProject(const ProjectProfile& project) const = 0;
  virtual bool canRemoveProject(const ProjectProfile& project) const = 0;
  virtual bool canStartProfile(const TunnelProfile& profile) const = 0;
  virtual bool canStopProfile(const TunnelProfile& profile) const = 0;
  virtual bool canRestartProfile(const TunnelProfile& profile) const = 0;
  virtual std::string profileProjectPath(const TunnelProfile& profile) const = 0;
  // The managed project a profile is linked to in the current snapshot, if any.
  virtual std::optional<ProjectProfile> linkedManagedProject(const TunnelProfile& profile) const = 0;
  // Valid until the next console event or notification.
  virtual const std::string& profileLiveConsole(const TunnelProfile& profile) const = 0;
  virtual std::string profileConsole(const TunnelProfile& profile) const = 0;

  // The page and visibility the window reports.
  virtual void setUiMode(bool windowShown, bool activityPageShown, bool profilesPageShown) = 0;

  // Operations.
  virtual Task<void> refreshRuntime(Notify notify = Notify::yes) = 0;
  virtual Task<void> refreshAll() = 0;
  virtual Task<void> refreshEstimatedAiTokens() = 0;
  virtual Task<void> refreshCredentials(Notify notify) = 0;
  virtual Task<void> startAllProjects() = 0;
  virtual Task<void> stopAllProjects() = 0;
  virtual Task<void> startProject(ProjectProfile project) = 0;
  virtual Task<void> stopProject(ProjectProfile project) = 0;
  virtual Task<void> restartProject(ProjectProfile project) = 0;
  virtual Task<void> saveProject(ProjectProfile project) = 0;
  virtual Task<void> removeProject(ProjectProfile project) = 0;
  virtual Task<bool> saveProjectLanguages(std::optional<std::vector<std::string>> languages, std::string projectName,
                                          std::string projectFolder) = 0;
  virtual Task<std::vector<std::string>> loadProjectLanguages(std::string projectFolder) = 0;
  virtual Task<bool> provisionProject(ProvisionRequest request) = 0;
  virtual Task<void> startProfile(TunnelProfile profile) = 0;
  virtual Task<void> stopProfile(TunnelProfile profile) = 0;
  virtual Task<void> restartProfile(TunnelProfile profile) = 0;
  virtual Task<std::string> doctorProfile(TunnelProfile profile) = 0;
  virtual Task<bool> saveProfileYaml(TunnelProfile profile, std::string yaml) = 0;
  virtual Task<void> saveProfileConfiguration(bool applyNow, std::optional<std::string> credentialId,
                                              ProfileConfigurationEdit edit, TunnelProfile profile,
                                              std::string projectPath) = 0;
  virtual Task<void> openProfileUi(TunnelProfile profile) = 0;
  virtual Task<void> openProfileFile(TunnelProfile profile) = 0;
  virtual Task<bool> primeProfileDetailedTail(TunnelProfile profile) = 0;
  virtual Task<std::string> pollProfileDetailedTail(TunnelProfile profile) = 0;
  virtual Task<void> saveCredential(std::string name, std::string platform, std::string secret) = 0;
  virtual Task<void> deleteCredential(RuntimeCredential credential) = 0;
  virtual Task<void> setStartupEnabled(bool enabled) = 0;
  virtual Task<void> setThemePreference(ThemePreference preference) = 0;
  virtual Task<void> setLanguage(AppLanguage language) = 0;
  virtual Task<void> scanEnvironment(EnvironmentScan scan = {}) = 0;
  virtual Task<void> refreshEnvironmentWithUpdates() = 0;
  virtual Task<void> installOrUpdateUv() = 0;
  virtual Task<void> installOrUpdateSerena() = 0;
  virtual Task<void> installOrUpdateTunnelClient() = 0;
  virtual Task<ToolUninstallReport> uninstallUv() = 0;
  virtual Task<ToolUninstallReport> uninstallSerena() = 0;
  virtual Task<ToolUninstallReport> uninstallTunnelClient() = 0;
  virtual Task<bool> installMissingRequiredTools() = 0;
  virtual Task<bool> runStartupToolPreflight() = 0;
  virtual Task<void> checkForUpdates(bool autoDownload = false) = 0;
  virtual Task<void> downloadUpdate() = 0;
  virtual Task<void> applyReadyUpdate() = 0;
  // The folder chooser: one folder's path, or none when cancelled.
  virtual Task<std::optional<std::string>> pickDirectory() = 0;
  virtual Task<void> openChatGptApps() = 0;
  virtual Task<void> openTunnels() = 0;
  virtual Task<void> openRuntimeKeys() = 0;
  virtual Task<void> openTunnelClientWebsite() = 0;
  virtual Task<void> openSerenaDocs() = 0;
  virtual Task<void> openUvDocs() = 0;

  [[nodiscard]] virtual Subscription addListener(std::function<void()> listener) = 0;
};

}  // namespace harbright
