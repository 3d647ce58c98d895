/*
 * Draws estimated token use as a heatmap, eight three-hour slots high with one column for a day,
 * week or month. The model functions sum the bucket points by period and turn the sums into
 * columns, labels and colours; the view keeps those columns beside a matching grid of cells
 * holding the colours on screen. A notification enters through update(), which rebuilds the
 * columns and gives the cells new target colours, and a tick callback then moves the shown colours
 * towards them. Pointer motion takes a separate path: it records the hovered cell, waits on a
 * timer and then opens a popover. Cells must have as many columns as the data before they are
 * retargeted or drawn.
 */
#include "features/overview/token_usage_chart.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "app/guarded_slot.h"
#include "core/saturating.h"
#include "core/text/local_time.h"
#include "utils/token_usage_formatter.h"
#include "widgets/desktop_components.h"
#include "widgets/plain_label.h"

namespace harbright {

namespace {

using std::chrono::days;
using std::chrono::months;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Indexed by the numeric value of the range: 30 days, 16 weeks or 12 months. That value also
// indexes the range buttons, their labels and the text keys in update(), so reordering the enum
// means reordering these too.
constexpr int kColumns[] = {30, 16, 12};
// These are 0.18 + 0.82 * sqrt(q) for q = 0.25, 0.5, 0.75 and 1, the formula of _heatColor: a
// quarter gives 0.18 + 0.82 * 0.5 = 0.59. Change both together, or the legend stops matching the
// cells.
constexpr double kLegendFractions[] = {0.59, 0.7598, 0.8901, 1.0};

// Pads on the left with zeros up to the given width and never cuts: 7 at width 2 gives "07", while
// 123 stays "123". The 24 bytes hold the longest 64-bit value with its sign.
std::string number(long long value, int width = 0) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
  return text;
}

int yearOf(const year_month_day& d) { return static_cast<int>(d.year()); }
// chrono's month and day convert explicitly to unsigned but not to int, hence the two casts.
int monthOf(const year_month_day& d) { return static_cast<int>(static_cast<unsigned>(d.month())); }
int dayOf(const year_month_day& d) { return static_cast<int>(static_cast<unsigned>(d.day())); }

// The period start of a date: the date itself, its week's Monday or the
// first of its month.
year_month_day keyDate(const year_month_day& d, TokenHeatmapRange range) {
  // The result is used as a map key as well as a column date, so equal periods must give exactly
  // the same date.
  switch (range) {
    case TokenHeatmapRange::day:
      return d;
    case TokenHeatmapRange::week: {
      unsigned weekday = std::chrono::weekday(sys_days(d)).iso_encoding();  // 1 Monday … 7 Sunday
      // Monday steps back 0 days and Sunday 6. Thursday the 16th has encoding 4, so it steps back
      // 3 days to Monday the 13th; going through sys_days lets the step cross a month or year
      // boundary.
      return year_month_day(sys_days(d) - days(weekday - 1));
    }
    case TokenHeatmapRange::month:
      return d.year() / d.month() / 1;
  }
  return d;
}

// Blends the four channels separately, alpha included, so a fade from the translucent empty colour
// also gains opacity. For example, 100 towards 200 at 0.59 gives 159.
HeatColor lerp(const HeatColor& a, const HeatColor& b, double t) {
  auto channel = [t](int x, int y) { return std::clamp(static_cast<int>(std::lround(x + (y - x) * t)), 0, 255); };
  return HeatColor{channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b), channel(a.a, b.a)};
}

HeatColor heatOf(const ThemeColor& color) { return HeatColor{color.r, color.g, color.b, color.a}; }

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, const HeatColor& color) {
  cr->set_source_rgba(color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
}

// Cairo joins an arc to the current point with a straight line, which draws the sides between the
// corners. The new sub-path keeps the first arc from being joined to whatever was drawn before.
// The radius must not exceed half of either side.
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h, double r) {
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

// Without default settings, as when there is no screen, this counts as animations being off.
bool animationsEnabled() {
  auto settings = Gtk::Settings::get_default();
  return settings && settings->property_gtk_enable_animations().get_value();
}

}  // namespace

// --- Model -----------------------------------------------------------------

