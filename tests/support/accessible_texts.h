#pragma once

// What assistive technology can read of a view: the texts of its ATK tree
// (names, descriptions and the contents of text objects), read through
// gtk_widget_get_accessible without an accessibility bus.

#include <gtkmm.h>

#include <string>
#include <vector>

namespace harbright::test {

// Every name, description and text in the accessible tree below root.
std::vector<std::string> accessibleTexts(Gtk::Widget& root);
// Whether one of those texts holds `text`.
bool accessiblyReadable(Gtk::Widget& root, const std::string& text);
// The texts of the labels drawn below root that nothing in its accessible
// tree holds: a label inside a control that exposes no children (a button)
// is read only through that control's name or description.
std::vector<std::string> unreadableLabels(Gtk::Widget& root);

}  // namespace harbright::test
