/*
 * Builds the tunnel profiles page: in a wide window a list beside a detail card with a live
 * console, in a narrow one a column of expandable cards. A controller notification is reduced to a
 * signature of displayed values; when that differs from the last one, the page's update() pushes
 * the current snapshot down through the children, which change in place. The page holds the
 * selected name, so the selection outlasts either layout. The width is judged during size
 * allocation, but the layout is swapped later from an idle handler. The wide layout holds the
 * console's stream, which needs the page's frame scheduler and so must be torn down before it.
 */
#include "features/profiles/profiles_page.h"

#include <algorithm>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "utils/console_stream_pacing.h"
#include "widgets/accessible_description.h"
#include "widgets/plain_label.h"
#include "widgets/presence_status_style.h"

namespace harbright {

namespace {

// Moves a widget from one presence class to another.
void setPresenceClass(Gtk::Widget& widget, std::string& current, TunnelPresenceState presence) {
  swapClass(widget, current, presenceCssClass(presence));
}

// Changes the icon only when its name differs. The pixel size is read first and set again
// afterwards, so the glyph keeps its size whatever the change of icon does to it.
void setGlyph(Gtk::Image& image, const std::string& name) {
  std::string icon = glyphIconName(name);
  if (image.property_icon_name().get_value() == icon) return;
  int pixels = image.get_pixel_size();
  image.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  image.set_pixel_size(pixels);
}

// Works by Unicode character rather than by byte, so "é" becomes "É". The value has to be valid
// UTF-8.
std::string upper(const std::string& value) { return Glib::ustring(value).uppercase(); }

// The caller gets nothing back, so a button handler that uses this cannot learn how the task
// ended.
void run(Task<void> task) { spawn(std::move(task)); }

// The presence avatar: the glyph in the colour on the colour at 16 %.
Gtk::Box* avatar(Gtk::Image*& glyph, int size) {
  // The glyph pointer is an output: the caller keeps it to change the icon later, while the
  // returned managed box belongs to the container it is packed into.
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  box->get_style_context()->add_class("hb-avatar");
  box->set_size_request(size, size);
  box->set_valign(Gtk::ALIGN_CENTER);
  // The glyph takes half the avatar, so a size of 36 gives 18 pixels. The icon is a placeholder
  // until the owner's first update.
  glyph = makeGlyph("power-off", false, size / 2);
  glyph->set_halign(Gtk::ALIGN_CENTER);
  glyph->set_valign(Gtk::ALIGN_CENTER);
  box->pack_start(*glyph, Gtk::PACK_EXPAND_WIDGET);
  return box;
}

}  // namespace

// --- Signature -------------------------------------------------------------

ProfilesPage::Signature ProfilesPage::_uiSignature(const AppControllerView& controller) {
  // handleControllerChanged() compares this value with the last one to decide whether to update
  // the page, so a value not copied here does not bring an update by itself. Without a snapshot
  // only the busy flag is filled.
  Signature out;
  out.busy = controller.busy();
  const auto& snapshot = controller.snapshot();
  if (!snapshot) return out;
  // No error and an empty error become the same value, so a change between the two does not
  // refresh the page.
  out.discoveryError = snapshot->discoveryError().value_or("");
  out.profiles.reserve(snapshot->tunnelProfiles().size());
  for (const auto& p : snapshot->tunnelProfiles()) {
    // Both busy sources are recorded, the profile's own flag and the controller's, because
    // ProfileActions::update() tests both before it allows editing.
    out.profiles.push_back(ProfileSignature{p.name(), p.state(), p.presenceState(), p.pid(), p.isBusy(),
                                            controller.isProfileBusy(p), p.lastMessage(), p.lastAiActivityAt(),
                                            p.aiClientName(), p.rawYaml()});
  }
  return out;
}

// --- ProfileActions --------------------------------------------------------

ProfilesPage::ProfileActions::ProfileActions(ProfilesPage& page, bool compact)
    : WrapRow(8), _page(page), _compact(compact) {
  // Buttons start without text or handler; update() supplies both, so a new row of actions needs
  // an update before it is usable.
  auto make = [](const char* icon, bool filled = false) {
    return Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = icon, .filled = filled});
  };
  _doctor = make("health-and-safety");
  _config = make("tune");
  _yaml = make("code");
  // The compact variant has no such button, which is why update() tests the pointer before using
  // it.
  if (!compact) _openFile = make("document");
  _openUi = make("public");
  _start = make("play", true);
  _stop = make("stop");
  _restart = make("restart");
  for (AppActionButton* button : buttons()) add(*button);
  show_all();
}

// The order here is the order on screen, since the constructor adds the buttons as listed. The
// compact variant has seven, with the UI button last; the full one has eight.
std::vector<AppActionButton*> ProfilesPage::ProfileActions::buttons() const {
  if (_compact) return {_doctor, _config, _yaml, _start, _stop, _restart, _openUi};
  return {_doctor, _config, _yaml, _openFile, _openUi, _start, _stop, _restart};
}

