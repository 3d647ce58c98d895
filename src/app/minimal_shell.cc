/*
 * Builds the navigation rail, the page card and the status line once, then changes texts, glyphs
 * and toggle states in place. A click on a rail item goes to select(), which makes the separate
 * toggles behave as one group and tells the controller about a new section. Controller
 * notifications run update() for the status line, and language changes run retext() for the
 * labels. Both subscriptions capture this object, so the destructor cancels them.
 */
#include "app/minimal_shell.h"

#include "app/glyphs.h"

namespace harbright {

namespace {
// Parallel to kSectionKeys: the same index gives a section's text key and its glyph, so both
// arrays change together.
constexpr std::array<const char*, 5> kGlyphs{"dashboard", "folder", "hub", "timeline", "settings"};

void setTextIfChanged(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
}
}  // namespace

// A negative section becomes a huge index in the cast, so at() throws std::out_of_range for it
// just as it does for 5 and above.
const char* sectionGlyph(int section) { return kGlyphs.at(static_cast<std::size_t>(section)); }

MinimalShell::MinimalShell(UiContext& context) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), _context(context) {
  set_name("hb-shell");
  get_style_context()->add_class("hb-page");

  _rail = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  _rail->set_name("hb-rail");
  _rail->get_style_context()->add_class("hb-rail");
  _rail->set_size_request(220, -1);
  _rail->set_border_width(12);
  auto* brand = Gtk::make_managed<Gtk::Label>("Harbright");
  brand->get_style_context()->add_class("hb-title");
  brand->set_xalign(0);
  _brandDetail = Gtk::make_managed<Gtk::Label>();
  _brandDetail->get_style_context()->add_class("hb-muted");
  _brandDetail->set_xalign(0);
  _rail->pack_start(*brand, Gtk::PACK_SHRINK);
  _rail->pack_start(*_brandDetail, Gtk::PACK_SHRINK);
  for (std::size_t i = 0; i < kSectionKeys.size(); ++i) {
    auto* item = Gtk::make_managed<Gtk::ToggleButton>();
    item->get_style_context()->add_class("hb-rail-item");
    item->set_name(std::string("hb-rail-") + kSectionKeys[i]);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    _itemGlyphs[i] = makeGlyph(kGlyphs[i], i == 0);
    _itemLabels[i] = Gtk::make_managed<Gtk::Label>();
    _itemLabels[i]->set_xalign(0);
    row->pack_start(*_itemGlyphs[i], Gtk::PACK_SHRINK);
    row->pack_start(*_itemLabels[i], Gtk::PACK_EXPAND_WIDGET);
    item->add(*row);
    // The first item starts active to match _section, which begins at 0. This is done before the
    // handler is connected, so it does not call select().
    item->set_active(i == 0);
    item->signal_toggled().connect([this, i] {
      if (_updating) return;  // our own change of the toggle
      // Exceptions end here rather than passing into GTK's signal emission; the subscriptions
      // below do the same for their notifiers.
      try {
        select(static_cast<int>(i));
      } catch (...) {
      }
    });
    _items[i] = item;
    _rail->pack_start(*item, Gtk::PACK_SHRINK);
  }

  auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL);
  divider->get_style_context()->add_class("hb-divider");

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  page->set_name("hb-page-area");
  page->set_border_width(24);
  _card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  _card->set_name("hb-card");
  _card->get_style_context()->add_class("hb-card");
  _card->set_size_request(-1, 160);
  _card->set_border_width(20);
  _pageTitle = Gtk::make_managed<Gtk::Label>();
  _pageTitle->get_style_context()->add_class("hb-title");
  _pageTitle->set_xalign(0);
  _card->pack_start(*_pageTitle, Gtk::PACK_SHRINK);
  page->pack_start(*_card, Gtk::PACK_SHRINK);

  auto* statusBar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  statusBar->get_style_context()->add_class("hb-status-bar");
  _status = Gtk::make_managed<Gtk::Label>();
  _status->set_name("hb-status");
  _status->set_use_markup(false);
  // A long message is cut with an ellipsis instead of widening the window; update() puts the full
  // text in the tooltip.
  _status->set_ellipsize(Pango::ELLIPSIZE_END);
  _status->set_single_line_mode(true);
  _status->set_xalign(0);
  _version = Gtk::make_managed<Gtk::Label>();
  statusBar->pack_start(*_status, Gtk::PACK_EXPAND_WIDGET);
  statusBar->pack_end(*_version, Gtk::PACK_SHRINK);
  auto* statusDivider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);

  column->pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*statusDivider, Gtk::PACK_SHRINK);
  column->pack_start(*statusBar, Gtk::PACK_SHRINK);

  pack_start(*_rail, Gtk::PACK_SHRINK);
  pack_start(*divider, Gtk::PACK_SHRINK);
  pack_start(*column, Gtk::PACK_EXPAND_WIDGET);

  // The labels were created empty, so both run once by hand before any notification can arrive.
  retext();
  update();
  _controllerSubscription = _context.controller.addListener([this] {
    try {
      update();
    } catch (...) {
    }
  });
  _languageSubscription = AppLocalizations::languageChanges().listen([this](const AppLocalizations&) {
    try {
      retext();
    } catch (...) {
    }
  });
  show_all();
}

MinimalShell::~MinimalShell() {
  _controllerSubscription.cancel();
  _languageSubscription.cancel();
}

void MinimalShell::select(int section) {
  if (section < 0 || section >= static_cast<int>(_items.size())) return;
  bool changed = section != _section;
  _section = section;
  // Tells the toggled handlers that the changes below are ours; without it each set_active() would
  // call select() again.
  _updating = true;
  for (std::size_t i = 0; i < _items.size(); ++i) {
    bool selected = static_cast<int>(i) == _section;
    if (_items[i]->get_active() != selected) _items[i]->set_active(selected);
    _itemGlyphs[i]->set_from_icon_name(glyphIconName(kGlyphs[i], selected), Gtk::ICON_SIZE_BUTTON);
  }
  _updating = false;
  // The return comes after the loop on purpose. Clicking the item already selected makes GTK
  // switch it off; select() is then called with the same section, the loop switches it on again,
  // and neither the title nor the controller is touched.
  if (!changed) return;
  setTextIfChanged(*_pageTitle, _context.localizations().t(kSectionKeys[static_cast<std::size_t>(_section)]));
  // The flags follow the positions in kSectionKeys: section 3 (activity) passes true, true, false,
  // section 2 (profiles) passes true, false, true, and the others pass true, false, false.
  _context.controller.setUiMode(true, _section == 3, _section == 2);
}

void MinimalShell::update() {
  // Outside text: plain text only.
  setTextIfChanged(*_status, _context.controller.statusMessage());
  _status->set_tooltip_text(_context.controller.statusMessage());
  setTextIfChanged(*_version, "v" + _context.controller.appVersion());
}

void MinimalShell::retext() {
  AppLocalizations texts = _context.localizations();
  for (std::size_t i = 0; i < _items.size(); ++i) setTextIfChanged(*_itemLabels[i], texts.t(kSectionKeys[i]));
  setTextIfChanged(*_brandDetail, texts.t("mcpRuntimeConsole"));
  setTextIfChanged(*_pageTitle, texts.t(kSectionKeys[static_cast<std::size_t>(_section)]));
}

}  // namespace harbright
