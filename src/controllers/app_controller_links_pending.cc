// Stand-ins until the link functions arrive from the refresh branch.
#include "controllers/app_controller.h"
#include "core/text/text.h"

namespace harbright {

std::string _normalizeManagedMcpUrl(std::string_view url) {
  std::string out = text::toLower(text::trim(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The first project naming the profile wins. The URL decides just when no name matches and exactly
// one project has it; two projects sharing a URL give nullopt.
std::optional<ProjectProfile> linkedManagedProjectForTunnelProfile(const TunnelProfile& profile,
                                                                   const std::vector<ProjectProfile>& projects) {
  const std::string key = text::profileKey(profile.name());
  if (!key.empty()) {
    for (const auto& project : projects) {
      if (text::profileKey(project.tunnelProfile()) == key) return project;
    }
  }
  const std::string url = _normalizeManagedMcpUrl(profile.mcpServerUrl());
  if (url.empty()) return std::nullopt;
  std::optional<ProjectProfile> found;
  int count = 0;
  for (const auto& project : projects) {
    if (_normalizeManagedMcpUrl(project.serenaMcpUrl()) == url) {
      found = project;
      ++count;
    }
  }
  return count == 1 ? found : std::nullopt;
}

// A missing snapshot, an unlinked profile and a blank credential id all come back as nullopt.
std::optional<std::string> AppController::_credentialIdForProfile(const TunnelProfile& profile) const {
  if (!_snapshot) return std::nullopt;
  auto linked = linkedManagedProjectForTunnelProfile(profile, _snapshot->projects());
  if (!linked || text::isBlank(linked->runtimeCredentialId())) return std::nullopt;
  return linked->runtimeCredentialId();
}

}  // namespace harbright
