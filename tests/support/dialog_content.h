#pragma once

// The content widget of the top dialog, for suites that look inside it.

#include <gtkmm.h>

#include "app/dialog_host.h"

namespace harbright::test {

// The top dialog's content when it is a Content; null otherwise.
template <typename Content>
Content* topDialogContent(DialogHost& dialogs) {
  auto dialog = dialogs.top();
  if (!dialog) return nullptr;
  for (Gtk::Widget* child : dynamic_cast<Gtk::Container&>(dialog->surface()).get_children()) {
    if (auto* content = dynamic_cast<Content*>(child)) return content;
  }
  return nullptr;
}

}  // namespace harbright::test
