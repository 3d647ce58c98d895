/*
 * Shows tunnel presence, key figures, token usage and tool readiness as one scrolling column. The
 * constructor builds the widgets once with empty texts, and update() then fills them from the
 * controller's snapshot and the current language; controller and language notifications call
 * update() again. The runtime list is the part whose widgets come and go, with rows kept in _rows
 * by profile file key and their shown order in _rowOrder. Token estimates are requested
 * separately, by an idle callback and a periodic timer that share the _refreshingTokens flag so
 * that requests don't overlap. Callbacks capture the page itself, so the destructor ends the
 * lifetime token and disconnects them.
 */
#include "features/overview/overview_page.h"

#include <algorithm>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/async/task.h"
#include "core/text/text.h"
#include "features/overview/token_usage_chart.h"
#include "utils/token_usage_formatter.h"
#include "widgets/desktop_components.h"
#include "widgets/plain_label.h"
#include "widgets/presence_status_style.h"
#include "widgets/responsive_row.h"
#include "widgets/wrap_lines.h"

namespace harbright {

namespace {

constexpr int kAvatarSize = 36;

// Plain digits without grouping: 12345 becomes "12345".
std::string decimal(std::int64_t value) { return std::to_string(value); }

// A refresh still awaited when the page is gone touches nothing.
Task<void> awaitTokenRefresh(AppControllerView& controller, Lifetime life, std::function<void()> done) {
  // The outcome is taken as a value and ignored, so the caller's done step follows whichever way
  // the refresh ended.
  auto result = co_await settle(controller.refreshEstimatedAiTokens());
  (void)result;  // a failure is not shown
  // done captures the page, so the lifetime is tested after the wait, not before it. life and done
  // are by-value parameters, which the coroutine keeps for itself while suspended.
  if (life) done();
}

}  // namespace

OverviewPage::OverviewPage(UiContext& context) : _context(context), _tokenTimer(context.clock) {
  set_name("hb-page-overview");
  // No horizontal scrolling: the content has to fit the width, which is why the cards wrap and the
  // panels can stack.
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  get_style_context()->add_class("hb-page");

  _column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 20);
  _column->set_margin_start(kPadding);
  _column->set_margin_end(kPadding);
  _column->set_margin_top(kPadding);
  _column->set_margin_bottom(kPadding);

  // The page keeps these pointers because updateHeader() sets texts and handlers later, and passes
  // the same buttons back to the header each time.
  _refresh = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{"", "refresh", {}, true});
  _startAll = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{"", "play"});
  _stopAll = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{"", "stop"});
  _refresh->set_name("hb-overview-refresh");
  _startAll->set_name("hb-overview-start-all");
  _stopAll->set_name("hb-overview-stop-all");
  _header = Gtk::make_managed<SectionHeader>(SectionHeader::Fields{"", "", {_refresh, _startAll, _stopAll}});
  _column->pack_start(*_header, Gtk::PACK_SHRINK);

  // Each card at its natural width while the line has room for it.
  auto* metrics = Gtk::make_managed<WrapLines>(12);
  metrics->set_name("hb-overview-metrics");
  // Same order as the figures in updateMetrics(), since both are matched to _metrics by index.
  // Each array needs an entry for every card.
  const char* glyphs[] = {"hub", "check-circle", "cable", "sparkles", "data-usage", "folder-copy"};
  for (std::size_t i = 0; i < _metrics.size(); ++i) {
    _metrics[i] = Gtk::make_managed<MetricCard>(MetricCard::Fields{glyphs[i], "", "", ""});
    metrics->append(*_metrics[i]);
  }
  _column->pack_start(*metrics, Gtk::PACK_SHRINK);

  _chart = Gtk::make_managed<TokenUsageChart>(context);
  _column->pack_start(*_chart, Gtk::PACK_SHRINK);

  // The limit is stated for the whole page width, while the row gets only what lies between the
  // column's margins, so both paddings are taken off.
  _panels = Gtk::make_managed<ResponsiveRow>(
      ResponsiveRow::Options{kPanelsSideBySideFrom - 2 * kPadding, 16, ResponsiveRow::Align::top});
  _panels->append(*buildRuntimePanel(), 3);
  _panels->append(*buildEnvironmentPanel(), 2);
  _column->pack_start(*_panels, Gtk::PACK_SHRINK);

  add(*_column);
  // Has to run before no-show-all is set below: GTK's show_all() skips a widget with that flag
  // together with its children, so the contents of the two would not be reached.
  show_all();
  // Shown or hidden by update() alone, also through a parent's show_all().
  _runtimeEmpty->set_no_show_all(true);
  _runtimeList->set_no_show_all(true);
  // Needs the header, cards, chart and both panels in place, because it dereferences their
  // pointers without checks.
  update();

  _controllerSubscription = _context.controller.addListener(guardedSlot([this] { update(); }));
  _languageSubscription = AppLocalizations::languageChanges().listen(
      guardedSlot([this](const AppLocalizations&) { update(); }));
  // The first estimate after the first frame (the first idle), then every
  // 5 s while the page is open.
  _firstIdle = Glib::signal_idle().connect(guardedSlot([this] {
    // Returning false makes this a one-time callback; the timer below carries on from there.
    refreshTokens();
    return false;
  }));
  _tokenTimer.startPeriodic(kTokenRefreshMs, guardedSlot([this] { refreshTokens(); }));
}

