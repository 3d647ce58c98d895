#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace harbright::text {

// A wall-clock instant broken down in the local time zone.
struct LocalDateTimeParts {
  int year;
  int month;  // 1-12
  int day;
  int hour;
  int minute;
  int second;
  int microsecond;
};

// Instants from outside, as time since the Unix epoch.  Nothing when the
// time point type cannot hold them (it spans about 292 years either side of
// 1970), so a far-future value never wraps around.
std::optional<std::chrono::system_clock::time_point> wallTimeFromUnixMicros(int64_t micros);
// Rounded to whole milliseconds; nothing as well for NaN and infinities.
std::optional<std::chrono::system_clock::time_point> wallTimeFromUnixSeconds(double seconds);

LocalDateTimeParts localParts(std::chrono::system_clock::time_point time);
std::chrono::year_month_day localDate(std::chrono::system_clock::time_point time);

// HH:MM:SS in local time, each two digits, on a 24-hour clock.
std::string formatLocalClock(std::chrono::system_clock::time_point time);

// YYYY-MM-DDTHH:MM:SS.mmm in local time, followed by the three microsecond
// digits only when they are not zero; no zone designator.
std::string formatLocalIso(std::chrono::system_clock::time_point time);
// The same in UTC, followed by "Z".
std::string formatUtcIso(std::chrono::system_clock::time_point time);

// The zone an ISO 8601 text is read in when it names none.
enum class IsoDefaultZone { local, utc };

// An ISO 8601 date and time ("2025-03-01T09:15:00.000Z", with an offset or
// none); nothing for text that does not parse or an instant the time point
// type cannot hold.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string& text, IsoDefaultZone zone);

}  // namespace harbright::text
