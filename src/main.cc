/*
 * Starts the application and defines how it ends. The HostContext overload fills EntryPointDeps
 * with the real work and passes it to the other overload, which runs startSteps and initializes
 * the controller only if that succeeded as the first instance. startSteps stores the lock,
 * lifecycle and controller in the process-wide holders, where the activation callback and the exit
 * hook find them later. A failure during these steps releases the lock and ends the application
 * with status 1.
 */
#include "main.h"

#include <gtkmm.h>

#include <algorithm>

#include "app/harbright_app.h"
#include "controllers/controller_services.h"
#include "core/async/timeout.h"
#include "core/text/text.h"
#include "features/shell/manager_shell.h"
#include "host/directory_chooser.h"
#include "host/host_task.h"
#include "host/notifications.h"
#include "host/secret_storage.h"
#include "host/tray.h"
#include "host/window_control.h"
#include "services/desktop/notification_service.h"
#include "services/update/velopack_update_service.h"

namespace harbright {

namespace {

constexpr const char kLogDomain[] = "Harbright";

// Written by endApplication and read by harbrightExitStatus; it stays 0 unless a start fails.
int& exitStatus() {
  static int status = 0;
  return status;
}

// Escaping turns a line break or quote inside an argument into a backslash sequence, so each
// argument stays on one log line. g_strescape allocates its result, hence the g_free.
void logArguments(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    gchar* escaped = g_strescape(args[i].c_str(), nullptr);
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "argument %zu: \"%s\"", i, escaped);
    g_free(escaped);
  }
}

// Turns a plug-in call that answers through a reply into an awaitable task. A failed required call
// throws, which fails the start; a failed optional one is only logged. The text in what is read
// after the wait, so it must outlive the call, as a literal does.
Task<void> ask(std::function<void(host::Reply<void>)> call, const char* what, bool required) {
  auto result = co_await host::ask<void>(std::move(call));
  if (result.ok()) co_return;
  if (required) throw StateError(std::string(what) + ": " + result.error);
  g_log(kLogDomain, G_LOG_LEVEL_WARNING, "%s: %s", what, result.error.c_str());
}

// A second start asked us to come to the front.  The lifecycle holds a call
// that comes before its ready step and tells the controller the window is
// shown.
Task<void> activateWindow() {
  // The local copy keeps the lifecycle alive across the wait. An activation that arrives before
  // startSteps has stored a lifecycle is dropped.
  auto lifecycle = entryPointHolders().lifecycle;
  if (!lifecycle) co_return;
  co_await lifecycle->showWindow();
}

// The exit hook: the controller first, then the lock, each settled on its
// own, so a failing or hanging shutdown never keeps the port held.
Task<void> exitHook(Clock* clock) {
  EntryPointHolders& held = entryPointHolders();
  if (auto controller = held.controller) {
    // A shutdown still pending after 15000 ms counts as failed: it is logged and the lock is
    // released next.
    auto shutdown = co_await settle(withTimeout(controller->shutdown(), kShutdownLimitMs, *clock));
    if (!shutdown.ok()) {
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "Shutting the manager down failed: %s", shutdown.errorText().c_str());
    }
  }
  if (auto lock = held.lock) {
    auto released = co_await settle(lock->dispose());
    if (!released.ok()) {
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "Releasing the instance lock failed: %s", released.errorText().c_str());
    }
  }
  held.lock.reset();
}

// Steps 3 to 9.  Gives false after a second start.
Task<bool> startSteps(EntryPointDeps& deps, std::vector<std::string> args) {
  // deps is a reference, so it must outlive this coroutine; harbrightMain keeps it in its own
  // frame while it waits.
  EntryPointHolders& held = entryPointHolders();
  co_await deps.initializeWindowControl();
  // Stored in the holders at once, so that a later step that throws leaves the lock where
  // harbrightMain can release it.
  held.lock = co_await deps.acquireLock(&activateWindow);
  if (!held.lock) {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "another instance is running");
    co_await deps.endSecondStart();
    co_return false;
  }
  held.lifecycle = deps.buildLifecycle();
  held.controller = deps.buildController(*held.lifecycle);
  // A weak reference keeps the lifecycle's handler from owning the controller, and a call after
  // the controller is gone does nothing.
  std::weak_ptr<AppController> controller = held.controller;
  held.lifecycle->onVisibilityChanged = [controller](bool visible) {
    // setUiMode takes all three flags together, so the two page flags are passed back unchanged.
    if (auto c = controller.lock()) c->setUiMode(visible, c->activityPageActive(), c->profilesPageActive());
  };
  Clock* clock = deps.clock;
  // Copies the clock pointer rather than referring to deps, which is gone by the time a normal
  // exit runs this hook.
  held.lifecycle->onExit = [clock] { return exitHook(clock); };
  // The callbacks and the root view are in place before initialize, so a visibility change or an
  // exit during it already finds them.
  deps.showRootView(*held.controller);
  co_await held.lifecycle->initialize(startsHidden(args));
  co_return true;
}

}  // namespace

