/*
 * Builds a page with a searchable strip of profile tabs above a live console for one profile.
 * Controller changes enter through _handleControllerChanged, which refreshes _list and _signature
 * and hands the selected profile to _stream. The stream's buffer feeds _view; the page redraws
 * through fullRebuild, or through the cheaper path in rebuild when only the console moved.
 * _changed carries the result of the signature comparison between these calls. The selection is
 * kept as a name and looked up in the current _list. Work put off to a later frame checks _life
 * and _mounted before it touches the page.
 */
#include "features/activity/activity_page.h"

#include <algorithm>
#include <cmath>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "app/presence_table.h"
#include "core/text/text.h"
#include "utils/console_stream_pacing.h"
#include "widgets/accessible_description.h"
#include "widgets/plain_label.h"
#include "widgets/presence_status_style.h"
#include "widgets/width_clamp.h"

namespace harbright {

namespace {

// Both parameters are taken by value, so the coroutine frame owns them while it is suspended and
// the caller's profile may go away meanwhile.
Task<void> saveIgnoringFailure(ActivityPreferenceService preferences, std::string name) {
  Task<void> saving = preferences.saveLastProfileName(std::move(name));
  co_await settle(std::move(saving));
}

// A tab's name, asking for the width of its text in bold whatever weight
// it is drawn in: a tab is as wide selected (bold) as not, and its name is
// never cut by its own weight.
class TabNameLabel : public Gtk::Label {
 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Label::get_preferred_width_vfunc(minimum, natural);
    // Creating a Pango layout is not a const operation in gtkmm, but this vfunc is const; the
    // label itself is not changed.
    auto* self = const_cast<TabNameLabel*>(this);
    auto layout = self->create_pango_layout(get_text());
    Pango::FontDescription font = self->get_style_context()->get_font(get_state_flags());
    font.set_weight(Pango::WEIGHT_BOLD);
    layout->set_font_description(font);
    int width = 0, height = 0;
    layout->get_pixel_size(width, height);
    // Only the natural width grows, so the label can still be ellipsized down to its minimum. With
    // minimum 20, natural 90 and a bold text of 97 pixels, the tab asks for 97.
    natural = std::max({natural, minimum, width});
  }
};

}  // namespace

// --- Profile list ----------------------------------------------------------

std::vector<TunnelProfile> ActivityPage::_profiles(const AppControllerView& controller) {
  // Gives the snapshot's profiles without blank names or duplicates, sorted by lower-cased name.
  // Without a snapshot the list is empty.
  std::vector<TunnelProfile> out;
  const auto& snapshot = controller.snapshot();
  if (!snapshot) return out;
  std::map<std::string, std::size_t> byName;
  for (const auto& profile : snapshot->tunnelProfiles()) {
    std::string name = text::trim(profile.name());
    if (name.empty()) continue;
    // A repeated trimmed name replaces the earlier profile in its slot, so the last one wins: "b",
    // "a", "b" leaves the second "b" and "a". The lookup is case-sensitive, so "A" and "a" both
    // stay.
    if (auto it = byName.find(name); it != byName.end()) {
      out[it->second] = profile;
    } else {
      byName.emplace(name, out.size());
      out.push_back(profile);
    }
  }
  // Keys are lower-cased once per profile rather than in each comparison. The stable sort keeps
  // names that differ only in case in the order they had in out.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(text::toLower(text::trim(out[i].name())), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TunnelProfile> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in keys, so no profile is read after it has been moved from.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(out[index]));
  return sorted;
}

// Collects the fields whose change calls for a full rebuild. The entries follow the sorted list,
// so an added, removed or moved profile makes the signature differ as well.
ActivityPage::Signature ActivityPage::_uiSignature(const std::vector<TunnelProfile>& profiles) {
  Signature out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) {
    out.push_back(ProfileSignature{p.name(), p.state(), p.presenceState(), p.pid(), p.lastMessage(),
                                   p.lastAiActivityAt(), p.aiClientName()});
  }
  return out;
}

// Keeps the profiles whose name contains the query, ignoring case and blanks around the query. A
// query of blanks alone keeps them all, and the order of the list is preserved.
std::vector<TunnelProfile> ActivityPage::_filteredProfiles(const std::vector<TunnelProfile>& profiles,
                                                           const std::string& query) {
  std::string needle = text::toLower(text::trim(query));
  if (needle.empty()) return profiles;
  std::vector<TunnelProfile> out;
  for (const auto& p : profiles) {
    if (text::toLower(p.name()).find(needle) != std::string::npos) out.push_back(p);
  }
  return out;
}