std::vector<HeatmapColumn> _buildColumns(const std::vector<TokenUsageBucketPoint>& points, year_month_day today,
                                         TokenHeatmapRange range) {
  // One pass over the points, summed by period start.
  std::map<int, std::array<std::int64_t, 8>> sums;
  for (const auto& point : points) {
    // An invalid date such as 31 February has no meaningful weekday or period, so its point is
    // dropped before any conversion.
    if (!point.day().ok()) continue;
    // The key is the period start as a count of days since the epoch. The column loop below looks
    // sums up by the same count, so points outside the window are summed but not shown.
    int key = sys_days(keyDate(point.day(), range)).time_since_epoch().count();
    auto& slots = sums[key];  // eight zeros when new
    int index = point.bucketIndex();
    if (index < 0 || index > 7) continue;
    // Saturating, because a sum that wrapped to a negative number would be painted as an empty
    // cell.
    slots[static_cast<std::size_t>(index)] = saturatingAdd(slots[static_cast<std::size_t>(index)],
                                                           point.estimatedTokens());
  }

  std::vector<year_month_day> dates;
  const int count = kColumns[static_cast<int>(range)];
  // Counts down so that the oldest period comes first and today's comes last; heatmapXLabel and
  // the scroll to the right edge depend on this order.
  for (int n = count - 1; n >= 0; --n) {
    switch (range) {
      case TokenHeatmapRange::day:
        dates.emplace_back(sys_days(today) - days(n));
        break;
      case TokenHeatmapRange::week:
        // Starts from this week's Monday, not from today, so the dates equal the keys made above.
        // The first of the 16 columns lies 15 weeks, or 105 days, back.
        dates.emplace_back(sys_days(keyDate(today, range)) - days(7 * n));
        break;
      case TokenHeatmapRange::month: {
        // Steps in whole months because their lengths differ. January less one month gives
        // December of the year before, and the first of a month is a valid date in any month.
        std::chrono::year_month month = today.year() / today.month();
        month -= months(n);
        dates.push_back(month / 1);
        break;
      }
    }
  }

  std::vector<HeatmapColumn> columns;
  columns.reserve(dates.size());
  for (const auto& date : dates) {
    HeatmapColumn column;
    column.date = date;
    if (auto it = sums.find(sys_days(date).time_since_epoch().count()); it != sums.end()) column.values = it->second;
    const int y = yearOf(date), m = monthOf(date), d = dayOf(date);
    switch (range) {
      case TokenHeatmapRange::day:
        column.shortLabel = number(d) + "/" + number(m);
        column.title = number(y, 4) + "-" + number(m, 2) + "-" + number(d, 2);
        break;
      case TokenHeatmapRange::week:
        column.shortLabel = number(d) + "/" + number(m);
        column.title = "Week of " + number(d) + "/" + number(m) + "/" + number(y);
        break;
      case TokenHeatmapRange::month:
        // The double remainder keeps the two-digit year from going negative: 2031 gives 31, and -5
        // gives 95 instead of -5.
        column.shortLabel = number(m, 2) + "/" + number(((y % 100) + 100) % 100);
        column.title = number(m, 2) + "/" + number(y);
        break;
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

std::int64_t heatmapMaximum(const std::vector<HeatmapColumn>& columns) {
  // Starting from zero makes an empty list, or one without positive values, return 0, which
  // _heatColor answers with the empty colour.
  std::int64_t maximum = 0;
  for (const auto& column : columns) {
    for (std::int64_t value : column.values) maximum = std::max(maximum, value);
  }
  return maximum;
}

std::string heatmapXLabel(const std::vector<HeatmapColumn>& columns, std::size_t i, TokenHeatmapRange range) {
  // An empty string means no label, and onDraw skips it. In the day range the labelled columns are
  // 0, 5, 10, 15, 20, 25 and 29; in the week range they are the even ones and 15.
  if (i >= columns.size()) return "";
  bool shown = i == 0 || i + 1 == columns.size();
  switch (range) {
    case TokenHeatmapRange::month:
      shown = true;
      break;
    case TokenHeatmapRange::week:
      shown = shown || i % 2 == 0;
      break;
    case TokenHeatmapRange::day:
      shown = shown || i % 5 == 0;
      break;
  }
  return shown ? columns[i].shortLabel : "";
}

double _sqrt(double x) {
  // Written as a negated comparison so that NaN also returns 0.
  if (!(x > 0)) return 0;
  double a = x >= 1 ? x : 1;
  // Newton's method, starting at or above the root. For x = 0.25 the steps run 1, 0.625, 0.5125,
  // 0.5002 and then settle on 0.5.
  for (int i = 0; i < 6; ++i) a = (a + x / a) / 2;
  return std::clamp(a, 0.0, 1.0);
}

HeatColor heatEmptyColor(const HeatScheme& scheme) {
  HeatColor color = scheme.surfaceContainerHighest;
  // Replaces the theme's own alpha: 0.48 * 255 = 122.4, rounded to 122. The translucency sets a
  // slot without use apart from the faintest heat colour.
  color.a = static_cast<int>(std::lround(0.48 * 255));
  return color;
}

HeatColor heatColorAt(const HeatScheme& scheme, double fraction) {
  return lerp(scheme.surfaceContainerHighest, scheme.primary, fraction);
}

HeatColor _heatColor(const HeatScheme& scheme, std::int64_t value, std::int64_t maximum) {
  // Also keeps a zero maximum out of the division below.
  if (value < 1 || maximum < 1) return heatEmptyColor(scheme);
  double t = _sqrt(std::clamp(static_cast<double>(value) / static_cast<double>(maximum), 0.0, 1.0));
  // The root lifts small values that one busy slot would otherwise flatten: 1 of 100 gives t = 0.1
  // and a fraction of 0.262. The 0.18 floor keeps small non-zero values tinted with the primary
  // colour.
  return heatColorAt(scheme, 0.18 + 0.82 * t);
}

std::array<HeatColor, 5> heatLegendColors(const HeatScheme& scheme) {
  std::array<HeatColor, 5> out{};
  out[0] = heatEmptyColor(scheme);
  for (std::size_t i = 0; i < 4; ++i) out[i + 1] = heatColorAt(scheme, kLegendFractions[i]);
  return out;
}

std::string _tooltip(const HeatmapColumn& column, int slot, std::int64_t value) {
  // Slot 2 reads 06:00–09:00, and the last slot, 7, ends at 24:00 rather than 00:00.
  return formatEstimatedTokens(value) + " tokens · " + column.title + " · " + number(slot * 3, 2) + ":00–" +
         number(slot * 3 + 3, 2) + ":00";
}

// The width of the painted cell alone. Layout, drawing and hit testing add a gap on both sides to
// get the column pitch, and they must agree on it.
int heatmapCellWidth(TokenHeatmapRange range) {
  switch (range) {
    case TokenHeatmapRange::day:
      return 18;
    case TokenHeatmapRange::week:
      return 32;
    case TokenHeatmapRange::month:
      return 42;
  }
  return 18;
}

// --- View ------------------------------------------------------------------

TokenUsageChart::TokenUsageChart(UiContext& context)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), _context(context), _popupTimer(context.clock) {
  set_name("hb-token-heatmap");
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 14);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  titles->set_valign(Gtk::ALIGN_START);
  _title = plainLabel({"hb-card-title"});
  _detail = plainLabel({"hb-muted"});
  _detail->set_line_wrap(true);
  titles->pack_start(*_title, Gtk::PACK_SHRINK);
  titles->pack_start(*_detail, Gtk::PACK_SHRINK);
  header->pack_start(*titles, Gtk::PACK_EXPAND_WIDGET);
  auto* selector = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 2);
  selector->set_valign(Gtk::ALIGN_START);
  for (TokenHeatmapRange range : {TokenHeatmapRange::day, TokenHeatmapRange::week, TokenHeatmapRange::month}) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->get_style_context()->add_class("hb-range");
    // The range is captured by value because the loop variable is gone by the time of a click.
    button->signal_clicked().connect(guardedSlot([this, range] { setRange(range); }));
    auto* text = Gtk::make_managed<Gtk::Label>();
    // With markup and mnemonics off, characters such as "&", "<" or "_" in a translation appear as
    // they are.
    text->set_use_markup(false);
    text->set_use_underline(false);
    button->add(*text);
    _rangeButtons[static_cast<std::size_t>(range)] = button;
    _rangeLabels[static_cast<std::size_t>(range)] = text;
    selector->pack_start(*button, Gtk::PACK_SHRINK);
  }
  header->pack_start(*selector, Gtk::PACK_SHRINK);
  content->pack_start(*header, Gtk::PACK_SHRINK);

  auto* gridRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* slots = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  slots->set_valign(Gtk::ALIGN_START);
  for (int slot = 0; slot < 8; ++slot) {
    auto* label = plainLabel({"hb-muted"});
    label->get_style_context()->add_class("hb-heatmap-label");
    label->set_text(number(slot * 3, 2) + ":00");
    // The same height as a grid row, so that every hour stands level with its cells.
    label->set_size_request(-1, kHeatmapRowHeight);
    label->set_valign(Gtk::ALIGN_CENTER);
    _slotLabels[static_cast<std::size_t>(slot)] = label;
    slots->pack_start(*label, Gtk::PACK_SHRINK);
  }
  gridRow->pack_start(*slots, Gtk::PACK_SHRINK);
  _scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Only the grid scrolls sideways, and the hour labels stay put outside the scroller. With no
  // vertical scrolling, the full grid height has to be requested.
  _scroller->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  _scroller->set_propagate_natural_height(true);
  _scroller->set_hexpand(true);
  _grid = Gtk::make_managed<Gtk::DrawingArea>();
  _grid->set_name("hb-heatmap-grid");
  _grid->set_halign(Gtk::ALIGN_START);
  // A drawing area does not receive motion or leave events unless they are asked for, and the
  // popover depends on both.
  _grid->add_events(Gdk::POINTER_MOTION_MASK | Gdk::LEAVE_NOTIFY_MASK);
  _grid->signal_draw().connect(
      guardedSlot([this](const Cairo::RefPtr<Cairo::Context>& cr) { return onDraw(cr); }, true));
  _grid->signal_motion_notify_event().connect(guardedSlot([this](GdkEventMotion* event) {
    pointerAt(event->x, event->y);
    return false;
  }));
  _grid->signal_leave_notify_event().connect(guardedSlot([this](GdkEventCrossing*) {
    pointerLeft();
    return false;
  }));
  _scroller->add(*_grid);
  // Newest column at the right edge: at first and after a range change.
  _scroller->get_hadjustment()->signal_changed().connect(guardedSlot([this] {
    auto adjustment = _scroller->get_hadjustment();
    // The page size is zero until the scroller has been allocated, so the request stays pending
    // until then. Clearing the flag makes it a one-time jump; otherwise later size changes would
    // undo the user's own scrolling.
    if (!_scrollToEnd || adjustment->get_page_size() <= 0) return;
    _scrollToEnd = false;
    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  }));
  gridRow->pack_start(*_scroller, Gtk::PACK_EXPAND_WIDGET);
  content->pack_start(*gridRow, Gtk::PACK_SHRINK);

  auto* legend = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  _less = plainLabel({"hb-muted"});
  _less->get_style_context()->add_class("hb-heatmap-label");
  legend->pack_start(*_less, Gtk::PACK_SHRINK);
  for (int level = 0; level < 5; ++level) {
    auto* swatch = Gtk::make_managed<Gtk::DrawingArea>();
    swatch->set_size_request(12, 12);
    swatch->set_valign(Gtk::ALIGN_CENTER);
    swatch->signal_draw().connect(
        guardedSlot([this, level](const Cairo::RefPtr<Cairo::Context>& cr) { return drawSwatch(cr, level); }, true));
    _swatches[static_cast<std::size_t>(level)] = swatch;
    legend->pack_start(*swatch, Gtk::PACK_SHRINK);
  }
  _more = plainLabel({"hb-muted"});
  _more->get_style_context()->add_class("hb-heatmap-label");
  legend->pack_start(*_more, Gtk::PACK_SHRINK);
  _today = plainLabel({"hb-muted"});
  _today->set_name("hb-heatmap-today");
  legend->pack_end(*_today, Gtk::PACK_SHRINK);
  content->pack_start(*legend, Gtk::PACK_SHRINK);

  content->show_all();
  auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{content, SurfaceCard::kDefaultInset});
  card->show();
  pack_start(*card, Gtk::PACK_EXPAND_WIDGET);

  // Cell colours are stored, not looked up while drawing, so a new palette has to be written into
  // them. They jump without a fade to change together with the rest of the theme.
  _themeSubscription = _context.theme.onChanged(guardedSlot([this] {
    retargetCells(false);
    queue_draw();
    for (auto* swatch : _swatches) swatch->queue_draw();
  }));
  // Last, because it writes to the labels, buttons and grid created above.
  update();
}