void ProfilesPage::ProfileActions::update(const TunnelProfile& profile) {
  // The handlers below capture this object and read _profile when clicked, so they act on the
  // profile given last. The copy is needed because the argument may be gone by then.
  _profile = profile;
  AppControllerView& controller = _page._context.controller;
  AppLocalizations texts = _page._context.localizations();
  const TunnelProfile& p = *_profile;
  // A set busy key means an operation on the profile is under way.
  bool editable = !controller.busy() && !p.isBusy() && !controller.isProfileBusy(p);
  bool canStart = controller.canStartProfile(p);
  bool canStop = controller.canStopProfile(p);
  bool canRestart = controller.canRestartProfile(p);
  bool ready = p.state() == TunnelProfileState::ready;
  // An action that is not allowed is passed on as an empty function, so the button is left with
  // nothing to run.
  auto when = [](bool enabled, std::function<void()> action) { return enabled ? action : std::function<void()>(); };
  // A tooltip explains why a button is unavailable. It is given only in the full variant and only
  // while the button is disabled; otherwise the result is empty.
  auto tip = [&](bool disabled, const char* key) {
    return !_compact && disabled ? std::optional(texts.t(key)) : std::nullopt;
  };
  _doctor->update({.label = texts.t("doctor"), .icon = "health-and-safety", .onPressed = when(editable, [this] {
                                                                              _page.doctor(*_profile);
                                                                            })});
  _config->update({.label = texts.t("editConfig"), .icon = "tune", .onPressed = when(editable, [this] {
                                                                     _page.editConfig(*_profile);
                                                                   })});
  _yaml->update({.label = _compact ? std::string("YAML") : texts.t("editYaml"),
                 .icon = "code",
                 .onPressed = when(editable, [this] { _page.editYaml(*_profile); })});
  // Opening the file is not tied to the busy state: its handler is set on each update, unlike
  // those of the editing buttons.
  if (_openFile) {
    _openFile->update({.label = texts.t("openFile"), .icon = "document", .onPressed = [this] {
                         run(_page._context.controller.openProfileFile(*_profile));
                       }});
  }
  // This depends on a health address alone, so the UI can be opened while an operation is under
  // way.
  _openUi->update({.label = texts.t("openUi"),
                   .icon = "public",
                   .onPressed = when(!p.healthAddress().empty(),
                                     [this] { run(_page._context.controller.openProfileUi(*_profile)); }),
                   .external = true});
  // When starting is refused, a ready profile is reported as already running; in other states the
  // reason given is that it is busy.
  _start->update({.label = texts.t("start"),
                  .icon = "play",
                  .onPressed = when(canStart, [this] { run(_page._context.controller.startProfile(*_profile)); }),
                  .filled = true,
                  .tooltip = tip(!canStart, ready ? "tunnelAlreadyRunning" : "startUnavailableBusy")});
  // Picks the reason shown if stopping is refused. A ready profile gives the busy text, one that
  // is not ready and has no pid counts as already stopped, and one that is not ready but has a pid
  // gives the busy text again.
  const char* stopTip = ready ? "profileBusyControlUnavailable"
                              : (!p.pid() ? "tunnelAlreadyStopped" : "profileBusyControlUnavailable");
  _stop->update({.label = texts.t("stop"),
                 .icon = "stop",
                 .onPressed = when(canStop, [this] { run(_page._context.controller.stopProfile(*_profile)); }),
                 .tooltip = tip(!canStop, stopTip)});
  // There is one reason for a refused restart, whatever the state: it needs a ready profile.
  _restart->update({.label = texts.t("restart"),
                    .icon = "restart",
                    .onPressed = when(canRestart, [this] { run(_page._context.controller.restartProfile(*_profile)); }),
                    .tooltip = tip(!canRestart, "profileRestartReadyOnly")});
}

// --- ControlBanner ---------------------------------------------------------

ProfilesPage::ControlBanner::ControlBanner() {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* glyph = makeGlyph("lock-open", false, 20);
  glyph->set_valign(Gtk::ALIGN_CENTER);
  _label = plainLabel();
  _label->set_line_wrap(true);
  // Breaks between words where possible and inside a word when it is too long for the line, so a
  // long translation cannot force the page wider.
  _label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _badge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{.label = "", .icon = "lock-open", .highlighted = true});
  _badge->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*glyph, Gtk::PACK_SHRINK);
  row->pack_start(*_label, Gtk::PACK_EXPAND_WIDGET);
  row->pack_start(*_badge, Gtk::PACK_SHRINK);
  row->show_all();
  // The base class has to be named here, because this class's own update() hides the one that
  // takes the card's fields.
  SurfaceCard::update(Fields{row, Inset::symmetric(18, 12)});
}

// Sets the texts afresh each time, as the page calls this on its own updates, including the one
// after a language change.
void ProfilesPage::ControlBanner::update(const AppLocalizations& texts) {
  setPlain(*_label, texts.t("exclusiveOwnershipVerified"));
  _badge->update({.label = texts.t("controlEnabled"), .icon = "lock-open", .highlighted = true});
}

// --- Info ------------------------------------------------------------------

ProfilesPage::Info::Info() : WidthClamp(kInfoWidth, kInfoWidth) {
  set_halign(Gtk::ALIGN_START);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _label = oneLineLabel({"hb-field-label"});
  _value = plainLabel();
  _value->set_selectable(true);
  _value->set_line_wrap(true);
  _value->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // At most two lines are shown, then an ellipsis. GTK honours the line limit only when the label
  // both wraps and ellipsizes, so the settings around it belong together.
  _value->set_lines(2);
  _value->set_ellipsize(Pango::ELLIPSIZE_END);
  // Keeps the natural width of a long value from growing with its text; the width comes from the
  // clamp instead.
  _value->set_max_width_chars(1);
  column->pack_start(*_label, Gtk::PACK_SHRINK);
  column->pack_start(*_value, Gtk::PACK_SHRINK);
  add(*column);
  column->show_all();
}

// Trimming serves only the test for emptiness. A value of blanks shows a dash, while " a " is
// shown with its spaces.
void ProfilesPage::Info::update(const std::string& label, const std::string& value) {
  setPlain(*_label, upper(label));
  setPlain(*_value, text::trim(value).empty() ? std::string("—") : value);
}

// --- ProfileRow ------------------------------------------------------------

