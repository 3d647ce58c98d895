/*
 * Shows, hides, focuses, sizes and closes the main window, and passes its close, focus and
 * minimize events to listeners. The plug-in keeps the view and looks the window up from it when a
 * command runs, so a command that needs the window fails cleanly once it is gone. Such commands
 * also connect the signal handlers if needed, isMinimized excepted. _preventClose joins the two
 * directions: while it is set, a close request becomes an event for the listeners and the window
 * stays.
 */
#include "window_control_plugin.h"

#include <gtk/gtk.h>

#include <memory>

#include "host/later.h"
#include "host/listener_list.h"
#include "host/window_control.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace {

using harbright::host::HostResult;
using harbright::host::ListenerList;
using harbright::host::replyLater;
using harbright::host::Reply;
using harbright::host::WindowListener;
using harbright::host::WindowOptions;

class WindowControlPlugin final : public harbright::host::WindowControl {
 public:
  explicit WindowControlPlugin(GtkWidget* view) : _view(view) {
    // GTK owns the view. The field turns null when the view is disposed, which window() then
    // reports as no window.
    if (_view) g_object_add_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }

  ~WindowControlPlugin() override {
    // The handlers carry this object as their user data, so they must be gone before it is.
    disconnect();
    if (_view) g_object_remove_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }

  void ensureInitialized(Reply<void> reply) override {
    GtkWindow* window = this->window();
    if (!window) return replyLater(std::move(reply), HostResult<void>::failure("The main window is gone."));
    connect(window);
    replyLater(std::move(reply), HostResult<void>::success());
  }

  void prepare(WindowOptions options, Reply<void> reply) override {
    GtkWindow* window = this->window();
    if (!window) return replyLater(std::move(reply), HostResult<void>::failure("The main window is gone."));
    connect(window);
    // A maximized or full-screen window does not take a new size or position, so these states are
    // left first. This happens on every call, whereas an option that is not set leaves its
    // property as it is.
    gtk_window_unfullscreen(window);
    gtk_window_unmaximize(window);
    gtk_window_deiconify(window);
    if (options.size) {
      // The default size serves a window that has not been shown yet; the resize changes one that
      // is already on screen.
      gtk_window_set_default_size(window, options.size->width, options.size->height);
      gtk_window_resize(window, options.size->width, options.size->height);
    }
    // The wanted size is passed along because the window may still report its old size right after
    // a resize.
    if (options.center) center(window, options.size);
    if (options.minimumSize) {
      GdkGeometry geometry{};
      geometry.min_width = options.minimumSize->width;
      geometry.min_height = options.minimumSize->height;
      // The mask makes GTK read just the minimum size, so the other, zeroed fields set no limits.
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.backgroundColor) setBackground(window, *options.backgroundColor);
    if (options.skipTaskbar) gtk_window_set_skip_taskbar_hint(window, *options.skipTaskbar);
    if (options.title) gtk_window_set_title(window, options.title->c_str());
    replyLater(std::move(reply), HostResult<void>::success());
  }

