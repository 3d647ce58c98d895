#include "main.h"

#include <gtkmm.h>

#include <algorithm>

#include "app/harbright_app.h"
#include "controllers/initial_app_controller.h"
#include "core/text/text.h"
#include "host/host_task.h"
#include "host/notifications.h"
#include "host/tray.h"
#include "host/window_control.h"
#include "services/desktop_lifecycle_service.h"
#include "services/notification_service.h"
#include "services/single_instance_service.h"

namespace harbright {

namespace {

constexpr const char kLogDomain[] = "Harbright";

// The lock this process holds, if any; released at exit.
std::shared_ptr<SingleInstanceService>& heldLock() {
  static std::shared_ptr<SingleInstanceService> lock;
  return lock;
}

// The desktop notifications and the window and tray lifecycle that holds
// them; built once the lock is held and kept as long as the process (never
// destroyed: the plug-ins they hold must not be torn down after GTK).
std::shared_ptr<NotificationService>& heldNotifications() {
  static auto* notifications = new std::shared_ptr<NotificationService>();
  return *notifications;
}

std::shared_ptr<DesktopLifecycleService>& heldLifecycle() {
  static auto* lifecycle = new std::shared_ptr<DesktopLifecycleService>();
  return *lifecycle;
}

// The controller the views follow; it lives as long as the process.
AppControllerView& controller() {
  static auto* held = new InitialAppController();
  return *held;
}

void logArguments(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    gchar* escaped = g_strescape(args[i].c_str(), nullptr);
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "argument %zu: \"%s\"", i, escaped);
    g_free(escaped);
  }
}

template <typename T>
void warnOnFailure(const host::HostResult<T>& result, const char* what) {
  if (!result.ok()) g_log(kLogDomain, G_LOG_LEVEL_WARNING, "%s: %s", what, result.error.c_str());
}

// A second start asked us to come to the front.
Task<void> activateWindow() {
  auto lifecycle = heldLifecycle();
  if (!lifecycle) co_return;
  co_await lifecycle->showWindow();
}

// The exit hook: the lock goes last, so a new start finds the port free only
// once this process is done.
Task<void> releaseLock() {
  auto lock = heldLock();
  if (lock) co_await lock->dispose();
  heldLock().reset();
}

}  // namespace

bool startsHidden(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return text::equalsIgnoreCase(arg, "--background"); });
}

Task<void> harbrightMain(HostContext host, std::vector<std::string> args) {
  logArguments(args);
  Gtk::Main::init_gtkmm_internals();

  auto window = host.plugins ? host.plugins->get<host::WindowControl>(host::kWindowControlPlugin) : nullptr;
  if (!window) throw StateError("The window control plug-in is not registered.");
  auto initialized = co_await host::ask<void>([&](host::Reply<void> r) { window->ensureInitialized(std::move(r)); });
  if (!initialized.ok()) throw StateError(initialized.error);

  auto lock = co_await SingleInstanceService::acquire(&activateWindow, singleInstancePort());
  heldLock() = lock;
  if (!lock) {
    // Another instance holds the lock and has been asked to come up.  Closing
    // the never-shown window ends this start.
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "another instance is running");
    auto closed = co_await host::ask<void>([&](host::Reply<void> r) { window->close(std::move(r)); });
    warnOnFailure(closed, "Closing the window failed");
    co_return;
  }

  auto notifications = std::make_shared<NotificationService>(
      host.plugins->get<host::Notifications>(host::kNotificationsPlugin));
  DesktopLifecycleService::Options lifecycleOptions;
  lifecycleOptions.firstFrame = [host](bool hidden) {
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, hidden ? "first frame, kept hidden" : "first frame");
    host.raiseFirstFrame(hidden);
  };
  auto lifecycle = std::make_shared<DesktopLifecycleService>(
      notifications, window, host.plugins->get<host::Tray>(host::kTrayPlugin), std::move(lifecycleOptions));
  lifecycle->onExit = &releaseLock;
  heldNotifications() = notifications;
  heldLifecycle() = lifecycle;

  if (GtkWidget* view = host.view()) {
    Gtk::Container* container = Glib::wrap(GTK_CONTAINER(view));
    HarbrightApp::Options options;
    options.brightness = std::make_unique<SystemBrightness>();
    container->add(*Gtk::make_managed<HarbrightApp>(controller(), std::move(options)));
  }

  co_await lifecycle->initialize(startsHidden(args));
}

}  // namespace harbright
