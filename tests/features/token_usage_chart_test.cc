/*
 * Checks the arithmetic behind the token heatmap without drawing it. Token points go into
 * _buildColumns with a given "today" and a range, and come out as one column per day, week or
 * month with eight slots each; labels, titles, tooltips and the maximum are then read from those
 * columns. Colours are checked apart from the columns, from a token count and a maximum through
 * the square root estimate to a blend of two colours. Since today is passed in, the results do not
 * depend on the date of the run.
 */
#include "features/overview/token_usage_chart.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/text/local_time.h"
#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using namespace std::chrono;

TokenUsageBucketPoint point(year_month_day day, int slot, std::int64_t tokens) {
  return TokenUsageBucketPoint(day, slot, tokens);
}

// Keeps the column's index in front of each label, so a test sees which columns are labelled as
// well as the text; columns with an empty label are left out.
std::vector<std::string> shownLabels(const std::vector<HeatmapColumn>& columns, TokenHeatmapRange range) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string label = heatmapXLabel(columns, i, range);
    if (!label.empty()) out.push_back(std::to_string(i) + ":" + label);
  }
  return out;
}

TEST(TokenHeatmapModelTest, DayRangeColumnsLabelsAndTitles) {
  const year_month_day today = 2026y / March / 7;
  auto columns = _buildColumns({}, today, TokenHeatmapRange::day);
  ASSERT_EQ(columns.size(), 30u);
  EXPECT_EQ(columns.back().date, today);
  // Today is one of the 30 columns, so the first lies 29 days back: 7 March less 29 days is 6
  // February.
  EXPECT_EQ(columns.front().date, year_month_day(sys_days(today) - days(29)));
  EXPECT_EQ(columns.back().shortLabel, "7/3");
  EXPECT_EQ(columns.back().title, "2026-03-07");
  EXPECT_EQ(columns.front().title, "2026-02-06");
  EXPECT_EQ(heatmapMaximum(columns), 0);
  // Every fifth column from the first has a label, and so has the last, although 29 is no multiple
  // of five.
  EXPECT_EQ(shownLabels(columns, TokenHeatmapRange::day),
            (std::vector<std::string>{"0:6/2", "5:11/2", "10:16/2", "15:21/2", "20:26/2", "25:3/3", "29:7/3"}));
  // A slot covers three hours, so slot 7 starts at 21:00 and ends at 24:00, not at 00:00 of the
  // next day.
  EXPECT_EQ(_tooltip(columns.back(), 7, 1234), "≈1.234K tokens · 2026-03-07 · 21:00–24:00");
  EXPECT_EQ(_tooltip(columns.back(), 0, 5), "≈5 tokens · 2026-03-07 · 00:00–03:00");
}

TEST(TokenHeatmapModelTest, OnASundayTheWeekIsTheMondaySixDaysEarlier) {
  const year_month_day sunday = 2026y / March / 8;
  // Sunday 8 March and Monday 2 March belong to the same week, so their 40 and 2 tokens in slot 3
  // add up to 42 in the last column.
  auto columns = _buildColumns({point(sunday, 3, 40), point(2026y / March / 2, 3, 2)}, sunday, TokenHeatmapRange::week);
  ASSERT_EQ(columns.size(), 16u);
  EXPECT_EQ(columns.back().date, year_month_day(2026y / March / 2));
  EXPECT_EQ(columns.back().values[3], 42);
  EXPECT_EQ(columns.back().shortLabel, "2/3");
  EXPECT_EQ(columns.back().title, "Week of 2/3/2026");
  EXPECT_EQ(columns[14].date, year_month_day(2026y / February / 23));
  EXPECT_EQ(shownLabels(columns, TokenHeatmapRange::week).size(), 9u);  // the even ones and the last (15)
  EXPECT_EQ(shownLabels(columns, TokenHeatmapRange::week).back(), "15:2/3");
}

TEST(TokenHeatmapModelTest, InJanuaryTheMonthsRunBackIntoThePreviousYear) {
  const year_month_day today = 2026y / January / 20;
  // Twelve months ending in January 2026 start in February 2025, so the last day of that February
  // still lands in the first column.
  auto columns = _buildColumns({point(2025y / February / 28, 0, 9), point(2026y / January / 1, 7, 1)}, today,
                               TokenHeatmapRange::month);
  ASSERT_EQ(columns.size(), 12u);
  EXPECT_EQ(columns.front().shortLabel, "02/25");
  EXPECT_EQ(columns.front().title, "02/2025");
  EXPECT_EQ(columns.front().values[0], 9);
  EXPECT_EQ(columns.back().shortLabel, "01/26");
  EXPECT_EQ(columns.back().title, "01/2026");
  EXPECT_EQ(columns.back().values[7], 1);
  EXPECT_EQ(shownLabels(columns, TokenHeatmapRange::month).size(), 12u);
  // A year whose last two digits start with 0 has no leading zero.
  EXPECT_EQ(_buildColumns({}, 2005y / March / 1, TokenHeatmapRange::month).back().shortLabel, "03/5");
}

