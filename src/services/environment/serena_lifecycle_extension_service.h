#pragma once

// The five process-lifecycle tools that Harbright adds to Serena Agent's uv
// tool environment: the extension module in Serena's tools package, its
// import in the package init, the ChatGPT context's tool budget and hint,
// Serena's web dashboard switched off, and the generation marker that says
// which tool set the running Serena servers have loaded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/process/process.h"
#include "core/storage/app_paths.h"
#include "services/processes/executable_resolver.h"

namespace harbright {

class SerenaLifecycleExtensionService {
 public:
  // Time limits of the outside commands, in milliseconds.
  struct CommandLimits {
    uint32_t uvToolDir = 20000;
    uint32_t serenaInit = 20000;
    uint32_t compile = 30000;
    uint32_t registryProbe = 30000;
    uint32_t contextCheck = 30000;
  };

  struct Options {
    CommandLimits commandLimits;
    // The extension's source; assets/serena/lifecycle_tools.py beside the
    // running executable when not given.
    std::optional<std::string> assetFile;
    std::size_t maxFileBytes = 4 * 1024 * 1024;
    std::size_t maxOutputBytes = 1024 * 1024;
  };

  static const std::vector<std::string>& toolNames();
  static const std::string& importLine();
  static const std::string& usageHint();
  static const std::vector<std::string>& defaultExclusions();
  static const std::string& runtimeGeneration();

  // The resolver must outlive this service (it is the one EnvironmentSetupService holds).
  SerenaLifecycleExtensionService(const ExecutableResolver& resolver, AppPaths paths);
  SerenaLifecycleExtensionService(const ExecutableResolver& resolver, AppPaths paths, Options options);
  SerenaLifecycleExtensionService(const SerenaLifecycleExtensionService&) = delete;
  SerenaLifecycleExtensionService& operator=(const SerenaLifecycleExtensionService&) = delete;

  // Installs or repairs the tools.  A call made while another runs waits for
  // it and then runs.
  Task<std::string> ensureInstalled(bool verifyUnchangedRegistry = true);
  // Nothing when Serena is not found; else ensureInstalled(false).
  Task<std::optional<std::string>> ensureInstalledIfSerenaPresent();

  static std::string patchChatGptContext(const std::string& context);
  static std::string patchSerenaGlobalConfig(const std::string& config);

  // The generation marker in the data directory.
  Task<void> markRuntimeRefreshed();
  Task<bool> isRuntimeRefreshRequired();
  std::string markerFile() const { return _paths.file("serena_lifecycle_runtime_generation.txt"); }

  // Building blocks, public so that they are tested directly.
  Task<void> _ensureWebDashboardDisabled(std::string serena);
  static std::optional<std::string> _findSerenaToolsDirectory(const std::string& environment);
  static std::optional<std::string> _findToolPython(const std::string& environment);
  Task<void> _compileExtension(std::string python, std::string extensionFile);
  Task<bool> _verifyRegistry(std::string python);
  static std::optional<std::string> _firstUsefulLine(const std::string& text);
  // SERENA_HOME (trimmed, not blank), else HOME/.serena.
  static std::optional<std::string> _serenaHome();
  std::string _assetFile() const;

 private:
  struct InstallPlan {
    std::string python;
    std::string asset;
    std::string extensionFile;
    std::string initFile;
    std::string initText;
    std::string contextFile;
    std::string contextText;
    std::string patchedContext;
    bool hasImport = false;
  };
  struct InstallProgress {
    bool wroteInit = false;
    bool wroteContext = false;
  };
  Task<void> _install(InstallPlan plan, std::shared_ptr<InstallProgress> progress);
  Task<std::string> _ensureAfter(Task<std::string> previous, bool verifyUnchangedRegistry);
  Task<std::string> _ensureInstalledNow(bool verifyUnchangedRegistry);
  Task<void> _checkContextParses(std::string python, std::string patched);
  Task<CommandResult> _run(std::string program, std::vector<std::string> args, uint32_t timeoutMs,
                           bool inDataDirectory = false);
  std::string _readText(const std::string& path) const;

  const ExecutableResolver& _resolver;
  AppPaths _paths;
  Options _options;
  Task<std::string> _lastRun;
  LifeToken _life;
};

}  // namespace harbright
