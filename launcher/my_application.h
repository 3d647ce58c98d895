#ifndef HARBRIGHT_LAUNCHER_MY_APPLICATION_H_
#define HARBRIGHT_LAUNCHER_MY_APPLICATION_H_

#include <gtk/gtk.h>
#include <string.h>

#define HARBRIGHT_APPLICATION_ID "dev.harbright.Harbright"

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

MyApplication* my_application_new();

// Whether the window gets a header bar: under GNOME Shell, and on any screen
// that is not X11.  Any other X11 window manager, or none, keeps a plain title.
static inline gboolean my_application_uses_header_bar(gboolean is_x11, const gchar* wm_name) {
  if (!is_x11) return TRUE;
  return wm_name != NULL && strcmp(wm_name, "GNOME Shell") == 0;
}

#endif  // HARBRIGHT_LAUNCHER_MY_APPLICATION_H_