TokenUsageChart::~TokenUsageChart() {
  // The subscription, the timer and the tick callback all lead back to this object, so they are
  // stopped first. The grid is still alive here, since child widgets go with the base class.
  _themeSubscription.cancel();
  _popupTimer.cancel();
  if (_tickId) _grid->remove_tick_callback(_tickId);
}

HeatScheme TokenUsageChart::scheme() const {
  const ThemePalette& palette = _context.theme.palette();
  return HeatScheme{heatOf(palette.surfaceContainerHighest), heatOf(palette.primary)};
}

void TokenUsageChart::update() {
  AppLocalizations texts = l10n();
  setPlain(*_title, texts.t("tokenUsageHistory"));
  setPlain(*_detail, texts.t("tokenUsageHistoryDetail"));
  const char* rangeKeys[] = {"tokenUsageDay", "tokenUsageWeek", "tokenUsageMonth"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string label = texts.t(rangeKeys[i]);
    setPlain(*_rangeLabels[i], label);
    auto style = _rangeButtons[i]->get_style_context();
    bool selected = static_cast<std::size_t>(_range) == i;
    // The class is touched only when the selection differs, so repeated updates cause no needless
    // restyling.
    if (style->has_class("hb-selected") != selected) {
      if (selected) {
        style->add_class("hb-selected");
      } else {
        style->remove_class("hb-selected");
      }
    }
  }
  setPlain(*_less, texts.t("tokenUsageLess"));
  setPlain(*_more, texts.t("tokenUsageMore"));
  const TokenUsageSnapshot& tokens = _context.controller.tokenUsageSnapshot();
  setPlain(*_today,
           texts.t("tokenUsageToday") + ": " + formatEstimatedTokens(tokens.todayEstimatedTokens(_context.clock)));
  rebuildColumns(true);
}