// --- ProfileTab ------------------------------------------------------------

ActivityPage::ProfileTab::ProfileTab(ActivityPage& page, const TunnelProfile& profile)
    : _page(page), _name(profile.name()) {
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("hb-activity-tab");
  auto* clamp = Gtk::make_managed<WidthClamp>(kTabMinWidth, kTabMaxWidth);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  _glyph = makeGlyph("power-off", false, 20);
  _glyph->set_valign(Gtk::ALIGN_CENTER);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  _title = Gtk::make_managed<TabNameLabel>();
  _title->set_use_markup(false);
  _title->set_use_underline(false);
  _title->set_xalign(0);
  _title->set_single_line_mode(true);
  _title->set_ellipsize(Pango::ELLIPSIZE_END);
  _status = oneLineLabel({"hb-tnum"});
  _activity = Gtk::make_managed<ProfileLastActivityInline>(
      ProfileLastActivityInline::Fields{profile.lastAiActivityAt()}, page._context.clock.wallNow());
  column->pack_start(*_title, Gtk::PACK_SHRINK);
  column->pack_start(*_status, Gtk::PACK_SHRINK);
  column->pack_start(*_activity, Gtk::PACK_SHRINK);
  row->pack_start(*_glyph, Gtk::PACK_SHRINK);
  row->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  clamp->add(*row);
  add(*clamp);
  clamp->show_all();
  // The tab keeps only the name, because _list is replaced on controller changes. The lookup
  // returns a copy, so the profile passed on does not point into _list, and a name that is gone
  // does nothing.
  signal_clicked().connect([this] {
    if (_selected) return;
    if (auto profile = _page._profileByName(_name)) _page._selectProfile(*profile);
  });
}

// Brings an existing tab in line with its profile. The queue length counts only for the selected
// tab, because the one console stream belongs to that profile.
void ActivityPage::ProfileTab::update(const TunnelProfile& profile, bool selected, std::size_t queued) {
  TunnelPresenceState presence = profile.presenceState();
  bool streaming = selected && queued > 0;
  bool catchingUp = streaming && consoleStreamPacingFor(queued).catchingUp();
  swapClass(*this, _presenceClass, presenceCssClass(presence));
  setClass(*this, "hb-selected", selected);
  _selected = selected;
  std::string glyph = streaming ? "equalizer" : presenceRow(presence).tabGlyph;
  if (glyph != _glyphName) {
    _glyph->set_from_icon_name(glyphIconName(glyph), Gtk::ICON_SIZE_BUTTON);
    _glyphName = glyph;
  }
  // Glyph and status in the presence colour, or the primary one while streaming.
  std::string colour = streaming ? "hb-primary-text" : "hb-presence-text";
  // Both widgets are swapped from the same old class. _colourClass is therefore updated only after
  // the loop; otherwise the second widget would no longer know which class to drop.
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{_glyph, _status}) {
    std::string current = _colourClass;
    swapClass(*widget, current, colour);
  }
  _colourClass = colour;
  // The colour class alone does not say which presence applies, so the current presence class is
  // set on both widgets and those of all other states are taken off.
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{_glyph, _status}) {
    setClass(*widget, presenceCssClass(presence), true);
    for (const auto& other : kPresenceRows) {
      if (other.state != presence) setClass(*widget, presenceCssClass(other.state), false);
    }
  }
  setPlain(*_title, profile.name());
  setClass(*_title, "hb-bold", selected);
  std::string status = profile.presenceStatusText();
  // catchingUp implies streaming, so it has to be tested first, or the backlog would never be
  // shown.
  if (catchingUp) {
    status += " · catching up " + compactConsoleBacklog(queued);
  } else if (streaming) {
    status += " · streaming";
  }
  setPlain(*_status, status);
  _activity->update({profile.lastAiActivityAt()}, _page._context.clock.wallNow());
  // The tab is a button: its labels reach assistive technology only here.
  setAccessibleDescription(*this, _status->get_text() + ", " + _activity->labelText().get_text());
  // GTK takes only valid UTF-8, so the name is decoded before it is used. The tooltip also serves
  // as the record of the last name set, and the accessible name changes along with it.
  std::string name = text::decodeLenient(profile.name());
  if (get_tooltip_text() != name) {
    set_tooltip_text(name);
    if (auto accessible = get_accessible()) accessible->set_name(name);
  }
}