OverviewPage::~OverviewPage() {
  // The token goes first, so a refresh that finishes from here on finds the lifetime ended and
  // leaves the page alone. The idle callback may not have run yet if the page closes early, hence
  // its disconnect.
  _life.dispose();
  _firstIdle.disconnect();
  _tokenTimer.cancel();
  _controllerSubscription.cancel();
  _languageSubscription.cancel();
  _themeSubscription.cancel();
}

// Starts one estimate at a time and none while the window is hidden. A skipped tick is not queued;
// the next tick simply tests the conditions again.
void OverviewPage::refreshTokens() {
  if (!_life.alive() || _refreshingTokens || !_context.controller.windowVisible()) return;
  // Set before spawning: if the task completed at once, setting the flag afterwards would
  // overwrite its reset and block all later refreshes.
  _refreshingTokens = true;
  spawn(awaitTokenRefresh(_context.controller, _life.lifetime(), [this] { _refreshingTokens = false; }));
}

// --- Building --------------------------------------------------------------

Gtk::Widget* OverviewPage::buildRuntimePanel() {
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  _runtimeTitle = plainLabel({"hb-card-title"});
  content->pack_start(*_runtimeTitle, Gtk::PACK_SHRINK);
  _runtimeEmpty = Gtk::make_managed<EmptyPanel>(EmptyPanel::Fields{"hub", "", ""});
  _runtimeEmpty->set_margin_top(12);
  _runtimeEmpty->set_margin_bottom(12);
  content->pack_start(*_runtimeEmpty, Gtk::PACK_SHRINK);
  _runtimeList = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  content->pack_start(*_runtimeList, Gtk::PACK_SHRINK);
  auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{content, SurfaceCard::kDefaultInset});
  card->set_name("hb-runtime-panel");
  _runtimePanel = card;
  return card;
}

Gtk::Widget* OverviewPage::buildEnvironmentPanel() {
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  _environmentTitle = plainLabel({"hb-card-title"});
  _environmentTitle->set_margin_bottom(4);
  content->pack_start(*_environmentTitle, Gtk::PACK_SHRINK);
  // One row for each element of _checks. The error glyph is just the starting picture;
  // updateEnvironmentPanel() sets glyph and texts by the same index.
  for (Check& check : _checks) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->set_margin_top(2);
    row->set_margin_bottom(2);
    check.glyph = makeGlyph("error", false, 20);
    check.glyph->set_valign(Gtk::ALIGN_CENTER);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    check.label = plainLabel();
    check.detail = plainLabel({"hb-muted", "hb-metric-detail"});
    makeSingleLine(*check.label);
    makeSingleLine(*check.detail);
    texts->pack_start(*check.label, Gtk::PACK_SHRINK);
    texts->pack_start(*check.detail, Gtk::PACK_SHRINK);
    row->pack_start(*check.glyph, Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    content->pack_start(*row, Gtk::PACK_SHRINK);
  }
  auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
  divider->set_margin_top(6);
  divider->set_margin_bottom(6);
  content->pack_start(*divider, Gtk::PACK_SHRINK);
  _status = plainLabel({"hb-muted"});
  _status->set_name("hb-overview-status");
  // The status message can be long, so it wraps, inside a word if need be, instead of widening a
  // page that cannot scroll sideways.
  _status->set_line_wrap(true);
  _status->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  content->pack_start(*_status, Gtk::PACK_SHRINK);
  auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{content, SurfaceCard::kDefaultInset});
  card->set_name("hb-environment-panel");
  _environmentPanel = card;
  return card;
}

