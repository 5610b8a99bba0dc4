#include "usage/gcra_limiter.h"

#include <algorithm>

namespace velquor::usage {
namespace {

// The fraction of 10^prec in `v` as ".5", ".25"; empty when it is zero.
std::string fraction(uint64_t v, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, v /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  auto end = digits.find_last_not_of('0');
  return end == std::string::npos ? std::string() : "." + digits.substr(0, end + 1);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  auto n = d.count();
  if (n == 0) return "0s";
  std::string out = n < 0 ? "-" : "";
  // Unsigned, so that the most negative duration has a magnitude.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    uint64_t scale = 1;
    int prec = 0;
    const char* unit = "ns";
    if (u >= 1'000'000) {
      scale = 1'000'000, prec = 6, unit = "ms";
    } else if (u >= 1'000) {
      scale = 1'000, prec = 3, unit = "\u00b5s";
    }
    return out + std::to_string(u / scale) + fraction(u % scale, prec) + unit;
  }
  uint64_t secs = u / kSecond;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + std::to_string(secs % 60) + fraction(u % kSecond, 9) + "s";
}

GCRAGlobalLimiterInMemory::GCRAGlobalLimiterInMemory(int64_t requestCount, std::chrono::nanoseconds window,
                                                     int64_t burstFactor, std::chrono::nanoseconds sweepPeriod,
                                                     Hooks hooks)
    : emissionInterval_(window.count() / requestCount),
      burstTolerance_(burstFactor * emissionInterval_),
      hooks_(std::move(hooks)),
      log_(log::GetLog("Limiter-" + std::to_string(requestCount) + "-" + FormatDuration(window))) {
  sweepTask_ = Sweeper::Shared().Add(
      sweepPeriod,
      [this] {
        if (hooks_.beforeSweep) hooks_.beforeSweep();
        sweep(Clock::now());
      },
      [this] { log_.debug("Sweep loop shutting down"); });
}

GCRAGlobalLimiterInMemory::~GCRAGlobalLimiterInMemory() {
  Sweeper::Shared().Remove(sweepTask_, Clock::time_point::max());
}

Decision GCRAGlobalLimiterInMemory::Decide(std::string_view key) {
  return decide(key, [] { return Clock::now(); });
}

Decision GCRAGlobalLimiterInMemory::Decide(std::string_view key, Clock::time_point now) {
  return decide(key, [now] { return now; });
}

// The time is read once the entry is locked, so that waiting for the lock does not
// decide against a stale instant.
template <class Now>
Decision GCRAGlobalLimiterInMemory::decide(std::string_view key, Now now) {
  auto& s = shards_[ShardIndex(key)];
  for (;;) {
    std::shared_ptr<callerControl> entry;
    {
      std::shared_lock read(s.mu);
      if (auto it = s.items.find(key); it != s.items.end()) entry = it->second;
    }
    if (!entry) {
      std::unique_lock write(s.mu);
      auto it = s.items.find(key);
      if (it == s.items.end()) it = s.items.emplace(std::string(key), std::make_shared<callerControl>()).first;
      entry = it->second;
    }
    if (hooks_.beforeEntryLock) [[unlikely]]
      hooks_.beforeEntryLock();
    std::lock_guard lock(entry->mu);
    if (entry->dead) continue;  // swept meanwhile: decide on a fresh entry
    return allowLocked(*entry, now());
  }
}

Decision GCRAGlobalLimiterInMemory::allowLocked(callerControl& entry, Clock::time_point now) const {
  auto base = entry.tat < now ? now : entry.tat;
  auto candidate = base + emissionInterval_;
  // The conformance test now < tat − τ, written against the updated arrival time. A
  // refused request would pass once now reaches tat − τ.
  if (now < candidate - burstTolerance_ - emissionInterval_)
    return GcraDecision(false, entry.tat - now, emissionInterval_, burstTolerance_);
  entry.tat = candidate;
  return GcraDecision(true, candidate - now, emissionInterval_, burstTolerance_);
}

void GCRAGlobalLimiterInMemory::sweep(Clock::time_point now) {
  for (auto& s : shards_) {
    std::unique_lock write(s.mu);
    for (auto it = s.items.begin(); it != s.items.end();) {
      bool idle;
      {
        std::lock_guard lock(it->second->mu);
        idle = it->second->tat <= now;
        if (idle) it->second->dead = true;
      }
      it = idle ? s.items.erase(it) : std::next(it);
    }
  }
}

void GCRAGlobalLimiterInMemory::ForEachUtilization(const std::function<void(double)>& fn) const {
  ForEachUtilization(fn, Clock::now());
}

void GCRAGlobalLimiterInMemory::ForEachUtilization(const std::function<void(double)>& fn,
                                                   Clock::time_point now) const {
  const double full = static_cast<double>((burstTolerance_ + emissionInterval_).count());
  for (const auto& s : shards_) {
    std::shared_lock read(s.mu);
    for (const auto& [key, entry] : s.items) {
      Clock::duration ahead;
      {
        std::lock_guard lock(entry->mu);
        ahead = entry->tat - now;
      }
      fn(static_cast<double>(std::max<int64_t>(0, ahead.count())) / full);
    }
  }
}

void GCRAGlobalLimiterInMemory::Shutdown(Clock::time_point deadline) {
  log_.info("Limiter is shutting down");
  if (Sweeper::Shared().Remove(sweepTask_, deadline)) {
    log_.debug("Limiter shutdown complete");
  } else {
    log_.warn("Limiter timed out on shutdown");
  }
}

std::size_t GCRAGlobalLimiterInMemory::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock read(s.mu);
    n += s.items.size();
  }
  return n;
}

std::unique_ptr<UsageLimiter> NewGCRALimiter(int64_t requestCount, std::chrono::nanoseconds window,
                                             int64_t burstFactor) {
  return std::make_unique<GCRAGlobalLimiterInMemory>(requestCount, window, burstFactor);
}

}  // namespace velquor::usage