// --- ActivityPage ----------------------------------------------------------

ActivityPage::ActivityPage(UiContext& context) : ActivityPage(context, Options{}) {}

ActivityPage::ActivityPage(UiContext& context, Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16),
      _context(context),
      _options(std::move(options)),
      _preferences(AppPaths::current()),
      _stream(std::make_unique<ConsoleStream>(ConsoleVariant::activity, context.controller, *this,
                                              _options.frames ? *_options.frames : ownFrames(), context.clock)),
      _view(_stream->buffer(), context.theme, _stream->inset(), _options.frames ? _options.frames : &ownFrames()),
      _tabBatches(kTabsAtOnce, [this] { fullRebuild(); }) {
  set_name("hb-page-activity");
  set_border_width(24);
  // Without a scheduler in the options, the initialisers above have already called ownFrames, so
  // _ownFrames is set by now.
  _frames = _options.frames ? _options.frames : _ownFrames.get();

  _clearViewButton = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "cleaning"});
  _header = Gtk::make_managed<SectionHeader>(SectionHeader::Fields{.actions = {_clearViewButton}});

  // The search card.
  auto* searchColumn = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  _searchRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  _search = Gtk::make_managed<Gtk::SearchEntry>();
  _search->get_style_context()->add_class("hb-field");
  _search->set_icon_from_icon_name(glyphIconName("search"), Gtk::ENTRY_ICON_PRIMARY);
  _counter = oneLineLabel({"hb-muted", "hb-tnum"});
  _searchRow->pack_start(*_search, Gtk::PACK_EXPAND_WIDGET);
  _searchRow->pack_start(*_counter, Gtk::PACK_SHRINK);
  _tabBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  _tabBox->set_margin_bottom(8);
  // The bar stays visible and can be dragged.
  _tabScroller.set_policy(Gtk::POLICY_ALWAYS, Gtk::POLICY_NEVER);
  _tabScroller.set_overlay_scrolling(false);
  _tabScroller.add(*_tabBox);
  // fullRebuild alone decides whether the strip is visible; a show_all from a parent must not
  // reveal it. Since show_all now skips the strip, its box and viewport are shown one by one.
  _tabScroller.set_no_show_all(true);
  _tabBox->show();
  // A box cannot scroll by itself, so GTK wraps it in a viewport on adding, and the scroller's
  // child is that viewport, not _tabBox.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(_tabScroller.get_child())) {
    // The strip scrolls rather than squeezing its tabs below their widths.
    viewport->property_hscroll_policy() = Gtk::SCROLL_NATURAL;
    viewport->show();
  }
  _tabBatches.watch(_tabScroller.get_hadjustment());
  _noMatch = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* searchOff = makeGlyph("search-off", false, 18);
  searchOff->get_style_context()->add_class("hb-muted");
  _noMatchText = oneLineLabel({"hb-muted"});
  _noMatch->pack_start(*searchOff, Gtk::PACK_SHRINK);
  _noMatch->pack_start(*_noMatchText, Gtk::PACK_EXPAND_WIDGET);
  // The order matters: show_all has no effect on a widget once its no-show-all flag is set. The
  // children are made visible first, then the flag leaves the row's own visibility to fullRebuild.
  _noMatch->show_all();
  _noMatch->set_no_show_all(true);
  _noMatch->hide();
  _noProfile = oneLineLabel({"hb-muted"});
  _noProfile->set_no_show_all(true);
  _searchRow->show_all();
  _searchRow->set_no_show_all(true);
  searchColumn->pack_start(*_searchRow, Gtk::PACK_SHRINK);
  searchColumn->pack_start(_tabScroller, Gtk::PACK_SHRINK);
  searchColumn->pack_start(*_noMatch, Gtk::PACK_SHRINK);
  searchColumn->pack_start(*_noProfile, Gtk::PACK_SHRINK);
  searchColumn->show();
  auto* searchCard = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{searchColumn, SurfaceCard::kDefaultInset});

  // The console card, without inset.
  _consoleBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // updateConsoleCard shows either the view or the empty panel, so neither may be revealed by a
  // show_all.
  _view.set_no_show_all(true);
  _view.textView().show();
  _view.setOnScroll(
      [this](double value, double upper, double pageSize) { _stream->handleScroll(value, upper, pageSize); });
  _consoleEmpty = Gtk::make_managed<EmptyPanel>(EmptyPanel::Fields{.icon = "hub"});
  _consoleEmpty->show_all();
  _consoleEmpty->set_no_show_all(true);
  _consoleBox->pack_start(_view, Gtk::PACK_EXPAND_WIDGET);
  _consoleBox->pack_start(*_consoleEmpty, Gtk::PACK_EXPAND_WIDGET);
  _consoleBox->show();
  auto* consoleCard = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{_consoleBox, Inset::all(0)});

  pack_start(*_header, Gtk::PACK_SHRINK);
  pack_start(*searchCard, Gtk::PACK_SHRINK);
  pack_start(*consoleCard, Gtk::PACK_EXPAND_WIDGET);
  _header->show_all();
  searchCard->show();
  consoleCard->show();

  _searchChanged = _search->signal_changed().connect([this] { onSearchChanged(); });

  // The list and its signature are taken before listening, so that the first notification is
  // compared with what the page shows. The initial profile is selected without a rebuild of its
  // own, and the fullRebuild after it creates the tabs that the deferred reveal will look for.
  _list = _profiles(_context.controller);
  _signature = _uiSignature(_list);
  _controllerSubscription = _context.controller.addListener(guardedSlot([this] { _handleControllerChanged(); }));
  _loadInitialProfile();
  fullRebuild();
  _languageSubscription = AppLocalizations::languageChanges().listen(
      guardedSlot([this](const AppLocalizations&) { fullRebuild(); }));
}