ProfilesPage::ProfileRow::ProfileRow(ProfilesPage& page, const TunnelProfile& profile)
    : _page(page), _name(profile.name()) {
  // The name is fixed for the life of the row. ProfileList reuses a row only for the same name, so
  // the click handler can rely on it.
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("hb-profile-row");
  _box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  _avatar = avatar(_glyph, 36);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _title = oneLineLabel();
  auto* subtitle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  _presence = oneLineLabel({"hb-presence-text"});
  _chip = Gtk::make_managed<ProfileLastActivityChip>(ProfileLastActivityChip::Fields{profile.lastAiActivityAt(), true},
                                                     page.now());
  subtitle->pack_start(*_presence, Gtk::PACK_SHRINK);
  subtitle->pack_start(*_chip, Gtk::PACK_SHRINK);
  column->pack_start(*_title, Gtk::PACK_SHRINK);
  column->pack_start(*subtitle, Gtk::PACK_SHRINK);
  _sparkles = makeGlyph("sparkles", false, 18);
  _sparkles->get_style_context()->add_class("hb-presence-text");
  // Keeps the show_all() calls here and in the list from revealing the sparkles; update() shows
  // them while the profile's AI is active.
  _sparkles->set_no_show_all(true);
  _sparkles->set_valign(Gtk::ALIGN_CENTER);
  _box->pack_start(*_avatar, Gtk::PACK_SHRINK);
  _box->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  _box->pack_start(*_sparkles, Gtk::PACK_SHRINK);
  add(*_box);
  _box->show_all();
  signal_clicked().connect([this] { _page.select(_name); });
  // Fills in the texts with the row unselected. The list calls update() again straight away with
  // the real selection.
  update(profile, false);
}

void ProfilesPage::ProfileRow::update(const TunnelProfile& profile, bool selected) {
  AppLocalizations texts = _page._context.localizations();
  TunnelPresenceState presence = profile.presenceState();
  // Four widgets share one remembered class, and a swap writes the new name into the string it is
  // given. Each widget therefore starts from a copy of the old name; sharing the string would make
  // the second widget look already changed and leave its old class on.
  std::string previous = _presenceClass;
  for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{this, _avatar, _presence, _sparkles}) {
    std::string current = previous;
    setPresenceClass(*widget, current, presence);
    _presenceClass = current;
  }
  setGlyph(*_glyph, presenceStatusIcon(presence));
  setPlain(*_title, profile.name());
  // GTK expects UTF-8, so the tooltip and the accessible name take the leniently decoded name.
  // Comparing first avoids setting them again on each update.
  std::string name = text::decodeLenient(profile.name());
  if (get_tooltip_text() != name) {
    set_tooltip_text(name);
    if (auto accessible = get_accessible()) accessible->set_name(name);
  }
  setClass(*_title, "hb-card-title", selected);
  setPlain(*_presence, localizedPresenceStatus(texts, presence));
  _chip->update({profile.lastAiActivityAt(), true}, _page.now());
  // The row is a button: its labels reach assistive technology only here.
  setAccessibleDescription(*this, _presence->get_text() + ", " + _chip->labelText().get_text());
  // Touches the visibility only when it differs, so an update that changes nothing here causes no
  // layout work.
  if (_sparkles->get_visible() != profile.isAiActive()) _sparkles->set_visible(profile.isAiActive());
  setClass(*this, "hb-selected", selected);
  _selected = selected;
}

// --- ProfileList -----------------------------------------------------------

ProfilesPage::ProfileList::ProfileList(ProfilesPage& page)
    : _page(page), _batches(kRowsAtOnce, [this] { _page.update(); }) {
  // The batches limit how many rows are built at once. Their callback runs the page's update(),
  // which fills the list again up to the limit then in force.
  _list = Gtk::make_managed<Gtk::ListBox>();
  // GTK's own selection is off; the selected row is marked by a style class that
  // ProfileRow::update() sets.
  _list->set_selection_mode(Gtk::SELECTION_NONE);
  // Draws a divider above each row but the first. GTK calls this again after headers are
  // invalidated, so it must cope with rows that already have a header: one that has become first
  // loses it, the others keep theirs.
  _list->set_header_func([](Gtk::ListBoxRow* row, Gtk::ListBoxRow* before) {
    if (!before) {
      if (row->get_header()) row->unset_header();
      return;
    }
    if (row->get_header()) return;
    auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
    divider->get_style_context()->add_class("hb-divider");
    divider->show();
    row->set_header(*divider);
  });
  _scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // There is no horizontal scrolling, so names have to fit the list's fixed width.
  _scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _scroller->add(*_list);
  _scroller->show_all();
  set_size_request(kListWidth, -1);
  SurfaceCard::update(Fields{_scroller, Inset::all(8)});
  // Ties the batches to the list's vertical scroll position; it needs the scroller made above.
  _batches.watch(_scroller->get_vadjustment());
}

// Brings the rows in line with the profiles while reusing widgets. Rows still wanted move from
// _rows to kept, so what remains in _rows afterwards has no place any more and is deleted. Reuse
// keeps a row's widget, and with it any keyboard focus, across updates.
void ProfilesPage::ProfileList::update(const std::vector<TunnelProfile>& profiles, const std::string& selectedName) {
  std::map<std::string, Gtk::ListBoxRow*> kept;
  std::vector<Gtk::ListBoxRow*> rows;
  std::vector<ProfileRow*> order;
  // The selected profile always has its row.
  std::size_t limit = _batches.limit();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].name() == selectedName) {
      // With a limit of 20 and the selected profile at index 34, the limit becomes 35. Repeated
      // names before it can only make this larger than needed, as the limit counts distinct names.
      limit = std::max(limit, i + 1);
      break;
    }
  }
  bool more = false;
  for (const auto& profile : profiles) {
    if (kept.count(profile.name())) continue;  // one row per name
    // Tested after the check for repeated names, so a repeat does not count as more to show: with
    // a limit of 2, the names a, b, a leave the flag false.
    if (kept.size() >= limit) {
      more = true;
      break;
    }
    Gtk::ListBoxRow* holder = nullptr;
    ProfileRow* row = nullptr;
    if (auto it = _rows.find(profile.name()); it != _rows.end()) {
      holder = it->second;
      // Taking the entry out marks the row as still in use. The holder was copied first because
      // the iterator is invalid after this.
      _rows.erase(it);
      row = static_cast<ProfileRow*>(holder->get_child());
      row->update(profile, profile.name() == selectedName);
    } else {
      holder = Gtk::make_managed<Gtk::ListBoxRow>();
      // Clicks belong to the button inside, so the list row itself must not react to them.
      holder->set_activatable(false);
      row = Gtk::make_managed<ProfileRow>(_page, profile);
      row->update(profile, profile.name() == selectedName);
      holder->add(*row);
      holder->show_all();
      // New rows go to the end for now; the pass below moves them to their places.
      _list->append(*holder);
    }
    kept.emplace(profile.name(), holder);
    rows.push_back(holder);
    order.push_back(row);
  }
  for (auto& [name, holder] : _rows) {
    // In gtkmm a managed child survives removal from its container, so the row has to be deleted
    // as well. This must happen before _rows is replaced, or the pointers would be lost.
    _list->remove(*holder);
    delete holder;
  }
  _rows = std::move(kept);
  _batches.setMore(more);
  // Compares the widgets by pointer, so an update that changes neither the set nor the order of
  // rows moves nothing.
  if (order != _order) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Rows before i are already in place, so each misplaced row is moved straight to its index.
      // From A B C to C A B only C moves: after its insertion at 0, A and B already stand at 1 and
      // 2.
      if (rows[i]->get_index() != static_cast<int>(i)) {
        _list->remove(*rows[i]);
        _list->insert(*rows[i], static_cast<int>(i));
      }
    }
    // The dividers depend on which row is first, and that may have changed.
    _list->invalidate_headers();
    _order = std::move(order);
  }
}

