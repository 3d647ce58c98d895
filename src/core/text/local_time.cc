/*
 * Converts between system clock time points and the forms used outside: Unix counts, calendar
 * fields and ISO 8601 text. Input passes a range check before it becomes a time point, and
 * parseIsoTime reuses the check in wallTimeFromUnixMicros. Output goes through partsOf, which
 * splits an instant into fields that the formatters then print.
 */
#include "core/text/local_time.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace harbright::text {

std::optional<std::chrono::system_clock::time_point> wallTimeFromUnixMicros(int64_t micros) {
  using std::chrono::microseconds;
  // The cast truncates, so converting a value within the limit back to clock ticks cannot
  // overflow. With nanosecond ticks the limit is 9223372036854775 microseconds, which falls in the
  // year 2262.
  constexpr int64_t limit =
      std::chrono::duration_cast<microseconds>(std::chrono::system_clock::duration::max()).count();
  if (micros > limit || micros < -limit) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(microseconds(micros)));
}

std::optional<std::chrono::system_clock::time_point> wallTimeFromUnixSeconds(double seconds) {
  using std::chrono::milliseconds;
  constexpr int64_t limit =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::duration::max()).count();
  // 2.7184 seconds becomes 2718.4 and then 2718 ms. NaN and infinities pass through round
  // unchanged and have to be refused before the integer cast, which is undefined for them.
  double ms = std::round(seconds * 1000.0);
  // Compared as doubles: the limit is far below 2^53, so it is exact.
  if (!std::isfinite(ms) || ms > static_cast<double>(limit) || ms < -static_cast<double>(limit)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(milliseconds(static_cast<int64_t>(ms))));
}

namespace {

// Broken down by localtime_r or gmtime_r.
LocalDateTimeParts partsOf(std::chrono::system_clock::time_point time, bool utc) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time).time_since_epoch().count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division truncates toward zero, so instants before 1970 can leave a negative fraction. For -1
  // microsecond, seconds 0 and fraction -1 become -1 and 999999, which is 23:59:59.999999 on the
  // day before the epoch in UTC.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(fraction)};
}

std::string isoText(const LocalDateTimeParts& p) {
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                             p.hour, p.minute, p.second, p.microsecond / 1000);
  std::string out(buffer, static_cast<std::size_t>(length));
  // 123456 microseconds print as ".123" and then "456", while 123000 stops at ".123".
  if (int micros = p.microsecond % 1000; micros != 0) {
    std::snprintf(buffer, sizeof buffer, "%03d", micros);
    out += buffer;
  }
  return out;
}

}  // namespace

LocalDateTimeParts localParts(std::chrono::system_clock::time_point time) { return partsOf(time, false); }

std::chrono::year_month_day localDate(std::chrono::system_clock::time_point time) {
  LocalDateTimeParts p = localParts(time);
  return std::chrono::year_month_day{std::chrono::year{p.year}, std::chrono::month{static_cast<unsigned>(p.month)},
                                     std::chrono::day{static_cast<unsigned>(p.day)}};
}

std::string formatLocalClock(std::chrono::system_clock::time_point time) {
  LocalDateTimeParts p = localParts(time);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return buffer;
}

std::string formatLocalIso(std::chrono::system_clock::time_point time) { return isoText(partsOf(time, false)); }

std::string formatUtcIso(std::chrono::system_clock::time_point time) { return isoText(partsOf(time, true)) + "Z"; }

std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string& text, IsoDefaultZone zone) {
  // c_str() ends at the first NUL for GLib, so without this check anything after it would be
  // ignored and the text accepted.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  GTimeZone* fallback = zone == IsoDefaultZone::utc ? g_time_zone_new_utc() : g_time_zone_new_local();
  GDateTime* parsed = g_date_time_new_from_iso8601(text.c_str(), fallback);
  g_time_zone_unref(fallback);
  if (!parsed) return std::nullopt;
  // Years up to 9999 fit in microseconds, not all in a time point.
  int64_t micros = static_cast<int64_t>(g_date_time_to_unix(parsed)) * 1000000 + g_date_time_get_microsecond(parsed);
  g_date_time_unref(parsed);
  return wallTimeFromUnixMicros(micros);
}

}  // namespace harbright::text
