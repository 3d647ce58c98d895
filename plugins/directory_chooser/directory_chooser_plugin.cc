/*
 * Opens the native folder chooser and answers with the picked path, or with no value when the user
 * cancels or the parent window is destroyed. pickDirectory returns at once, and both endings meet
 * in finish, which answers and releases the dialog. The reply is stored on the dialog itself, so
 * overlapping calls share no state.
 */
#include "directory_chooser_plugin.h"

#include <gtk/gtk.h>

#include <memory>

#include "host/directory_chooser.h"
#include "host/later.h"

namespace {

using harbright::host::HostResult;
using harbright::host::Reply;
using Picked = std::optional<std::string>;

class DirectoryChooserPlugin final : public harbright::host::DirectoryChooser {
 public:
  explicit DirectoryChooserPlugin(GtkWidget* view) : _view(view) {
    // The plug-in holds no reference to the view. GObject sets the field to null when the view is
    // disposed, and a later chooser then opens without a parent.
    if (_view) g_object_add_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }
  ~DirectoryChooserPlugin() override {
    // GObject keeps the address of this field, so it must be withdrawn before the memory goes, or
    // the view's end would write into freed memory.
    if (_view) g_object_remove_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }

  void pickDirectory(const std::string& confirmButtonText, const std::string& initialDirectory,
                     Reply<Picked> reply) override {
    GtkWindow* parent = nullptr;
    if (_view) {
      GtkWidget* top = gtk_widget_get_toplevel(_view);
      // A view that sits in no window has a toplevel that is not a window, hence the type test.
      if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                                confirmButtonText.c_str(), nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!initialDirectory.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), initialDirectory.c_str());
    // The reply travels with the chooser and goes when it does.
    g_object_set_data_full(G_OBJECT(chooser), "harbright-reply", new Reply<Picked>(std::move(reply)),
                           [](gpointer data) { delete static_cast<Reply<Picked>*>(data); });
    g_signal_connect(chooser, "response", G_CALLBACK(onResponse), nullptr);
    // The chooser goes with its window (the program's exit): hidden, its
    // answer dropped.
    if (parent) g_signal_connect_object(parent, "destroy", G_CALLBACK(onParentGone), chooser, G_CONNECT_SWAPPED);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

 private:
  static void onResponse(GtkNativeDialog* dialog, gint response, gpointer) {
    Picked picked;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Null when the chosen folder has no local path; the answer is then the same as for a
      // cancel.
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        picked = std::string(path);
        g_free(path);
      }
    }
    finish(dialog, std::move(picked));
  }

  static void onParentGone(GtkNativeDialog* dialog) {
    gtk_native_dialog_hide(dialog);  // no response follows
    finish(dialog, std::nullopt);
  }

  // Answers once and lets the chooser go.
  static void finish(GtkNativeDialog* dialog, Picked picked) {
    auto* reply = static_cast<Reply<Picked>*>(g_object_get_data(G_OBJECT(dialog), "harbright-reply"));
    // The emptied reply marks the dialog as done, so a second signal brings neither a second
    // answer nor a second unref.
    if (!reply || !*reply) return;
    harbright::host::replyLater(std::move(*reply), HostResult<Picked>::success(std::move(picked)));
    *reply = nullptr;
    // Drops the reference from the chooser's creation. It comes last because the stored reply is
    // deleted along with the dialog.
    g_object_unref(dialog);
  }

  GtkWidget* _view;
};

}  // namespace

void harbright_directory_chooser_plugin_register_with_registrar(harbright::host::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_shared<DirectoryChooserPlugin>(registrar->view()));
}