// --- Updating --------------------------------------------------------------

void OverviewPage::update() {
  updateHeader();
  updateMetrics();
  _chart->update();
  updateRuntimePanel();
  updateEnvironmentPanel();
}

// Describes each button afresh from the controller's present state. A handler is attached only
// while its action is possible, so a handler from an earlier state must not be carried over; for
// start and stop, a tooltip gives the reason instead.
void OverviewPage::updateHeader() {
  AppLocalizations texts = l10n();
  AppControllerView& controller = _context.controller;
  _header->update(
      SectionHeader::Fields{texts.t("overview"), texts.t("overviewSubtitle"), {_refresh, _startAll, _stopAll}});
  AppActionButton::Fields refresh{texts.t("refresh"), "refresh", {}, true};
  if (!controller.busy()) refresh.onPressed = [this] { spawn(_context.controller.refreshAll()); };
  _refresh->update(std::move(refresh));
  AppActionButton::Fields start{texts.t("startAll"), "play"};
  if (controller.canStartAllProjects()) {
    start.onPressed = [this] { spawn(_context.controller.startAllProjects()); };
  } else {
    start.tooltip = texts.t("allProjectsRunningBusy");
  }
  _startAll->update(std::move(start));
  AppActionButton::Fields stop{texts.t("stopAll"), "stop"};
  if (controller.canStopAllProjects()) {
    stop.onPressed = [this] { spawn(_context.controller.stopAllProjects()); };
  } else {
    stop.tooltip = texts.t("noManagedProjectRunning");
  }
  _stopAll->update(std::move(stop));
}

// Without a snapshot the snapshot-based figures read as zero. The project count comes from the
// controller itself and can be above zero even then.
void OverviewPage::updateMetrics() {
  AppLocalizations texts = l10n();
  const auto& snapshot = _context.controller.snapshot();
  // label and detail are translation keys, looked up in the loop below; value is already text for
  // display.
  struct Figure {
    const char* label;
    std::string value;
    const char* glyph;
    const char* detail;
  };
  const Figure figures[] = {
      {"profilesMetric", decimal(snapshot ? snapshot->profileCount() : 0), "hub", "tunnelClientProfiles"},
      {"ready", decimal(snapshot ? snapshot->readyCount() : 0), "check-circle", "localHealthReady"},
      {"connected", decimal(snapshot ? snapshot->connectedCount() : 0), "cable", "aiClientConnectedMetric"},
      {"aiActive", decimal(snapshot ? snapshot->aiActiveCount() : 0), "sparkles", "mcpActivityWindow"},
      {"estimatedTokens", formatEstimatedTokens(snapshot ? snapshot->totalEstimatedTokens() : 0), "data-usage",
       "estimatedTokensDetail"},
      {"projects", decimal(static_cast<std::int64_t>(_context.controller.effectiveProjects().size())), "folder-copy",
       "managedDiscoveredProjects"},
  };
  // Runs to the size of _metrics, not of figures, so adding a card means adding a figure at the
  // same position.
  for (std::size_t i = 0; i < _metrics.size(); ++i) {
    _metrics[i]->update(
        MetricCard::Fields{figures[i].glyph, texts.t(figures[i].label), figures[i].value, texts.t(figures[i].detail)});
  }
}

