/*
 * Turns process states, or the profile observed for a project, into the values of its badge; the
 * observed profile wins and the runtime is consulted only without one.
 */
#include "features/projects/project_card_presence.h"

#include "core/text/text.h"

namespace harbright {

TunnelPresenceState projectRuntimePresence(const ProjectRuntime& runtime) {
  using S = ManagedProcessState;
  const S serena = runtime.serenaState(), tunnel = runtime.tunnelState();
  if (serena == S::running && tunnel == S::running) return TunnelPresenceState::ready;
  // Reached only when not both sides run, so one running beside one restarting gives starting, not
  // attention.
  if (serena == S::starting || tunnel == S::starting || serena == S::restarting || tunnel == S::restarting) {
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
  // A runtime status's text key is its English word in lower case.
  std::string key = isDiscovered ? std::string("checking") : text::toLower(runtime.statusText());
  // Highlighting needs an observed profile, since the runtime's own presence is never aiActive.
  return {projectRuntimePresence(runtime), key, false};
}

}  // namespace harbright
