/*
 * Sums the estimates of the buckets that fall on one local day; the clock overload turns wall time
 * into a local date and defers to the date overload.
 */
#include "models/token_usage_snapshot.h"

#include "core/async/clock.h"
#include "core/saturating.h"
#include "core/text/local_time.h"

namespace harbright {

std::int64_t TokenUsageSnapshot::todayEstimatedTokens(std::chrono::year_month_day today) const {
  std::int64_t sum = 0;
  for (const auto& bucket : _f.buckets) {
    if (bucket.day() != today) continue;
    sum = saturatingAdd(sum, bucket.estimatedTokens());
  }
  return sum;
}

std::int64_t TokenUsageSnapshot::todayEstimatedTokens(const Clock& clock) const {
  return todayEstimatedTokens(text::localDate(clock.wallNow()));
}

}  // namespace harbright
