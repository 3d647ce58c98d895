/*
 * Builds the main frame of the window: a navigation rail, a top bar with an animated token
 * counter, a slot for the page of the chosen section, and a status bar. Controller notifications
 * run update() and language changes run retext(); both write into widgets made once in the
 * constructor. A click on the rail goes through select(), which swaps the page and then reports
 * the new mode to the controller. The shell replaces the box's own layout: on_size_allocate()
 * settles the breakpoints first and then places rail, divider and column itself. A lifetime token
 * keeps the start-up check from touching a shell that is gone.
 */
#include "features/shell/manager_shell.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/async/task.h"
#include "core/text/regex.h"
#include "core/text/text.h"
#include "utils/token_usage_formatter.h"
#include "widgets/desktop_components.h"
#include "widgets/plain_label.h"
#include "widgets/required_tools_dialog.h"

namespace harbright {

namespace {

constexpr int kBrandMarkSize = 40;
constexpr int kRailGlyphSize = 20;
constexpr int kTopGlyphSize = 20;
// The menu pairs this array with kLanguages by position, while updateMenus() indexes it with the
// numeric value of AppLanguage. The order here must therefore match both.
constexpr std::array<const char*, 3> kLanguageNames{"English", "ไทย", "中文"};
constexpr std::array<AppLanguage, 3> kLanguages{AppLanguage::english, AppLanguage::thai, AppLanguage::chinese};
// The same rule holds for the three appearance arrays: position i means one preference throughout,
// and updateMenus() uses the numeric value of ThemePreference as that position.
constexpr std::array<const char*, 3> kAppearanceNames{"System", "Light", "Dark"};
constexpr std::array<const char*, 3> kAppearanceGlyphs{"brightness-auto", "light-mode", "dark-mode"};
constexpr std::array<ThemePreference, 3> kAppearances{ThemePreference::system, ThemePreference::light,
                                                      ThemePreference::dark};

// A new name is announced to assistive technology, and this runs on many updates, so an equal name
// is not set again.
void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible(); accessible && accessible->get_name() != name) {
    accessible->set_name(name);
  }
}

// The status line is one line: every line break reads as a space.
std::string oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // A carriage return and line feed pair counts as one break: "a\r\nb" becomes "a b", while
      // "a\n\nb" keeps two spaces.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n' || c == '\v' || c == '\f') {
      out += ' ';
    } else if (text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0 ||
               text.compare(i, 2, "\u0085") == 0) {
      // Steps over the rest of a multi-byte character; the loop's own ++i takes its first byte.
      // U+0085 has two bytes in UTF-8, so one more is skipped, and U+2028 and U+2029 have three,
      // so two more. Too small a step would leave broken UTF-8 in the text.
      i += text.compare(i, 2, "\u0085") == 0 ? 1 : 2;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Awaits the start-up check; shows the dialog only when the shell still
// lives and the answer is true.  A failure shows nothing (the controller has
// put it in the status line).
Task<void> runStartupCheck(AppControllerView& controller, Lifetime life, std::function<void()> onMissing) {
  // The controller is held by reference across this wait, so it must outlive the check. The
  // lifetime token covers the shell alone.
  auto answer = co_await settle(controller.runStartupToolPreflight());
  // The lifetime is tested first because the shell may have been destroyed during the wait, and
  // onMissing reaches into it. An answer without a value counts as false.
  if (!life || !answer.ok() || !answer.value.value_or(false)) co_return;
  if (onMissing) onMissing();
}

}  // namespace

std::string _currentOsVersionLabel(const std::string& osVersionText) {
  // [0-9], not \d: GRegex's \d would take other scripts' digits too.
  static const text::Regex dotted("[0-9]+(?:\\.[0-9]+){1,3}");
  std::string trimmed = text::trim(osVersionText);
  if (auto match = dotted.firstMatch(trimmed)) return match->group(0);
  return trimmed;
}

std::string unameVersionText() {
  struct utsname name {};
  if (uname(&name) != 0) return "";
  // The release stands before the version because _currentOsVersionLabel() takes the first dotted
  // number, and the version field may hold numbers of its own.
  return std::string(name.sysname) + " " + name.release + " " + name.version;
}

// --- LiveTokenCounter ------------------------------------------------------