// Finds the row for a file key or builds one at the end of the list. A new row has no texts and
// the default state; the caller fills it and later puts it in order.
OverviewPage::RuntimeRow& OverviewPage::rowFor(const std::string& path) {
  auto it = _rows.find(path);
  if (it != _rows.end()) return it->second;
  RuntimeRow row;
  row.row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row.row->set_margin_top(6);
  row.row->set_margin_bottom(6);
  row.avatar = Gtk::make_managed<Gtk::Box>();
  row.avatar->get_style_context()->add_class("hb-avatar");
  // The class must match row.state, because updateRuntimePanel() removes the class of the stored
  // state when the state changes. A mismatch would leave two presence classes on the avatar.
  row.avatar->get_style_context()->add_class(presenceCssClass(row.state));
  row.avatar->set_size_request(kAvatarSize, kAvatarSize);
  row.avatar->set_valign(Gtk::ALIGN_CENTER);
  row.glyph = makeGlyph(presenceStatusIcon(row.state), false, 20);
  row.glyph->set_halign(Gtk::ALIGN_CENTER);
  row.glyph->set_valign(Gtk::ALIGN_CENTER);
  row.avatar->pack_start(*row.glyph, Gtk::PACK_EXPAND_WIDGET);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  row.title = plainLabel();
  makeSingleLine(*row.title);
  row.subtitle = plainLabel({"hb-muted", "hb-metric-detail"});
  makeSingleLine(*row.subtitle);
  texts->pack_start(*row.title, Gtk::PACK_SHRINK);
  texts->pack_start(*row.subtitle, Gtk::PACK_SHRINK);
  row.badge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{"", presenceStatusIcon(row.state)});
  row.row->pack_start(*row.avatar, Gtk::PACK_SHRINK);
  row.row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  row.row->pack_start(*row.badge, Gtk::PACK_SHRINK);
  // The list is marked no-show-all, so a parent's show_all() would not reach a row added later.
  row.row->show_all();
  _runtimeList->pack_start(*row.row, Gtk::PACK_SHRINK);
  // The copy holds only the state and widget pointers; the widgets themselves belong to their
  // containers.
  return _rows.emplace(path, row).first->second;
}

// Brings the rows in line with the first kMaxRuntimeRows profiles: it updates or creates the
// wanted rows, deletes the rest, then fixes the order. Rows that stay keep their widgets.
void OverviewPage::updateRuntimePanel() {
  AppLocalizations texts = l10n();
  setPlain(*_runtimeTitle, texts.t("liveTunnelPresence"));
  const auto& snapshot = _context.controller.snapshot();
  // Gives the reference below something lasting to bind to when there is no snapshot. The loop
  // then runs zero times, which is why it can use snapshot unchecked.
  static const std::vector<TunnelProfile> kNone;
  const std::vector<TunnelProfile>& profiles = snapshot ? snapshot->tunnelProfiles() : kNone;
  const std::size_t shown = std::min<std::size_t>(profiles.size(), kMaxRuntimeRows);

  _runtimeEmpty->update(EmptyPanel::Fields{"hub", texts.t("noProfilesDiscovered"), texts.t("installTunnelRefresh")});
  if (_runtimeEmpty->get_visible() != (shown == 0)) _runtimeEmpty->set_visible(shown == 0);

  // Keys wanted this time, without repeats. For file keys a, b, a it ends as a, b: the third
  // profile is skipped, though it still counts towards the row limit.
  std::vector<std::string> order;
  for (std::size_t i = 0; i < shown; ++i) {
    const TunnelProfile& profile = profiles[i];
    // Two files may carry the same name; the path tells them apart.
    if (std::find(order.begin(), order.end(), profile.fileKey()) != order.end()) continue;
    order.push_back(profile.fileKey());
    RuntimeRow& row = rowFor(profile.fileKey());
    const TunnelPresenceState state = profile.presenceState();
    // Compared with the state stored in the row, so the class is swapped only on a real change and
    // exactly the old one is removed.
    if (state != row.state) {
      swapClass(*row.avatar, presenceCssClass(row.state), presenceCssClass(state));
      row.state = state;
    }
    setGlyphIfChanged(*row.glyph, glyphIconName(presenceStatusIcon(state)));
    setPlain(*row.title, profile.name());
    setPlain(*row.subtitle, localizedPresenceDetail(texts, profile) + " · " + texts.t("tokenUsed") + " " +
                                formatEstimatedTokens(snapshot->estimatedTokensForProfile(profile.name())));
    row.badge->update(StatusBadge::Fields{localizedPresenceStatus(texts, state), presenceStatusIcon(state),
                                          profile.isAiActive(), state});
  }
  // Rows of profiles no longer shown go.
  for (auto it = _rows.begin(); it != _rows.end();) {
    if (std::find(order.begin(), order.end(), it->first) == order.end()) {
      _runtimeList->remove(*it->second.row);
      // gtkmm keeps a managed widget alive after remove(), so the row has to be deleted here. This
      // comes before the map entry goes, as that entry holds the pointer.
      delete it->second.row;
      it = _rows.erase(it);
    } else {
      ++it;
    }
  }
  // Any added or removed row also makes the order differ, so an unchanged order needs no moves.
  if (order != _rowOrder) {
    // Works because the stale rows are already gone and the list holds exactly the rows in order.
    // Going upwards, each move leaves the earlier positions settled: with children a, b, c and
    // order c, a, b, the first step gives c, a, b and the others change nothing.
    for (std::size_t i = 0; i < order.size(); ++i)
      _runtimeList->reorder_child(*_rows[order[i]].row, static_cast<int>(i));
    _rowOrder = order;
  }
  // Opposite of the empty panel: order is empty exactly when shown is 0, since the first profile
  // is never a repeat.
  if (_runtimeList->get_visible() != !order.empty()) _runtimeList->set_visible(!order.empty());
}

