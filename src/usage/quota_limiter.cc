#include "usage/quota_limiter.h"

namespace velquor::usage {

Decision QuotaLimiterInMemory::Decide(std::string_view key) {
  auto& s = shards_[ShardIndex(key)];
  std::lock_guard lock(s.mu);
  auto it = s.items.find(key);
  int64_t count = it == s.items.end() ? 0 : it->second;
  if (count >= limit_) return QuotaDecision(false, count, limit_);  // a refused request is not counted
  if (it == s.items.end()) {
    s.items.emplace(std::string(key), 1);
  } else {
    it->second = count + 1;
  }
  return QuotaDecision(true, count + 1, limit_);
}

void QuotaLimiterInMemory::ForEachUtilization(const std::function<void(double)>& fn) const {
  const double limit = static_cast<double>(limit_);
  for (const auto& s : shards_) {
    std::lock_guard lock(s.mu);
    for (const auto& [key, count] : s.items) fn(static_cast<double>(count) / limit);
  }
}

std::unique_ptr<UsageLimiter> NewQuotaLimiter(int64_t limit) { return std::make_unique<QuotaLimiterInMemory>(limit); }

}  // namespace velquor::usage