// --- ProfileConsolePanel ---------------------------------------------------

ProfilesPage::ProfileConsolePanel::ProfileConsolePanel(ProfilesPage& page, TunnelProfile profile)
    : _page(page),
      _profile(std::move(profile)),
      _stream(std::make_unique<ConsoleStream>(ConsoleVariant::profile, page._context.controller, *this, page.frames(),
                                              page._context.clock)),
      _view(_stream->buffer(), page._context.theme, _stream->inset(), &page.frames()) {
  // By now the stream exists and the view has been built on its buffer and inset, so the stream
  // has to be initialized before the view.
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  header->set_border_width(12);
  auto* glyph = makeGlyph("terminal", false, 18);
  // The heading is short and always whole: an ellipsizing label drawn at
  // exactly its measured width may still cut its spaced-out letters.
  _title = plainLabel({"hb-console-title"});
  _title->set_single_line_mode(true);
  _status = oneLineLabel({"hb-tnum", "hb-console-title"});
  _follow = Gtk::make_managed<Gtk::Button>();
  _follow->get_style_context()->add_class("hb-flat");
  auto* followRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  followRow->pack_start(*makeGlyph("align-bottom", false, 16), Gtk::PACK_SHRINK);
  // rebuild() finds this label as the last child of the row, so nothing may be packed after it.
  followRow->pack_start(*plainLabel(), Gtk::PACK_SHRINK);
  _follow->add(*followRow);
  followRow->show_all();
  // Stays out of the show_all() below; rebuild() shows the button while the console is not
  // following its end.
  _follow->set_no_show_all(true);
  _follow->signal_clicked().connect([this] { _stream->resumeFollowTail(); });
  _clear = Gtk::make_managed<Gtk::Button>();
  _clear->get_style_context()->add_class("hb-icon-button");
  _clear->set_image(*makeGlyph("sweep", false, 18));
  // Looks up the profile at the click, so the stream gets its latest state rather than the one the
  // panel was built with.
  _clear->signal_clicked().connect([this] { _stream->clearView(_currentProfile()); });
  header->pack_start(*glyph, Gtk::PACK_SHRINK);
  header->pack_start(*_title, Gtk::PACK_SHRINK);
  header->pack_start(*_status, Gtk::PACK_EXPAND_WIDGET);
  header->pack_start(*_follow, Gtk::PACK_SHRINK);
  header->pack_start(*_clear, Gtk::PACK_SHRINK);
  auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
  divider->get_style_context()->add_class("hb-divider");
  _body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _body->get_style_context()->add_class("hb-console-body");
  // The view and the placeholder take turns, and rebuild() picks one by whether the buffer is
  // empty. Both are kept out of show_all() so that they never appear together at the start.
  _view.set_no_show_all(true);
  _view.setWholeLines(true);
  // show_all() skips the view and therefore its children too, so the text view has to be shown by
  // itself.
  _view.textView().show();
  // Scroll positions go to the stream, which holds the follow state that rebuild() reads for the
  // follow button.
  _view.setOnScroll(
      [this](double value, double upper, double pageSize) { _stream->handleScroll(value, upper, pageSize); });
  _placeholder = plainLabel({"hb-muted"});
  _placeholder->set_xalign(0.5);
  _placeholder->set_halign(Gtk::ALIGN_CENTER);
  _placeholder->set_valign(Gtk::ALIGN_CENTER);
  _placeholder->set_no_show_all(true);
  auto attributes = Pango::AttrList();
  auto mono = Pango::Attribute::create_attr_family("monospace");
  attributes.insert(mono);
  _placeholder->set_attributes(attributes);
  _body->pack_start(_view, Gtk::PACK_EXPAND_WIDGET);
  _body->pack_start(*_placeholder, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*header, Gtk::PACK_SHRINK);
  column->pack_start(*divider, Gtk::PACK_SHRINK);
  column->pack_start(*_body, Gtk::PACK_EXPAND_WIDGET);
  column->show_all();
  SurfaceCard::update(Fields{column, Inset::all(0)});
  // Small enough that the page fits a window of the default size; the page
  // scrolls below that.
  set_size_request(-1, 160);

  _controllerSubscription = page._context.controller.addListener(
      guardedSlot([this] { _stream->handleControllerChanged(_currentProfile()); }));
  // Loads the console for the given profile before the first rebuild(), which reads the stream's
  // queue and buffer.
  _stream->reload(_profile);
  rebuild();
}