  void show(Reply<void> reply) override {
    withWindow(std::move(reply), [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
  }

  void hide(Reply<void> reply) override {
    withWindow(std::move(reply), [](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
  }

  void focus(Reply<void> reply) override {
    withWindow(std::move(reply), [](GtkWindow* window) { gtk_window_present_with_time(window, eventTime(window)); });
  }

  void restore(Reply<void> reply) override {
    withWindow(std::move(reply), [](GtkWindow* window) {
      // Undoing the minimize does not by itself give the window the focus, so it is presented as
      // well.
      gtk_window_deiconify(window);
      gtk_window_present_with_time(window, eventTime(window));
    });
  }

  void minimize(Reply<void> reply) override {
    withWindow(std::move(reply), [](GtkWindow* window) { gtk_window_iconify(window); });
  }

  void isMinimized(Reply<bool> reply) override {
    GtkWindow* window = this->window();
    if (!window) return replyLater(std::move(reply), HostResult<bool>::failure("The main window is gone."));
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that is not realized has no GDK window and counts as not minimized.
    bool minimized = gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    replyLater(std::move(reply), HostResult<bool>::success(minimized));
  }

  void setPreventClose(bool prevent, Reply<void> reply) override {
    // Needs no window, but works through onDelete, which is in place only after a command has
    // called connect.
    _preventClose = prevent;
    replyLater(std::move(reply), HostResult<void>::success());
  }

  void close(Reply<void> reply) override {
    withWindow(std::move(reply), [this](GtkWindow* window) {
      // Intercepted, it is a close request like the title bar's.
      if (_preventClose && gtk_widget_get_realized(GTK_WIDGET(window))) {
        // This only asks. onDelete turns the request into onWindowClose, so the window is still
        // open although the reply reports success.
        gtk_window_close(window);
        return;
      }
      // GTK drops the delete event of a window while another one holds a
      // modal grab (the folder chooser, a popped-up menu), and a window never
      // realised gets none: destroyed, it closes whatever is open.
      gtk_widget_destroy(GTK_WIDGET(window));
    });
  }

  void addListener(WindowListener* listener) override { _listeners.add(listener); }
  void removeListener(WindowListener* listener) override { _listeners.remove(listener); }

 private:
  GtkWindow* window() const {
    // The view is gone once the window has been destroyed. A view outside a window has a toplevel
    // of another type, which also gives null.
    if (!_view) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(_view);
    return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  }

  template <typename Fn>
  void withWindow(Reply<void> reply, Fn fn) {
    GtkWindow* window = this->window();
    if (!window) return replyLater(std::move(reply), HostResult<void>::failure("The main window is gone."));
    // Connecting here lets listeners hear events even if ensureInitialized was not called before.
    connect(window);
    fn(window);
    // The window is not touched after fn, because close may have destroyed it.
    replyLater(std::move(reply), HostResult<void>::success());
  }

  // A real server time lets the window manager honour a focus request that
  // does not come from a user event (a second start asking us to come up).
  static guint32 eventTime(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) return gdk_x11_get_server_time(gdkWindow);
#else
    (void)window;
#endif
    // Reached on Wayland, and on X11 while the window is not yet realized.
    return GDK_CURRENT_TIME;
  }

  // Chooses the monitor under the pointer, then the primary one, then the first. With no monitor
  // at all the window keeps its position.
  static void center(GtkWindow* window, const std::optional<harbright::host::WindowSize>& size) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
      int px = 0, py = 0;
      gdk_device_get_position(pointer, nullptr, &px, &py);
      int count = gdk_display_get_n_monitors(display);
      for (int i = 0; i < count && !monitor; ++i) {
        GdkMonitor* candidate = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(candidate, &area);
        // The right and bottom edges are excluded: with two monitors 1920 wide side by side, x =
        // 1920 belongs to the second alone.
        if (px >= area.x && py >= area.y && px < area.x + area.width && py < area.y + area.height) monitor = candidate;
      }
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // An empty work area would centre the window on a single point, so the monitor's full area
    // takes its place.
    if (area.width <= 0 || area.height <= 0) gdk_monitor_get_geometry(monitor, &area);
    int width = 0, height = 0;
    if (size) {
      width = size->width;
      height = size->height;
    } else {
      gtk_window_get_size(window, &width, &height);
    }
    // With a work area of 1920x1050 at (0, 30) and a 1280x720 window this gives x = 320 and y = 30
    // + 165 = 195. Wayland does not let a program place its windows, so the move has no effect
    // there.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }

  static void setBackground(GtkWindow* window, const harbright::host::WindowColor& color) {
    GtkCssProvider* provider = gtk_css_provider_new();
    // The colour parts run from 0 to 1 and are cut, not rounded: 0.5 becomes 127.
    char* css = g_strdup_printf("window.harbright-main { background-color: rgba(%d,%d,%d,%g); }",
                                static_cast<int>(color.red * 255), static_cast<int>(color.green * 255),
                                static_cast<int>(color.blue * 255), color.alpha);
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    g_free(css);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
    // The rule matches this class only, so it needs to be on the window for the colour to apply.
    gtk_style_context_add_class(style, "harbright-main");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider.
    g_object_unref(provider);
  }

  void connect(GtkWindow* window) {
    // Commands call this again and again; without the test handlers would pile up and an event
    // would be reported several times.
    if (_connected == window) return;
    disconnect();
    _connected = window;
    // If the window goes first, _connected becomes null, and disconnect then leaves the old
    // handler ids alone.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&_connected));
    _handlers[0] = g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    _handlers[1] = g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), this);
    _handlers[2] = g_signal_connect(window, "window-state-event", G_CALLBACK(onState), this);
  }

  void disconnect() {
    if (!_connected) return;
    for (gulong& id : _handlers) {
      if (id) g_signal_handler_disconnect(_connected, id);
      id = 0;
    }
    // Must come while _connected still holds the window, since the line below clears it.
    g_object_remove_weak_pointer(G_OBJECT(_connected), reinterpret_cast<gpointer*>(&_connected));
    _connected = nullptr;
  }

  // TRUE stops GTK from destroying the window and leaves the decision to the listeners. With the
  // flag off, GTK closes it and the listeners are not told.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowControlPlugin*>(data);
    if (!self->_preventClose) return FALSE;
    self->_listeners.notify([](WindowListener& l) { l.onWindowClose(); });
    return TRUE;
  }

  static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowControlPlugin*>(data)->_listeners.notify([](WindowListener& l) { l.onWindowFocus(); });
    // FALSE lets GTK's own focus handling go on.
    return FALSE;
  }

  static gboolean onState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<WindowControlPlugin*>(data);
    // The same event reports maximizing and other changes. Without this test a maximize would
    // reach the listeners as a restore.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
        self->_listeners.notify([](WindowListener& l) { l.onWindowMinimize(); });
      } else {
        self->_listeners.notify([](WindowListener& l) { l.onWindowRestore(); });
      }
    }
    return FALSE;
  }

  GtkWidget* _view;
  // The window whose signals are connected now, held weakly; null before the first connect and
  // after the window's end.
  GtkWindow* _connected = nullptr;
  gulong _handlers[3] = {0, 0, 0};
  bool _preventClose = false;
  ListenerList<WindowListener> _listeners;
};

}  // namespace

void harbright_window_control_plugin_register_with_registrar(harbright::host::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_shared<WindowControlPlugin>(registrar->view()));
}
