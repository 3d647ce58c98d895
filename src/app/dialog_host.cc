#include "app/dialog_host.h"

#include <algorithm>

#include "app/guarded_slot.h"

namespace harbright {

namespace {

// What stays free around a surface at the window's edges.
constexpr int kWindowMargin = 24;

// A dialog's surface: its width is the one asked for at most.  It asks for
// that width as its natural one but no more than its content's minimum as
// its minimum, so in a narrower window it gets the room there is; its
// height likewise, the body scrolling (see DialogFrame).
class DialogSurface : public Gtk::Box {
 public:
  explicit DialogSurface(int width) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), _width(width) {}

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    if (_width > 0) {
      natural = _width;
      minimum = std::min(minimum, _width);
    }
  }

 private:
  int _width;
};

}  // namespace

void Dialog::close(std::any result) {
  if (!_open) return;
  _open = false;
  auto self = shared_from_this();  // the host drops its reference
  if (_host) _host->closed(*this);
  _result.complete(std::move(result));
}

DialogHost::DialogHost(Gtk::Overlay& overlay) : _overlay(overlay) {}

DialogHost::~DialogHost() {
  for (auto& dialog : _open) dialog->_host = nullptr;
}

std::shared_ptr<Dialog> DialogHost::open(Gtk::Widget& content, Options options) {
  auto dialog = std::make_shared<Dialog>();
  dialog->_host = this;
  dialog->_dismissible = options.dismissible;

  auto* layer = Gtk::make_managed<Gtk::EventBox>();
  layer->set_name("hb-dialog-layer");
  layer->get_style_context()->add_class("hb-scrim");
  layer->set_visible_window(true);
  layer->set_halign(Gtk::ALIGN_FILL);
  layer->set_valign(Gtk::ALIGN_FILL);
  auto* surface = Gtk::make_managed<DialogSurface>(options.width);
  surface->get_style_context()->add_class("hb-dialog");
  surface->set_halign(Gtk::ALIGN_FILL);
  surface->set_valign(Gtk::ALIGN_FILL);
  surface->pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  // Presses on the surface are its own; only the scrim around it closes.
  auto* surfaceEvents = Gtk::make_managed<Gtk::EventBox>();
  surfaceEvents->set_halign(Gtk::ALIGN_CENTER);
  surfaceEvents->set_valign(Gtk::ALIGN_CENTER);
  surfaceEvents->property_margin() = kWindowMargin;
  surfaceEvents->add(*surface);
  surfaceEvents->signal_button_press_event().connect([](GdkEventButton*) { return true; }, false);
  layer->add(*surfaceEvents);

  std::weak_ptr<Dialog> weak = dialog;
  layer->signal_button_press_event().connect(
      guardedSlot(
          [weak](GdkEventButton* event) {
            auto held = weak.lock();
            if (held && held->isOpen() && held->dismissible() && event->button == 1) held->close();
            return true;
          },
          true),
      false);
  dialog->_layer = layer;
  dialog->_surface = surface;
  _overlay.add_overlay(*layer);
  layer->show_all();
  _open.push_back(dialog);
  // Focus the first focusable control of the content.
  surface->child_focus(Gtk::DIR_TAB_FORWARD);
  return dialog;
}

void DialogHost::closed(Dialog& dialog) {
  auto it = std::find_if(_open.begin(), _open.end(), [&](const auto& held) { return held.get() == &dialog; });
  if (it == _open.end()) return;
  auto held = *it;
  _open.erase(it);
  if (dialog._layer) {
    static_cast<Gtk::Container&>(_overlay).remove(*dialog._layer);  // managed: removing it frees it
    dialog._layer = nullptr;
    dialog._surface = nullptr;
  }
  if (auto top = this->top(); top && top->_surface) top->_surface->child_focus(Gtk::DIR_TAB_FORWARD);
}

void DialogHost::closeAll() {
  while (!_open.empty()) _open.back()->close();
}

void DialogHost::abandonAll() {
  for (auto& dialog : _open) {
    dialog->_layer = nullptr;
    dialog->_surface = nullptr;
  }
  closeAll();
}

bool DialogHost::handleKey(GdkEventKey* event) {
  auto dialog = top();
  if (!dialog) return false;
  if (event->keyval == GDK_KEY_Escape) {
    if (dialog->dismissible()) dialog->close();
    return true;
  }
  return false;
}

bool DialogHost::moveFocus(Gtk::DirectionType direction) {
  auto dialog = top();
  if (!dialog || !dialog->_surface) return false;
  if (!dialog->_surface->child_focus(direction)) {
    // Past the last control: wrap round to the first (or last).
    auto* window = dynamic_cast<Gtk::Window*>(dialog->_surface->get_toplevel());
    if (window) window->unset_focus();
    dialog->_surface->child_focus(direction);
  }
  return true;
}

}  // namespace harbright
