#pragma once

// The frame of the main window: the navigation rail, and beside it the top
// bar, the page slot and the status bar.  The shell owns the choice of
// section, reports the open page to the controller (setUiMode), runs the
// start-up tool check at its first idle, and carries the window-wide
// controls: update button, live token counter, busy indicator, language and
// appearance menus, version.
//
// Built once and updated in place: a notification sets only what changed,
// so an open menu, a shown tooltip and the focus survive it.  Toggles and
// check marks set by update() run with their handlers blocked and never call
// the controller.  Pages plug into the slot through page_factory.h.
//
// Breakpoints: the rail is extended when the shell is at least 1120 px wide
// (then as wide as its platform badge with its inset, from 256 to 320 px);
// the token counter shows from a window width of 1000 and the update button
// carries its label from 860 (the top bar reads the toplevel's width).

#include <gtkmm.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "features/shell/page_factory.h"
#include "features/shell/update_button_model.h"

namespace harbright {

class StatusBadge;

// The run time's operating-system version label: the first dotted number of
// 2 to 4 parts in the trimmed text ("6.8.0" of a longer kernel text), else
// the whole trimmed text.
std::string _currentOsVersionLabel(const std::string& osVersionText);
// uname's sysname, release and version, joined by spaces.
std::string unameVersionText();

// The total estimated tokens in a pill of fixed size.  The first value shows
// at once; later ones are reached over 500 ms with an ease-out cubic curve,
// driven by the frame clock.  Unmapped, or with animations off, it jumps.
class LiveTokenCounter : public Gtk::EventBox {
 public:
  static constexpr int kWidth = 270;
  static constexpr int kHeight = 36;
  static constexpr int kAnimationMs = 500;

  LiveTokenCounter();
  ~LiveTokenCounter() override;

  void setValue(std::int64_t value);
  std::int64_t value() const { return _target; }
  double shownValue() const { return _shown; }
  bool animating() const { return _tickId != 0; }
  void retext();

  Gtk::Label& number() { return *_number; }
  Gtk::Label& caption() { return *_caption; }

 protected:
  void on_unmap() override;

 private:
  void show(double value);
  void jump();
  bool animationsEnabled() const;

  Gtk::Label* _caption;
  Gtk::Label* _number;
  bool _hasValue = false;
  std::int64_t _target = 0;
  double _from = 0;
  double _shown = 0;
  std::int64_t _startUs = -1;
  guint _tickId = 0;
};

class ManagerShell : public Gtk::Box {
 public:
  // The extended rail is as wide as its platform badge needs, within these.
  static constexpr int kExtendedRailWidth = 256;
  static constexpr int kExtendedRailMaxWidth = 320;
  static constexpr int kCompactRailWidth = 80;
  static constexpr int kExtendedRailFrom = 1120;
  static constexpr int kTokenCounterFrom = 1000;
  static constexpr int kWideUpdateButtonFrom = 860;

  struct Options {
    // The page of a section; buildSectionPage when none.
    PageBuilder pages;
    // The operating system's version text; uname's when none.
    std::function<std::string()> osVersionText;
    // Shows the required-tools dialog; called at most once, while the shell
    // lives, when the start-up check answers true.  Nothing when none.
    std::function<void(UiContext&)> showRequiredToolsDialog;
  };

  explicit ManagerShell(UiContext& context);
  ManagerShell(UiContext& context, Options options);

  // The window's shell, as the root view's slot builds it: with the
  // required-tools dialog (a managed widget).
  static Gtk::Widget* build(UiContext& context);
  ~ManagerShell() override;

  ShellSection section() const { return _section; }
  // Chooses a section, as the rail does.
  void select(ShellSection section);
  // Sets what changed since the last update.
  void update();
  void retext();

  // The open page (owned by the slot).
  Gtk::Widget* page() { return _page; }
  Gtk::Box& pageSlot() { return *_slot; }
  bool railExtended() const { return _extended; }
  // The rail's width for the layout in force.
  int railWidth() const;