void OverviewPage::updateEnvironmentPanel() {
  AppLocalizations texts = l10n();
  setPlain(*_environmentTitle, texts.t("environmentReadiness"));
  const auto& status = _context.controller.environmentStatus();
  // A null tool means there is no environment status yet, which reads as not scanned rather than
  // as a missing version.
  auto toolDetail = [&](const ToolStatus* tool) { return tool ? tool->version() : texts.t("notScanned"); };
  struct Row {
    std::string label;
    bool ok;
    std::string detail;
  };
  // Without a status this is 0, so the row shows the error glyph and a count of 0. With 2
  // credentials it passes and the count reads 2.
  const std::int64_t credentials = status ? status->runtimeCredentialCount() : 0;
  const bool plugin = status && status->codexPluginInstalled();
  // Matched to _checks by index, so there must be a row for every check. The && tests status
  // first, which keeps a missing status from being dereferenced.
  const Row rows[] = {
      {"uv", status && status->uv().installed(), toolDetail(status ? &status->uv() : nullptr)},
      {"Serena", status && status->serena().installed(), toolDetail(status ? &status->serena() : nullptr)},
      {"tunnel-client", status && status->tunnelClient().installed(),
       toolDetail(status ? &status->tunnelClient() : nullptr)},
      {texts.t("codexTunnelPlugin"), plugin, texts.t(plugin ? "installed" : "notDetected")},
      {texts.t("runtimeApiKeys"), credentials > 0, texts.t("availableCount", {{"count", credentials}})},
  };
  for (std::size_t i = 0; i < _checks.size(); ++i) {
    if (rows[i].ok) {
      setGlyphIfChanged(*_checks[i].glyph, glyphIconName("check-circle", true));
    } else {
      setGlyphIfChanged(*_checks[i].glyph, glyphIconName("error"));
    }
    setPlain(*_checks[i].label, rows[i].label);
    setPlain(*_checks[i].detail, rows[i].detail);
  }
  setPlain(*_status, _context.controller.statusMessage());
}

// --- Test access -----------------------------------------------------------

std::vector<std::string> OverviewPage::runtimeRowKeys() const { return _rowOrder; }

// Null for a path that has no row, whereas the accessors below use at(), which throws
// std::out_of_range for one.
Gtk::Widget* OverviewPage::runtimeRow(const std::string& path) {
  auto it = _rows.find(path);
  return it == _rows.end() ? nullptr : it->second.row;
}
Gtk::Label& OverviewPage::runtimeRowTitle(const std::string& path) { return *_rows.at(path).title; }
Gtk::Label& OverviewPage::runtimeRowSubtitle(const std::string& path) { return *_rows.at(path).subtitle; }
StatusBadge& OverviewPage::runtimeRowBadge(const std::string& path) { return *_rows.at(path).badge; }
Gtk::Widget& OverviewPage::runtimeRowAvatar(const std::string& path) { return *_rows.at(path).avatar; }

}  // namespace harbright