EntryPointHolders& entryPointHolders() {
  static auto* held = new EntryPointHolders();
  return *held;
}

int harbrightExitStatus() { return exitStatus(); }

// "--Background" matches, "--background=1" does not.
bool startsHidden(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return text::equalsIgnoreCase(arg, "--background"); });
}

Task<void> harbrightMain(EntryPointDeps deps, std::vector<std::string> args) {
  // Only this hook may be empty; the others are called without a test.
  if (deps.bootstrapUpdates) deps.bootstrapUpdates();
  logArguments(args);
  deps.initializeToolkit();
  auto started = co_await settle(startSteps(deps, args));
  EntryPointHolders& held = entryPointHolders();
  if (!started.ok()) {
    // No invisible process may keep the lock.
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "Harbright could not start: %s", started.errorText().c_str());
    if (auto lock = held.lock) co_await settle(lock->dispose());
    held.lock.reset();
    // Comes after the awaited release, because quitting ends the main loop on which this coroutine
    // continues.
    deps.endApplication(1);
    co_return;
  }
  if (!*started.value) co_return;
  // An exit may have begun while startSteps was waiting; the controller must not be initialized
  // after its shutdown has started.
  if (held.lifecycle->exiting()) co_return;
  co_await held.controller->initialize();
}

Task<void> harbrightMain(HostContext host, std::vector<std::string> args) {
  // Null without a plug-in registry. initializeWindowControl then throws as the first step, so the
  // later lambdas that use host.plugins untested are not reached.
  auto window = host.plugins ? host.plugins->get<host::WindowControl>(host::kWindowControlPlugin) : nullptr;
  EntryPointDeps deps;
  deps.bootstrapUpdates = [] {
    bool ran = VelopackUpdateService::bootstrap();
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, ran ? "update library started" : "no update library");
  };
  deps.initializeToolkit = [] { Gtk::Main::init_gtkmm_internals(); };
  deps.initializeWindowControl = [window] {
    if (!window) throw StateError("The window control plug-in is not registered.");
    return ask([window](host::Reply<void> r) { window->ensureInitialized(std::move(r)); },
               "Initialising the window failed", true);
  };
  deps.acquireLock = [](SingleInstanceService::Activation activation) {
    return SingleInstanceService::acquire(std::move(activation), singleInstancePort());
  };
  deps.endSecondStart = [window] {
    // Closing the never-shown window ends this start.
    return ask([window](host::Reply<void> r) { window->close(std::move(r)); }, "Closing the window failed", false);
  };
  deps.buildLifecycle = [host, window] {
    auto notifications = std::make_shared<NotificationService>(
        host.plugins->get<host::Notifications>(host::kNotificationsPlugin));
    DesktopLifecycleService::Options options;
    options.firstFrame = [host](bool hidden) {
      g_log(kLogDomain, G_LOG_LEVEL_DEBUG, hidden ? "first frame, kept hidden" : "first frame");
      host.raiseFirstFrame(hidden);
    };
    return std::make_shared<DesktopLifecycleService>(
        notifications, window, host.plugins->get<host::Tray>(host::kTrayPlugin), std::move(options));
  };
  deps.buildController = [host](DesktopLifecycleService& lifecycle) {
    RealServiceHosts hosts;
    hosts.secrets = host.plugins->get<host::SecretStorage>(host::kSecretStoragePlugin);
    hosts.chooser = host.plugins->get<host::DirectoryChooser>(host::kDirectoryChooserPlugin);
    return std::make_shared<AppController>(realControllerServices(desktopLifecycle(lifecycle), std::move(hosts)));
  };
  deps.showRootView = [host](AppController& controller) {
    // The view can go away while the earlier steps wait; then nothing is added and the start goes
    // on.
    GtkWidget* view = host.view();
    if (!view) return;
    Gtk::Container* container = Glib::wrap(GTK_CONTAINER(view));
    HarbrightApp::Options options;
    options.brightness = std::make_unique<SystemBrightness>();
    options.shell = ManagerShell::build;
    container->add(*Gtk::make_managed<HarbrightApp>(controller, std::move(options)));
  };
  deps.endApplication = [](int status) {
    // Set before quitting, so the status is in place when the application's run ends.
    exitStatus() = status;
    if (GApplication* application = g_application_get_default()) g_application_quit(application);
  };
  // Both values are moved into the coroutine's own parameters, so nothing in it refers to this
  // function's locals after the return.
  return harbrightMain(std::move(deps), std::move(args));
}

}  // namespace harbright