LiveTokenCounter::LiveTokenCounter() {
  // Without a visible window the event box paints no background of its own, yet still receives the
  // pointer events its tooltip needs.
  set_visible_window(false);
  set_name("hb-token-counter");
  // A minimum size, so that the neighbours in the top bar stay put while the number gains digits
  // within it.
  set_size_request(kWidth, kHeight);
  auto* pill = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  pill->get_style_context()->add_class("hb-token-counter");
  auto* dot = Gtk::make_managed<Gtk::Box>();
  dot->get_style_context()->add_class("hb-token-dot");
  dot->set_valign(Gtk::ALIGN_CENTER);
  auto* glyph = makeGlyph("data-usage", false, 18);
  _caption = plainLabel({"hb-muted"});
  _caption->set_single_line_mode(true);
  // When space is short the caption gives way; the number has no ellipsis and keeps its full
  // width.
  _caption->set_ellipsize(Pango::ELLIPSIZE_END);
  _number = plainLabel({"hb-token-number"});
  _number->get_style_context()->add_class("hb-tnum");
  _number->set_single_line_mode(true);
  _number->set_xalign(1);
  pill->pack_start(*dot, Gtk::PACK_SHRINK);
  pill->pack_start(*glyph, Gtk::PACK_SHRINK);
  pill->pack_start(*_caption, Gtk::PACK_EXPAND_WIDGET);
  pill->pack_end(*_number, Gtk::PACK_SHRINK);
  pill->show_all();
  add(*pill);
  // Writes the label alone and leaves the value state untouched, so the first setValue() is still
  // treated as the first one and does not animate.
  _number->set_text(formatEstimatedTokens(0));
  retext();
}

LiveTokenCounter::~LiveTokenCounter() {
  // The tick callback captures this, so it must not outlast the counter.
  if (_tickId) remove_tick_callback(_tickId);
}

void LiveTokenCounter::retext() {
  AppLocalizations texts = l10n();
  setPlain(*_caption, texts.t("totalEstimatedTokens"));
  setTooltipIfChanged(*this, texts.t("estimatedTokensDetail"));
}

bool LiveTokenCounter::animationsEnabled() const {
  auto settings = Gtk::Settings::get_default();
  // Without a default screen there are no settings, which counts as animations being off.
  return settings && settings->property_gtk_enable_animations().get_value();
}

void LiveTokenCounter::show(double value) {
  // Keeps the unrounded value, so an animation that starts midway continues from exactly this
  // point. The label alone is rounded: 12.5 reads as 13.
  _shown = value;
  setPlain(*_number, formatEstimatedTokens(std::llround(value)));
}

// Ends a running animation and shows the target at once; with none running it just writes the
// target again. The id is cleared so that setValue() can start a new callback later.
void LiveTokenCounter::jump() {
  if (_tickId) {
    remove_tick_callback(_tickId);
    _tickId = 0;
  }
  show(static_cast<double>(_target));
}

void LiveTokenCounter::setValue(std::int64_t value) {
  // Controller notifications often carry the same total, and restarting for it would reset a
  // running animation. The flag is needed because a first value could equal the initial target.
  if (_hasValue && value == _target) return;
  bool first = !_hasValue;
  _hasValue = true;
  _target = value;
  // A widget that is not mapped gets no frames, so an animation there would stay at its old
  // number; such a change is shown directly, as is the first value.
  if (first || !get_mapped() || !animationsEnabled()) {
    jump();
    return;
  }
  // From the value shown now, also in the middle of an animation.
  _from = _shown;
  // Marks the start time as unknown. The first frame fills it in, so the wait between this call
  // and that frame does not use up part of the animation.
  _startUs = -1;
  // A running callback reads _from, _target and _startUs afresh on each frame, so it picks up the
  // new run. A second callback would draw the same number twice per frame.
  if (_tickId) return;
  _tickId = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    bool more = guardedSlot([this, &clock] {
      std::int64_t now = clock->get_frame_time();
      if (_startUs < 0) _startUs = now;
      // Frame times are in microseconds, hence the factor of 1000. The clamp keeps a late frame
      // from carrying the number past its target.
      double t = std::clamp(static_cast<double>(now - _startUs) / (kAnimationMs * 1000.0), 0.0, 1.0);
      // Fast at first, slow at the end: halfway in time, t = 0.5 gives 1 - 0.125 = 0.875, so a run
      // from 0 to 1000 already shows 875.
      double eased = 1.0 - std::pow(1.0 - t, 3.0);
      show(_from + (static_cast<double>(_target) - _from) * eased);
      if (t < 1.0) return true;
      // Writes the target itself, since the sum above may be off by a rounding error for large
      // values.
      show(static_cast<double>(_target));
      return false;
    })();
    if (more) return true;
    // GTK drops a callback that returns false. Keeping the old id would make the next setValue()
    // believe an animation is still running and never start one.
    _tickId = 0;
    return false;
  });
}

// Frames stop when the counter is hidden, for instance by applyWidths() in a narrow window.
// Settling on the target now means it is right when it is shown again.
void LiveTokenCounter::on_unmap() {
  jump();
  Gtk::EventBox::on_unmap();
}

// --- ManagerShell ----------------------------------------------------------

ManagerShell::ManagerShell(UiContext& context) : ManagerShell(context, Options{}) {}