ProfilesPage::ProfileConsolePanel::~ProfileConsolePanel() {
  // Cleared first, so that a rebuild() called during the teardown returns at once. The controller
  // listener goes next because it uses the stream, then the stream is disposed, and the view drops
  // its callback into the stream before the members are destroyed.
  _mounted = false;
  _controllerSubscription.cancel();
  _stream->dispose();
  _view.setOnScroll({});
}

// Finds the profile by its name key in the newest snapshot. Without a snapshot, or when the
// profile is no longer in it, the copy set last is returned, so callers always get a profile.
TunnelProfile ProfilesPage::ProfileConsolePanel::_currentProfile() const {
  const auto& snapshot = _page._context.controller.snapshot();
  if (snapshot) {
    std::string key = _profile.nameKey();
    for (const auto& p : snapshot->tunnelProfiles()) {
      if (p.nameKey() == key) return p;
    }
  }
  return _profile;
}

void ProfilesPage::ProfileConsolePanel::setProfile(const TunnelProfile& profile) {
  // Compared before the copy is replaced, or the names would always match. A new state of the same
  // profile keeps the console's content; a different name reloads it.
  bool reload = profile.name() != _profile.name();
  _profile = profile;
  if (reload) _stream->reload(_currentProfile());
}

// Sets the texts and visibility from the stream's present state, changing widgets only where they
// differ. It can be called at any time while the panel is mounted.
void ProfilesPage::ProfileConsolePanel::rebuild() {
  if (!_mounted) return;
  AppLocalizations texts = _page._context.localizations();
  setPlain(*_title, texts.t("processConsole"));
  std::size_t queued = _stream->queueLength();
  std::string name = _currentProfile().name();
  std::string status;
  std::string cls;
  // An empty queue reads as live. With lines waiting, the status gives the backlog in short form
  // if the stream is catching up, and otherwise just says that it is streaming.
  if (queued == 0) {
    status = texts.t("consoleLiveSynced");
    cls = "hb-live-text";
  } else if (_stream->tier().catchingUp()) {
    status = texts.t("consoleCatchingUp", {{"queued", compactConsoleBacklog(queued)}, {"profile", name}});
    cls = "hb-primary-text";
  } else {
    status = texts.t("consoleStreaming", {{"profile", name}});
    cls = "hb-primary-text";
  }
  setPlain(*_status, status);
  // The status label carries one state class at a time; the remembered name is the one to take off
  // before the next goes on.
  if (cls != _statusClass) {
    if (!_statusClass.empty()) _status->get_style_context()->remove_class(_statusClass);
    _status->get_style_context()->add_class(cls);
    _statusClass = cls;
  }
  auto* followLabel = static_cast<Gtk::Label*>(static_cast<Gtk::Box*>(_follow->get_child())->get_children().back());
  setPlain(*followLabel, texts.t("followLive"));
  bool following = _stream->followTail();
  // The button should be visible exactly when the console is not following, so equal values mean
  // that its visibility is wrong and has to be flipped.
  if (_follow->get_visible() == following) _follow->set_visible(!following);
  std::string clearTip = texts.t("clearConsoleView");
  if (_clear->get_tooltip_text() != clearTip) {
    _clear->set_tooltip_text(clearTip);
    if (auto accessible = _clear->get_accessible()) accessible->set_name(clearTip);
  }
  setPlain(*_placeholder, texts.t("waitingRuntimeOutput"));
  bool empty = _stream->buffer().empty();
  if (_placeholder->get_visible() != empty) _placeholder->set_visible(empty);
  // The view's wanted visibility is the opposite of empty, so here too equal values call for a
  // change.
  if (_view.get_visible() == empty) _view.set_visible(!empty);
  _view.setAccessibleName(texts.t("processConsole"));
  _view.sync();
}

void ProfilesPage::ProfileConsolePanel::jumpToEnd() { _view.jumpToEnd(); }

// --- ProfileDetail ---------------------------------------------------------

ProfilesPage::ProfileDetail::ProfileDetail(ProfilesPage& page, const TunnelProfile& profile)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), _page(page) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 14);
  auto* headerRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* left = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  _title = oneLineLabel({"hb-title"});
  _detail = plainLabel({"hb-muted"});
  _detail->set_line_wrap(true);
  _detail->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _chip = Gtk::make_managed<ProfileLastActivityChip>(ProfileLastActivityChip::Fields{profile.lastAiActivityAt(), false},
                                                     page.now());
  left->pack_start(*_title, Gtk::PACK_SHRINK);
  left->pack_start(*_detail, Gtk::PACK_SHRINK);
  left->pack_start(*_chip, Gtk::PACK_SHRINK);
  _badge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{.label = "", .icon = "power-off"});
  _badge->set_valign(Gtk::ALIGN_START);
  headerRow->pack_start(*left, Gtk::PACK_EXPAND_WIDGET);
  headerRow->pack_start(*_badge, Gtk::PACK_SHRINK);
  auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
  divider->get_style_context()->add_class("hb-divider");
  _actions = Gtk::make_managed<ProfileActions>(page, false);
  auto* infoRow = Gtk::make_managed<WrapRow>(12);
  // The order matters: update() fills these by index, 0 to 3, with project, health, tunnel id and
  // pid.
  for (auto*& info : _info) {
    info = Gtk::make_managed<Info>();
    infoRow->add(*info);
  }
  column->pack_start(*headerRow, Gtk::PACK_SHRINK);
  column->pack_start(*divider, Gtk::PACK_SHRINK);
  column->pack_start(*_actions, Gtk::PACK_SHRINK);
  column->pack_start(*infoRow, Gtk::PACK_SHRINK);
  column->show_all();
  auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{column, SurfaceCard::kDefaultInset});
  card->show();
  _console = Gtk::make_managed<ProfileConsolePanel>(page, profile);
  _console->show();
  pack_start(*card, Gtk::PACK_SHRINK);
  // The console takes the height left over, while the card above keeps the height it asks for.
  pack_start(*_console, Gtk::PACK_EXPAND_WIDGET);
  update(profile);
}