void TokenUsageChart::setRange(TokenHeatmapRange range) {
  // Choosing the current range again keeps the scroll position and any open popover.
  if (range == _range) return;
  _range = range;
  // Set before update(), whose resizing of the grid triggers the adjustment handler that uses this
  // flag.
  _scrollToEnd = true;
  // The hovered column index belongs to the old range and could point to another period, or past
  // the end, in the new one.
  pointerLeft();
  update();
  // The cells of another range do not move from the old ones.
  retargetCells(false);
}

void TokenUsageChart::rebuildColumns(bool animate) {
  auto columns = _buildColumns(_context.controller.tokenUsageSnapshot().buckets(),
                               text::localDate(_context.clock.wallNow()), _range);
  // Frequent notifications with unchanged data end here, without a redraw and without disturbing a
  // running fade. A theme change does not need this path, as its handler recolours the cells
  // itself.
  if (columns == _columns) return;
  // Must be worked out before the move below replaces the old columns.
  bool resized = columns.size() != _columns.size() || _cells.empty();
  _columns = std::move(columns);
  _maximum = heatmapMaximum(_columns);
  _xLabels.clear();
  for (std::size_t i = 0; i < _columns.size(); ++i) _xLabels.push_back(heatmapXLabel(_columns, i, _range));
  if (_cells.size() != _columns.size()) {
    // New cells have no earlier colour to fade from, so they take their targets at once. This also
    // restores the equal sizes that retargetCells relies on when it indexes both lists.
    _cells.assign(_columns.size(), std::array<Cell, 8>{});
    animate = false;
  }
  const int width = static_cast<int>(_columns.size()) * (heatmapCellWidth(_range) + 2 * kHeatmapCellGap);
  if (resized || _grid->get_width() != width)
    _grid->set_size_request(width, 8 * kHeatmapRowHeight + kHeatmapLabelHeight);
  retargetCells(animate);
  _grid->queue_draw();
}