ManagerShell::ManagerShell(UiContext& context, Options options)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), _context(context), _options(std::move(options)) {
  // Comes before the builders, which make glyphs by name.
  registerGlyphs();
  set_name("hb-shell");
  get_style_context()->add_class("hb-page");
  // Filled in before showPage() runs below, because calling an empty std::function throws.
  if (!_options.pages) _options.pages = buildSectionPage;
  // Read once here and kept; retext() and later language changes reuse it through platformText().
  _osLabel = _currentOsVersionLabel(_options.osVersionText ? _options.osVersionText() : unameVersionText());

  Gtk::Widget* rail = buildRail();
  _railDivider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL);
  _railDivider->get_style_context()->add_class("hb-divider");

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _column = column;
  column->pack_start(*buildTopBar(), Gtk::PACK_SHRINK);
  column->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL), Gtk::PACK_SHRINK);
  _slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _slot->set_name("hb-page-slot");
  column->pack_start(*_slot, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL), Gtk::PACK_SHRINK);
  column->pack_start(*buildStatusBar(), Gtk::PACK_SHRINK);

  pack_start(*rail, Gtk::PACK_SHRINK);
  pack_start(*_railDivider, Gtk::PACK_SHRINK);
  pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  // Widgets whose visibility the shell decides keep it through a parent's
  // show_all().
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{_brandDetail, _platformBadge, _platformGlyph, _counter,
                                                                 _updateLabel, _updateGlyph, _updateProgress}) {
    widget->set_no_show_all(true);
  }
  for (RailItem& item : _items) item.label->set_no_show_all(true);
  // Hidden until a notification asks for them.
  _busy->hide();
  _updateHolder->hide();
  // setExtended() returns at once when the state is unchanged. Starting from false makes the call
  // below really apply the margins, visibility and tooltips.
  _extended = false;
  setExtended(true);

  retext();
  update();
  // The first flag stays true while the shell lives and is cleared in the destructor. The other
  // two follow the activity and profiles sections, as select() works them out.
  _context.controller.setUiMode(true, false, false);
  showPage();

  // Subscribed after the first update and page, so a notification cannot arrive at a half-built
  // shell.
  _controllerSubscription = _context.controller.addListener([this] { guarded([this] { update(); }); });
  _languageSubscription = AppLocalizations::languageChanges().listen(
      [this](const AppLocalizations&) { guarded([this] { retext(); }); });
  scheduleStartupCheck();
}

Gtk::Widget* ManagerShell::build(UiContext& context) {
  Options options;
  // Set here and not in the constructor: a shell made with plain options runs the start-up check
  // but opens no dialog.
  options.showRequiredToolsDialog = [](UiContext& ui) { spawn(showRequiredToolsDialog(ui)); };
  return Gtk::make_managed<ManagerShell>(context, std::move(options));
}

ManagerShell::~ManagerShell() {
  // Ended first, so a start-up check that resumes from here on finds the lifetime over and stops.
  // The idle source and both subscriptions capture this and are cut next.
  _life.dispose();
  _startupIdle.disconnect();
  _controllerSubscription.cancel();
  _languageSubscription.cancel();
  // The page goes with the shell's children (GTK may have destroyed them
  // already, so they are not touched here).
  guarded([this] { _context.controller.setUiMode(false, false, false); });
}

void ManagerShell::scheduleStartupCheck() {
  // The first idle after building: a window started in the background never
  // draws, so "after the first frame" cannot wait for a frame.
  _startupIdle = Glib::signal_idle().connect([this] {
    guarded([this] {
      // Taken before the check is spawned; the coroutine and its callback each hold a copy, and
      // neither touches the shell without testing it.
      Lifetime life = _life.lifetime();
      spawn(runStartupCheck(_context.controller, life, [this, life] {
        if (life && _options.showRequiredToolsDialog) _options.showRequiredToolsDialog(_context);
      }));
    });
    // Returning false removes the idle source, so the check runs once per shell.
    return false;
  });
}

// --- Rail --------------------------------------------------------------------