// One detail pane serves whichever profile is selected. Its widgets are refilled, and the console
// reloads by itself when the name differs.
void ProfilesPage::ProfileDetail::update(const TunnelProfile& profile) {
  AppControllerView& controller = _page._context.controller;
  AppLocalizations texts = _page._context.localizations();
  TunnelPresenceState presence = profile.presenceState();
  setPlain(*_title, profile.name());
  setPlain(*_detail, localizedPresenceDetail(texts, profile));
  _chip->update({profile.lastAiActivityAt(), false}, _page.now());
  _badge->update({.label = localizedPresenceStatus(texts, presence),
                  .icon = presenceStatusIcon(presence),
                  .highlighted = profile.isAiActive(),
                  .color = presence});
  _actions->update(profile);
  _info[0]->update(texts.t("project"), controller.profileProjectPath(profile));
  _info[1]->update(texts.t("health"), profile.healthAddress());
  _info[2]->update(texts.t("tunnelId"), profile.tunnelId());
  // A missing pid becomes an empty text, which Info shows as a dash.
  _info[3]->update(texts.t("pid"), profile.pid() ? std::to_string(*profile.pid()) : std::string());
  // The profile has to be set before the rebuild, because the status text names the profile found
  // through it.
  _console->setProfile(profile);
  _console->rebuild();
}

// --- CompactCard -----------------------------------------------------------

ProfilesPage::CompactCard::CompactCard(ProfilesPage& page, const TunnelProfile& profile) : _page(page) {
  // A card starts closed. Since CompactProfiles reuses cards by name, one the user has opened
  // stays open across updates.
  _tile = Gtk::make_managed<Gtk::Expander>();
  _tile->set_expanded(false);
  auto* labelRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  _avatar = avatar(_glyph, 36);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _title = oneLineLabel({"hb-card-title"});
  auto* subtitle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  _detail = plainLabel({"hb-muted"});
  _detail->set_line_wrap(true);
  _detail->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  _chip = Gtk::make_managed<ProfileLastActivityChip>(ProfileLastActivityChip::Fields{profile.lastAiActivityAt(), false},
                                                     page.now());
  subtitle->pack_start(*_detail, Gtk::PACK_SHRINK);
  subtitle->pack_start(*_chip, Gtk::PACK_SHRINK);
  column->pack_start(*_title, Gtk::PACK_SHRINK);
  column->pack_start(*subtitle, Gtk::PACK_SHRINK);
  labelRow->pack_start(*_avatar, Gtk::PACK_SHRINK);
  labelRow->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  labelRow->show_all();
  _tile->set_label_widget(*labelRow);
  // Lets the header row use the full width of the expander, so long details wrap at the card's
  // edge.
  _tile->set_label_fill(true);
  _actions = Gtk::make_managed<ProfileActions>(page, true);
  _actions->set_margin_top(12);
  // The actions are the expander's content, so they appear only while the card is open, yet
  // update() keeps them current all the time.
  _tile->add(*_actions);
  _tile->show_all();
  SurfaceCard::update(Fields{_tile, SurfaceCard::kDefaultInset});
  update(profile);
}

void ProfilesPage::CompactCard::update(const TunnelProfile& profile) {
  AppLocalizations texts = _page._context.localizations();
  TunnelPresenceState presence = profile.presenceState();
  setPresenceClass(*_avatar, _presenceClass, presence);
  setGlyph(*_glyph, presenceStatusIcon(presence));
  setPlain(*_title, profile.name());
  setPlain(*_detail, localizedPresenceDetail(texts, profile));
  _chip->update({profile.lastAiActivityAt(), false}, _page.now());
  // An expander reads only a plain label as its title: this one is a row.
  if (auto accessible = _tile->get_accessible(); accessible && accessible->get_name() != _title->get_text()) {
    accessible->set_name(_title->get_text());
  }
  // Gathers the detail, the last activity and its age in one description, as the header row is not
  // read as the expander's label. The chip has to be updated first so that its texts are current.
  setAccessibleDescription(
      *_tile, _detail->get_text() + ", " + _chip->labelText().get_text() + ", " + _chip->ageText().get_text());
  _actions->update(profile);
}

// --- CompactProfiles -------------------------------------------------------

ProfilesPage::CompactProfiles::CompactProfiles(ProfilesPage& page)
    : _page(page), _batches(kCardsAtOnce, [this] { _page.update(); }) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  _box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  add(*_box);
  show_all();
  // Uses this scrolled window's own vertical position for the batches, as ProfileList does with
  // its inner scroller.
  _batches.watch(get_vadjustment());
}

// Reuses cards by name in the way ProfileList::update() reuses rows, but there is no selected
// profile here, so the batch limit holds without exception.
void ProfilesPage::CompactProfiles::update(const std::vector<TunnelProfile>& profiles) {
  std::map<std::string, CompactCard*> kept;
  std::vector<CompactCard*> order;
  bool more = false;
  for (const auto& profile : profiles) {
    if (kept.count(profile.name())) continue;
    // Reaching this with a name not yet kept means at least one more card could be shown.
    if (kept.size() >= _batches.limit()) {
      more = true;
      break;
    }
    CompactCard* card = nullptr;
    if (auto it = _cards.find(profile.name()); it != _cards.end()) {
      card = it->second;
      // Cards left in the map after the loop have no profile within the limit and are deleted
      // below.
      _cards.erase(it);
      card->update(profile);
    } else {
      card = Gtk::make_managed<CompactCard>(_page, profile);
      _box->pack_start(*card, Gtk::PACK_SHRINK);
      card->show();
    }
    kept.emplace(profile.name(), card);
    order.push_back(card);
  }
  for (auto& [name, card] : _cards) {
    _box->remove(*card);
    delete card;
  }
  _cards = std::move(kept);
  _batches.setMore(more);
  if (order != _order) {
    // Goes from the front, so each card lands at its final index and later moves do not disturb
    // the ones before it.
    for (std::size_t i = 0; i < order.size(); ++i) _box->reorder_child(*order[i], static_cast<int>(i));
    _order = std::move(order);
  }
}

