#include "main.h"

#include <gtkmm.h>

#include <algorithm>

#include "app/harbright_app.h"
#include "controllers/initial_app_controller.h"
#include "core/text/text.h"
#include "host/host_task.h"
#include "host/window_control.h"
#include "services/single_instance_service.h"

namespace harbright {

namespace {

constexpr const char kLogDomain[] = "Harbright";

// The lock this process holds, if any; released at exit.
std::shared_ptr<SingleInstanceService>& heldLock() {
  static std::shared_ptr<SingleInstanceService> lock;
  return lock;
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
Task<void> activateWindow(std::shared_ptr<host::WindowControl> window) {
  auto shown = co_await host::ask<void>([&](host::Reply<void> r) { window->show(std::move(r)); });
  warnOnFailure(shown, "Showing the window failed");
  auto minimized = co_await host::ask<bool>([&](host::Reply<bool> r) { window->isMinimized(std::move(r)); });
  if (minimized.ok() && *minimized.value) {
    auto restored = co_await host::ask<void>([&](host::Reply<void> r) { window->restore(std::move(r)); });
    warnOnFailure(restored, "Restoring the window failed");
  }
  auto focused = co_await host::ask<void>([&](host::Reply<void> r) { window->focus(std::move(r)); });
  warnOnFailure(focused, "Focusing the window failed");
}

host::WindowOptions mainWindowOptions() {
  host::WindowOptions options;
  options.size = host::WindowSize{1320, 820};
  options.center = true;
  options.minimumSize = host::WindowSize{900, 620};
  options.backgroundColor = host::WindowColor{0, 0, 0, 0};
  options.skipTaskbar = false;
  options.title = "Harbright";
  return options;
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

  auto lock = co_await SingleInstanceService::acquire([window] { return activateWindow(window); },
                                                      singleInstancePort());
  heldLock() = lock;
  if (!lock) {
    // Another instance holds the lock and has been asked to come up.  Closing
    // the never-shown window ends this start.
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "another instance is running");
    auto closed = co_await host::ask<void>([&](host::Reply<void> r) { window->close(std::move(r)); });
    warnOnFailure(closed, "Closing the window failed");
    co_return;
  }

  if (GtkWidget* view = host.view()) {
    Gtk::Container* container = Glib::wrap(GTK_CONTAINER(view));
    HarbrightApp::Options options;
    options.brightness = std::make_unique<SystemBrightness>();
    container->add(*Gtk::make_managed<HarbrightApp>(controller(), std::move(options)));
  }

  bool hidden = startsHidden(args);
  auto prepared = co_await host::ask<void>([&](host::Reply<void> r) { window->prepare(mainWindowOptions(), std::move(r)); });
  warnOnFailure(prepared, "Preparing the window failed");
  g_log(kLogDomain, G_LOG_LEVEL_DEBUG, hidden ? "first frame, kept hidden" : "first frame");
  host.raiseFirstFrame(hidden);
  if (!hidden) {
    auto focused = co_await host::ask<void>([&](host::Reply<void> r) { window->focus(std::move(r)); });
    warnOnFailure(focused, "Focusing the window failed");
  }
}

}  // namespace harbright