Gtk::Widget* ManagerShell::buildRail() {
  _rail = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _rail->set_name("hb-rail");
  _rail->get_style_context()->add_class("hb-rail");
  // The rail is allocated at the breakpoint's width; its content keeps an
  // inset inside it.
  _railContent = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  _rail->pack_start(*_railContent, Gtk::PACK_EXPAND_WIDGET);

  auto* brand = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  brand->set_margin_bottom(12);
  auto* mark = Gtk::make_managed<Gtk::Box>();
  mark->set_name("hb-brand-mark");
  mark->get_style_context()->add_class("hb-brand-mark");
  mark->set_size_request(kBrandMarkSize, kBrandMarkSize);
  mark->set_halign(Gtk::ALIGN_CENTER);
  mark->set_valign(Gtk::ALIGN_CENTER);
  _brandDetail = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  _brandDetail->set_valign(Gtk::ALIGN_CENTER);
  _brandTitle = plainLabel({"hb-title"});
  _brandTitle->set_text("Harbright");
  _brandSubtitle = plainLabel({"hb-muted"});
  _brandSubtitle->set_ellipsize(Pango::ELLIPSIZE_END);
  _brandDetail->pack_start(*_brandTitle, Gtk::PACK_SHRINK);
  _brandDetail->pack_start(*_brandSubtitle, Gtk::PACK_SHRINK);
  brand->pack_start(*mark, Gtk::PACK_SHRINK);
  brand->pack_start(*_brandDetail, Gtk::PACK_EXPAND_WIDGET);
  _railContent->pack_start(*brand, Gtk::PACK_SHRINK);

  for (ShellSection section : kShellSections) {
    RailItem& item = _items[index(section)];
    item.button = Gtk::make_managed<Gtk::ToggleButton>();
    item.button->get_style_context()->add_class("hb-rail-item");
    item.button->set_name(std::string("hb-rail-") + sectionLabelKey(section));
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    item.glyph = makeGlyph(sectionGlyph(section), section == _section, kRailGlyphSize);
    item.label = plainLabel();
    item.label->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*item.glyph, Gtk::PACK_SHRINK);
    row->pack_start(*item.label, Gtk::PACK_EXPAND_WIDGET);
    item.button->add(*row);
    // Set before the handler is connected, so marking the first section does not count as a click.
    item.button->set_active(section == _section);
    item.toggled = item.button->signal_toggled().connect([this, section] {
      guarded([this, section] {
        // Chosen again: it stays the one chosen.
        if (section == _section) {
          // The click has just switched the active toggle off; this switches it on again without
          // building the page anew.
          updateRailSelection();
          return;
        }
        select(section);
      });
    });
    _railContent->pack_start(*item.button, Gtk::PACK_SHRINK);
  }

  auto* trailing = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  trailing->set_valign(Gtk::ALIGN_END);
  trailing->set_halign(Gtk::ALIGN_CENTER);
  // The text is empty for now: retextRail() fills it in the current language before the
  // constructor ends.
  _platformBadge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{"", "devices", true, std::nullopt});
  _platformBadge->set_halign(Gtk::ALIGN_CENTER);
  // The version text is the kernel's and may be of any length: the rail
  // widens for it up to its limit, and past that the pill cuts the text,
  // which its tooltip and accessible name hold whole.
  _platformBadge->labelText().set_ellipsize(Pango::ELLIPSIZE_END);
  _platformGlyph = makeGlyph("devices", false, kTopGlyphSize);
  _platformGlyph->get_style_context()->add_class("hb-muted");
  trailing->pack_start(*_platformBadge, Gtk::PACK_SHRINK);
  trailing->pack_start(*_platformGlyph, Gtk::PACK_SHRINK);
  // Takes the space left over by the items, and its end alignment then puts the badge at the
  // bottom of the rail.
  _railContent->pack_end(*trailing, Gtk::PACK_EXPAND_WIDGET);
  return _rail;
}

// The first part alone follows the language, so retextRail() rebuilds the whole string; the
// version keeps the value read at construction.
std::string ManagerShell::platformText() const { return l10n().t("crossPlatform") + " · " + "Linux" + " " + _osLabel; }

void ManagerShell::setExtended(bool extended) {
  // Called on each size allocation. Changing margins or visibility asks for another layout, so it
  // is done when the breakpoint is crossed and not on every pass.
  if (extended == _extended) return;
  _extended = extended;
  const int inset = extended ? 12 : 8;
  _railContent->set_margin_start(inset);
  _railContent->set_margin_end(inset);
  _railContent->set_margin_top(12);
  _railContent->set_margin_bottom(12);
  _brandDetail->set_visible(extended);
  for (RailItem& item : _items) {
    item.label->set_visible(extended);
    // With its label hidden, the glyph takes the full width of the button and so sits in the
    // middle.
    item.glyph->set_hexpand(!extended);
    if (extended) {
      item.button->get_style_context()->remove_class("hb-compact");
    } else {
      item.button->get_style_context()->add_class("hb-compact");
    }
    // Compact, the glyph alone: its name moves to the tooltip.
    if (extended) {
      item.button->set_has_tooltip(false);
    } else {
      // A hidden label still holds the current text, because retextRail() writes it in both
      // states.
      item.button->set_tooltip_text(item.label->get_text());
    }
  }
  _platformBadge->set_visible(extended);
  _platformGlyph->set_visible(!extended);
}

// Derives each toggle from _section, which is the one record of the choice; the buttons' own
// states are corrected to match it.
void ManagerShell::updateRailSelection() {
  for (ShellSection section : kShellSections) {
    RailItem& item = _items[index(section)];
    bool selected = section == _section;
    if (item.button->get_active() != selected) {
      // set_active() emits toggled as a click does. Unblocked, switching off the button just left
      // would call select() with the old section and undo the choice.
      item.toggled.block();
      item.button->set_active(selected);
      item.toggled.unblock();
    }
    setGlyphIfChanged(*item.glyph, glyphIconName(sectionGlyph(section), selected));
  }
}

