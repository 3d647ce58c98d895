#include "models/token_usage_snapshot.h"

#include <limits>

#include "core/async/clock.h"
#include "core/text/local_time.h"

namespace harbright {

std::int64_t TokenUsageSnapshot::todayEstimatedTokens(std::chrono::year_month_day today) const {
  std::int64_t sum = 0;
  for (const auto& bucket : _f.buckets) {
    if (bucket.day() != today) continue;
    // Saturates rather than wrapping into a negative total.
    if (__builtin_add_overflow(sum, bucket.estimatedTokens(), &sum)) {
      sum = bucket.estimatedTokens() > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
    }
  }
  return sum;
}

std::int64_t TokenUsageSnapshot::todayEstimatedTokens(const Clock& clock) const {
  return todayEstimatedTokens(text::localDate(clock.wallNow()));
}

}  // namespace harbright
