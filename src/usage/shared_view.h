// A replica's own recent view of limiters kept in a shared store: the state the store
// returned for the keys this replica asked about. It serves the utilization walk of the
// metrics only; decisions are the store's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "usage/usage_limiter.h"

namespace velquor::usage {

class SharedLimiterView final : public UsageLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // `scale`: T + τ in µs for a GCRA view (to turn an arrival time into a utilization),
  // the limit for a quota view.
  SharedLimiterView(bool quota, int64_t scale) : quota_(quota), scale_(static_cast<double>(scale)) {}

  // Records what the store said about `key` (arrival time µs ahead of now, or the count).
  void record(std::string_view key, int64_t value, Clock::time_point now = Clock::now());

  // Never asked: decisions go to the store.
  Decision Decide(std::string_view) override { return {}; }
  void ForEachUtilization(const std::function<void(double)>& fn) const override;
  void ForEachUtilization(const std::function<void(double)>& fn, Clock::time_point now) const;
  void Shutdown(std::chrono::steady_clock::time_point) override {}

 private:
  struct Entry {
    int64_t value = 0;
    Clock::time_point at{};
  };
  struct alignas(64) viewShard {
    mutable std::mutex mu;
    mutable std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> items;
  };

  // 256 shards: about a million keys in all before the view drops some.
  static constexpr std::size_t kMaxKeysPerShard = 4096;
  void trim(viewShard& s, Clock::time_point now) const;

  bool quota_;
  double scale_;
  std::array<viewShard, kShardCount> shards_;
};

}  // namespace velquor::usage
