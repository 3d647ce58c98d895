// A GTK module for the launcher's UI tests: loaded through GTK_MODULES into
// the launcher, it appends one line per mapped top-level window ("map <width>
// <height>"), then the colour the screen shows at the window's centre before
// GTK has drawn anything into it ("pixel <rrggbb>", "pixel none" when the
// server could not give it), and one per focus it gets ("focus") to the file
// named by HARBRIGHT_MAP_LOG.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace {

bool isTopLevel(GtkWidget* widget) {
  return GTK_IS_WINDOW(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL;
}

void append(const char* line) {
  const char* path = g_getenv("HARBRIGHT_MAP_LOG");
  if (!path) return;
  if (FILE* out = std::fopen(path, "a")) {
    std::fputs(line, out);
    std::fclose(out);
  }
}

// Reads the centre of the window from the server.  The map event comes
// before any frame of GTK's own, so this is what the server filled in at the
// map.  The window manager may map its frame only after the window itself:
// until the window is viewable, it tries again ahead of GTK's drawing (which
// runs at a lower priority).
struct PixelRead {
  GdkWindow* window;
  int attempts;
};

bool readPixel(GdkWindow* window, char* out, std::size_t size) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
  Window xid = GDK_WINDOW_XID(window);
  XWindowAttributes attributes{};
  gdk_x11_display_error_trap_push(gdk_window_get_display(window));
  bool viewable = XGetWindowAttributes(display, xid, &attributes) && attributes.map_state == IsViewable;
  XImage* image = viewable
                      ? XGetImage(display, xid, attributes.width / 2, attributes.height / 2, 1, 1, AllPlanes, ZPixmap)
                      : nullptr;
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
  if (!image) return false;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  std::snprintf(out, size, "pixel %06lx\n", pixel & 0xFFFFFF);
  return true;
}

gboolean retryPixel(gpointer data) {
  auto* read = static_cast<PixelRead*>(data);
  char line[32];
  if (readPixel(read->window, line, sizeof line)) {
    append(line);
  } else if (++read->attempts < 2000) {
    return G_SOURCE_CONTINUE;
  } else {
    append("pixel none\n");
  }
  g_object_unref(read->window);
  delete read;
  return G_SOURCE_REMOVE;
}

void logPixel(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return append("pixel none\n");
  char line[32];
  if (readPixel(window, line, sizeof line)) return append(line);
  g_idle_add_full(G_PRIORITY_HIGH, retryPixel, new PixelRead{GDK_WINDOW(g_object_ref(window)), 0}, nullptr);
}

gboolean onMapEvent(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (!isTopLevel(widget)) return TRUE;
  GdkWindow* window = gtk_widget_get_window(widget);
  char line[64];
  std::snprintf(line, sizeof line, "map %d %d\n", window ? gdk_window_get_width(window) : -1,
                window ? gdk_window_get_height(window) : -1);
  append(line);
  logPixel(window);
  return TRUE;
}

gboolean onFocusIn(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (isTopLevel(GTK_WIDGET(g_value_get_object(&params[0])))) append("focus\n");
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));  // the signal exists once the class does
  g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, onMapEvent, nullptr, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET), 0, onFocusIn, nullptr, nullptr);
}