  // Parts, for tests.
  Gtk::Widget& rail() { return *_rail; }
  Gtk::ToggleButton& railItem(ShellSection section) { return *_items[index(section)].button; }
  Gtk::Label& railLabel(ShellSection section) { return *_items[index(section)].label; }
  Gtk::Widget& brandDetail() { return *_brandDetail; }
  StatusBadge& platformBadge() { return *_platformBadge; }
  Gtk::Image& platformGlyph() { return *_platformGlyph; }
  std::string platformText() const;
  Gtk::Widget& topBar() { return *_topBar; }
  LiveTokenCounter& tokenCounter() { return *_counter; }
  Gtk::Spinner& busyIndicator() { return *_busy; }
  // The update button's current model; none when it is hidden.
  const std::optional<UpdateButtonModel>& updateButton() const { return _updateModel; }
  Gtk::Button& updateButtonWidget() { return *_updateButton; }
  Gtk::Widget& updateButtonHolder() { return *_updateHolder; }
  Gtk::MenuButton& languageMenuButton() { return *_languageButton; }
  Gtk::Menu& languageMenu() { return *_languageMenu; }
  Gtk::MenuButton& appearanceMenuButton() { return *_appearanceButton; }
  Gtk::Menu& appearanceMenu() { return *_appearanceMenu; }
  Gtk::CheckMenuItem& languageItem(AppLanguage language) { return *_languageItems[static_cast<int>(language)]; }
  Gtk::CheckMenuItem& appearanceItem(ThemePreference preference) {
    return *_appearanceItems[static_cast<int>(preference)];
  }
  Gtk::Label& topVersion() { return *_topVersion; }
  Gtk::Label& statusLabel() { return *_status; }
  Gtk::Image& statusGlyph() { return *_statusGlyph; }
  Gtk::Label& statusVersion() { return *_statusVersion; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  struct RailItem {
    Gtk::ToggleButton* button = nullptr;
    Gtk::Image* glyph = nullptr;
    Gtk::Label* label = nullptr;
    sigc::connection toggled;
  };

  static std::size_t index(ShellSection section) { return static_cast<std::size_t>(section); }
  Gtk::Widget* buildRail();
  Gtk::Widget* buildTopBar();
  Gtk::Widget* buildStatusBar();
  Gtk::Menu* buildMenu(Gtk::MenuButton& button, int count, std::function<Gtk::CheckMenuItem*(int)> make);
  void showPage();
  void applyWidths(int shellWidth, int windowWidth);
  void setExtended(bool extended);
  void updateRailSelection();
  void updateUpdateButton();
  void updateMenus();
  void retextRail();
  void scheduleStartupCheck();

  UiContext& _context;
  Options _options;
  ShellSection _section = ShellSection::overview;
  bool _extended = true;
  bool _wideUpdateButton = true;
  bool _counterShown = true;
  std::string _osLabel;

  Gtk::Box* _rail;
  Gtk::Box* _railContent;
  Gtk::Separator* _railDivider;
  Gtk::Box* _column;
  Gtk::Box* _brandDetail;
  Gtk::Label* _brandTitle;
  Gtk::Label* _brandSubtitle;
  std::array<RailItem, 5> _items{};
  StatusBadge* _platformBadge;
  Gtk::Image* _platformGlyph;

  Gtk::Box* _topBar;
  LiveTokenCounter* _counter;
  Gtk::Spinner* _busy;
  Gtk::EventBox* _updateHolder;
  Gtk::Button* _updateButton;
  Gtk::Image* _updateGlyph;
  Gtk::Spinner* _updateProgress;
  Gtk::Label* _updateLabel;
  std::optional<UpdateButtonModel> _updateModel;
  Gtk::MenuButton* _languageButton;
  Gtk::Image* _languageGlyph;
  Gtk::Menu* _languageMenu;
  std::array<Gtk::CheckMenuItem*, 3> _languageItems{};
  std::array<sigc::connection, 3> _languageHandlers{};
  Gtk::MenuButton* _appearanceButton;
  Gtk::Image* _appearanceGlyph;
  Gtk::Menu* _appearanceMenu;
  std::array<Gtk::CheckMenuItem*, 3> _appearanceItems{};
  std::array<sigc::connection, 3> _appearanceHandlers{};
  Gtk::Label* _topVersion;

  // The page sits in a scroller (its own, or one the shell gives it), so its
  // minimum size never becomes the window's: a page gets the room the window
  // has and scrolls when its content needs more.
  Gtk::Box* _slot;
  Gtk::Widget* _held = nullptr;  // the slot's child: the page or its scroller
  Gtk::Widget* _page = nullptr;

  Gtk::Image* _statusGlyph;
  Gtk::Label* _status;
  Gtk::Label* _statusVersion;

  Subscription _controllerSubscription;
  Subscription _languageSubscription;
  sigc::connection _startupIdle;
  LifeToken _life;
};

}  // namespace harbright
