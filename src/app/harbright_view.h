#pragma once

// The view the launcher embeds: a GTK container that the core draws its root
// view into.  It keeps the plug-in registry and, once realised, runs the
// core's entry point with the project's arguments.  The core raises
// "first-frame" when its root view is built and the window prepared.

#include <gtk/gtk.h>

#include "host/plugin_registry.h"

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(HarbrightProject, harbright_project, HARBRIGHT, PROJECT, GObject)

HarbrightProject* harbright_project_new(void);
// Copies the NULL-terminated vector.
void harbright_project_set_entrypoint_arguments(HarbrightProject* project, char** arguments);
gchar** harbright_project_get_entrypoint_arguments(HarbrightProject* project);

G_DECLARE_FINAL_TYPE(HarbrightView, harbright_view, HARBRIGHT, VIEW, GtkBin)

HarbrightView* harbright_view_new(HarbrightProject* project);
void harbright_view_set_background_color(HarbrightView* view, const GdkRGBA* color);
// Owned by the view.
harbright::host::PluginRegistry* harbright_view_get_registry(HarbrightView* view);
// Whether the core asked to keep the window hidden at its first frame (a
// start in the background).
gboolean harbright_view_get_keep_hidden(HarbrightView* view);

G_END_DECLS