// Deferred frame callbacks are made harmless first, then the sources that could call back into the
// page are cut off. The tick callback captures this, so a scroll still running has to be removed
// here. The scroll handler is cleared because it uses _stream.
ActivityPage::~ActivityPage() {
  _mounted = false;
  _life.dispose();
  _searchChanged.disconnect();
  _controllerSubscription.cancel();
  _languageSubscription.cancel();
  if (_scrollTick && _tabScroller.gobj()) _tabScroller.remove_tick_callback(_scrollTick);
  _stream->dispose();
  _view.setOnScroll({});
}

// Creates the scheduler on first use, and later calls return the same one, so the stream and the
// view share it. The constructor calls this from its initialiser list, so _ownFrames must be
// initialised before _stream and _view.
FrameScheduler& ActivityPage::ownFrames() {
  if (!_ownFrames) _ownFrames = std::make_unique<WidgetFrameScheduler>(*this);
  return *_ownFrames;
}

// Compares names exactly as the profiles carry them, blanks included, and returns a copy that
// outlives a change of _list.
std::optional<TunnelProfile> ActivityPage::_profileByName(const std::string& name) const {
  for (const auto& p : _list) {
    if (p.name() == name) return p;
  }
  return std::nullopt;
}

std::optional<TunnelProfile> ActivityPage::currentProfile() const {
  if (!_selectedProfileName) return std::nullopt;
  return _profileByName(*_selectedProfileName);
}

// Falls back to the first profile when nothing is selected or the selected name has left the list.
// It does not change the selection; fullRebuild arranges that for the next frame.
std::optional<TunnelProfile> ActivityPage::shownProfile() const {
  if (auto selected = currentProfile()) return selected;
  if (!_list.empty()) return _list.front();
  return std::nullopt;
}

// Null when the profile has no tab, which happens when the search filters it out or it lies beyond
// the current batch.
ActivityPage::ProfileTab* ActivityPage::tab(const std::string& name) {
  auto it = _tabs.find(name);
  return it == _tabs.end() ? nullptr : it->second;
}

void ActivityPage::_loadInitialProfile() {
  if (_list.empty()) return;
  std::optional<std::string> remembered = _preferences.loadLastProfileNameSync();
  std::optional<TunnelProfile> chosen;
  // The file holds the name trimmed; the list's names may carry blanks.
  if (remembered) {
    for (const auto& p : _list) {
      if (text::trim(p.name()) == *remembered) {
        chosen = p;
        break;
      }
    }
  }
  // A remembered name that is no longer in the list falls back to the first profile. The
  // constructor rebuilds right after this, hence no notification.
  _selectProfile(chosen ? *chosen : _list.front(), false);
}