void ManagerShell::retextRail() {
  AppLocalizations texts = l10n();
  setPlain(*_brandSubtitle, texts.t("mcpRuntimeConsole"));
  for (ShellSection section : kShellSections) {
    RailItem& item = _items[index(section)];
    std::string label = texts.t(sectionLabelKey(section));
    setPlain(*item.label, label);
    setAccessibleName(*item.button, label);
    // Extended, the label is visible and no tooltip is wanted; setExtended(false) copies the
    // label's text when the rail shrinks.
    if (!_extended) setTooltipIfChanged(*item.button, label);
  }
  std::string platform = platformText();
  _platformBadge->update(StatusBadge::Fields{platform, "devices", true, std::nullopt});
  setTooltipIfChanged(*_platformBadge, platform);
  setTooltipIfChanged(*_platformGlyph, platform);
  setAccessibleName(*_platformBadge, platform);
  setAccessibleName(*_platformGlyph, platform);
}

// --- Selection and the page slot ------------------------------------------

void ManagerShell::select(ShellSection section) {
  if (section == _section) return;
  // Changed first, since both the rail's marks and the page factory read _section.
  _section = section;
  updateRailSelection();
  showPage();
  // Reported last, so the controller hears of the new mode when its page is already in the slot.
  _context.controller.setUiMode(true, section == ShellSection::activity, section == ShellSection::profiles);
}

void ManagerShell::showPage() {
  // The old page goes before the new one is built.
  if (_page) {
    Gtk::Widget* old = _page;
    Gtk::Widget* held = _held;
    // Both members are cleared before anything is torn down, so code that runs during the removal
    // does not find a dying page in them.
    _page = nullptr;
    _held = nullptr;
    // Applies when the shell wrapped the page in a scroller of its own. The page is taken out of
    // the viewport first, so deleting page and scroller separately does not destroy the page
    // twice. A page that scrolls itself keeps its child.
    if (auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(held); scroller && held != old) {
      if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller->get_child())) viewport->remove();
    }
    _slot->remove(*held);
    // In gtkmm, removing a managed widget from its container does not destroy it, so it is deleted
    // here. A page that is not managed belongs to someone else and is just taken out. The wrapper
    // was made below and is deleted with it.
    if (old->is_managed_()) delete old;
    if (held != old) delete held;
  }
  Gtk::Widget* page = _options.pages(_section, _context);
  // The slot then stays empty and _page null, so the next call has nothing to tear down.
  if (!page) return;
  _page = page;
  // A page that scrolls itself sits in the slot as it is; any other page
  // gets a scroller, one per page either way.
  if (dynamic_cast<Gtk::ScrolledWindow*>(page)) {
    _held = page;
  } else {
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scroller->set_shadow_type(Gtk::SHADOW_NONE);
    // Made by hand and on the scroller's own adjustments, so that scroll bars and content move
    // together and the teardown above can find the page inside it.
    auto* viewport = Gtk::make_managed<Gtk::Viewport>(scroller->get_hadjustment(), scroller->get_vadjustment());
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
    viewport->add(*page);
    scroller->add(*viewport);
    viewport->show();
    _held = scroller;
  }
  _slot->pack_start(*_held, Gtk::PACK_EXPAND_WIDGET);
  // show() and not show_all(), so the parts a page keeps hidden stay hidden.
  page->show();
  _held->show();
}

// --- Top bar ---------------------------------------------------------------

Gtk::Menu* ManagerShell::buildMenu(Gtk::MenuButton& button, int count, std::function<Gtk::CheckMenuItem*(int)> make) {
  auto* menu = Gtk::make_managed<Gtk::Menu>();
  // make(i) runs once per index and also stores its item in the array that updateMenus() walks, so
  // the menus must be complete before the first update.
  for (int i = 0; i < count; ++i) menu->append(*make(i));
  menu->show_all();
  button.set_popup(*menu);
  return menu;
}

