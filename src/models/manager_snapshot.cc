/*
 * Derives counts, names and token estimates from the lists held by one snapshot. Nothing is
 * cached, so each call walks or looks up the stored data again, and profileCount falls back on the
 * configured names.
 */
#include "models/manager_snapshot.h"

#include <algorithm>

#include "core/text/text.h"

namespace harbright {

int ManagerSnapshot::aiActiveCount() const {
  return static_cast<int>(std::count_if(_f.tunnelProfiles.begin(), _f.tunnelProfiles.end(),
                                        [](const TunnelProfile& p) { return p.isAiActive(); }));
}

int ManagerSnapshot::connectedCount() const {
  // Active profiles are excluded so that none is counted both here and in aiActiveCount.
  return static_cast<int>(std::count_if(_f.tunnelProfiles.begin(), _f.tunnelProfiles.end(),
                                        [](const TunnelProfile& p) { return p.isAiConnected() && !p.isAiActive(); }));
}

int ManagerSnapshot::readyCount() const {
  return static_cast<int>(std::count_if(_f.tunnelProfiles.begin(), _f.tunnelProfiles.end(),
                                        [](const TunnelProfile& p) { return p.state() == TunnelProfileState::ready; }));
}

std::vector<std::string> ManagerSnapshot::configuredTunnelProfiles() const {
  std::vector<std::string> names;
  for (const auto& project : _f.projects) {
    std::string name = text::trim(project.tunnelProfile());
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Character codes are UTF-16 units, as the views compare them.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; });
  // unique drops only adjacent duplicates, so the sort must come first. For example " b", "a", "b"
  // becomes "a", "b".
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

int ManagerSnapshot::profileCount() const {
  // Three projects sharing one profile name count as 1 when no profile was observed.
  if (!_f.tunnelProfiles.empty()) return static_cast<int>(_f.tunnelProfiles.size());
  return static_cast<int>(configuredTunnelProfiles().size());
}

std::int64_t ManagerSnapshot::estimatedTokensForProfile(const std::string& name) const {
  // The map is searched by normalized key, so the caller may pass the name as displayed; an
  // unknown name gives 0.
  auto it = _f.estimatedTokensByProfile.find(text::profileKey(name));
  return it == _f.estimatedTokensByProfile.end() ? 0 : it->second;
}

}  // namespace harbright
