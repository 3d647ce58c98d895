/*
 * Embeds the core in a GTK container and starts it once the widget is realized. The project
 * carries the entry point's arguments; the view holds a reference to it, owns the plug-in registry
 * and hands both to the core from a callback on the main loop. The core reports back through
 * HostContext, which turns the report into the "first-frame" signal. The project must be attached
 * before that callback runs, and arguments changed afterwards do not reach the core.
 */
#include "app/harbright_view.h"

#include <string>
#include <vector>

#include "core/async/task.h"
#include "main.h"

struct _HarbrightProject {
  GObject parent_instance;
  // Owned and NULL-terminated. From init to finalize the pointer itself is not null: an empty list
  // is one slot holding the terminator.
  gchar** arguments;
};

G_DEFINE_TYPE(HarbrightProject, harbright_project, G_TYPE_OBJECT)

static void harbright_project_finalize(GObject* object) {
  g_strfreev(HARBRIGHT_PROJECT(object)->arguments);
  G_OBJECT_CLASS(harbright_project_parent_class)->finalize(object);
}

static void harbright_project_class_init(HarbrightProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = harbright_project_finalize;
}

static void harbright_project_init(HarbrightProject* self) { self->arguments = g_new0(gchar*, 1); }

HarbrightProject* harbright_project_new(void) {
  return HARBRIGHT_PROJECT(g_object_new(harbright_project_get_type(), nullptr));
}

void harbright_project_set_entrypoint_arguments(HarbrightProject* project, char** arguments) {
  g_strfreev(project->arguments);
  project->arguments = arguments ? g_strdupv(arguments) : g_new0(gchar*, 1);
}

// Returns the project's own vector, not a copy; it is valid until the next set call or the
// project's end.
gchar** harbright_project_get_entrypoint_arguments(HarbrightProject* project) { return project->arguments; }

struct _HarbrightView {
  GtkBin parent_instance;
  HarbrightProject* project;
  harbright::host::PluginRegistry* registry;
  GdkRGBA background;
  // Set at the first realize. GTK can unrealize and realize a widget again, and that must not
  // start a second core.
  gboolean started;
  gboolean keep_hidden;
};

G_DEFINE_TYPE(HarbrightView, harbright_view, GTK_TYPE_BIN)

enum { SIGNAL_FIRST_FRAME, SIGNAL_COUNT };
static guint view_signals[SIGNAL_COUNT];

static gboolean start_entry_point(gpointer data) {
  auto* self = HARBRIGHT_VIEW(data);
  std::vector<std::string> args;
  for (gchar** arg = self->project->arguments; arg && *arg; ++arg) args.emplace_back(*arg);
  harbright::HostContext host;
  host.plugins = self->registry;
  // The core may outlive the view at exit; a weak pointer keeps the signal
  // from reaching a dead one.
  auto* weak = new GtkWidget*(GTK_WIDGET(self));
  g_object_add_weak_pointer(G_OBJECT(self), reinterpret_cast<gpointer*>(weak));
  // GObject nulls the slot when the view goes away. If the view is still there, the weak pointer
  // has to be removed before the slot is deleted, or GObject would later write to freed memory.
  host.viewRef = std::shared_ptr<GtkWidget*>(weak, [](GtkWidget** held) {
    if (*held) g_object_remove_weak_pointer(G_OBJECT(*held), reinterpret_cast<gpointer*>(held));
    delete held;
  });
  harbright::spawn(harbright::harbrightMain(std::move(host), std::move(args)));
  return G_SOURCE_REMOVE;
}

static void harbright_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(harbright_view_parent_class)->realize(widget);
  auto* self = HARBRIGHT_VIEW(widget);
  if (self->started) return;
  self->started = TRUE;
  // Run the core in its own loop turn, after the launcher has registered the
  // plug-ins.
  g_idle_add_full(G_PRIORITY_DEFAULT, start_entry_point, g_object_ref(self), g_object_unref);
}

static gboolean harbright_view_draw(GtkWidget* widget, cairo_t* cr) {
  auto* self = HARBRIGHT_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  return GTK_WIDGET_CLASS(harbright_view_parent_class)->draw(widget, cr);
}

static void harbright_view_dispose(GObject* object) {
  auto* self = HARBRIGHT_VIEW(object);
  // Dispose can run more than once, so both members are null afterwards. The registry is cleared
  // before the parent class takes the widget apart.
  if (self->registry) {
    self->registry->clear();
    delete self->registry;
    self->registry = nullptr;
  }
  g_clear_object(&self->project);
  G_OBJECT_CLASS(harbright_view_parent_class)->dispose(object);
}

static void harbright_view_class_init(HarbrightViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = harbright_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = harbright_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = harbright_view_draw;
  view_signals[SIGNAL_FIRST_FRAME] = g_signal_new("first-frame", harbright_view_get_type(), G_SIGNAL_RUN_LAST, 0,
                                                  nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void harbright_view_init(HarbrightView* self) {
  self->registry = new harbright::host::PluginRegistry(GTK_WIDGET(self));
  self->background = GdkRGBA{0, 0, 0, 1};
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
}

HarbrightView* harbright_view_new(HarbrightProject* project) {
  auto* self = HARBRIGHT_VIEW(g_object_new(harbright_view_get_type(), nullptr));
  // The view takes its own reference; the caller keeps and releases its own.
  self->project = HARBRIGHT_PROJECT(g_object_ref(project));
  return self;
}

void harbright_view_set_background_color(HarbrightView* view, const GdkRGBA* color) {
  view->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

harbright::host::PluginRegistry* harbright_view_get_registry(HarbrightView* view) { return view->registry; }

gboolean harbright_view_get_keep_hidden(HarbrightView* view) { return view->keep_hidden; }

namespace harbright {

void HostContext::raiseFirstFrame(bool keepHidden) const {
  GtkWidget* widget = view();
  if (!widget) return;
  auto* self = HARBRIGHT_VIEW(widget);
  // Stored before the signal goes out, so that a handler can already read it through the getter.
  self->keep_hidden = keepHidden;
  g_signal_emit(self, view_signals[SIGNAL_FIRST_FRAME], 0);
}

}  // namespace harbright