Gtk::Widget* ManagerShell::buildTopBar() {
  _topBar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  _topBar->set_name("hb-top-bar");
  _topBar->get_style_context()->add_class("hb-top-bar");

  auto* title = plainLabel({"hb-title"});
  title->set_text("Harbright");
  title->set_single_line_mode(true);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  title->set_hexpand(true);
  _topBar->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);

  _counter = Gtk::make_managed<LiveTokenCounter>();
  _counter->set_valign(Gtk::ALIGN_CENTER);
  _topBar->pack_start(*_counter, Gtk::PACK_SHRINK);

  _busy = Gtk::make_managed<Gtk::Spinner>();
  _busy->set_size_request(18, 18);
  _busy->set_valign(Gtk::ALIGN_CENTER);
  _busy->set_no_show_all(true);
  _topBar->pack_start(*_busy, Gtk::PACK_SHRINK);

  // The tooltip lives on an event box that takes the pointer while the
  // button is disabled, as the action buttons do.
  _updateHolder = Gtk::make_managed<Gtk::EventBox>();
  _updateHolder->set_visible_window(false);
  _updateHolder->set_valign(Gtk::ALIGN_CENTER);
  // show_all() passes over this holder and what is inside it. The content and the button are
  // therefore shown by hand below, and showing the holder alone then reveals them.
  _updateHolder->set_no_show_all(true);
  _updateButton = Gtk::make_managed<Gtk::Button>();
  _updateButton->set_name("hb-update-button");
  _updateButton->get_style_context()->add_class("hb-filled");
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  _updateGlyph = makeGlyph("new-releases", false, 18);
  _updateProgress = Gtk::make_managed<Gtk::Spinner>();
  _updateProgress->set_size_request(16, 16);
  _updateLabel = plainLabel();
  _updateLabel->set_single_line_mode(true);
  inner->pack_start(*_updateGlyph, Gtk::PACK_SHRINK);
  inner->pack_start(*_updateProgress, Gtk::PACK_SHRINK);
  inner->pack_start(*_updateLabel, Gtk::PACK_SHRINK);
  inner->show_all();
  _updateButton->add(*inner);
  _updateButton->show();
  _updateHolder->add(*_updateButton);
  _updateButton->signal_clicked().connect([this] {
    guarded([this] {
      // The click follows the model last applied to the button, so the action matches what the
      // user saw. Without a model, or with a disabled one, nothing is started.
      if (!_updateModel || !_updateModel->enabled) return;
      if (_updateModel->action == UpdateButtonModel::Action::download) spawn(_context.controller.downloadUpdate());
      if (_updateModel->action == UpdateButtonModel::Action::apply) spawn(_context.controller.applyReadyUpdate());
    });
  });
  _topBar->pack_start(*_updateHolder, Gtk::PACK_SHRINK);

  _languageButton = Gtk::make_managed<Gtk::MenuButton>();
  _languageButton->set_name("hb-language-menu");
  _languageButton->get_style_context()->add_class("hb-menu-button");
  _languageButton->set_valign(Gtk::ALIGN_CENTER);
  _languageGlyph = makeGlyph("language", false, kTopGlyphSize);
  _languageButton->set_image(*_languageGlyph);
  _languageButton->set_always_show_image(true);
  _languageMenu = buildMenu(*_languageButton, 3, [this](int i) {
    auto* item = Gtk::make_managed<Gtk::CheckMenuItem>(kLanguageNames[static_cast<std::size_t>(i)]);
    // Drawn as radio items but not grouped by GTK, so a single mark is ensured by updateMenus()
    // alone.
    item->set_draw_as_radio(true);
    _languageItems[static_cast<std::size_t>(i)] = item;
    _languageHandlers[static_cast<std::size_t>(i)] = item->signal_toggled().connect([this, i] {
      guarded([this, i] {
        AppLanguage language = kLanguages[static_cast<std::size_t>(i)];
        // A click always leaves the current one checked; the controller
        // decides and the next update sets the marks.
        updateMenus();
        // With English current, a click on Thai makes GTK check Thai; the marks go back to
        // English, the controller is asked, and its next notification moves the mark. A click on
        // English itself asks for nothing.
        if (language != _context.controller.language()) spawn(_context.controller.setLanguage(language));
      });
    });
    return item;
  });
  _topBar->pack_start(*_languageButton, Gtk::PACK_SHRINK);

  _appearanceButton = Gtk::make_managed<Gtk::MenuButton>();
  _appearanceButton->set_name("hb-appearance-menu");
  _appearanceButton->get_style_context()->add_class("hb-menu-button");
  _appearanceButton->set_valign(Gtk::ALIGN_CENTER);
  _appearanceGlyph = makeGlyph("brightness-auto", false, kTopGlyphSize);
  _appearanceButton->set_image(*_appearanceGlyph);
  _appearanceButton->set_always_show_image(true);
  _appearanceMenu = buildMenu(*_appearanceButton, 3, [this](int i) {
    auto index = static_cast<std::size_t>(i);
    auto* item = Gtk::make_managed<Gtk::CheckMenuItem>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    row->pack_start(*makeGlyph(kAppearanceGlyphs[index], false, 18), Gtk::PACK_SHRINK);
    auto* label = plainLabel();
    label->set_text(kAppearanceNames[index]);
    row->pack_start(*label, Gtk::PACK_SHRINK);
    item->add(*row);
    item->set_draw_as_radio(true);
    // The item holds a row of widgets in place of a plain label, so it is given its name for
    // screen readers explicitly.
    setAccessibleName(*item, kAppearanceNames[index]);
    _appearanceItems[index] = item;
    _appearanceHandlers[index] = item->signal_toggled().connect([this, index] {
      guarded([this, index] {
        ThemePreference preference = kAppearances[index];
        updateMenus();
        if (preference != _context.controller.themePreference()) {
          spawn(_context.controller.setThemePreference(preference));
        }
      });
    });
    return item;
  });
  _topBar->pack_start(*_appearanceButton, Gtk::PACK_SHRINK);

  _topVersion = plainLabel({"hb-muted"});
  _topVersion->set_name("hb-top-version");
  _topVersion->set_valign(Gtk::ALIGN_CENTER);
  _topBar->pack_start(*_topVersion, Gtk::PACK_SHRINK);
  return _topBar;
}

