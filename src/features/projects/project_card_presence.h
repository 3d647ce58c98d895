#pragma once

// What a project card's presence badge shows, without GTK: the presence
// that gives its colour and glyph, the label and whether it is highlighted.

#include <optional>
#include <string>

#include "models/project_runtime.h"
#include "models/tunnel_profile.h"

namespace harbright {

struct ProjectCardPresence {
  // Colour and glyph.
  TunnelPresenceState presence;
  // The text key of the label; none: the observed presence's own label.
  std::optional<std::string> labelKey;
  bool highlighted;
  bool operator==(const ProjectCardPresence&) const = default;
};

// The runtime's own presence: ready when both sides run, starting while
// either starts or restarts, attention while either is otherwise active,
// else offline.
TunnelPresenceState projectRuntimePresence(const ProjectRuntime& runtime);

// An observed profile gives colour, glyph and label; without one the colour
// follows the runtime, and the label is "Checking" for a discovered project
// and the key of the runtime's status for a managed one (so a starting project
// reads "Attention" in the starting colour).
ProjectCardPresence projectCardPresence(const ProjectRuntime& runtime, const std::optional<TunnelProfile>& observed,
                                        bool isDiscovered);

}  // namespace harbright
