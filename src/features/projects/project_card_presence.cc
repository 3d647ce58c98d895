#include "features/projects/project_card_presence.h"

#include "core/text/text.h"

namespace harbright {

namespace {
bool isState(ManagedProcessState state, std::initializer_list<ManagedProcessState> any) {
  for (auto candidate : any) {
    if (state == candidate) return true;
  }
  return false;
}
}  // namespace

TunnelPresenceState projectRuntimePresence(const ProjectRuntime& runtime) {
  using S = ManagedProcessState;
  if (runtime.serenaState() == S::running && runtime.tunnelState() == S::running) return TunnelPresenceState::ready;
  if (isState(runtime.serenaState(), {S::starting, S::restarting}) ||
      isState(runtime.tunnelState(), {S::starting, S::restarting})) {
    return TunnelPresenceState::starting;
  }
  if (runtime.hasActiveProcess()) return TunnelPresenceState::attention;
  return TunnelPresenceState::offline;
}

ProjectCardPresence projectCardPresence(const ProjectRuntime& runtime, const std::optional<TunnelProfile>& observed,
                                        bool isDiscovered) {
  if (observed) {
    TunnelPresenceState presence = observed->presenceState();
    return {presence, std::nullopt, presence == TunnelPresenceState::aiActive};
  }
  std::string key = isDiscovered ? std::string("checking") : text::toLower(runtime.statusText());
  return {projectRuntimePresence(runtime), key, false};
}

}  // namespace harbright