void ManagerShell::updateMenus() {
  const AppLanguage language = _context.controller.language();
  const ThemePreference preference = _context.controller.themePreference();
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    bool checked = kLanguages[i] == language;
    if (_languageItems[i]->get_active() != checked) {
      // The toggled handlers call this function and may ask for a new setting, so a mark corrected
      // from code must not reach them.
      _languageHandlers[i].block();
      _languageItems[i]->set_active(checked);
      _languageHandlers[i].unblock();
    }
  }
  for (std::size_t i = 0; i < kAppearances.size(); ++i) {
    bool checked = kAppearances[i] == preference;
    if (_appearanceItems[i]->get_active() != checked) {
      _appearanceHandlers[i].block();
      _appearanceItems[i]->set_active(checked);
      _appearanceHandlers[i].unblock();
    }
  }
  AppLocalizations texts = l10n();
  std::string languageTooltip = texts.t("language") + ": " + kLanguageNames[static_cast<std::size_t>(language)];
  setTooltipIfChanged(*_languageButton, languageTooltip);
  setAccessibleName(*_languageButton, languageTooltip);
  std::size_t appearance = static_cast<std::size_t>(preference);
  std::string appearanceTooltip = texts.t("appearance") + ": " + kAppearanceNames[appearance];
  setTooltipIfChanged(*_appearanceButton, appearanceTooltip);
  setAccessibleName(*_appearanceButton, appearanceTooltip);
  // The button shows the glyph of the current preference, so the choice can be read without
  // opening the menu.
  setGlyphIfChanged(*_appearanceGlyph, glyphIconName(kAppearanceGlyphs[appearance]));
}

void ManagerShell::updateUpdateButton() {
  auto model = updateButtonModel(_context.controller.updateStatus(), _context.controller.updateApplyBlocked(),
                                 _wideUpdateButton);
  // The model carries all that is drawn, including the width class, so an equal one means there is
  // nothing to change. This also covers no model before and none now.
  if (model == _updateModel) return;
  if (!model) {
    _updateHolder->hide();
    _updateProgress->stop();
    _updateModel = std::nullopt;
    return;
  }
  setPlain(*_updateLabel, model->label);
  // In a narrow window the glyph stands alone; the text remains as the button's accessible name.
  _updateLabel->set_visible(model->wide);
  // A model without an icon leaves the previous glyph in place.
  if (!model->icon.empty()) setGlyphIfChanged(*_updateGlyph, glyphIconName(model->icon));
  _updateGlyph->set_visible(!model->progress);
  _updateProgress->set_visible(model->progress);
  if (model->progress) {
    _updateProgress->start();
  } else {
    _updateProgress->stop();
  }
  if (_updateButton->get_sensitive() != model->enabled) _updateButton->set_sensitive(model->enabled);
  // Disabled, the holder lies above the button and takes the pointer, so the tooltip still
  // appears. Enabled, it must lie below, or clicks would not reach the button.
  _updateHolder->set_above_child(!model->enabled);
  setTooltipIfChanged(*_updateHolder, model->tooltip);
  setAccessibleName(*_updateButton, model->label);
  _updateHolder->show();
  // Stored last, because the move empties the local model that the lines above read.
  _updateModel = std::move(model);
}

// --- Status bar ------------------------------------------------------------

Gtk::Widget* ManagerShell::buildStatusBar() {
  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  bar->set_name("hb-status-bar");
  bar->get_style_context()->add_class("hb-status-bar");
  _statusGlyph = makeGlyph("info", false, 16);
  _status = plainLabel();
  _status->set_name("hb-status");
  _status->set_ellipsize(Pango::ELLIPSIZE_END);
  _status->set_single_line_mode(true);
  _statusVersion = plainLabel();
  _statusVersion->set_name("hb-status-version");
  bar->pack_start(*_statusGlyph, Gtk::PACK_SHRINK);
  bar->pack_start(*_status, Gtk::PACK_EXPAND_WIDGET);
  bar->pack_end(*_statusVersion, Gtk::PACK_SHRINK);
  return bar;
}

// --- Updates ---------------------------------------------------------------

void ManagerShell::update() {
  AppControllerView& controller = _context.controller;
  const auto& snapshot = controller.snapshot();
  // Without a snapshot the counter takes 0 as its value. The first real total is then a second
  // value, and counts up from 0 if the counter is on screen.
  _counter->setValue(snapshot ? snapshot->totalEstimatedTokens() : 0);

  const bool busy = controller.busy();
  // The spinner's visibility serves as the record of the last state, so it starts and stops on a
  // change and is not restarted by each notification.
  if (_busy->get_visible() != busy) {
    _busy->set_visible(busy);
    if (busy) {
      _busy->start();
    } else {
      _busy->stop();
    }
  }
  updateUpdateButton();
  updateMenus();
  const std::string version = "v" + controller.appVersion();
  setPlain(*_topVersion, version);
  setPlain(*_statusVersion, version);

  setGlyphIfChanged(*_statusGlyph, glyphIconName(busy ? "sync" : "info"));
  // Outside text: plain text only, on one line.
  const std::string& status = controller.statusMessage();
  setPlain(*_status, oneLine(status));
  // The tooltip gets the original text with its line breaks, so what the single line flattens or
  // cuts off can still be read.
  setTooltipIfChanged(*_status, status);
}

