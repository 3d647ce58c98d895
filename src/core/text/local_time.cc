#include "core/text/local_time.h"

#include <cstdio>
#include <ctime>

namespace harbright::text {

LocalDateTimeParts localParts(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time).time_since_epoch().count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1,         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(fraction)};
}

std::chrono::year_month_day localDate(std::chrono::system_clock::time_point time) {
  LocalDateTimeParts p = localParts(time);
  return std::chrono::year_month_day{std::chrono::year{p.year}, std::chrono::month{static_cast<unsigned>(p.month)},
                                     std::chrono::day{static_cast<unsigned>(p.day)}};
}

std::string formatLocalIso(std::chrono::system_clock::time_point time) {
  LocalDateTimeParts p = localParts(time);
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                             p.hour, p.minute, p.second, p.microsecond / 1000);
  std::string out(buffer, static_cast<std::size_t>(length));
  if (int micros = p.microsecond % 1000; micros != 0) {
    std::snprintf(buffer, sizeof buffer, "%03d", micros);
    out += buffer;
  }
  return out;
}

}  // namespace harbright::text