// --- ProfilesPage ----------------------------------------------------------

ProfilesPage::ProfilesPage(UiContext& context) : ProfilesPage(context, Options{}) {}

ProfilesPage::ProfilesPage(UiContext& context, Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), _context(context), _options(std::move(options)) {
  set_name("hb-page-profiles");
  set_border_width(24);
  // A scheduler passed in the options is used but not owned; otherwise the page makes one of its
  // own. Either way it has to be set before update(), since building the wide layout creates a
  // console that asks for it.
  if (_options.frames) {
    _frames = _options.frames;
  } else {
    _ownFrames = std::make_unique<WidgetFrameScheduler>(*this);
    _frames = _ownFrames.get();
  }
  _newProject = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "add", .filled = true});
  _refresh = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = "", .icon = "refresh"});
  _header = Gtk::make_managed<SectionHeader>(SectionHeader::Fields{.actions = {_newProject, _refresh}});
  _banner = Gtk::make_managed<ControlBanner>();
  _content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  _emptyPanel = Gtk::make_managed<EmptyPanel>(EmptyPanel::Fields{.icon = "hub"});
  _emptyCard = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{_emptyPanel, Inset::all(32)});
  // Only update() decides whether the empty card shows, so a show_all() on a parent must not
  // reveal it.
  _emptyCard->set_no_show_all(true);
  _emptyPanel->show_all();
  _content->pack_start(*_emptyCard, Gtk::PACK_EXPAND_WIDGET);
  pack_start(*_header, Gtk::PACK_SHRINK);
  pack_start(*_banner, Gtk::PACK_SHRINK);
  pack_start(*_content, Gtk::PACK_EXPAND_WIDGET);
  _header->show_all();
  _banner->show_all();
  _content->show();

  // Taken before the listener is added, so a first notification that brings no change is ignored.
  _signature = _uiSignature(_context.controller);
  update();
  _controllerSubscription = _context.controller.addListener(guardedSlot([this] { handleControllerChanged(); }));
  // The language is not part of the signature, so a change of it updates the page directly.
  _languageSubscription = AppLocalizations::languageChanges().listen(guardedSlot([this](const AppLocalizations&) {
    update();
    if (_detail) _detail->console().rebuild();
  }));
}

ProfilesPage::~ProfilesPage() {
  // Comes first, so that a doctor flow resumed later sees the page as gone and does not touch it.
  _life.dispose();
  // The idle handler holds a pointer to the page and must not run after it is gone.
  _layoutIdle.disconnect();
  _controllerSubscription.cancel();
  _languageSubscription.cancel();
  // The console's stream must stop before the frame scheduler goes.  When
  // GTK destroyed the page (gobj() gone), its children went first.
  if (gobj() && _wideBox) {
    // Removing and deleting the wide box takes the detail and its console with it while the
    // scheduler still exists. The compact layout needs no such step, as its cards have no console.
    _content->remove(*_wideBox);
    delete _wideBox;
    _wideBox = nullptr;
  }
}

void ProfilesPage::handleControllerChanged() {
  Signature next = _uiSignature(_context.controller);
  // The controller may notify for changes the page does not show; equal signatures end the matter
  // before any widget is touched.
  if (next == _signature) return;
  _signature = std::move(next);
  update();
}

// Returns the selected profile and repairs the selection on the way: if "b" is selected and the
// list holds a and c, "a" becomes the selection and stays so even if b returns. An empty list
// leaves the remembered name alone, so b is selected again if it comes back after that.
std::optional<TunnelProfile> ProfilesPage::_selected(const std::vector<TunnelProfile>& profiles) {
  if (profiles.empty()) return std::nullopt;
  if (_selectedName) {
    for (const auto& p : profiles) {
      if (p.name() == *_selectedName) return p;
    }
  }
  _selectedName = profiles.front().name();
  return profiles.front();
}

void ProfilesPage::select(const std::string& name) {
  if (_selectedName == name) return;
  // The name may be a row's own string, so it is copied before update() changes the rows and is
  // not read afterwards.
  _selectedName = name;
  update();
}

