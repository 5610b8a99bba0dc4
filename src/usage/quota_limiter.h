// The quota limiter: a count of allowed requests per key over the limiter's whole life,
// without any time window. Counts are never reset and keys are never dropped; the quota
// starts over only with a new limiter (a new gate).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "usage/usage_limiter.h"

namespace velquor::usage {

class QuotaLimiterInMemory final : public UsageLimiter {
 public:
  explicit QuotaLimiterInMemory(int64_t limit) : limit_(limit) {}

  Decision Decide(std::string_view key) override;
  void ForEachUtilization(const std::function<void(double)>& fn) const override;
  // There is no background work to stop.
  void Shutdown(std::chrono::steady_clock::time_point) override {}

 private:
  struct alignas(64) quotaShard {
    mutable std::mutex mu;
    std::unordered_map<std::string, int64_t, KeyHash, std::equal_to<>> items;
  };

  int64_t limit_;
  std::array<quotaShard, kShardCount> shards_;
};

}  // namespace velquor::usage
