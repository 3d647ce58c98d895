/*
 * Shows a notice by running notify-send and turns to the in-process facility when that command
 * cannot start, times out or exits with a code other than zero. On the first route the command's
 * printed id is parsed and a gdbus call closes the notice later; on the second the facility
 * returns the id and is asked to close it. The facility is set up on first need. Each coroutine
 * takes a Lifetime before it waits and checks it afterwards, because the service may be destroyed
 * meanwhile.
 */
#include "services/desktop/notification_service.h"

#include <glib.h>

#include <exception>
#include <utility>

#include "core/errors.h"
#include "core/process/process.h"
#include "core/text/text.h"
#include "host/host_task.h"

namespace harbright {
namespace {}  // namespace

std::string_view notificationGlyph(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::info:
      return "\xE2\x84\xB9\xEF\xB8\x8F";
    case NotificationKind::ready:
      return "\xE2\x9C\x85";
    case NotificationKind::connected:
      return "\xF0\x9F\x94\x8C";
    case NotificationKind::aiActive:
      return "\xF0\x9F\xA4\x96";
    case NotificationKind::standby:
      return "\xE2\x98\x95";
    case NotificationKind::warning:
      return "\xE2\x9A\xA0\xEF\xB8\x8F";
    case NotificationKind::error:
      return "\xE2\x9D\x8C";
    case NotificationKind::update:
      return "\xE2\xAC\x86\xEF\xB8\x8F";
  }
  return "";
}

uint32_t notificationDisplayMs(NotificationKind kind) { return kind == NotificationKind::update ? 15000 : 5000; }

NotificationService::NotificationService(std::shared_ptr<host::Notifications> fallback)
    : NotificationService(std::move(fallback), Options{}) {}

NotificationService::NotificationService(std::shared_ptr<host::Notifications> fallback, Options options)
    : _fallback(std::move(fallback)), _options(std::move(options)) {}

std::vector<std::string> NotificationService::_notifySendArguments(const std::string& shownTitle,
                                                                   const std::string& body, uint32_t displayMs,
                                                                   const std::optional<std::string>& icon) {
  // -p makes notify-send print the id that _parseNotificationId reads, and -t takes milliseconds.
  // An update without an icon gives -a Harbright -t 15000 -p, then title and body.
  std::vector<std::string> args = {"-a", kApplicationName, "-t", std::to_string(displayMs), "-p"};
  if (icon) {
    args.push_back("-i");
    args.push_back(*icon);
  }
  // A text that starts with "-" would be read as an option.
  if (shownTitle.starts_with('-') || body.starts_with('-')) args.push_back("--");
  args.push_back(shownTitle);
  args.push_back(body);
  return args;
}

std::optional<uint32_t> NotificationService::_parseNotificationId(std::string_view output) {
  std::string digits = text::trim(output);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot overflow. "4294967296" ends here, while "42" with a newline gives 42.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<std::string> NotificationService::_iconPath() const {
  // An unset source, an unknown executable or a missing image all mean a notice without an icon.
  auto executable = _options.executablePath ? _options.executablePath() : std::nullopt;
  if (!executable) return std::nullopt;
  // The bundle's asset directory sits beside the executable.
  std::string candidate = executable->directory() + "/assets/app_icon.png";
  if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR)) return candidate;
  return std::nullopt;
}

Task<void> NotificationService::initialize() {
  // _initialized is set only after a successful reply, so a call after a failure goes through
  // _initializing again.
  if (_initialized) return completedTask();
  return _initializing.run([this] { return _initializeOnce(); });
}

Task<void> NotificationService::_initializeOnce() {
  Lifetime life = _life.lifetime();
  if (!_fallback) throw AppError("No in-process notification facility is available.");
  auto fallback = _fallback;
  std::string appName = kApplicationName;
  host::HostResult<void> result = co_await host::ask<void>(
      [&](host::Reply<void> reply) { fallback->initialize(appName, std::move(reply)); });
  // Must come before any member is touched: once the service has gone, writing _initialized would
  // reach freed memory.
  if (!life) throw CancelledError();
  if (!result.ok()) throw AppError(result.error);
  _initialized = true;
}

Task<void> NotificationService::show(std::string title, std::string body, NotificationKind kind) {
  Lifetime life = _life.lifetime();
  std::string shownTitle = std::string(notificationGlyph(kind)) + " " + text::decodeLenient(title);
  std::string shownBody = text::decodeLenient(body);
  uint32_t displayMs = notificationDisplayMs(kind);

  CommandSpec spec{_options.notifySendProgram,
                   _notifySendArguments(shownTitle, shownBody, displayMs, _iconPath()),
                   std::nullopt,
                   {},
                   {}};
  Task<CommandResult> run = runCommand(std::move(spec), _options.notifySendTimeoutMs);
  // A program that cannot be started fails before runCommand returns.
  bool notStarted = run.failed();
  Settled<CommandResult> settled = co_await settle(run);
  if (!life) throw CancelledError();

  if (settled.ok()) {
    if (settled.value->exitCode == 0) {
      // Exit code zero counts as shown even when the id cannot be read; the notice is then left to
      // the desktop's own expiry.
      if (auto id = _parseNotificationId(settled.value->stdoutText)) _scheduleNativeClose(*id, displayMs);
      co_return;
    }
  } else if (!notStarted && !isTimeout(settled.error)) {
    std::rethrow_exception(settled.error);
  }
  co_await _showFallback(std::move(shownTitle), std::move(shownBody), displayMs);
}

void NotificationService::_scheduleNativeClose(uint32_t id, uint32_t displayMs) {
  // Holds only values: the service may be gone when the time comes.
  _options.clock->schedule(displayMs, [program = _options.gdbusProgram, limit = _options.gdbusTimeoutMs, id] {
    CommandSpec spec{program,
                     {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                      "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.CloseNotification",
                      std::to_string(id)},
                     std::nullopt,
                     {},
                     {}};
    // The desktop's own expiry still applies when this fails.
    Task<CommandResult> closing = runCommand(std::move(spec), limit);
    (void)closing;
    return false;
  });
}

Task<void> NotificationService::_showFallback(std::string shownTitle, std::string body, uint32_t displayMs) {
  Lifetime life = _life.lifetime();
  if (!_initialized) {
    co_await initialize();
    if (!life) throw CancelledError();
  }
  // The reply may come after the service has gone, so the wait holds its own reference to the
  // facility.
  auto fallback = _fallback;
  host::HostResult<uint32_t> shown = co_await host::ask<uint32_t>(
      [&](host::Reply<uint32_t> reply) { fallback->show(shownTitle, body, std::move(reply)); });
  if (!life) throw CancelledError();
  if (!shown.ok()) throw AppError(shown.error);

  // A weak reference, so that a pending timer does not keep the facility alive; if it has gone by
  // then, there is nothing to close.
  std::weak_ptr<host::Notifications> weak = fallback;
  _options.clock->schedule(displayMs, [weak, id = *shown.value] {
    if (auto plugin = weak.lock()) plugin->close(id, [](host::HostResult<void>) {});
    return false;
  });
}

}  // namespace harbright