void ManagerShell::retext() {
  retextRail();
  _counter->retext();
  // The menu tooltips are translated too, and updateMenus() is where they are put together.
  updateMenus();
}

// --- Layout ----------------------------------------------------------------

void ManagerShell::applyWidths(int shellWidth, int windowWidth) {
  // The rail goes by the shell's own width, the counter and the update button by the window's.
  setExtended(shellWidth >= kExtendedRailFrom);
  bool counter = windowWidth >= kTokenCounterFrom;
  // Also acts when the flag agrees but the widget does not, so the counter's real visibility ends
  // up as the width demands.
  if (counter != _counterShown || _counter->get_visible() != counter) {
    _counterShown = counter;
    _counter->set_visible(counter);
  }
  bool wide = windowWidth >= kWideUpdateButtonFrom;
  if (wide != _wideUpdateButton) {
    _wideUpdateButton = wide;
    // The width class is part of the button's model, so the comparison there sees a change and
    // shows or hides the label.
    updateUpdateButton();
  }
}

int ManagerShell::railWidth() const {
  if (!_extended) return kCompactRailWidth;
  int minimum = 0, natural = 0;
  _platformBadge->get_preferred_width(minimum, natural);
  // Room for the badge and both insets, within the two limits: a badge 150 wide needs 150 + 12 +
  // 12 = 174. The badge is measured only when extended, since it is hidden in the compact rail.
  return std::clamp(natural + _railContent->get_margin_start() + _railContent->get_margin_end(), kExtendedRailWidth,
                    kExtendedRailMaxWidth);
}

void ManagerShell::get_preferred_width_vfunc(int& minimum, int& natural) const {
  int dividerMinimum = 0, dividerNatural = 0, columnMinimum = 0, columnNatural = 0;
  _railDivider->get_preferred_width(dividerMinimum, dividerNatural);
  _column->get_preferred_width(columnMinimum, columnNatural);
  // Counts the compact rail even while the rail is extended. With the wide one as the minimum, the
  // window could not be narrowed to the point where the rail turns compact.
  minimum = kCompactRailWidth + dividerMinimum + columnMinimum;
  // A natural width may not be below the minimum, hence the larger of the column's two values.
  natural = kExtendedRailWidth + dividerMinimum + std::max(columnMinimum, columnNatural);
}

void ManagerShell::on_size_allocate(Gtk::Allocation& allocation) {
  // The base class handler is not called, as it would lay out the children by its own rules, so
  // the allocation has to be recorded here.
  set_allocation(allocation);
  int windowWidth = allocation.get_width();
  // get_toplevel() returns the topmost widget even when that is no window; the shell's own width
  // is used then.
  if (auto* toplevel = get_toplevel(); toplevel && toplevel->get_is_toplevel() && toplevel != this) {
    windowWidth = toplevel->get_allocated_width();
  }
  // Must come before the rail is measured: it may switch between compact and extended, and
  // railWidth() reads that state.
  guarded([&] { applyWidths(allocation.get_width(), windowWidth); });
  // The rail's width is the breakpoint's, not its content's: decided here
  // from the width given, so it never waits for another layout pass.
  const int height = allocation.get_height();
  int railWidth = std::min(allocation.get_width(), this->railWidth());
  int dividerMinimum = 0, dividerNatural = 0;
  _railDivider->get_preferred_width(dividerMinimum, dividerNatural);
  // The box has no window of its own, so its children are placed from the allocation's origin and
  // not from 0.
  int x = allocation.get_x();
  Gtk::Allocation rail(x, allocation.get_y(), railWidth, height);
  _rail->size_allocate(rail);
  Gtk::Allocation divider(x + railWidth, allocation.get_y(), dividerMinimum, height);
  _railDivider->size_allocate(divider);
  // With 800 given, a rail of 174 and a divider of 1, the column gets 625. It is kept at 1 or
  // more, because a zero or negative width is no valid allocation.
  int rest = std::max(1, allocation.get_width() - railWidth - dividerMinimum);
  Gtk::Allocation column(x + railWidth + dividerMinimum, allocation.get_y(), rest, height);
  _column->size_allocate(column);
}

// The box's own drawing reads the layout its allocation would have made,
// which on_size_allocate replaces: draw the background and the children here.
bool ManagerShell::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto style = get_style_context();
  const int width = get_allocated_width(), height = get_allocated_height();
  // The context's origin is already the widget's corner, so drawing starts at 0, 0 here, unlike
  // the placing of the children above.
  style->render_background(cr, 0, 0, width, height);
  style->render_frame(cr, 0, 0, width, height);
  // Each child is drawn at the place on_size_allocate() gave it; propagate_draw() shifts the
  // context accordingly and skips hidden ones.
  for (Gtk::Widget* child : get_children()) propagate_draw(*child, cr);
  return false;
}

}  // namespace harbright
