// A GTK module for the launcher's UI tests: loaded through GTK_MODULES into
// the launcher, it appends one line per mapped top-level window to the file
// named by HARBRIGHT_MAP_LOG ("map <width> <height>").

#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean onMapEvent(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(widget) || gtk_window_get_window_type(GTK_WINDOW(widget)) != GTK_WINDOW_TOPLEVEL) return TRUE;
  const char* path = g_getenv("HARBRIGHT_MAP_LOG");
  if (!path) return TRUE;
  GdkWindow* window = gtk_widget_get_window(widget);
  if (FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "map %d %d\n", window ? gdk_window_get_width(window) : -1,
                 window ? gdk_window_get_height(window) : -1);
    std::fclose(out);
  }
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));  // the signal exists once the class does
  g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, onMapEvent, nullptr, nullptr);
}
