/*
 * Keeps one message bar in the overlay and reuses it: show() replaces the text, the button and the
 * action, and hide() stops the timer and drops the action, whether the time ran out or the button
 * was clicked.
 */
#include "app/snack_bar.h"

#include "app/guarded_slot.h"

namespace harbright {

SnackBar::SnackBar(Gtk::Overlay& overlay, Clock& clock) : _overlay(overlay), _timer(clock) {
  _frame = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  _frame->set_name("hb-snackbar");
  _frame->get_style_context()->add_class("hb-snackbar");
  _frame->set_halign(Gtk::ALIGN_CENTER);
  _frame->set_valign(Gtk::ALIGN_END);
  _frame->set_margin_bottom(48);
  _label = Gtk::make_managed<Gtk::Label>();
  _label->set_use_markup(false);
  _label->set_line_wrap(true);
  _label->set_max_width_chars(80);
  _label->set_xalign(0);
  _action = Gtk::make_managed<Gtk::Button>();
  _action->set_no_show_all(true);
  _action->signal_clicked().connect(guardedSlot([this] {
    // Copied because hide() clears _onAction. Hiding comes first so that a message shown by the
    // action itself stays up.
    auto action = _onAction;
    hide();
    if (action) action();
  }));
  _frame->pack_start(*_label, Gtk::PACK_EXPAND_WIDGET);
  _frame->pack_end(*_action, Gtk::PACK_SHRINK);
  // Keeps a show_all() on the window from revealing an idle bar; the label is therefore shown by
  // hand.
  _frame->set_no_show_all(true);
  _label->show();
  _overlay.add_overlay(*_frame);
  _overlay.set_overlay_pass_through(*_frame, false);
}

SnackBar::~SnackBar() { _timer.cancel(); }

void SnackBar::show(const std::string& text, unsigned durationMs, const std::string& actionLabel,
                    std::function<void()> onAction) {
  _label->set_text(text);
  _onAction = std::move(onAction);
  if (actionLabel.empty()) {
    _action->hide();
  } else {
    _action->set_label(actionLabel);
    _action->show();
  }
  // Keep it above dialogs opened before it.
  _overlay.reorder_overlay(*_frame, -1);
  _frame->show();
  _shown = true;
  _timer.start(durationMs, [this] { hide(); });
}

void SnackBar::hide() {
  _timer.cancel();
  _frame->hide();
  _shown = false;
  _onAction = nullptr;
}

}  // namespace harbright
