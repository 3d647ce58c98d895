#pragma once

// The core's entry point.  The launcher's view runs it on the main loop once
// the plug-ins are registered.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controllers/app_controller.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "host/plugin_registry.h"
#include "services/desktop/desktop_lifecycle_service.h"
#include "services/desktop/single_instance_service.h"

namespace harbright {

struct HostContext {
  host::PluginRegistry* plugins = nullptr;  // valid while the view lives
  std::shared_ptr<GtkWidget*> viewRef;      // the view, null once it is gone

  GtkWidget* view() const { return viewRef ? *viewRef : nullptr; }
  // Tells the launcher the root view is built and the window prepared; it
  // then shows the window unless keepHidden.
  void raiseFirstFrame(bool keepHidden) const;
};

// Whether any argument, lower-cased and compared whole, is "--background".
bool startsHidden(const std::vector<std::string>& args);

// What the start-up does at each of its steps, so that its order runs in
// tests without a display.
struct EntryPointDeps {
  // The native update library's start-up hook; before anything else.
  std::function<void()> bootstrapUpdates;
  std::function<void()> initializeToolkit;
  std::function<Task<void>()> initializeWindowControl;
  std::function<Task<std::shared_ptr<SingleInstanceService>>(SingleInstanceService::Activation)> acquireLock;
  // Ends a start that found another holder, without showing its window.
  std::function<Task<void>()> endSecondStart;
  std::function<std::shared_ptr<DesktopLifecycleService>()> buildLifecycle;
  std::function<std::shared_ptr<AppController>(DesktopLifecycleService&)> buildController;
  std::function<void(AppController&)> showRootView;
  // Ends the application with a non-zero status after a failed start.
  std::function<void(int status)> endApplication;
  Clock* clock = &systemClock();
};

// What the process holds from the start on; never destroyed by static
// destructors (the plug-ins these hold must not be torn down after GTK).
// The controller comes before the lifecycle, so that a reset lets the
// controller (and its hold on the lifecycle's tray entries) go first.
struct EntryPointHolders {
  std::shared_ptr<SingleInstanceService> lock;
  std::shared_ptr<AppController> controller;
  std::shared_ptr<DesktopLifecycleService> lifecycle;
};
EntryPointHolders& entryPointHolders();

// The exit hook waits this long for the controller's shutdown, so that the
// lock is released within the lifecycle's own limit.
constexpr uint32_t kShutdownLimitMs = 15000;

// Completes once the controller's initialize has completed (at once after a
// second start, which closes its never-shown window and so ends the
// application, and after a failed start).
Task<void> harbrightMain(EntryPointDeps deps, std::vector<std::string> args);
Task<void> harbrightMain(HostContext host, std::vector<std::string> args);

// The status the launcher returns: non-zero after a failed start.
int harbrightExitStatus();

}  // namespace harbright