// Refreshes the whole page from the controller's present state and builds the layout in use if it
// does not exist yet. Since existing widgets are updated in place, calling it again is harmless to
// scroll positions and open cards.
void ProfilesPage::update() {
  AppControllerView& controller = _context.controller;
  AppLocalizations texts = _context.localizations();
  bool busy = controller.busy();
  std::function<void()> create, refresh;
  // While the controller is busy both functions stay empty, so neither header button has an
  // action.
  if (!busy) {
    create = [this] {
      // The option may be unset, in which case the button does nothing.
      if (_options.newMcpProject) spawn(_options.newMcpProject(_context));
    };
    refresh = [this] { run(_context.controller.refreshRuntime()); };
  }
  _newProject->update(
      {.label = texts.t("newMcpProject"), .icon = "add", .onPressed = std::move(create), .filled = true});
  _refresh->update({.label = texts.t("refreshProfiles"), .icon = "refresh", .onPressed = std::move(refresh)});
  _header->update({.title = texts.t("tunnelProfiles"),
                   .subtitle = texts.t("tunnelProfilesSubtitle"),
                   .actions = {_newProject, _refresh}});
  _banner->update(texts);

  // An empty list that outlives the call, so that the reference below has something to bind to
  // when there is no snapshot.
  static const std::vector<TunnelProfile> kNone;
  const auto& snapshot = controller.snapshot();
  const std::vector<TunnelProfile>& profiles = snapshot ? snapshot->tunnelProfiles() : kNone;
  bool empty = profiles.empty();
  std::string error = snapshot ? snapshot->discoveryError().value_or("") : std::string();
  // A discovery error takes the place of the usual hint, so the user sees why no profiles were
  // found.
  _emptyPanel->update({.icon = "hub",
                       .title = texts.t("noTunnelProfiles"),
                       .message = !error.empty() ? error : texts.t("installTunnelRefreshProfiles")});
  if (_emptyCard->get_visible() != empty) _emptyCard->set_visible(empty);

  // Must run before the list is updated, because it sets _selectedName. For a non-empty list it
  // always yields a profile, so both can be dereferenced below.
  std::optional<TunnelProfile> selected = _selected(profiles);
  if (empty) {
    // The layouts are only hidden while there are no profiles, so the list need not be built again
    // when some appear.
    if (_wideBox && _wideBox->get_visible()) _wideBox->hide();
    if (_compact && _compact->get_visible()) _compact->hide();
    // Nothing to show: the console goes with its profile.
    if (_detail) {
      // A detail exists only inside the wide box, and setLayout() clears both pointers together,
      // so the box is never null here.
      _wideBox->remove(*_detail);
      delete _detail;
      _detail = nullptr;
    }
    return;
  }
  if (_wide) {
    if (!_wideBox) {
      _wideBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
      _list = Gtk::make_managed<ProfileList>(*this);
      _list->show();
      _wideBox->pack_start(*_list, Gtk::PACK_SHRINK);
      _content->pack_start(*_wideBox, Gtk::PACK_EXPAND_WIDGET);
    }
    if (!_wideBox->get_visible()) _wideBox->show();
    _list->update(profiles, *_selectedName);
    if (!_detail) {
      // Reached on first use, after a change of layout and after the profile list has been empty;
      // the new console then loads the selected profile.
      _detail = Gtk::make_managed<ProfileDetail>(*this, *selected);
      _wideBox->pack_start(*_detail, Gtk::PACK_EXPAND_WIDGET);
      _detail->show();
    } else {
      _detail->update(*selected);
    }
  } else {
    if (!_compact) {
      _compact = Gtk::make_managed<CompactProfiles>(*this);
      _content->pack_start(*_compact, Gtk::PACK_EXPAND_WIDGET);
    }
    if (!_compact->get_visible()) _compact->show();
    _compact->update(profiles);
  }
}

// Drops the layout that no longer fits and lets update() build the other. The selected name is
// kept by the page, so going narrow and wide again returns to the same profile.
void ProfilesPage::setLayout(bool wide) {
  if (wide == _wide) return;
  _wide = wide;
  // Only the layout in use exists: the wide one holds the console.
  if (wide && _compact) {
    _content->remove(*_compact);
    delete _compact;
    _compact = nullptr;
  }
  if (!wide && _wideBox) {
    _content->remove(*_wideBox);
    delete _wideBox;
    _wideBox = nullptr;
    // The list and the detail were children of the deleted box, so their pointers must be cleared,
    // or update() would use freed widgets.
    _list = nullptr;
    _detail = nullptr;
  }
  update();
}

void ProfilesPage::on_size_allocate(Gtk::Allocation& allocation) {
  // The base class goes first, so that the width read next is the newly allocated one. A width of
  // exactly kWideFrom counts as wide.
  Gtk::Box::on_size_allocate(allocation);
  bool wide = get_allocated_width() >= kWideFrom;
  if (wide == _wide) {
    // The width is back on the side of the present layout, so a change still waiting is called
    // off. A window dragged briefly across the limit then keeps its layout.
    _pendingWide.reset();
    _layoutIdle.disconnect();
    return;
  }
  // The same change is already waiting. Leaving it alone keeps a run of allocations during a
  // resize from putting it off again and again.
  if (_pendingWide == wide && _layoutIdle.connected()) return;
  _pendingWide = wide;
  _layoutIdle.disconnect();
  // Changing the children inside an allocation would re-enter it.
  _layoutIdle = Glib::signal_idle().connect([this] {
    if (_pendingWide) setLayout(*_pendingWide);
    _pendingWide.reset();
    // Returning false removes the idle handler, so it runs once for each request.
    return false;
  });
}

// Hands over a lifetime and a copy of the profile, as the flow may still be running after the
// page, or the button that started it, has gone.
void ProfilesPage::doctor(const TunnelProfile& profile) { spawn(_doctorFlow(this, _life.lifetime(), profile)); }

Task<void> ProfilesPage::_doctorFlow(ProfilesPage* page, Lifetime life, TunnelProfile profile) {
  AppControllerView& controller = page->_context.controller;
  Task<std::string> doctoring = controller.doctorProfile(profile);
  // Settling turns a failure into a result without a value, so the flow goes on and can still show
  // something.
  Settled<std::string> result = co_await settle(std::move(doctoring));
  // The page may have been destroyed during the wait, so this has to come before any further use
  // of the page pointer.
  if (!life.alive()) co_return;
  std::string body = result.value.value_or("");
  // A failed doctor answers nothing; the status line says why.
  if (text::trim(body).empty()) body = controller.statusMessage();
  // Without an output hook the answer has nowhere to go, and the flow ends here.
  if (!page->_options.output) co_return;
  std::string title = page->_context.localizations().t("doctorProfile", {{"profile", profile.name()}});
  Task<void> showing = page->_options.output(page->_context, std::move(body), std::move(title));
  // A failure to show the output is settled here and goes no further. The page may be gone after
  // this wait, and nothing below uses it.
  co_await settle(std::move(showing));
}

// Both editors are supplied through the page's options; if one is not set, its button does
// nothing.
void ProfilesPage::editConfig(const TunnelProfile& profile) {
  if (_options.profileConfig) spawn(_options.profileConfig(_context, profile));
}

void ProfilesPage::editYaml(const TunnelProfile& profile) {
  if (_options.profileYaml) spawn(_options.profileYaml(_context, profile));
}

}  // namespace harbright
