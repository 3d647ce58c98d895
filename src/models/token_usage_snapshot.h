#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace harbright {

class Clock;

// Tokens seen in one three-hour slice of one local day.
class TokenUsageBucketPoint {
 public:
  TokenUsageBucketPoint(std::chrono::year_month_day day, int bucketIndex, std::int64_t estimatedTokens)
      : _day(day), _bucketIndex(bucketIndex), _estimatedTokens(estimatedTokens) {}

  std::chrono::year_month_day day() const { return _day; }
  int bucketIndex() const { return _bucketIndex; }  // 0-7: the local hour divided by 3
  std::int64_t estimatedTokens() const { return _estimatedTokens; }

  bool operator==(const TokenUsageBucketPoint&) const = default;

 private:
  std::chrono::year_month_day _day;
  int _bucketIndex;
  std::int64_t _estimatedTokens;
};

class TokenUsageSnapshot {
 public:
  struct Fields {
    std::int64_t totalEstimatedTokens;  // the sum of the per-profile totals
    std::map<std::string, std::int64_t> estimatedTokensByProfile;
    std::vector<TokenUsageBucketPoint> buckets;  // non-empty buckets, by day then index

    bool operator==(const Fields&) const = default;
  };

  explicit TokenUsageSnapshot(Fields fields) : _f(std::move(fields)) {}

  std::int64_t totalEstimatedTokens() const { return _f.totalEstimatedTokens; }
  const std::map<std::string, std::int64_t>& estimatedTokensByProfile() const { return _f.estimatedTokensByProfile; }
  const std::vector<TokenUsageBucketPoint>& buckets() const { return _f.buckets; }

  std::int64_t todayEstimatedTokens(std::chrono::year_month_day today) const;
  // Today in the local time zone, by the clock's wall time.
  std::int64_t todayEstimatedTokens(const Clock& clock) const;

  bool operator==(const TokenUsageSnapshot&) const = default;

 private:
  Fields _f;
};

}  // namespace harbright