void TokenUsageChart::retargetCells(bool animate) {
  const HeatScheme colors = scheme();
  // Fades run only when the grid is mapped and the desktop allows animations; otherwise the final
  // colours are set straight away.
  const bool moving = animate && _grid->get_mapped() && animationsEnabled();
  bool anyMoves = false;
  for (std::size_t c = 0; c < _columns.size(); ++c) {
    for (std::size_t s = 0; s < 8; ++s) {
      Cell& cell = _cells[c][s];
      HeatColor target = _heatColor(colors, _columns[c].values[s], _maximum);
      if (!moving) {
        // Making the three colours equal leaves the cell at rest, with nothing for a tick to move.
        cell = Cell{target, target, target};
        continue;
      }
      if (target == cell.to) continue;
      // Starts from the colour on screen, not the old target, so a change in mid-fade does not
      // make this cell jump.
      cell.from = cell.shown;
      cell.to = target;
      anyMoves = anyMoves || cell.from != cell.to;
    }
  }
  // The cells have just been put at rest, so a running callback has no work left. Zeroing the id
  // lets startTicks register a new one later.
  if (!moving && _tickId) {
    _grid->remove_tick_callback(_tickId);
    _tickId = 0;
  }
  if (anyMoves) startTicks();
  _grid->queue_draw();
}

