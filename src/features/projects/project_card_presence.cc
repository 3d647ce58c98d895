#include "features/projects/project_card_presence.h"

namespace harbright {

namespace {

// The text key of each runtime status (the same word as its English text).
const char* statusKey(ProjectRuntimeStatus status) {
  switch (status) {
    case ProjectRuntimeStatus::running:
      return "running";
    case ProjectRuntimeStatus::restarting:
      return "restarting";
    case ProjectRuntimeStatus::stopped:
      return "stopped";
    case ProjectRuntimeStatus::attention:
      break;
  }
  return "attention";
}

}  // namespace

TunnelPresenceState projectRuntimePresence(const ProjectRuntime& runtime) {
  using S = ManagedProcessState;
  switch (runtime.status()) {
    case ProjectRuntimeStatus::running:
      return TunnelPresenceState::ready;
    case ProjectRuntimeStatus::restarting:
      return TunnelPresenceState::starting;
    case ProjectRuntimeStatus::stopped:
      return TunnelPresenceState::offline;
    case ProjectRuntimeStatus::attention:
      break;
  }
  // Attention covers a side that starts, one side running alone and failures.
  if (runtime.serenaState() == S::starting || runtime.tunnelState() == S::starting) {
    return TunnelPresenceState::starting;
  }
  return runtime.hasActiveProcess() ? TunnelPresenceState::attention : TunnelPresenceState::offline;
}

ProjectCardPresence projectCardPresence(const ProjectRuntime& runtime, const std::optional<TunnelProfile>& observed,
                                        bool isDiscovered) {
  if (observed) {
    TunnelPresenceState presence = observed->presenceState();
    return {presence, std::nullopt, presence == TunnelPresenceState::aiActive};
  }
  std::string key = isDiscovered ? std::string("checking") : std::string(statusKey(runtime.status()));
  return {projectRuntimePresence(runtime), key, false};
}

}  // namespace harbright
