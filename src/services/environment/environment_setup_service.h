#pragma once

// The state of the three outside tools (uv, Serena Agent, the tunnel
// client): the environment scan with its release lookups and status cache,
// and installing, updating and removing each tool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/safe_extract.h"
#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/http/download.h"
#include "core/process/process.h"
#include "core/storage/app_paths.h"
#include "models/environment_status.h"
#include "services/environment/serena_lifecycle_extension_service.h"
#include "services/environment/serena_project_setup.h"
#include "services/processes/executable_resolver.h"
#include "services/store/credential_service.h"

namespace harbright {

class EnvironmentSetupService {
 public:
  // Time limits of the outside commands, in milliseconds.
  struct CommandLimits {
    uint32_t versionProbe = 12000;
    uint32_t uvToolList = 20000;
    uint32_t uvSelfUpdate = 180000;
    uint32_t installerScript = 180000;
    uint32_t serenaInstall = 300000;
    uint32_t serenaUninstall = 180000;
    uint32_t codexPluginUninstall = 90000;
    uint32_t uname = 3000;
  };

  struct HttpTimeouts {
    uint32_t metadataConnect = 3000;
    uint32_t metadataResponse = 5000;
    uint32_t metadataBody = 5000;
    DownloadLimits download;
  };

  struct Options {
    // Base addresses of the release feeds; plain http only for a loopback host.
    std::string releasesApiBase = "https://api.github.com";
    std::string packageIndexBase = "https://pypi.org";
    CommandLimits commandLimits;
    HttpTimeouts httpTimeouts;
    ExtractLimits extractLimits;
    std::size_t maxOutputBytes = 1024 * 1024;
    // "arm64" or "amd64"; asked from uname when not given.
    std::optional<std::string> architecture;
    // The folder of the running executable; found by the resolver when not given.
    std::optional<std::string> applicationDirectory;
    // Where working folders are made; the system's temporary directory when not given.
    std::optional<std::string> temporaryDirectory;
    Clock* clock = nullptr;  // the system clock when null
    // Installs or repairs the Serena lifecycle tools after Serena was
    // installed or upgraded; its text follows the uv output.
    std::function<Task<std::string>()> ensureSerenaLifecycleTools;
    SerenaLifecycleExtensionService::Options serenaLifecycle;
    SerenaProjectSetup::Options serenaProject;
  };

  // The default options with the test overrides HARBRIGHT_TEST_RELEASES_API and
  // HARBRIGHT_TEST_PACKAGE_INDEX applied when they name a loopback address.
  static Options optionsFromEnvironment();

  // The credential service must outlive this service.
  EnvironmentSetupService(CredentialService& credentials, AppPaths paths, Options options = optionsFromEnvironment());
  EnvironmentSetupService(const EnvironmentSetupService&) = delete;
  EnvironmentSetupService& operator=(const EnvironmentSetupService&) = delete;

  using StepCallback = std::function<void(const std::string&)>;
  using BeforeReplace = std::function<Task<void>()>;

  // Scan and cache.
  Task<EnvironmentStatus> scan(bool checkUpdates = false);
  std::optional<EnvironmentStatus> loadCachedStatusSync() const;

  // Installing, updating and removing.
  Task<std::string> installOrUpdateUv();
  Task<std::string> uninstallUv(StepCallback onStep);
  Task<std::string> installOrUpdateSerena();
  Task<std::string> uninstallSerena(StepCallback onStep);
  Task<std::string> installOrUpdateTunnelClient(BeforeReplace beforeReplace = {});
  Task<std::string> installManagedTunnelClientFrom(std::string path);
  Task<std::string> uninstallTunnelClient(StepCallback onStep);

