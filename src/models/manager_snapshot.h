#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/project_profile.h"
#include "models/tunnel_profile.h"

namespace harbright {

// The result of one refresh; the controller replaces it whole each time.
class ManagerSnapshot {
 public:
  struct Fields {
    std::vector<ProjectProfile> projects{};
    std::vector<TunnelProfile> tunnelProfiles{};
    std::string dataDirectory{};
    std::optional<std::string> tunnelClientPath{};
    std::optional<std::string> discoveryError{};
    std::int64_t totalEstimatedTokens = 0;
    // Keyed by the trimmed lower-cased tunnel profile name.
    std::map<std::string, std::int64_t> estimatedTokensByProfile{};
  };

  explicit ManagerSnapshot(Fields fields) : _f(std::move(fields)) {}

  // A copy with another token total and per-profile map, every other field
  // kept.
  ManagerSnapshot withTokens(std::int64_t totalEstimatedTokens,
                             std::map<std::string, std::int64_t> estimatedTokensByProfile) const {
    Fields fields = _f;
    fields.totalEstimatedTokens = totalEstimatedTokens;
    fields.estimatedTokensByProfile = std::move(estimatedTokensByProfile);
    return ManagerSnapshot(std::move(fields));
  }

  const std::vector<ProjectProfile>& projects() const { return _f.projects; }
  const std::vector<TunnelProfile>& tunnelProfiles() const { return _f.tunnelProfiles; }
  const std::string& dataDirectory() const { return _f.dataDirectory; }
  const std::optional<std::string>& tunnelClientPath() const { return _f.tunnelClientPath; }
  const std::optional<std::string>& discoveryError() const { return _f.discoveryError; }
  std::int64_t totalEstimatedTokens() const { return _f.totalEstimatedTokens; }
  const std::map<std::string, std::int64_t>& estimatedTokensByProfile() const { return _f.estimatedTokensByProfile; }

  int aiActiveCount() const;
  // Connected but not AI-active.
  int connectedCount() const;
  int readyCount() const;
  // The projects' profile names, trimmed, non-empty, distinct (case kept),
  // in ascending code order.
  std::vector<std::string> configuredTunnelProfiles() const;
  // The observed profiles, or the configured names when none was observed.
  int profileCount() const;
  std::int64_t estimatedTokensForProfile(const std::string& name) const;

 private:
  Fields _f;
};

}  // namespace harbright
