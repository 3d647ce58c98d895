/*
 * Checks the texts that tell when a profile was last used by an AI client: a rounded age, a short
 * label, a full date and a tooltip. The present moment is passed in where it matters, so no test
 * waits or reads the real clock. Ages depend on the two instants alone, while the other texts
 * depend on the local zone, which the tests fix for a limited scope.
 */
#include "widgets/profile_activity_presenter.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/time_zone.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// The fixed zone of these tests: UTC+7 all year.
constexpr const char* kZone = "ICT-7";

// A local wall time in kZone.
Time local(int year, int month, int day, int hour, int minute, int second) {
  // Takes the date as midnight UTC and then moves it by the zone's seven hours.
  std::chrono::sys_days date = std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month),
                                                           std::chrono::day(day));
  // An hour below 7 gives a negative offset and so falls on the previous UTC day: local 00:05 on 1
  // January is 17:05 on 31 December.
  return Time(date) + hours(hour - 7) + minutes(minute) + seconds(second);
}

// Pairs the last value of one unit with the first of the next. Ages are cut and not rounded: 59
// minutes 59 seconds is still "59m ago". Below five seconds, and for instants in the future, the
// text is "now".
TEST(ProfileActivityPresenterTest, AgesAtTheUnitBoundaries) {
  const Time now = local(2026, 3, 1, 12, 0, 0);
  struct Case {
    std::chrono::milliseconds ago;
    const char* text;
  } cases[] = {
      {milliseconds(0), "now"}, {milliseconds(4900), "now"},
      {seconds(5), "5s ago"},   {seconds(59), "59s ago"},
      {seconds(60), "1m ago"},  {minutes(59) + seconds(59), "59m ago"},
      {minutes(60), "1h ago"},  {hours(23) + minutes(59), "23h ago"},
      {hours(24), "1d ago"},    {hours(24 * 400), "400d ago"},
      {seconds(-10), "now"},  // in the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profileLastActivityRelative(now - c.ago, now), c.text) << c.ago.count() << " ms";
  }
}

TEST(ProfileActivityPresenterTest, AgesOfInstantsCenturiesApartSaturate) {
  const Time earliest = Time::min();
  const Time latest = Time::max();
  // The expected age is the greatest 64-bit number taken as seconds and divided by the 86400
  // seconds of a day, so the distance has to stop at that limit and not wrap round to a negative
  // one.
  EXPECT_EQ(profileLastActivityRelative(earliest, latest),
            std::to_string(std::numeric_limits<std::int64_t>::max() / 86400) + "d ago");
  EXPECT_EQ(profileLastActivityRelative(latest, earliest), "now");
}

TEST(ProfileActivityPresenterTest, LabelsAcrossDaysAndYears) {
  test::ScopedTimeZone zone(kZone);
  struct Case {
    Time now;
    std::optional<Time> at;
    const char* label;
  } cases[] = {
      {local(2026, 3, 1, 12, 0, 0), std::nullopt, "Last --:--:--"},
      {local(2026, 3, 1, 12, 0, 0), local(2026, 3, 1, 9, 5, 7), "Last 09:05:07"},
      {local(2026, 3, 1, 0, 0, 10), local(2026, 2, 28, 23, 59, 30), "Last 28/02 23:59"},
      {local(2026, 1, 1, 0, 5, 0), local(2025, 12, 31, 23, 0, 0), "Last 31/12/25 23:00"},
      {local(2026, 6, 1, 8, 0, 0), local(2005, 7, 3, 14, 9, 0), "Last 03/07/05 14:09"},
      {local(2027, 6, 1, 8, 0, 0), local(2026, 3, 1, 9, 5, 7), "Last 01/03/26 09:05"},
  };
  // The calendar decides, not the distance. Forty seconds across midnight already bring the date,
  // and 65 minutes across New Year bring the year as well; on the same day the label has seconds
  // and no date.
  for (const auto& c : cases) EXPECT_EQ(profileLastActivityTimeLabel(c.at, c.now), c.label);
  EXPECT_EQ(profileLastActivityFull(local(2026, 1, 3, 9, 5, 7)), "03/01/2026 09:05:07");
  EXPECT_EQ(profileLastActivityFull(local(2005, 11, 23, 21, 0, 0)), "23/11/2005 21:00:00");
  EXPECT_EQ(profileLastActivityTooltip(std::nullopt), "No AI activity has been detected yet.");
  EXPECT_EQ(profileLastActivityTooltip(local(2026, 1, 3, 9, 5, 7)), "Last AI activity: 03/01/2026 09:05:07");
}

TEST(ProfileActivityPresenterTest, AUtcInstantIsShownInLocalTime) {
  // 2026-03-01 20:30:00 UTC is already 2 March in UTC+7.
  const Time utc = Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + hours(20) + minutes(30);
  // Ten minutes later is still the same day in both zones, so both labels give the time without a
  // date.
  const Time now = utc + minutes(10);
  {
    test::ScopedTimeZone zone(kZone);
    EXPECT_EQ(profileLastActivityTimeLabel(utc, now), "Last 03:30:00");
    EXPECT_EQ(profileLastActivityFull(utc), "02/03/2026 03:30:00");
    // The age comes from the two instants and does not change with the zone.
    EXPECT_EQ(profileLastActivityRelative(utc, now), "10m ago");
  }
  {
    // The same instant in another zone: the first one must have been put back when its scope
    // ended, and the date returns to 1 March.
    test::ScopedTimeZone zone("UTC0");
    EXPECT_EQ(profileLastActivityTimeLabel(utc, now), "Last 20:30:00");
    EXPECT_EQ(profileLastActivityFull(utc), "01/03/2026 20:30:00");
  }
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