  // Serena's lifecycle tools and project configuration.
  Task<std::optional<std::string>> ensureSerenaLifecycleToolsIfInstalled() {
    return _serenaLifecycle.ensureInstalledIfSerenaPresent();
  }
  Task<void> markSerenaLifecycleRuntimeRefreshed() { return _serenaLifecycle.markRuntimeRefreshed(); }
  Task<bool> isSerenaLifecycleRuntimeRefreshRequired() { return _serenaLifecycle.isRuntimeRefreshRequired(); }
  Task<std::string> prepareSerenaProject(SerenaProjectSetup::Languages languages, std::string projectName,
                                         std::string projectPath, bool overwriteExisting = false) {
    return _serenaProject.prepareSerenaProject(std::move(languages), std::move(projectName), std::move(projectPath),
                                               overwriteExisting);
  }
  Task<std::string> updateSerenaProjectLanguages(SerenaProjectSetup::Languages languages, std::string projectName,
                                                 std::string projectPath) {
    return _serenaProject.updateSerenaProjectLanguages(std::move(languages), std::move(projectName),
                                                       std::move(projectPath));
  }
  Task<SerenaProjectSetup::Languages> readSerenaProjectLanguages(std::string projectPath) {
    return _serenaProject.readSerenaProjectLanguages(std::move(projectPath));
  }
  SerenaLifecycleExtensionService& serenaLifecycle() { return _serenaLifecycle; }

  const ExecutableResolver& resolver() const { return _resolver; }
  std::string managedTunnelClientPath() const;

  // Building blocks, public so that they are tested directly.
  enum class PackageState { installed, notInstalled, unknown };
  static std::string _firstLine(const std::string& text);
  static std::string _useful(const std::string& first, const std::string& second, const std::string& fallback);
  static std::string _extractVersion(const std::string& text);
  static bool _isVersionOlder(const std::string& current, const std::string& latest);
  static std::string _normalizedPath(const std::string& path);
  static bool _isSafeUvToolLauncherPath(const std::string& path);
  bool _isSafeTunnelClientRemovalPath(const std::string& path) const;
  static bool _isCodexPluginInstalled();
  static ToolStatus _preserveUpdateInfo(const ToolStatus& fresh, const std::optional<ToolStatus>& cached);
  Task<ToolStatus> _probe(std::string name, std::optional<std::string> path);
  Task<ToolStatus> _withUpdateInfo(std::string key, ToolStatus status);
  Task<std::string> _latestGithubRelease(std::string owner, std::string repository);
  Task<std::string> _latestPypiVersion();
  Task<Json> _getJson(std::string url);
  Task<PackageState> _uvToolPackageInstalled(std::string uvPath);
  Task<bool> _removeStaleSerenaLauncherIfSafe(std::optional<std::string> serenaPath, StepCallback onStep = {});
  Task<void> _deleteFileWithRetries(std::string path);
  Task<std::string> _releaseArchitecture();
  std::string _statusCacheFile() const { return _paths.file("environment-status.json"); }

 private:
  struct Probe {
    ToolStatus status;
    bool stale = false;  // a Serena launcher in uv's launcher folder that exited non-zero or could not start
  };
  Task<Probe> _probeDetailed(std::string name, std::optional<std::string> path);
  void _saveCachedStatus(const EnvironmentStatus& status) const;
  Task<void> _installUv();
  Task<std::vector<std::string>> _removeOfficialUvInstallerBinaries();
  // Returns the SHA-256 of what was written.
  Task<std::string> _downloadFile(std::string url, std::string target, std::string description);
  Task<void> _installUvFrom(std::string directory);
  Task<std::string> _installTunnelClientIn(std::string directory, std::string url, std::string digest,
                                           std::string version, std::optional<std::string> current,
                                           BeforeReplace beforeReplace);
  std::optional<std::string> _findTunnelClientBinary(const std::string& directory) const;
  std::string _replaceExecutable(const std::string& source, const std::string& target) const;
  Task<CommandResult> _run(std::string program, std::vector<std::string> args, uint32_t timeoutMs,
                           bool keepRuntimeKey = false);
  std::string _applicationDirectory() const;
  std::string _temporaryDirectory() const;
  Clock& _clock() const;

  ExecutableResolver _resolver;
  CredentialService& _credentials;
  AppPaths _paths;
  Options _options;
  SerenaLifecycleExtensionService _serenaLifecycle;
  SerenaProjectSetup _serenaProject;
  // Scans are numbered as they begin.  The cache holds the tools as the
  // newest scan found them and the update information of the newest scan
  // that checked for updates, whichever ended first.
  uint64_t _scansBegun = 0;
  uint64_t _lastScanWritten = 0;
  uint64_t _lastCheckWritten = 0;
  LifeToken _life;
};

}  // namespace harbright