// Makes the profile the selected one. The stream is reloaded before the rebuild, so that the tabs
// and the console card read the queue and buffer of the new profile rather than the previous one.
void ActivityPage::_selectProfile(const TunnelProfile& profile, bool notify) {
  std::optional<std::string> previous = _selectedProfileName;
  _selectedProfileName = profile.name();
  // Selecting the same name again reloads the stream but saves nothing. On the first selection
  // previous is empty, so the name is saved even if it was just loaded.
  if (previous != profile.name()) spawn(saveIgnoringFailure(_preferences, profile.name()));
  _stream->reload(profile, false);
  if (notify) fullRebuild();
  _revealProfileTab(profile.name());
}

void ActivityPage::_clearView() {
  if (auto shown = shownProfile()) _stream->clearView(*shown);
}

void ActivityPage::_handleControllerChanged() {
  if (!_mounted) return;
  // The list is replaced even when the signature stays equal, since profiles may differ in fields
  // the signature leaves out.
  _list = _profiles(_context.controller);
  Signature next = _uiSignature(_list);
  bool changed = next != _signature;
  if (changed) _signature = std::move(next);
  if (_list.empty()) {
    _stream->abandonNativeTail();
    // With no selection, an empty buffer and an unchanged signature the page already shows its
    // empty state, so repeated notifications cause no redraw.
    if (!_selectedProfileName && _stream->buffer().empty() && !changed) return;
    _stream->reset();
    _selectedProfileName.reset();
    fullRebuild();
    return;
  }
  std::optional<TunnelProfile> selected = currentProfile();
  // The selected profile was removed or renamed, or none was selected yet. Selecting another one
  // reloads the stream, so the change need not be passed to it as well.
  if (!selected) {
    _selectProfile(_list.front());
    return;
  }
  // Set before the stream runs, because the stream may call back into rebuild or
  // rebuildOnSignature. Either one then does the full rebuild and clears the flag, and the check
  // below does not repeat it.
  _changed = changed;
  _stream->handleControllerChanged(*selected);
  // The stream may have shown its change without asking for the page's.
  if (_changed) fullRebuild();
}

void ActivityPage::rebuildOnSignature() {
  if (_changed) fullRebuild();
}

// Redraws after console progress. A pending signature change needs the full rebuild; otherwise the
// other tabs and the header are left alone, which keeps frequent calls cheap.
void ActivityPage::rebuild() {
  if (_changed) {
    fullRebuild();
    return;
  }
  // While the console streams only its tab and card change.
  std::optional<TunnelProfile> shown = shownProfile();
  if (shown) {
    // The shown profile may have no tab while a search hides it; its console card is still
    // updated.
    if (ProfileTab* selected = tab(shown->name())) selected->update(*shown, true, _stream->queueLength());
  }
  updateConsoleCard(shown);
}

void ActivityPage::jumpToEnd() { _view.jumpToEnd(); }

