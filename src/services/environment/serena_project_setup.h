#pragma once

// A project's Serena configuration, .serena/project.yml: created through
// Serena's own command line and checked by it, with languages detected from
// marker files when none are named, and its language_servers list read and
// rewritten in place without touching the rest of the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/process/process.h"
#include "services/environment/serena_lifecycle_extension_service.h"
#include "services/processes/executable_resolver.h"

namespace harbright {

class SerenaProjectSetup {
 public:
  // Time limits of Serena's runs, in milliseconds.
  struct CommandLimits {
    uint32_t projectCreate = 25000;
    uint32_t healthCheck = 30000;
  };

  struct Options {
    CommandLimits commandLimits;
    std::size_t maxConfigBytes = 4 * 1024 * 1024;
    std::size_t maxOutputBytes = 1024 * 1024;
  };

  using Languages = std::optional<std::vector<std::string>>;

  // Both must outlive this object.
  SerenaProjectSetup(const ExecutableResolver& resolver, SerenaLifecycleExtensionService& lifecycle);
  SerenaProjectSetup(const ExecutableResolver& resolver, SerenaLifecycleExtensionService& lifecycle, Options options);
  SerenaProjectSetup(const SerenaProjectSetup&) = delete;
  SerenaProjectSetup& operator=(const SerenaProjectSetup&) = delete;

  // A result that begins "WARNING: " reports a health-check warning.
  Task<std::string> prepareSerenaProject(Languages languages, std::string projectName, std::string projectPath,
                                         bool overwriteExisting = false);
  Task<std::string> updateSerenaProjectLanguages(Languages languages, std::string projectName, std::string projectPath);
  // Nothing when the folder or its .serena/project.yml is missing.
  Task<Languages> readSerenaProjectLanguages(std::string projectPath);

  // Building blocks, public so that they are tested directly.
  static std::vector<std::string> _detectLanguages(const std::string& directory);
  static std::string _useful(const std::string& first, const std::string& second, const std::string& fallback);
  static std::string _replaceLanguageServers(const std::string& text, const std::vector<std::string>& languages);
  static std::vector<std::string> _parseLanguageServers(const std::string& text);
  static std::string _normalizeLanguageId(const std::string& value);
  static std::string configFile(const std::string& projectPath) { return projectPath + "/.serena/project.yml"; }

 private:
  Task<CommandResult> _runSerena(std::string serena, std::vector<std::string> args, uint32_t timeoutMs);
  void _restoreBackup(const std::string& config, const std::string& backup) const;

  const ExecutableResolver& _resolver;
  SerenaLifecycleExtensionService& _lifecycle;
  Options _options;
  LifeToken _life;
};

}  // namespace harbright
