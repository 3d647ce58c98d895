#pragma once

// Short desktop notifications.  notify-send is preferred, because it gives
// an id with which the notice is closed after its display time; when it
// fails, the in-process notification facility shows the notice instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/async/lifetime.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/storage/executable_path.h"
#include "host/notifications.h"

namespace harbright {

enum class NotificationKind { info, ready, connected, aiActive, standby, warning, error, update };

// The glyph that precedes every title of a kind.
std::string_view notificationGlyph(NotificationKind kind);
// How long a notice of a kind stays: 15 s for an update, 5 s otherwise.
uint32_t notificationDisplayMs(NotificationKind kind);

class NotificationService {
 public:
  static constexpr const char kApplicationName[] = "Harbright";

  struct Options {
    std::string notifySendProgram = "notify-send";
    std::string gdbusProgram = "gdbus";
    // A notification service that hangs must never hold a caller: past these
    // limits the command is killed and counts as failed.
    uint32_t notifySendTimeoutMs = 10000;
    uint32_t gdbusTimeoutMs = 10000;
    Clock* clock = &systemClock();
    ExecutablePathSource executablePath = &runningExecutable;
  };

  // fallback: the in-process facility; may be null when there is none.
  explicit NotificationService(std::shared_ptr<host::Notifications> fallback);
  NotificationService(std::shared_ptr<host::Notifications> fallback, Options options);
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Shows one notification; completes once it is shown.
  Task<void> show(std::string title, std::string body, NotificationKind kind);
  // Sets the fallback facility up once; a failed set-up is tried again by
  // the next call.
  Task<void> initialize();

  // Building blocks, public so that they are tested directly.
  // The notify-send arguments for a notice (title already with its glyph).
  static std::vector<std::string> _notifySendArguments(const std::string& shownTitle, const std::string& body,
                                                       uint32_t displayMs, const std::optional<std::string>& icon);
  // The notification id in notify-send's output, when it is a plain decimal
  // within 1..4294967295.
  static std::optional<uint32_t> _parseNotificationId(std::string_view output);
  std::optional<std::string> _iconPath() const;

 private:
  Task<void> _initializeOnce();
  Task<void> _showFallback(std::string shownTitle, std::string body, uint32_t displayMs);
  void _scheduleNativeClose(uint32_t id, uint32_t displayMs);

  std::shared_ptr<host::Notifications> _fallback;
  Options _options;
  bool _initialized = false;
  SingleFlight<void> _initializing;
  LifeToken _life;
};

}  // namespace harbright