void ActivityPage::fullRebuild() {
  // Cleared at the start, so that whoever checks the flag afterwards does not rebuild a second
  // time for the same change.
  _changed = false;
  AppLocalizations texts = _context.localizations();
  std::optional<TunnelProfile> shown = shownProfile();
  // Selecting right here could re-enter this method, as _selectProfile can call fullRebuild.
  // Several rebuilds before the frame may queue several callbacks; the first one selects, and the
  // rest find a current profile and return.
  if (shown && !currentProfile()) {
    // Shown before it is chosen; chosen after the frame.
    Lifetime life = _life.lifetime();
    _frames->afterNextFrame([this, life] {
      if (!life.alive() || !_mounted || currentProfile() || _list.empty()) return;
      _selectProfile(_list.front());
    });
  }
  std::function<void()> clear;
  if (shown) clear = [this] { _clearView(); };
  _clearViewButton->update({.label = texts.t("clearView"), .icon = "cleaning", .onPressed = std::move(clear)});
  _header->update(
      {.title = texts.t("activity"), .subtitle = texts.t("activitySubtitle"), .actions = {_clearViewButton}});

  bool any = !_list.empty();
  if (_searchRow->get_visible() != any) _searchRow->set_visible(any);
  // The label must be visible exactly when there are no profiles, so visibility equal to any is
  // the wrong state and gets flipped.
  if (_noProfile->get_visible() == any) _noProfile->set_visible(!any);
  setPlain(*_noProfile, texts.t("noProfileAvailable"));
  std::string hint = texts.t("searchProjects");
  if (_search->get_placeholder_text() != hint) {
    _search->set_placeholder_text(hint);
    if (auto accessible = _search->get_accessible()) accessible->set_name(hint);
  }
  std::string clearTip = texts.t("clearSearch");
  if (_search->get_icon_tooltip_text(Gtk::ENTRY_ICON_SECONDARY) != clearTip) {
    _search->set_icon_tooltip_text(clearTip, Gtk::ENTRY_ICON_SECONDARY);
  }
  std::vector<TunnelProfile> filtered = _filteredProfiles(_list, _searchQuery);
  if (!_searchQuery.empty()) {
    setPlain(*_counter, texts.t("visibleProjectsCount", {{"visible", std::to_string(filtered.size())},
                                                         {"total", std::to_string(_list.size())}}));
  } else {
    setPlain(*_counter, texts.t("projectsCount", {{"count", std::to_string(_list.size())}}));
  }
  // At most one of the strip, the no-match row and the no-profile label is visible. With 5
  // profiles and a query that matches none, any is true, strip false and noMatch true.
  bool strip = any && !filtered.empty();
  bool noMatch = any && filtered.empty();
  if (_tabScroller.get_visible() != strip) _tabScroller.set_visible(strip);
  if (_noMatch->get_visible() != noMatch) _noMatch->set_visible(noMatch);
  if (noMatch) setPlain(*_noMatchText, texts.t("noProjectsMatch", {{"query", text::trim(_searchQuery)}}));
  updateTabs(filtered, shown);
  updateConsoleCard(shown);
}

// Reuses tabs by profile name, creates the missing ones and deletes the rest, so that a rebuild
// keeps existing widgets. Only the first limit profiles of the filtered list get a tab.
void ActivityPage::updateTabs(const std::vector<TunnelProfile>& filtered, const std::optional<TunnelProfile>& shown) {
  std::map<std::string, ProfileTab*> kept;
  std::vector<ProfileTab*> order;
  // The shown profile always has its tab.
  std::size_t limit = _tabBatches.limit();
  for (std::size_t i = 0; shown && i < filtered.size(); ++i) {
    if (filtered[i].name() == shown->name()) {
      // With a batch limit of 20 and the shown profile at index 34, the limit becomes 35, so the
      // tabs before it are created too and the order has no gap.
      limit = std::max(limit, i + 1);
      break;
    }
  }
  _tabBatches.setMore(filtered.size() > limit);
  order.reserve(std::min(filtered.size(), limit));
  for (const auto& profile : filtered) {
    if (order.size() >= limit) break;
    bool selected = shown && shown->name() == profile.name();
    std::size_t queued = selected ? _stream->queueLength() : 0;
    ProfileTab* tab = nullptr;
    if (auto it = _tabs.find(profile.name()); it != _tabs.end()) {
      tab = it->second;
      // Taking reused tabs out of _tabs leaves there only those without a profile in this pass,
      // which the loop further down removes.
      _tabs.erase(it);
    } else {
      tab = Gtk::make_managed<ProfileTab>(*this, profile);
      _tabBox->pack_start(*tab, Gtk::PACK_SHRINK);
      tab->show();
    }
    tab->update(profile, selected, queued);
    kept.emplace(profile.name(), tab);
    order.push_back(tab);
  }
  for (auto& [name, tab] : _tabs) {
    _tabBox->remove(*tab);
    delete tab;
  }
  _tabs = std::move(kept);
  // New tabs are packed at the end, so "b" joining "a" and "c" first stands as a, c, b and has to
  // be moved. An unchanged sequence skips the reordering.
  if (order != _order) {
    for (std::size_t i = 0; i < order.size(); ++i) _tabBox->reorder_child(*order[i], static_cast<int>(i));
    _order = std::move(order);
  }
}

