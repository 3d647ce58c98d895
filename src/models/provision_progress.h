#pragma once

#include <string>
#include <string_view>

namespace harbright {

enum class ProvisionStage { prepareSerena, initializeProfile, validateProfile, startTunnel, verifyControlPlane, registerProject };

enum class ProvisionStageState { pending, running, passed, warning, failed };

// The label shown for a stage.
std::string_view provisionStageLabel(ProvisionStage stage);

// warning when the text, leading white space removed and upper-cased, begins
// with "WARNING:"; else passed.
ProvisionStageState provisionCompletionState(std::string_view text);

struct ProvisionProgress {
  ProvisionStage stage;
  ProvisionStageState state;
  std::string message;

  bool operator==(const ProvisionProgress&) const = default;
};

}  // namespace harbright
