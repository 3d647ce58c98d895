#pragma once

#include <chrono>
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

LocalDateTimeParts localParts(std::chrono::system_clock::time_point time);
std::chrono::year_month_day localDate(std::chrono::system_clock::time_point time);

// YYYY-MM-DDTHH:MM:SS.mmm in local time, followed by the three microsecond
// digits only when they are not zero; no zone designator.
std::string formatLocalIso(std::chrono::system_clock::time_point time);

}  // namespace harbright::text
