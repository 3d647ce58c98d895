/*
 * Gives provisioning stages their display labels and derives a finished stage's state from the
 * text it produced.
 */
#include "models/provision_progress.h"

#include "core/text/text.h"

namespace harbright {

std::string_view provisionStageLabel(ProvisionStage stage) {
  switch (stage) {
    case ProvisionStage::prepareSerena:
      return "Prepare Serena project";
    case ProvisionStage::initializeProfile:
      return "Initialize tunnel profile";
    case ProvisionStage::validateProfile:
      return "Validate profile / doctor";
    case ProvisionStage::startTunnel:
      return "Start tunnel runtime";
    case ProvisionStage::verifyControlPlane:
      return "Verify OpenAI control plane";
    case ProvisionStage::registerProject:
      return "Register managed project";
  }
  // An empty view, returned only for a value outside the enumerators.
  return {};
}

ProvisionStageState provisionCompletionState(std::string_view text) {
  // Only the start of the text counts: "  warning: slow" gives warning, while "Done. Warning:
  // slow" gives passed. Failure is never derived here.
  return text::toUpper(text::trimStart(text)).starts_with("WARNING:") ? ProvisionStageState::warning
                                                                      : ProvisionStageState::passed;
}

}  // namespace harbright
