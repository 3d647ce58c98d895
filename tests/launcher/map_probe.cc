// A GTK module for the launcher's UI tests: loaded through GTK_MODULES into
// the launcher, it appends one line per mapped top-level window ("map <width>
// <height>") and per focus it gets ("focus") to the file named by
// HARBRIGHT_MAP_LOG.

#include <gtk/gtk.h>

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

gboolean onMapEvent(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (!isTopLevel(widget)) return TRUE;
  GdkWindow* window = gtk_widget_get_window(widget);
  char line[64];
  std::snprintf(line, sizeof line, "map %d %d\n", window ? gdk_window_get_width(window) : -1,
                window ? gdk_window_get_height(window) : -1);
  append(line);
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
