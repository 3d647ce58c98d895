#pragma once

// The frame the root view shows until the full shell takes the slot: a
// navigation rail with the five sections, a page with the section's title on
// a card, and the status line.  Built once and updated in place: a
// notification sets only texts that changed; a language change re-texts it.

#include <gtkmm.h>

#include <array>
#include <string>

#include "app/ui_context.h"

namespace harbright {

class MinimalShell : public Gtk::Box {
 public:
  static constexpr std::array<const char*, 5> kSectionKeys{"overview", "projects", "profiles", "activity",
                                                            "environment"};

  explicit MinimalShell(UiContext& context);
  ~MinimalShell() override;

  int section() const { return _section; }
  void select(int section);
  // Sets what changed since the last update.
  void update();
  void retext();

  Gtk::Label& statusLabel() { return *_status; }
  Gtk::Widget& rail() { return *_rail; }
  Gtk::Widget& card() { return *_card; }

 private:
  UiContext& _context;
  int _section = 0;
  bool _updating = false;
  Gtk::Box* _rail;
  Gtk::Box* _card;
  Gtk::Label* _brandDetail;
  Gtk::Label* _pageTitle;
  Gtk::Label* _status;
  Gtk::Label* _version;
  std::array<Gtk::ToggleButton*, 5> _items{};
  std::array<Gtk::Label*, 5> _itemLabels{};
  std::array<Gtk::Image*, 5> _itemGlyphs{};
  Subscription _controllerSubscription;
  Subscription _languageSubscription;
};

// The glyph of a section by index (dashboard, folder, hub, timeline, settings).
const char* sectionGlyph(int section);

}  // namespace harbright