TEST(TokenHeatmapModelTest, BadIndexesAndOldPointsAddNothingAndSumsSaturate) {
  const year_month_day today = 2026y / March / 7;
  const auto max = std::numeric_limits<std::int64_t>::max();
  // Slots -1 and 8 lie just outside 0 to 7 and January 2025 lies before the first column, so those
  // points are dropped. The two points in slot 4 would exceed the 64-bit range by 4 and stop at
  // its maximum instead.
  auto columns = _buildColumns({point(today, -1, 100), point(today, 8, 100), point(2025y / January / 1, 2, 1'000'000),
                                point(today, 4, max - 1), point(today, 4, 5), point(today, 1, 3)},
                               today, TokenHeatmapRange::day);
  const auto& last = columns.back().values;
  EXPECT_EQ(last[4], max);
  EXPECT_EQ(last[1], 3);
  EXPECT_EQ(last[0] + last[2] + last[3] + last[5] + last[6] + last[7], 0);
  EXPECT_EQ(heatmapMaximum(columns), max);
}

TEST(TokenHeatmapModelTest, ColumnsCountCalendarDaysAcrossBothClockChanges) {
  // Europe/Berlin: clocks go forward on 29 March 2026 and back on 25 October.
  test::ScopedTimeZone zone("Europe/Berlin");
  // The days after each change have it inside their 30 columns, and 29 March is itself a day of 23
  // hours.
  for (year_month_day today : {2026y / March / 30, 2026y / October / 26, 2026y / March / 29}) {
    auto columns = _buildColumns({}, today, TokenHeatmapRange::day);
    for (std::size_t i = 1; i < columns.size(); ++i) {
      // sys_days counts whole calendar days, so a column skipped or doubled by adding 24 hours of
      // local time would show here as a gap other than one day.
      EXPECT_EQ(sys_days(columns[i].date) - sys_days(columns[i - 1].date), days(1)) << columns[i].title;
    }
    auto weeks = _buildColumns({}, today, TokenHeatmapRange::week);
    for (const auto& week : weeks) EXPECT_EQ(weekday(sys_days(week.date)), Monday) << week.title;
  }
  // Today comes from the local date: 00:30 on 30 March in Berlin is still
  // 29 March in UTC.
  auto instant = sys_days(2026y / March / 29) + 22h + 30min;
  EXPECT_EQ(text::localDate(instant), year_month_day(2026y / March / 30));
}

TEST(TokenHeatmapModelTest, SquareRootEstimateAndHeatColours) {
  EXPECT_EQ(_sqrt(0), 0);
  EXPECT_EQ(_sqrt(-1), 0);
  EXPECT_NEAR(_sqrt(0.25), 0.5, 1e-4);
  EXPECT_NEAR(_sqrt(0.5), 0.7071, 1e-4);
  EXPECT_NEAR(_sqrt(0.01), 0.1, 1e-4);
  // The true root is 0.01, but six halving steps from 1 only come down to about 0.0177 (0.5, 0.25,
  // 0.125, 0.063, 0.032, 0.0177). The test holds the estimate itself, so a more exact root would
  // change the shades and fail here.
  EXPECT_NEAR(_sqrt(0.0001), 0.0177, 1e-4);
  // Inputs above 1 are cut to 1, as a fraction of the maximum cannot exceed it.
  EXPECT_EQ(_sqrt(4), 1);

  const HeatScheme scheme{HeatColor{100, 100, 100, 255}, HeatColor{0, 200, 255, 255}};
  const HeatColor empty{100, 100, 100, 122};
  // Either no tokens in the slot or a maximum of zero gives the empty colour, so there is no
  // division by zero.
  EXPECT_EQ(_heatColor(scheme, 0, 10), empty);
  EXPECT_EQ(_heatColor(scheme, 5, 0), empty);
  EXPECT_EQ(_heatColor(scheme, 10, 10), scheme.primary);
  // A tiny slot keeps a visible shade: six steps from 1 stay near 1/64.
  const auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_NEAR(_sqrt(1.0 / static_cast<double>(max)), 1.0 / 64, 1e-6);
  EXPECT_EQ(_heatColor(scheme, 1, max), heatColorAt(scheme, 0.18 + 0.82 / 64));
  // One token of four is a quarter, its root is 0.5, and the blend is 0.18 + 0.41 = 0.59.
  EXPECT_EQ(_heatColor(scheme, 1, 4), heatColorAt(scheme, 0.18 + 0.82 * 0.5));
  // The legend uses fixed fractions, whatever the data.
  auto legend = heatLegendColors(scheme);
  EXPECT_EQ(legend[0], empty);
  // The fractions follow from the same formula for a quarter, a half and three quarters: the roots
  // 0.5, 0.7071 and 0.866 give 0.59, 0.7598 and 0.8901.
  EXPECT_EQ(legend[1], heatColorAt(scheme, 0.59));
  EXPECT_EQ(legend[2], heatColorAt(scheme, 0.7598));
  EXPECT_EQ(legend[3], heatColorAt(scheme, 0.8901));
  EXPECT_EQ(legend[4], scheme.primary);
  // Each channel moves 59 % of the way: 100 to 0 gives 41, 100 to 200 gives 159, and 100 to 255
  // gives 191.45, rounded to 191.
  EXPECT_EQ(heatColorAt(scheme, 0.59), (HeatColor{41, 159, 191, 255}));
}

TEST(TokenHeatmapModelTest, CellWidthsByRange) {
  EXPECT_EQ(heatmapCellWidth(TokenHeatmapRange::day), 18);
  EXPECT_EQ(heatmapCellWidth(TokenHeatmapRange::week), 32);
  EXPECT_EQ(heatmapCellWidth(TokenHeatmapRange::month), 42);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
