/*
 * Builds a centred title on a light page, styled by its own CSS and returned as a managed widget
 * for a container to own.
 */
#include "app/placeholder_page.h"

namespace harbright {

Gtk::Widget* buildPlaceholderPage() {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  page->set_name("harbright-placeholder");
  page->set_valign(Gtk::ALIGN_FILL);
  page->set_halign(Gtk::ALIGN_FILL);
  auto css = Gtk::CssProvider::create();
  css->load_from_data(
      "#harbright-placeholder { background-color: #f4f6f8; }"
      "#harbright-placeholder label { color: #1f2933; }"
      "#harbright-placeholder .title { font-size: 28px; font-weight: bold; }");
  auto* title = Gtk::make_managed<Gtk::Label>("Harbright");
  title->get_style_context()->add_class("title");
  title->set_vexpand(true);
  title->set_valign(Gtk::ALIGN_CENTER);
  page->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  // A provider added to a style context serves that widget alone, not its children, so the title
  // needs it as well for the label rules to apply.
  for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(page), static_cast<Gtk::Widget*>(title)}) {
    widget->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  page->show_all();
  return page;
}

}  // namespace harbright
