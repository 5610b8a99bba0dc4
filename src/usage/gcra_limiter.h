// The GCRA rate limiter: per key a theoretical arrival time (tat) on the monotonic
// clock, one emission interval T per allowed request and a burst tolerance τ = factor × T.
// A new or idle key can make factor + 1 requests at once, then one per T.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/log.h"
#include "usage/sweeper.h"
#include "usage/usage_limiter.h"

namespace velquor::usage {

class GCRAGlobalLimiterInMemory final : public UsageLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kSweepPeriod = std::chrono::minutes(5);

  // Test seams, empty in production. `beforeEntryLock` runs in Decide after the entry was
  // found or created and before its mutex is taken; `beforeSweep` runs on the sweeper
  // thread at the start of every periodic sweep.
  struct Hooks {
    std::function<void()> beforeEntryLock;
    std::function<void()> beforeSweep;
  };

  GCRAGlobalLimiterInMemory(int64_t requestCount, std::chrono::nanoseconds window, int64_t burstFactor,
                            std::chrono::nanoseconds sweepPeriod = kSweepPeriod, Hooks hooks = {});
  // Unregisters the sweep, waiting for one in progress however long it takes.
  ~GCRAGlobalLimiterInMemory() override;
  GCRAGlobalLimiterInMemory(const GCRAGlobalLimiterInMemory&) = delete;
  GCRAGlobalLimiterInMemory& operator=(const GCRAGlobalLimiterInMemory&) = delete;

  Decision Decide(std::string_view key) override;
  void ForEachUtilization(const std::function<void(double)>& fn) const override;
  void Shutdown(Clock::time_point deadline) override;

  // The same decisions against a given time instead of the monotonic clock.
  using UsageLimiter::Allow;
  Decision Decide(std::string_view key, Clock::time_point now);
  bool Allow(std::string_view key, Clock::time_point now) { return Decide(key, now).allowed; }
  void ForEachUtilization(const std::function<void(double)>& fn, Clock::time_point now) const;
  // Drops every entry whose tat is not after `now`; such an entry behaves like a new one.
  void sweep(Clock::time_point now);

  std::chrono::nanoseconds emissionInterval() const { return emissionInterval_; }
  std::chrono::nanoseconds burstTolerance() const { return burstTolerance_; }
  // Number of tracked keys.
  std::size_t size() const;

 private:
  struct callerControl {
    std::mutex mu;
    Clock::time_point tat{};
    bool dead = false;  // removed by the sweeper; written under both locks
  };
  // Entries are shared so that one a request holds stays alive when the sweeper erases
  // it between the lookup and the entry lock.
  using Items = std::unordered_map<std::string, std::shared_ptr<callerControl>, KeyHash, std::equal_to<>>;
  struct alignas(64) shard {
    mutable std::shared_mutex mu;
    Items items;
  };

  template <class Now>
  Decision decide(std::string_view key, Now now);
  Decision allowLocked(callerControl& entry, Clock::time_point now) const;

  std::chrono::nanoseconds emissionInterval_;
  std::chrono::nanoseconds burstTolerance_;
  std::array<shard, kShardCount> shards_;
  Hooks hooks_;
  log::Logger log_;
  Sweeper::TaskId sweepTask_ = 0;
};

}  // namespace velquor::usage
