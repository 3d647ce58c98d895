#pragma once

#include <string>
#include <string_view>

namespace harbright {

enum class ProvisionStage {
  prepareSerena,
  initializeProfile,
  validateProfile,
  startTunnel,
  verifyControlPlane,
  registerProject
};

enum class ProvisionStageState { pending, running, passed, warning, failed };

// The label shown for a stage.
std::string_view provisionStageLabel(ProvisionStage stage);

// warning when the text, leading white space removed and upper-cased, begins
// with "WARNING:"; else passed.
ProvisionStageState provisionCompletionState(std::string_view text);

class ProvisionProgress {
 public:
  ProvisionProgress(ProvisionStage stage, ProvisionStageState state, std::string message)
      : _stage(stage), _state(state), _message(std::move(message)) {}

  ProvisionStage stage() const { return _stage; }
  ProvisionStageState state() const { return _state; }
  const std::string& message() const { return _message; }

  bool operator==(const ProvisionProgress&) const = default;

 private:
  ProvisionStage _stage;
  ProvisionStageState _state;
  std::string _message;
};

}  // namespace harbright
