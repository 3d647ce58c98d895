#pragma once

// The controller's side of self-update: the published update status, the
// automatic checks that download an available update at once, the automatic
// apply of a downloaded update once the system has been idle long enough,
// and the user's check, download and apply.  It takes what it needs of the
// controller as inputs, so it runs in tests without one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/async/timer.h"
#include "models/update_status.h"
#include "services/desktop/notification_service.h"
#include "services/update/velopack_update_service.h"

namespace harbright {

class UpdateAutomation {
 public:
  static constexpr uint32_t kInitialCheckDelayMs = 2000;
  static constexpr uint32_t kCheckIntervalMs = 1800 * 1000;
  static constexpr uint32_t kAutoApplyTickMs = 5000;
  static constexpr std::chrono::seconds kIdleBeforeApply{15};

  // What the automation reads and calls of its controller.
  struct Inputs {
    std::function<bool()> started;
    // A profile of the current snapshot is AI-active.
    std::function<bool()> aiActive;
    // The controller or a profile key is busy, or a runtime is starting or
    // restarting.
    std::function<bool()> workRunning;
    // A snapshot refresh without notification.
    std::function<Task<void>()> refresh;
    std::function<void()> notify;
    std::function<void(std::string)> setStatusMessage;
    std::function<Task<void>(std::string title, std::string body, NotificationKind kind)> showNotification;
    std::function<Task<void>()> exitApplication;
  };
  using ServiceFactory = std::function<std::unique_ptr<VelopackUpdateService>()>;

  // factory builds the update service on first use; null builds it over the
  // configured feed beside the running executable.
  UpdateAutomation(Inputs inputs, Clock& clock, ServiceFactory factory = nullptr);
  ~UpdateAutomation();
  UpdateAutomation(const UpdateAutomation&) = delete;
  UpdateAutomation& operator=(const UpdateAutomation&) = delete;

  const UpdateStatus& updateStatus() const { return _updateStatus; }
  bool updateApplyBlocked() const;
  std::string updateApplyBlockReason() const;

  // Called once each by the controller's initialize, in this order.
  void _initializeUpdateAvailabilityState();
  void _startUpdateAutomation();
  // Shutdown: the three timers go and the idle period is forgotten.
  void stop();

  Task<void> checkForUpdates(bool autoDownload = false);
  Task<void> downloadUpdate();
  Task<void> applyReadyUpdate();
  Task<void> _tryAutoApplyReadyUpdate();

  bool timersArmed() const {
    return _initialUpdateCheckTimer.pending() || _updateCheckTimer.pending() || _autoApplyTimer.pending();
  }
  const std::optional<std::chrono::steady_clock::time_point>& _idleSince() const { return _updateIdleSince; }

 private:
  VelopackUpdateService& _service();
  // A status with the phase and message, the feed, no version; notifies.
  void _setStatus(UpdatePhase phase, std::string message);
  void _setStatus(UpdatePhase phase, std::optional<std::string> version, std::string message, bool notify = true);
  bool _autoUpdateApplyBlocked() const;
  bool _busyPhase() const;
  // Why no check can run, as the status it leaves, or nothing.
  bool _reportUnusable();

  Inputs _inputs;
  Clock& _clock;
  ServiceFactory _factory;
  UpdateStatus _updateStatus{UpdateStatus::Fields{UpdatePhase::idle, "", std::nullopt, ""}};
  std::unique_ptr<VelopackUpdateService> _updates;
  Timer _initialUpdateCheckTimer;
  Timer _updateCheckTimer;
  Timer _autoApplyTimer;
  std::optional<std::chrono::steady_clock::time_point> _updateIdleSince;
  bool _autoApplyInProgress = false;
  LifeToken _life;
};

}  // namespace harbright
