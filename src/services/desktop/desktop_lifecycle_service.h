#pragma once

// The main window and the tray icon: the window is prepared before its first
// show, closing hides it to the tray, the tray menu (its entries are in
// tray_menu.h) shows and hides the window, starts and stops every project and
// ends the program, every change of the window's visibility is reported, and
// the one exit runs here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/storage/executable_path.h"
#include "host/tray.h"
#include "host/window_control.h"
#include "services/desktop/notification_service.h"

namespace harbright {

class DesktopLifecycleService final : public host::WindowListener, public host::TrayListener {
 public:
  // The exit hook gets this long in all; the window closes afterwards even
  // when the hook has not finished.
  static constexpr uint32_t kExitHookLimitMs = 20000;

  struct Options {
    // The tray icon is assets/app_icon.png beside the running executable.
    ExecutablePathSource executablePath = &runningExecutable;
    // Tells the launcher the window is prepared; it shows the window unless
    // keepHidden.
    std::function<void(bool keepHidden)> firstFrame;
    Clock* clock = &systemClock();
    uint32_t exitHookLimitMs = kExitHookLimitMs;
    // Ends the application when closing the window failed; null quits the
    // process's default GApplication.
    std::function<void()> quitApplication;
  };

  // tray may be null: the program then runs without a tray, and closing
  // minimises the window.
  DesktopLifecycleService(std::shared_ptr<NotificationService> notifications,
                          std::shared_ptr<host::WindowControl> window, std::shared_ptr<host::Tray> tray,
                          Options options);
  ~DesktopLifecycleService() override;
  DesktopLifecycleService(const DesktopLifecycleService&) = delete;
  DesktopLifecycleService& operator=(const DesktopLifecycleService&) = delete;

  NotificationService& notifications() const { return *_notifications; }

  // Tray entries "Start all projects" and "Stop all projects".
  std::function<Task<void>()> onStartAll;
  std::function<Task<void>()> onStopAll;
  // Runs once at exit, before the tray icon goes and the window closes.
  std::function<Task<void>()> onExit;
  // Every change of the window's visibility (true: shown).
  std::function<void(bool visible)> onVisibilityChanged;

  // What the window gets before its first show.
  static host::WindowOptions mainWindowOptions();

  // Prepares the window, then starts the ready step (close interception, and
  // hidden or shown) and the tray and notification set-up without waiting.
  Task<void> initialize(bool startHidden);
  // Shows, restores when minimised, focuses; reports true.  Before the ready
  // step it is held, and the ready step then shows the window.
  Task<void> showWindow();
  Task<void> hideWindow();
  // The one exit: once, bounded, and it always ends the program.
  Task<void> exitApplication();
  Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll);

  bool exiting() const { return _exiting; }

  void onWindowClose() override;
  void onWindowFocus() override;
  void onWindowRestore() override;
  void onWindowMinimize() override;
  void onTrayMenuItemClick(const host::TrayMenuItem& item) override;
  void onTrayAvailabilityChanged(bool available) override;

 private:
  Task<void> _readyStep(bool startHidden);
  Task<void> _setUpIntegrations();
  Task<void> _setMenu();
  Task<void> _showNow();
  // Hides the window, or minimises it where there is no tray; reports false.
  Task<void> _putAway(bool minimize);
  // The tray host went while the window was hidden to it: the window comes
  // back minimised, so that the task bar holds it.
  Task<void> _returnMinimized();
  Task<void> _askTrayAvailability();
  Task<void> _runExitHook();
  void _report(bool visible);
  void _runHook(const std::function<Task<void>()>& hook, const char* what);
  std::string _iconPath() const;

  std::shared_ptr<NotificationService> _notifications;
  bool _exiting = false;
  bool _canStartAll = false;
  bool _canStopAll = false;

  std::shared_ptr<host::WindowControl> _window;
  std::shared_ptr<host::Tray> _tray;
  Options _options;
  bool _listening = false;
  // Set when the ready step has shown or hidden the window.
  bool _ready = false;
  Completion<void> _readyDone;
  // A showWindow came before the ready step.
  bool _showRequested = false;
  // Whether a tray host shows the icon; until it says so, closing minimises.
  bool _trayAvailable = false;
  // The window is withdrawn and only the tray icon can bring it back.
  bool _hiddenToTray = false;
  // The tray step has reached its menu; rebuilds happen from then on.
  bool _menuInstalled = false;
  LifeToken _life;
};

}  // namespace harbright