// Shows the console once the shown profile has text in the buffer, and otherwise an empty panel
// that says either that there is no profile or that its output is awaited.
void ActivityPage::updateConsoleCard(const std::optional<TunnelProfile>& shown) {
  AppLocalizations texts = _context.localizations();
  bool showView = shown && !_stream->buffer().empty();
  if (!shown) {
    _consoleEmpty->update(
        {.icon = "hub", .title = texts.t("noProfileAvailable"), .message = texts.t("createProfileBeforeLog")});
  } else if (!showView) {
    _consoleEmpty->update({.icon = "terminal",
                           .title = texts.t("waitingForProfile", {{"profile", shown->name()}}),
                           .message = texts.t("waitingForProfileDetail")});
  }
  if (_consoleEmpty->get_visible() == showView) _consoleEmpty->set_visible(!showView);
  if (_view.get_visible() != showView) _view.set_visible(showView);
  _view.sync();
}

void ActivityPage::onSearchChanged() {
  std::string query = _search->get_text();
  if (query == _searchQuery) return;
  _searchQuery = std::move(query);
  fullRebuild();
  // Checked after the rebuild, which decides whether the strip is visible. The results of a new
  // query are read from the start, wherever the strip stood before.
  if (_tabScroller.get_visible()) {
    auto adjustment = _tabScroller.get_hadjustment();
    adjustment->set_value(adjustment->get_lower());
  }
}

// Scrolls the strip so that the named tab is centred. It waits for the next frame because a tab
// just created has no allocation yet, and looks the tab up again by name since it may be gone by
// then.
void ActivityPage::_revealProfileTab(const std::string& name) {
  Lifetime life = _life.lifetime();
  _frames->afterNextFrame([this, life, name] {
    if (!life.alive() || !_mounted) return;
    ProfileTab* shown = tab(name);
    if (!shown || !_tabScroller.get_visible()) return;
    Gtk::Allocation box = _tabBox->get_allocation();
    Gtk::Allocation at = shown->get_allocation();
    auto adjustment = _tabScroller.get_hadjustment();
    double page = adjustment->get_page_size();
    double centre = (at.get_x() - box.get_x()) + at.get_width() / 2.0;
    // With a 600 pixel page and an upper end of 1400, a tab centred at 900 gives 600, while one
    // centred at 100 gives -200 and is held at 0. The inner max keeps the bounds in order when the
    // strip is narrower than the page, as std::clamp requires.
    double target = std::clamp(centre - page / 2.0, adjustment->get_lower(),
                               std::max(adjustment->get_lower(), adjustment->get_upper() - page));
    scrollStripTo(target, kRevealMs);
  });
}

void ActivityPage::scrollStripTo(double target, int durationMs) {
  auto adjustment = _tabScroller.get_hadjustment();
  if (_options.animateScroll) {
    _options.animateScroll(*adjustment.get(), target, durationMs);
    return;
  }
  // A scroll still under way is stopped first, or two callbacks would set the same adjustment in
  // turn.
  if (_scrollTick) {
    _tabScroller.remove_tick_callback(_scrollTick);
    _scrollTick = 0;
  }
  double from = adjustment->get_value();
  // Less than half a pixel is not worth animating, and a page that is not realized has no frame
  // clock to drive the ticks.
  if (std::abs(from - target) < 0.5 || !get_realized()) {
    adjustment->set_value(target);
    return;
  }
  // Holds the time of the first tick, with -1 for not started. It is shared because the lambda is
  // not mutable and its copies must see the same start.
  auto start = std::make_shared<gint64>(-1);
  _scrollTick = _tabScroller.add_tick_callback(
      [this, adjustment, from, target, durationMs, start](const Glib::RefPtr<Gdk::FrameClock>& clock) {
        gint64 now = clock->get_frame_time();
        if (*start < 0) *start = now;
        // Frame times are in microseconds. For 200 ms, after 100000 of them t is 0.5 and eased is
        // 0.875, so a scroll from 0 to 400 stands at 350.
        double t = std::min(1.0, (now - *start) / (durationMs * 1000.0));
        double eased = 1.0 - std::pow(1.0 - t, 3.0);  // ease-out
        adjustment->set_value(from + (target - from) * eased);
        if (t < 1.0) return true;
        // Returning false makes GTK drop the callback, so the id is cleared to keep the destructor
        // or the next scroll from removing it again.
        _scrollTick = 0;
        return false;
      });
}

}  // namespace harbright
