// The controller's part in self-update: the automation owns the status, the
// timers and the steps; the controller hands it its state and its calls.

#include <algorithm>

#include "controllers/app_controller.h"

namespace harbright {

// The lambdas capture the controller rather than copies of its fields, so each call sees the state
// of that moment. In return, the controller has to outlive whatever holds these inputs.
UpdateAutomation::Inputs AppController::_updateAutomationInputs() {
  UpdateAutomation::Inputs inputs;
  inputs.started = [this] { return _started; };
  inputs.aiActive = [this] {
    // Without a snapshot the left side is false, so no profile list is touched and the answer is
    // that no AI is active.
    return _snapshot && std::any_of(_snapshot->tunnelProfiles().begin(), _snapshot->tunnelProfiles().end(),
                                    [](const TunnelProfile& profile) { return profile.isAiActive(); });
  };
  inputs.workRunning = [this] { return _updateWorkRunning(); };
  inputs.refresh = [this] { return _guarded([this] { return refreshRuntime(Notify::no); }); };
  inputs.notify = [this] { _notify(); };
  // Only stores the text; listeners hear of it through the separate notify input.
  inputs.setStatusMessage = [this](std::string message) { _statusMessage = std::move(message); };
  inputs.showNotification = [this](std::string title, std::string body, NotificationKind kind) {
    // The inner lambda borrows title and body from this call's parameters, so it must run before
    // the outer lambda returns.
    return _guarded([&] { return _lifecycle.showNotification(std::move(title), std::move(body), kind); });
  };
  inputs.exitApplication = [this] { return _guarded([this] { return _lifecycle.exitApplication(); }); };
  return inputs;
}

// The controller or a profile key is busy, or a runtime is starting or
// restarting.
bool AppController::_updateWorkRunning() const {
  if (busy() || !_busyKeys.empty()) return true;
  // A runtime counts as soon as one half is moving: serena running with its tunnel restarting
  // gives true, both halves running gives false.
  auto moving = [](ManagedProcessState state) {
    return state == ManagedProcessState::starting || state == ManagedProcessState::restarting;
  };
  for (const auto& [id, runtime] : _runtimes) {
    if (moving(runtime.serenaState()) || moving(runtime.tunnelState())) return true;
  }
  if (_snapshot) {
    for (const auto& profile : _snapshot->tunnelProfiles()) {
      if (isProfileBusy(profile)) return true;
    }
  }
  for (const auto& project : effectiveProjects()) {
    if (isProjectBusy(project)) return true;
  }
  return false;
}

void AppController::_initializeUpdateAvailabilityState() { _updateAutomation._initializeUpdateAvailabilityState(); }

void AppController::_startUpdateAutomation() { _updateAutomation._startUpdateAutomation(); }

Task<void> AppController::checkForUpdates(bool autoDownload) {
  return _guarded([&] {
    // Standing inside the guarded call, ahead of the automation, an exception from this check goes
    // through _guarded like a failure of the check for updates itself.
    _ensureNotShutDown();
    return _updateAutomation.checkForUpdates(autoDownload);
  });
}

Task<void> AppController::downloadUpdate() {
  return _guarded([&] {
    _ensureNotShutDown();
    return _updateAutomation.downloadUpdate();
  });
}

Task<void> AppController::applyReadyUpdate() {
  return _guarded([&] {
    _ensureNotShutDown();
    return _updateAutomation.applyReadyUpdate();
  });
}

}  // namespace harbright