void TokenUsageChart::startTicks() {
  // A negative start makes the next frame supply the start time. A callback that is already
  // running is reused with this new start, so two never run together.
  _tickStartUs = -1;
  if (_tickId) return;
  _tickId = _grid->add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    bool more = guardedSlot([this, &clock] {
      std::int64_t now = clock->get_frame_time();
      if (_tickStartUs < 0) _tickStartUs = now;
      // Frame times are in microseconds, hence the factor of 1000. The first frame gives t = 0,
      // and a late frame is capped at 1.
      double t = std::clamp(static_cast<double>(now - _tickStartUs) / (kHeatmapColourMs * 1000.0), 0.0, 1.0);
      for (auto& column : _cells) {
        // The last step copies the target itself, so no rounding from the blend remains.
        for (Cell& cell : column) cell.shown = t >= 1.0 ? cell.to : lerp(cell.from, cell.to, t);
      }
      _grid->queue_draw();
      if (t < 1.0) return true;
      for (auto& column : _cells) {
        for (Cell& cell : column) cell.from = cell.to;
      }
      return false;
    })();
    if (more) return true;
    // Returning false makes GTK drop the callback, so the id must be cleared or a later removal
    // would use a stale one.
    _tickId = 0;
    return false;
  });
}

Gdk::Rectangle TokenUsageChart::cellRect(std::size_t column, int slot) const {
  const int width = heatmapCellWidth(_range);
  // The gap lies on both sides of a cell, so neighbours are two gaps apart. Drawing and the
  // popover's anchor both use this rectangle, which keeps them aligned.
  return Gdk::Rectangle(static_cast<int>(column) * (width + 2 * kHeatmapCellGap) + kHeatmapCellGap,
                        slot * kHeatmapRowHeight + kHeatmapCellGap, width, kHeatmapCellHeight);
}

bool TokenUsageChart::onDraw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = heatmapCellWidth(_range);
  for (std::size_t c = 0; c < _cells.size(); ++c) {
    for (int s = 0; s < 8; ++s) {
      Gdk::Rectangle rect = cellRect(c, s);
      roundedRect(cr, rect.get_x(), rect.get_y(), rect.get_width(), rect.get_height(), 4);
      // Paints the colour of the current animation step, not the target.
      setSource(cr, _cells[c][static_cast<std::size_t>(s)].shown);
      cr->fill();
    }
  }
  // The x labels share the drawing area: one may run past its column.
  const ThemeColor muted = _context.theme.palette().onSurfaceVariant;
  cr->set_source_rgba(muted.r / 255.0, muted.g / 255.0, muted.b / 255.0, 1.0);
  Pango::FontDescription font = _grid->get_style_context()->get_font();
  // Pango measures font sizes in units of PANGO_SCALE per point, so this is 8 points.
  font.set_size(8 * PANGO_SCALE);
  for (std::size_t c = 0; c < _xLabels.size(); ++c) {
    if (_xLabels[c].empty()) continue;
    auto layout = _grid->create_pango_layout(_xLabels[c]);
    layout->set_font_description(font);
    int textWidth = 0, textHeight = 0;
    layout->get_pixel_size(textWidth, textHeight);
    double centre = static_cast<double>(c) * (width + 2 * kHeatmapCellGap) + (width + 2 * kHeatmapCellGap) / 2.0;
    // For a label wider than the area, the upper limit is held at 0, because std::clamp requires
    // the upper limit not to be below the lower one.
    double x = centre - textWidth / 2.0;
    // The first and last keep inside the area.
    x = std::clamp(x, 0.0, std::max(0.0, static_cast<double>(_grid->get_allocated_width() - textWidth)));
    cr->move_to(x, 8 * kHeatmapRowHeight + (kHeatmapLabelHeight - textHeight) / 2.0);
    layout->show_in_cairo_context(cr);
  }
  return true;
}

