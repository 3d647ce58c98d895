#pragma once

// Where the tunnel client, Serena and uv are.  Nothing is cached: every call
// looks again.

#include <optional>
#include <string>
#include <vector>

#include "core/storage/app_paths.h"

namespace harbright {

class ExecutableResolver {
 public:
  // applicationDirectory: the folder of the running executable; found from
  // /proc/self/exe when not given.
  explicit ExecutableResolver(AppPaths paths, std::optional<std::string> applicationDirectory = std::nullopt);

  std::optional<std::string> resolveTunnelClient() const;
  std::optional<std::string> resolveSerena() const;
  std::optional<std::string> resolveUv() const;

  // Building blocks, public so that they are tested directly.
  static std::vector<std::string> _pathCandidates(const std::string& name);
  static std::optional<std::string> _firstExisting(const std::vector<std::string>& candidates);

 private:
  std::string _applicationDirectory() const;

  AppPaths _paths;
  std::optional<std::string> _applicationDirectoryOverride;
};

}  // namespace harbright
