/*
 * Runs self-update as a state machine whose state is the phase in _updateStatus. A check moves it
 * through checking to upToDate, available, error or back to ready; a download ends in ready,
 * upToDate or error; an apply starts only from ready. Timers launch the checks and a recurring
 * idle test that leads to the same applyReadyUpdate the user calls. The coroutines share the
 * status and the idle start time, so after awaiting outside work they test a Lifetime before
 * touching members. Unusable feeds are reported as a status instead of being checked.
 */
#include "controllers/update_automation.h"

#include <glib.h>

#include "core/errors.h"
#include "core/text/text.h"

namespace harbright {

namespace {

constexpr const char kUpdateAutomationLogDomain[] = "Harbright";
constexpr const char kUpToDate[] = "You are up to date.";
constexpr const char kReadyTitle[] = "Harbright update ready";
constexpr const char kReadyBodyBlocked[] =
    "The update is downloaded and will install automatically after active work becomes idle.";
constexpr const char kReadyBodyIdle[] =
    "The update is downloaded and will install automatically after a short idle period.";
constexpr const char kPrepareFailed[] = "Velopack could not prepare the downloaded update.";

bool hasText(const std::optional<std::string>& value) { return value && !text::isBlank(*value); }

// Cuts the first occurrence wherever it stands, so "Bad state: no feed" is shown as "no feed";
// other messages pass unchanged.
std::string withoutFirstStatePrefix(std::string message) {
  constexpr std::string_view prefix = "Bad state: ";
  if (auto at = message.find(prefix); at != std::string::npos) message.erase(at, prefix.size());
  return message;
}

}  // namespace

UpdateAutomation::UpdateAutomation(Inputs inputs, Clock& clock, ServiceFactory factory)
    : _inputs(std::move(inputs)),
      _clock(clock),
      _factory(std::move(factory)),
      _initialUpdateCheckTimer(clock),
      _updateCheckTimer(clock),
      _autoApplyTimer(clock) {}

// Ends the lifetime while the members still exist, so a coroutine or timer callback that wakes
// later stops at its life.alive() test.
UpdateAutomation::~UpdateAutomation() { _life.dispose(); }

VelopackUpdateService& UpdateAutomation::_service() {
  if (!_updates) {
    _updates = _factory ? _factory()
                        : std::make_unique<VelopackUpdateService>(VelopackUpdateService::configuredFeedUrl());
  }
  return *_updates;
}

bool UpdateAutomation::updateApplyBlocked() const { return _inputs.aiActive && _inputs.aiActive(); }

std::string UpdateAutomation::updateApplyBlockReason() const {
  return updateApplyBlocked() ? std::string(kUpdateApplyBlockedText) : std::string();
}

// Stricter than updateApplyBlocked: the automatic path also waits for running work, which
// applyReadyUpdate does not test. An input callback that is not set counts as not blocking.
bool UpdateAutomation::_autoUpdateApplyBlocked() const {
  return updateApplyBlocked() || (_inputs.workRunning && _inputs.workRunning());
}

// Keeps checks and downloads from overlapping each other or an apply, since they all write the one
// status.
bool UpdateAutomation::_busyPhase() const {
  UpdatePhase phase = _updateStatus.phase();
  return phase == UpdatePhase::checking || phase == UpdatePhase::downloading || phase == UpdatePhase::applying;
}

void UpdateAutomation::_setStatus(UpdatePhase phase, std::string message) {
  _setStatus(phase, std::nullopt, std::move(message));
}

// Builds the status anew, so a version that is not passed in is dropped. Reading the feed for
// display creates the service if nothing has used it yet.
void UpdateAutomation::_setStatus(UpdatePhase phase, std::optional<std::string> version, std::string message,
                                  bool notify) {
  _updateStatus = UpdateStatus(UpdateStatus::Fields{.phase = phase,
                                                    .feedUrl = _service().displayFeedUrl(),
                                                    .version = std::move(version),
                                                    .message = std::move(message)});
  if (notify && _inputs.notify) _inputs.notify();
}

// On true the reason has already been published as the status, and the caller must just return.
// The empty feed is tested first because it means disabled, not error.
bool UpdateAutomation::_reportUnusable() {
  VelopackUpdateService& service = _service();
  if (service.feedUrl().empty()) {
    _setStatus(UpdatePhase::disabled, VelopackUpdateService::kFeedNotConfigured);
    return true;
  }
  if (auto problem = service.feedProblem()) {
    _setStatus(UpdatePhase::error, *problem);
    return true;
  }
  if (!service.nativeLibraryAvailable()) {
    _setStatus(UpdatePhase::error, VelopackUpdateService::kLibraryMissing);
    return true;
  }
  return false;
}

void UpdateAutomation::_initializeUpdateAvailabilityState() {
  if (_reportUnusable()) return;
  // Usable: idle as before, but naming the feed, so the window never says
  // that none is configured.
  _setStatus(UpdatePhase::idle, _updateStatus.version(), _updateStatus.message());
}

void UpdateAutomation::_startUpdateAutomation() {
  // Starting again first drops the earlier timers and idle period, so a second call cannot leave
  // two schedules behind.
  stop();
  if (!_inputs.started()) return;
  VelopackUpdateService& service = _service();
  if (service.feedProblem() || !service.nativeLibraryAvailable()) return;
  // The callbacks hold this as a raw pointer; the captured lifetime is tested first, before any
  // member is read.
  Lifetime life = _life.lifetime();
  auto check = [this, life] {
    if (life.alive() && _inputs.started()) spawn(checkForUpdates(true));
  };
  _initialUpdateCheckTimer.start(kInitialCheckDelayMs, check);
  _updateCheckTimer.startPeriodic(kCheckIntervalMs, check);
  _autoApplyTimer.startPeriodic(kAutoApplyTickMs, [this, life] {
    if (life.alive() && _inputs.started()) spawn(_tryAutoApplyReadyUpdate());
  });
}

// Only the timers end here. A check or download already under way goes on to its own end.
void UpdateAutomation::stop() {
  _initialUpdateCheckTimer.cancel();
  _updateCheckTimer.cancel();
  _autoApplyTimer.cancel();
  _updateIdleSince.reset();
}

Task<void> UpdateAutomation::checkForUpdates(bool autoDownload) {
  // Saved before the checking status replaces it, because that status carries no version. Without
  // the copy, a failed or empty check would lose an update that is already downloaded.
  std::string readyVersion;
  if (_updateStatus.phase() == UpdatePhase::ready && _updateStatus.version()) {
    readyVersion = text::trim(*_updateStatus.version());
  }
  if (_busyPhase()) co_return;
  if (_reportUnusable()) co_return;

  Lifetime life = _life.lifetime();
  _setStatus(UpdatePhase::checking, "Checking for updates...");
  auto checked = co_await settle(_service().checkForUpdates());
  if (!life.alive()) co_return;
  // A thrown failure becomes a result with an error text, so thrown and returned errors take the
  // same branch below.
  VelopackCheckResult result = checked.ok() ? *checked.value
                                            : VelopackCheckResult{false, std::nullopt,
                                                                  withoutFirstStatePrefix(checked.errorText())};

  bool readyKnown = !readyVersion.empty();
  bool readyAgain = false;
  if (hasText(result.error)) {
    // A failed check does not undo a finished download: the status returns to ready and the error
    // is not shown.
    if (readyKnown) {
      readyAgain = true;
    } else {
      _setStatus(UpdatePhase::error, *result.error);
    }
  } else if (result.available) {
    std::string found = result.version ? text::trim(*result.version) : "";
    // A result without a version counts as the update already held. With "1.4.0" ready, " 1.4.0 "
    // trims to the same and stays ready, while "1.5.0" becomes available and may be downloaded.
    bool same = found.empty() || found == readyVersion;
    if (readyKnown && same) {
      readyAgain = true;
    } else {
      std::string message = text::trim("Update " + result.version.value_or("") + " is available.");
      _setStatus(UpdatePhase::available, result.version, std::move(message));
      // The phase is now available, which is not busy, so the guard in downloadUpdate lets this
      // through. No member is used after the await, so no further lifetime test is needed.
      if (autoDownload) co_await downloadUpdate();
    }
  } else if (readyKnown) {
    readyAgain = true;
  } else {
    _setStatus(UpdatePhase::upToDate, kUpToDate);
  }

  if (readyAgain) {
    _setStatus(UpdatePhase::ready, readyVersion, "Update " + readyVersion + " is ready to install.");
    if (autoDownload) spawn(_tryAutoApplyReadyUpdate());
  }
}

Task<void> UpdateAutomation::downloadUpdate() {
  // One check or download at a time.
  if (_service().feedUrl().empty() || _busyPhase()) co_return;
  Lifetime life = _life.lifetime();
  std::optional<std::string> previous = _updateStatus.version();
  _setStatus(UpdatePhase::downloading, previous,
             text::trim("Downloading update " + previous.value_or("") + " in background..."));
  auto downloaded = co_await settle(_service().downloadAvailableUpdate());
  if (!life.alive()) co_return;
  VelopackCheckResult result = downloaded.ok() ? *downloaded.value
                                               : VelopackCheckResult{false, std::nullopt,
                                                                     withoutFirstStatePrefix(downloaded.errorText())};
  // The version known before the download fills in when the result names none.
  std::optional<std::string> version = result.version ? result.version : previous;

  if (hasText(result.error)) {
    _setStatus(UpdatePhase::error, version, *result.error);
    co_return;
  }
  if (!result.available) {
    _setStatus(UpdatePhase::upToDate, kUpToDate);
    co_return;
  }
  _setStatus(UpdatePhase::ready, version,
             text::trim("Update " + version.value_or("") + " is ready and will install automatically when idle."),
             false);
  // Idle time gathered earlier does not count for this download; the full wait starts over.
  _updateIdleSince.reset();
  if (_inputs.showNotification) {
    std::string body = updateApplyBlocked() ? kReadyBodyBlocked : kReadyBodyIdle;
    auto shown = co_await settle(_inputs.showNotification(kReadyTitle, std::move(body), NotificationKind::update));
    if (!life.alive()) co_return;
    if (!shown.ok()) {
      g_log(kUpdateAutomationLogDomain, G_LOG_LEVEL_DEBUG, "The update notification failed: %s",
            shown.errorText().c_str());
    }
  }
  if (_inputs.notify) _inputs.notify();
  // This first call normally just records when idleness began; later ticks measure from there.
  spawn(_tryAutoApplyReadyUpdate());
}

Task<void> UpdateAutomation::applyReadyUpdate() {
  if (_updateStatus.phase() != UpdatePhase::ready) co_return;
  if (updateApplyBlocked()) {
    if (_inputs.setStatusMessage) _inputs.setStatusMessage(updateApplyBlockReason());
    if (_inputs.notify) _inputs.notify();
    co_return;
  }
  // Leaving ready before calling the library makes a second apply return at the phase test and
  // holds off checks and downloads.
  _updateStatus = _updateStatus.copyWith("Restarting Harbright to apply the update...", UpdatePhase::applying);
  if (_inputs.notify) _inputs.notify();

  // A false return is turned into a throw, so both kinds of failure end in the error phase. As
  // that is not ready, the timer ticks do not try again.
  std::exception_ptr failure;
  try {
    if (!_service().prepareApplyAndRestart()) throw StateError(kPrepareFailed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    _updateStatus = _updateStatus.copyWith(withoutFirstStatePrefix(errorText(failure)), UpdatePhase::error);
    if (_inputs.notify) _inputs.notify();
    co_return;
  }
  // Handed over: the library applies the update once this process has
  // exited, so the process ends now, whatever the exit path says.
  auto exited = co_await settle(_inputs.exitApplication());
  if (!exited.ok()) {
    g_log(kUpdateAutomationLogDomain, G_LOG_LEVEL_WARNING, "Leaving to apply the update failed: %s",
          exited.errorText().c_str());
  }
}

// Called on each tick and after a download or check. Any call that finds the app not started, the
// phase not ready or work active clears the idle start, so the wait must be unbroken as seen by
// these calls.
Task<void> UpdateAutomation::_tryAutoApplyReadyUpdate() {
  if (!_inputs.started() || _updateStatus.phase() != UpdatePhase::ready) {
    _updateIdleSince.reset();
    co_return;
  }
  if (_autoUpdateApplyBlocked()) {
    _updateIdleSince.reset();
    co_return;
  }
  auto now = _clock.monotonicNow();
  if (!_updateIdleSince) {
    _updateIdleSince = now;
    co_return;
  }
  // With idleness recorded at 0 s, calls at 5 s and 10 s return here, and one at 15 s goes on
  // because 15 < 15 is false.
  if (now - *_updateIdleSince < kIdleBeforeApply || _autoApplyInProgress) co_return;

  Lifetime life = _life.lifetime();
  // Brings the snapshot up to date before acting on it. Other code can run during the await, so
  // started, phase and blocking are all tested again afterwards.
  auto refreshed = co_await settle(_inputs.refresh());
  if (!life.alive()) co_return;
  if (!refreshed.ok() || !_inputs.started()) {
    _updateIdleSince.reset();
    co_return;
  }
  if (_updateStatus.phase() == UpdatePhase::ready && !_autoUpdateApplyBlocked()) {
    // Held across the apply so that another tick returns at the test above instead of refreshing
    // and applying again.
    _autoApplyInProgress = true;
    co_await settle(applyReadyUpdate());
    if (!life.alive()) co_return;
    _autoApplyInProgress = false;
    co_return;
  }
  // The phase changed or work began during the refresh, so the idle wait starts from nothing.
  _updateIdleSince.reset();
}

}  // namespace harbright
