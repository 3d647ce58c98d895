/*
 * Walks two trees depth first and compares them: the ATK objects, for what can be read, and the
 * GTK widgets, for the labels on screen. A label counts as readable if some accessible text
 * contains it, so "Save" is covered by a button named "Save file".
 */
#include "support/accessible_texts.h"

#include <atk/atk.h>

namespace harbright::test {
namespace {

void collect(AtkObject* object, std::vector<std::string>& out, int depth) {
  // The depth limit bounds the recursion should the tree be very deep or loop back on itself.
  if (!object || depth > 200) return;
  if (const char* name = atk_object_get_name(object); name && *name) out.emplace_back(name);
  if (const char* description = atk_object_get_description(object); description && *description) {
    out.emplace_back(description);
  }
  if (ATK_IS_TEXT(object)) {
    // ATK returns a newly allocated copy here, unlike the name and description above, so it must
    // be freed.
    if (gchar* text = atk_text_get_text(ATK_TEXT(object), 0, -1)) {
      if (*text) out.emplace_back(text);
      g_free(text);
    }
  }
  int count = atk_object_get_n_accessible_children(object);
  for (int i = 0; i < count; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(object, i);
    collect(child, out, depth + 1);
    // The child came with a reference of its own, which is dropped after its subtree was read.
    if (child) g_object_unref(child);
  }
}

void drawnLabels(GtkWidget* widget, std::vector<std::string>& out) {
  // A widget that is hidden or unmapped ends the walk here, together with its children.
  if (!gtk_widget_is_drawable(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text && *text) out.emplace_back(text);
  }
  if (GTK_IS_CONTAINER(widget)) {
    // Unlike gtk_container_foreach, forall also visits internal children, such as a composite
    // widget's own labels.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { drawnLabels(child, *static_cast<std::vector<std::string>*>(data)); },
        &out);
  }
}

}  // namespace

std::vector<std::string> accessibleTexts(Gtk::Widget& root) {
  std::vector<std::string> out;
  collect(gtk_widget_get_accessible(root.gobj()), out, 0);
  return out;
}

bool accessiblyReadable(Gtk::Widget& root, const std::string& text) {
  for (const auto& readable : accessibleTexts(root)) {
    if (readable.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> unreadableLabels(Gtk::Widget& root) {
  std::vector<std::string> labels;
  drawnLabels(root.gobj(), labels);
  std::vector<std::string> readable = accessibleTexts(root);
  std::vector<std::string> missing;
  for (const auto& label : labels) {
    bool found = false;
    for (const auto& text : readable) {
      if (text.find(label) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(label);
  }
  return missing;
}

}  // namespace harbright::test
