/*
 * Runs the window and tray from start-up to exit. initialize prepares the window, then starts two
 * independent tasks: the ready step, which shows or hides the window, and the integration step,
 * which sets up tray and notifications. Window and tray events come back through the listener
 * methods, which start further tasks. These tasks share flags: _ready and _showRequested order
 * early show requests, _hiddenToTray and _trayAvailable keep a hidden window reachable, and
 * _exiting holds back later actions. After a wait, each task checks its lifetime before it touches
 * members again.
 */
#include "services/desktop/desktop_lifecycle_service.h"

#include <gio/gio.h>

#include <exception>
#include <utility>

#include "core/async/timeout.h"
#include "core/errors.h"
#include "host/host_task.h"
#include "services/desktop/tray_menu.h"

namespace harbright {
namespace {

// Host failures are logged and not thrown, so the calling step decides for itself whether to go
// on.
template <typename T>
void warnOnFailure(const host::HostResult<T>& result, const char* what) {
  if (!result.ok()) g_warning("%s: %s", what, result.error.c_str());
}

void quitDefaultApplication() {
  // Does nothing when no default application is registered.
  if (GApplication* application = g_application_get_default()) g_application_quit(application);
}

}  // namespace

DesktopLifecycleService::DesktopLifecycleService(std::shared_ptr<NotificationService> notifications,
                                                 std::shared_ptr<host::WindowControl> window,
                                                 std::shared_ptr<host::Tray> tray, Options options)
    : _notifications(std::move(notifications)),
      _window(std::move(window)),
      _tray(std::move(tray)),
      _options(std::move(options)) {
  // Notifications and window are required; the tray may be null, which is why each use of it is
  // guarded.
  if (!_notifications) throw ArgumentError("The lifecycle service needs a notification service.");
  if (!_window) throw ArgumentError("The lifecycle service needs the window control.");
  if (!_options.clock) _options.clock = &systemClock();
  if (!_options.quitApplication) _options.quitApplication = &quitDefaultApplication;
}

DesktopLifecycleService::~DesktopLifecycleService() {
  // Disposed first, so a task that resumes later finds its lifetime ended and returns without
  // touching members.
  _life.dispose();
  // The listeners are registered as raw pointers to this object and must be gone before it is.
  if (_listening) {
    _window->removeListener(this);
    if (_tray) _tray->removeListener(this);
  }
}

host::WindowOptions DesktopLifecycleService::mainWindowOptions() {
  host::WindowOptions options;
  options.size = host::WindowSize{1320, 820};
  options.center = true;
  options.minimumSize = host::WindowSize{900, 620};
  options.backgroundColor = host::WindowColor{0, 0, 0, 0};
  options.skipTaskbar = false;
  options.title = "Harbright";
  return options;
}

std::string DesktopLifecycleService::_iconPath() const {
  auto executable = _options.executablePath ? _options.executablePath() : std::nullopt;
  // The empty path is a signal: the integration step then skips setIcon and reports the folder as
  // unknown.
  if (!executable) return "";
  return executable->directory() + "/assets/app_icon.png";
}

Task<void> DesktopLifecycleService::initialize(bool startHidden) {
  // Taken before the first wait, while the object surely exists. The local copy of the window
  // pointer keeps the window control alive even if the service is destroyed during a wait.
  Lifetime life = _life.lifetime();
  auto window = _window;
  auto initialized = co_await host::ask<void>([&](host::Reply<void> r) { window->ensureInitialized(std::move(r)); });
  if (!life) co_return;
  warnOnFailure(initialized, "Initialising the window control failed");

  // Keeps a repeated initialize from registering the listeners twice; exitApplication and the
  // destructor rely on the same flag.
  if (!_listening) {
    _listening = true;
    window->addListener(this);
    if (_tray) _tray->addListener(this);
  }
  // Asked after the listener is added, so a change that follows the answer still arrives as an
  // event.
  if (_tray) spawn(_askTrayAvailability());

  // A failed preparation still lets the window appear.
  auto prepared = co_await host::ask<void>(
      [&](host::Reply<void> r) { window->prepare(mainWindowOptions(), std::move(r)); });
  if (!life) co_return;
  warnOnFailure(prepared, "Preparing the window failed");
  if (_options.firstFrame) {
    try {
      _options.firstFrame(startHidden);
    } catch (const std::exception& error) {
      g_warning("Raising the first frame failed: %s", error.what());
    }
  }
  // Both are spawned, not awaited: a slow tray or notification service cannot delay the window,
  // and initialize returns before either has finished.
  spawn(_readyStep(startHidden));
  spawn(_setUpIntegrations());
}

Task<void> DesktopLifecycleService::_readyStep(bool startHidden) {
  Lifetime life = _life.lifetime();
  auto window = _window;
  auto prevented = co_await host::ask<void>([&](host::Reply<void> r) { window->setPreventClose(true, std::move(r)); });
  if (!life) co_return;
  warnOnFailure(prevented, "Intercepting the window's close request failed");

  // A second start during start-up asked for the window: show it even when
  // this start is hidden.
  bool show = !startHidden || _showRequested;
  // When exit has begun, the window is neither shown nor hidden, but the step still completes
  // _readyDone so that waiting showWindow calls resume.
  if (_exiting) {
    show = false;
  } else if (show) {
    auto shown = co_await host::ask<void>([&](host::Reply<void> r) { window->show(std::move(r)); });
    if (!life) co_return;
    warnOnFailure(shown, "Showing the window failed");
    auto focused = co_await host::ask<void>([&](host::Reply<void> r) { window->focus(std::move(r)); });
    if (!life) co_return;
    warnOnFailure(focused, "Focusing the window failed");
    _report(true);
  } else {
    auto hidden = co_await host::ask<void>([&](host::Reply<void> r) { window->hide(std::move(r)); });
    if (!life) co_return;
    warnOnFailure(hidden, "Hiding the window failed");
    // Set only when the hide succeeded, since losing the tray host later brings back a window
    // marked this way.
    _hiddenToTray = hidden.ok();
    _report(false);
  }
  _ready = true;
  // A request is cleared only if this step showed the window. On a hidden start, a request that
  // arrives during the hide was too late for the test above; it stays set, and the waiting
  // showWindow call serves it.
  _showRequested = show ? false : _showRequested;
  _readyDone.complete();
}

Task<void> DesktopLifecycleService::_setUpIntegrations() {
  Lifetime life = _life.lifetime();
  if (_tray && !_exiting) {
    auto tray = _tray;
    std::string icon = _iconPath();
    // Preset to a failure, so an unknown icon folder takes the same warning path as a refused
    // icon.
    host::HostResult<void> iconSet = host::HostResult<void>::failure("The running executable's folder is unknown.");
    if (!icon.empty()) {
      iconSet = co_await host::ask<void>([&](host::Reply<void> r) { tray->setIcon(icon, std::move(r)); });
      if (!life) co_return;
    }
    if (!iconSet.ok()) {
      // The tray step ends here; the notification set-up still runs.
      g_warning("Setting the tray icon failed: %s", iconSet.error.c_str());
    } else if (!_exiting) {
      // Set before the wait, so that flags changing while the menu is being set cause another menu
      // to be sent.
      _menuInstalled = true;
      co_await _setMenu();
      if (!life) co_return;
    }
  }
  auto notifications = _notifications;
  // settle turns a failure into a value, so it ends here as a warning.
  Settled<void> initialized = co_await settle(notifications->initialize());
  if (!life) co_return;
  if (!initialized.ok()) g_warning("Setting up notifications failed: %s", initialized.errorText().c_str());
}

Task<void> DesktopLifecycleService::_setMenu() {
  auto tray = _tray;
  // Built whole from the flags of this moment.
  auto items = trayMenuItems(_canStartAll, _canStopAll);
  auto set = co_await host::ask<void>([&](host::Reply<void> r) { tray->setMenu(std::move(items), std::move(r)); });
  warnOnFailure(set, "Setting the tray menu failed");
}

// A failed query leaves _trayAvailable as it was.
Task<void> DesktopLifecycleService::_askTrayAvailability() {
  Lifetime life = _life.lifetime();
  auto tray = _tray;
  auto available = co_await host::ask<bool>([&](host::Reply<bool> r) { tray->isAvailable(std::move(r)); });
  if (!life) co_return;
  // Replies and events come in order, so this answer is the newest.
  if (available.ok()) _trayAvailable = *available.value;
}

Task<void> DesktopLifecycleService::showWindow() {
  Lifetime life = _life.lifetime();
  if (!_ready) {
    _showRequested = true;
    co_await _readyDone.task();
    if (!life) co_return;
    if (!_showRequested) co_return;  // the ready step showed it
    // Several calls may be waiting on the ready step; the first to resume takes the request, and
    // the others find it cleared and return.
    _showRequested = false;
  }
  co_await _showNow();
}

Task<void> DesktopLifecycleService::_showNow() {
  Lifetime life = _life.lifetime();
  auto window = _window;
  // Cleared before the first wait, so losing the tray host meanwhile does not minimise a window
  // that is being shown.
  _hiddenToTray = false;
  auto shown = co_await host::ask<void>([&](host::Reply<void> r) { window->show(std::move(r)); });
  if (!life) co_return;
  warnOnFailure(shown, "Showing the window failed");
  auto minimized = co_await host::ask<bool>([&](host::Reply<bool> r) { window->isMinimized(std::move(r)); });
  if (!life) co_return;
  warnOnFailure(minimized, "Asking whether the window is minimised failed");
  // The value is read only after a good reply; if the question failed, restoring is skipped and
  // focus is still tried.
  if (minimized.ok() && *minimized.value) {
    auto restored = co_await host::ask<void>([&](host::Reply<void> r) { window->restore(std::move(r)); });
    if (!life) co_return;
    warnOnFailure(restored, "Restoring the window failed");
  }
  auto focused = co_await host::ask<void>([&](host::Reply<void> r) { window->focus(std::move(r)); });
  if (!life) co_return;
  warnOnFailure(focused, "Focusing the window failed");
  _report(true);
}

Task<void> DesktopLifecycleService::hideWindow() { return _putAway(false); }

Task<void> DesktopLifecycleService::_putAway(bool minimize) {
  Lifetime life = _life.lifetime();
  auto window = _window;
  auto done = co_await host::ask<void>([&](host::Reply<void> r) {
    if (minimize) {
      window->minimize(std::move(r));
    } else {
      window->hide(std::move(r));
    }
  });
  if (!life) co_return;
  warnOnFailure(done, minimize ? "Minimising the window failed" : "Hiding the window failed");
  // Only a successful hide counts as being in the tray; a minimised window keeps its task-bar
  // entry and needs no rescue.
  _hiddenToTray = !minimize && done.ok();
  // The tray host went while the window was being hidden.
  if (_hiddenToTray && !_trayAvailable && !_exiting) {
    co_await _returnMinimized();
    co_return;
  }
  _report(false);
}

Task<void> DesktopLifecycleService::_returnMinimized() {
  Lifetime life = _life.lifetime();
  auto window = _window;
  // Cleared first, so a second report of a lost tray host does not start this again.
  _hiddenToTray = false;
  // Iconified before it is mapped, so it comes up in the task bar only.
  auto minimized = co_await host::ask<void>([&](host::Reply<void> r) { window->minimize(std::move(r)); });
  if (!life) co_return;
  warnOnFailure(minimized, "Minimising the window failed");
  auto shown = co_await host::ask<void>([&](host::Reply<void> r) { window->show(std::move(r)); });
  if (!life) co_return;
  warnOnFailure(shown, "Showing the window failed");
  _report(false);
}

Task<void> DesktopLifecycleService::_runExitHook() {
  // The copy keeps the callable and its captures alive until the hook's task ends, even if onExit
  // is replaced meanwhile.
  auto hook = onExit;
  co_await hook();
}

Task<void> DesktopLifecycleService::exitApplication() {
  // A repeated call returns at once and does not wait for the exit under way. The flag is not
  // reset here, so an exit once begun is final.
  if (_exiting) co_return;
  _exiting = true;
  Lifetime life = _life.lifetime();
  if (onExit) {
    uint32_t limit = _options.exitHookLimitMs;
    std::string late = "The exit hook did not finish within " + std::to_string(limit) + " ms.";
    // A hook that fails or overruns its limit costs only a warning; the exit then carries on.
    Settled<void> exited = co_await settle(withTimeout(_runExitHook(), limit, *_options.clock, std::move(late)));
    if (!life) co_return;
    if (!exited.ok()) g_warning("The exit hook failed: %s", exited.errorText().c_str());
  }

  // Each step runs whatever the one before it gave: the program must end.
  auto window = _window;
  if (auto tray = _tray) {
    auto destroyed = co_await host::ask<void>([&](host::Reply<void> r) { tray->destroy(std::move(r)); });
    if (!life) co_return;
    warnOnFailure(destroyed, "Removing the tray icon failed");
  }
  if (_listening) {
    // Cleared so that the destructor does not remove the listeners a second time.
    _listening = false;
    window->removeListener(this);
    if (_tray) _tray->removeListener(this);
  }
  // The interception set up by the ready step must end before close is called, or the close
  // request would be held back again.
  auto released = co_await host::ask<void>([&](host::Reply<void> r) { window->setPreventClose(false, std::move(r)); });
  if (!life) co_return;
  warnOnFailure(released, "Ending the close interception failed");
  auto closed = co_await host::ask<void>([&](host::Reply<void> r) { window->close(std::move(r)); });
  if (!life) co_return;
  // The application is told to quit only as a fallback, when the window could not be closed.
  if (!closed.ok()) {
    g_warning("Closing the window failed, so the application quits: %s", closed.error.c_str());
    _options.quitApplication();
  }
}

Task<void> DesktopLifecycleService::updateProcessActionAvailability(bool canStartAll, bool canStopAll) {
  // Once exiting, nothing may bring back the destroyed icon.
  if (_exiting) co_return;
  // Unchanged flags send nothing, so frequent callers do not rebuild the menu needlessly.
  if (canStartAll == _canStartAll && canStopAll == _canStopAll) co_return;
  _canStartAll = canStartAll;
  _canStopAll = canStopAll;
  // Before the tray step has set its menu, that menu takes these flags.
  if (!_tray || !_menuInstalled) co_return;
  co_await _setMenu();
}

// Closing the window only puts it away; leaving the program goes through exitApplication.
void DesktopLifecycleService::onWindowClose() {
  if (_exiting) return;
  // Without a tray host a hidden window could not be found again: it is
  // minimised instead and keeps its task-bar entry.
  if (_tray && _trayAvailable) {
    spawn(hideWindow());
  } else {
    spawn(_putAway(true));
  }
}

void DesktopLifecycleService::onWindowFocus() { _report(true); }

void DesktopLifecycleService::onWindowRestore() { _report(true); }

void DesktopLifecycleService::onWindowMinimize() { _report(false); }

void DesktopLifecycleService::onTrayMenuItemClick(const host::TrayMenuItem& item) {
  if (_exiting) return;
  const std::optional<TrayAction> action = trayActionOf(item.key);
  // A key that maps to no action is ignored.
  if (!action) return;
  switch (*action) {
    case TrayAction::showWindow:
      spawn(showWindow());
      break;
    case TrayAction::hideWindow:
      spawn(hideWindow());
      break;
    case TrayAction::startAll:
      _runHook(onStartAll, "Starting all projects");
      break;
    case TrayAction::stopAll:
      _runHook(onStopAll, "Stopping all projects");
      break;
    case TrayAction::exitApp:
      spawn(exitApplication());
      break;
  }
}

void DesktopLifecycleService::onTrayAvailabilityChanged(bool available) {
  _trayAvailable = available;
  // A window hidden to the tray has lost its way back when the host goes, so it returns minimised
  // in the task bar.
  if (!available && _hiddenToTray && !_exiting) spawn(_returnMinimized());
}

void DesktopLifecycleService::_runHook(const std::function<Task<void>()>& hook, const char* what) {
  if (!hook) return;
  // Covers a hook that throws before it hands over its task; an unset hook was already passed
  // over.
  try {
    spawn(hook());
  } catch (const std::exception& error) {
    g_warning("%s failed: %s", what, error.what());
  }
}

void DesktopLifecycleService::_report(bool visible) {
  if (!onVisibilityChanged) return;
  // An exception from the callback stops here, so it cannot cut short the task or event handler
  // that reports.
  try {
    onVisibilityChanged(visible);
  } catch (const std::exception& error) {
    g_warning("Reporting the window's visibility failed: %s", error.what());
  }
}

}  // namespace harbright