bool TokenUsageChart::drawSwatch(const Cairo::RefPtr<Cairo::Context>& cr, int level) {
  // Built afresh on each draw, so a redraw is enough to pick up a new theme. The level runs from
  // 0, the empty colour, to 4, the full primary colour.
  auto colors = heatLegendColors(scheme());
  roundedRect(cr, 0, 0, 12, 12, 3);
  setSource(cr, colors[static_cast<std::size_t>(level)]);
  cr->fill();
  return true;
}

int TokenUsageChart::hitColumn(double x) const {
  const int pitch = heatmapCellWidth(_range) + 2 * kHeatmapCellGap;
  // Tested before the cast, which cuts towards zero and would turn -0.5 into column 0. Gaps count
  // as part of their column, so crossing one inside a column does not end the hover.
  if (x < 0) return -1;
  int column = static_cast<int>(x) / pitch;
  return column < static_cast<int>(_columns.size()) ? column : -1;
}

int TokenUsageChart::hitSlot(double y) const {
  if (y < 0) return -1;
  int slot = static_cast<int>(y) / kHeatmapRowHeight;
  // The strip of x labels below the eight rows gives 8 or more and so counts as no slot.
  return slot < 8 ? slot : -1;
}

void TokenUsageChart::pointerAt(double x, double y) {
  int column = hitColumn(x), slot = hitSlot(y);
  if (column < 0 || slot < 0) {
    pointerLeft();
    return;
  }
  // Motion within one cell does not restart the timer, so the delay runs from entering the cell,
  // not from the last movement.
  if (column == _hoverColumn && slot == _hoverSlot) return;
  _hoverColumn = column;
  _hoverSlot = slot;
  if (_popup) _popup->hide();
  // GTK 3 tooltips ignore a delay this short, hence a popup of our own.
  _popupTimer.start(kHeatmapTooltipMs, guardedSlot([this] { showPopup(); }));
}

void TokenUsageChart::pointerLeft() {
  // The value -1 also makes showPopup return early. This serves a real leave, a position off the
  // cells and a range change alike.
  _hoverColumn = _hoverSlot = -1;
  _popupTimer.cancel();
  if (_popup) _popup->hide();
}

Gtk::Popover& TokenUsageChart::cellPopup() {
  // Made on first use: a popover follows every allocation of the grid.
  if (_popup) return *_popup;
  _popup = Gtk::make_managed<Gtk::Popover>(*_grid);
  // A modal popover would grab the input, and the grid would stop receiving the motion that moves
  // or hides it.
  _popup->set_modal(false);
  _popup->set_position(Gtk::POS_TOP);
  _popup->get_style_context()->add_class("hb-heatmap-tip");
  _popupLabel = plainLabel();
  _popupLabel->set_margin_start(8);
  _popupLabel->set_margin_end(8);
  _popupLabel->set_margin_top(4);
  _popupLabel->set_margin_bottom(4);
  // Showing the popover later does not show its child, so the label is made visible here.
  _popupLabel->show();
  _popup->add(*_popupLabel);
  return *_popup;
}

Gtk::Label& TokenUsageChart::cellPopupLabel() {
  // Creates the popover if needed, since the label pointer is not set before that.
  cellPopup();
  return *_popupLabel;
}

void TokenUsageChart::showPopup() {
  // The timer fires some time after the hover was recorded, so the column is checked again against
  // the present data. The slot needs no upper check, as hitSlot returns at most 7.
  if (_hoverColumn < 0 || _hoverSlot < 0 || _hoverColumn >= static_cast<int>(_columns.size())) return;
  cellPopup();
  const auto& column = _columns[static_cast<std::size_t>(_hoverColumn)];
  // The text is put together now, not when the hover began, so it carries the latest figures.
  setPlain(*_popupLabel, _tooltip(column, _hoverSlot, column.values[static_cast<std::size_t>(_hoverSlot)]));
  _popup->set_pointing_to(cellRect(static_cast<std::size_t>(_hoverColumn), _hoverSlot));
  _popup->show();
}

}  // namespace harbright
