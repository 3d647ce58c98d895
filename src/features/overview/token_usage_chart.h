#pragma once

// The overview's token heatmap: one column per day, week or month, one row
// per 3-hour slot of local time, each cell shaded by the slot's estimated
// tokens; a range selector, a legend and today's total.
//
// The model below is free of GTK: columns are built from the bucket points
// by calendar day (year_month_day stepped by days, never an instant minus
// hours, so a clock change keeps every key).  The view draws cells and the
// x labels on one drawing area, so a label may overflow its column without
// widening it.  It is built once and updated in place; the range and the
// scroll position survive notifications.

#include <gtkmm.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/timer.h"
#include "models/token_usage_snapshot.h"

namespace harbright {

enum class TokenHeatmapRange { day, week, month };

struct HeatmapColumn {
  std::chrono::year_month_day date;  // the period start
  std::string shortLabel;
  std::string title;
  std::array<std::int64_t, 8> values{};

  bool operator==(const HeatmapColumn&) const = default;
};

// An RGBA colour with channels 0-255.
struct HeatColor {
  int r = 0, g = 0, b = 0, a = 255;
  bool operator==(const HeatColor&) const = default;
};

// The two scheme colours the cells are shaded between.
struct HeatScheme {
  HeatColor surfaceContainerHighest;
  HeatColor primary;
};

// The columns, oldest first: 30 days, 16 weeks (from Monday) or 12 months,
// the last holding today.  Sums saturate; bucket indexes outside 0-7 add
// nothing.
std::vector<HeatmapColumn> _buildColumns(const std::vector<TokenUsageBucketPoint>& points,
                                         std::chrono::year_month_day today, TokenHeatmapRange range);
// The largest slot value of the columns, 0 when there is none.
std::int64_t heatmapMaximum(const std::vector<HeatmapColumn>& columns);
// The label under column i: its short label or empty.
std::string heatmapXLabel(const std::vector<HeatmapColumn>& columns, std::size_t i, TokenHeatmapRange range);
// A fixed six-step Newton estimate of the square root, clamped to 0 … 1.
double _sqrt(double x);
HeatColor _heatColor(const HeatScheme& scheme, std::int64_t value, std::int64_t maximum);
// The empty-cell colour: surface-container-highest at 48 %.
HeatColor heatEmptyColor(const HeatScheme& scheme);
// The colour at a fraction of the way from surface-container-highest to primary.
HeatColor heatColorAt(const HeatScheme& scheme, double fraction);
// "≈1.234K tokens · 2026-03-07 · 21:00–24:00".
std::string _tooltip(const HeatmapColumn& column, int slot, std::int64_t value);
// The legend's five swatches: the empty colour, then the fixed fractions
// 0.59, 0.7598, 0.8901 and 1.0 of the way to primary, whatever the data.
std::array<HeatColor, 5> heatLegendColors(const HeatScheme& scheme);
// Cell width by range: 18, 32 or 42 px.
int heatmapCellWidth(TokenHeatmapRange range);

inline constexpr int kHeatmapCellHeight = 18;
inline constexpr int kHeatmapCellGap = 2;  // on each side
inline constexpr int kHeatmapRowHeight = kHeatmapCellHeight + 2 * kHeatmapCellGap;
inline constexpr int kHeatmapLabelHeight = 18;
inline constexpr int kHeatmapColourMs = 160;
inline constexpr int kHeatmapTooltipMs = 250;

class TokenUsageChart : public Gtk::Box {
 public:
  explicit TokenUsageChart(UiContext& context);
  ~TokenUsageChart() override;

  // Sets what changed since the last update (texts included).
  void update();
  void setRange(TokenHeatmapRange range);
  TokenHeatmapRange range() const { return _range; }

  const std::vector<HeatmapColumn>& columns() const { return _columns; }
  std::int64_t maximum() const { return _maximum; }
  bool cellsMoving() const { return _tickId != 0; }
  // Where a cell lies on the drawing area.
  Gdk::Rectangle cellRect(std::size_t column, int slot) const;

  Gtk::Label& titleLabel() { return *_title; }
  Gtk::Label& todayLabel() { return *_today; }
  Gtk::Button& rangeButton(TokenHeatmapRange range) { return *_rangeButtons[static_cast<int>(range)]; }
  Gtk::ScrolledWindow& scroller() { return *_scroller; }
  Gtk::DrawingArea& grid() { return *_grid; }
  std::array<Gtk::DrawingArea*, 5>& legendSwatches() { return _swatches; }
  Gtk::Popover& cellPopup();
  Gtk::Label& cellPopupLabel();
  // The pointer rests over a point of the drawing area (as a motion event).
  void pointerAt(double x, double y);
  void pointerLeft();

 private:
  struct Cell {
    HeatColor from, to, shown;
  };
  HeatScheme scheme() const;
  void rebuildColumns(bool animate);
  void retargetCells(bool animate);
  void startTicks();
  bool onDraw(const Cairo::RefPtr<Cairo::Context>& cr);
  bool drawSwatch(const Cairo::RefPtr<Cairo::Context>& cr, int level);
  void showPopup();
  int hitColumn(double x) const;
  int hitSlot(double y) const;

  UiContext& _context;
  TokenHeatmapRange _range = TokenHeatmapRange::day;
  std::vector<HeatmapColumn> _columns;
  std::vector<std::string> _xLabels;
  std::vector<std::array<Cell, 8>> _cells;
  std::int64_t _maximum = 0;
  bool _scrollToEnd = true;
  guint _tickId = 0;
  std::int64_t _tickStartUs = -1;

  Gtk::Label* _title;
  Gtk::Label* _detail;
  std::array<Gtk::Button*, 3> _rangeButtons{};
  // Their texts: a button's own set_label builds a new child each time.
  std::array<Gtk::Label*, 3> _rangeLabels{};
  std::array<Gtk::Label*, 8> _slotLabels{};
  Gtk::ScrolledWindow* _scroller;
  Gtk::DrawingArea* _grid;
  Gtk::Label* _less;
  Gtk::Label* _more;
  std::array<Gtk::DrawingArea*, 5> _swatches{};
  Gtk::Label* _today;
  Gtk::Popover* _popup = nullptr;
  Gtk::Label* _popupLabel = nullptr;
  int _hoverColumn = -1, _hoverSlot = -1;
  Timer _popupTimer;
  Subscription _themeSubscription;
};

}  // namespace harbright
