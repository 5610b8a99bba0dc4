// Per-caller usage limiters held in process memory: a GCRA rate limiter and a quota
// limiter behind one interface.
//
//   auto limiter = usage::NewGCRALimiter(100, std::chrono::minutes(1), 5);
//   if (auto d = limiter->Decide(clientIp); !d.allowed) refuse(429, CeilSeconds(d.retryAfter));
//   limiter->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
//
// Decide (and Allow) and ForEachUtilization may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velquor::usage {

// One decision and what it leaves of the caller's allowance, read from the limiter's state
// in the same step (no second lookup).
struct Decision {
  static constexpr std::chrono::nanoseconds kNever = std::chrono::nanoseconds::max();

  bool allowed = true;
  // How many more requests of the caller would pass right now.
  int64_t remaining = 0;
  // Until one more request would pass: zero while `remaining` is positive, kNever for a
  // quota that is used up.
  std::chrono::nanoseconds retryAfter{0};
  // Until the caller's whole allowance is back (a rate-limited key is then as new);
  // kNever for a quota.
  std::chrono::nanoseconds resetAfter{0};
};

// A GCRA decision whose key's arrival time is `ahead` of now once decided, with emission
// interval `interval` and burst tolerance `tolerance`: one more request passes while the
// arrival time is at most `tolerance` ahead, each one moving it `interval` further.
constexpr Decision GcraDecision(bool allowed, std::chrono::nanoseconds ahead, std::chrono::nanoseconds interval,
                                std::chrono::nanoseconds tolerance) {
  if (ahead.count() < 0) ahead = std::chrono::nanoseconds(0);
  Decision d{allowed, 0, {}, ahead};
  if (ahead <= tolerance) {
    // An interval truncated to nothing never refuses.
    d.remaining = interval.count() > 0 ? (tolerance - ahead) / interval + 1 : INT64_MAX;
  } else {
    d.retryAfter = ahead - tolerance;
  }
  return d;
}

// A quota decision that leaves `count` requests counted against `limit`.
constexpr Decision QuotaDecision(bool allowed, int64_t count, int64_t limit) {
  const int64_t remaining = count < limit ? limit - count : 0;
  return {allowed, remaining, remaining > 0 ? std::chrono::nanoseconds(0) : Decision::kNever, Decision::kNever};
}

// Whole seconds, rounded up; for Retry-After and the reset of the rate-limit fields.
constexpr int64_t CeilSeconds(std::chrono::nanoseconds d) {
  constexpr int64_t kSecond = 1'000'000'000;
  return d.count() <= 0 ? 0 : d.count() / kSecond + (d.count() % kSecond != 0);
}

class UsageLimiter {
 public:
  virtual ~UsageLimiter() = default;
  // Decides one request of the caller `key` and records it when allowed. The figures come
  // from the state the decision holds locked anyway: no other lock, no allocation.
  virtual Decision Decide(std::string_view key) = 0;
  bool Allow(std::string_view key) { return Decide(key).allowed; }
  // Calls `fn` once per tracked key with its utilization, while holding the lock of the
  // part of the key table being walked: `fn` must not call back into the limiter.
  virtual void ForEachUtilization(const std::function<void(double)>& fn) const = 0;
  // Stops background work; gives up waiting for it at `deadline`.
  virtual void Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// `requestCount` must be positive (configuration validation refuses other values).
std::unique_ptr<UsageLimiter> NewGCRALimiter(int64_t requestCount, std::chrono::nanoseconds window,
                                             int64_t burstFactor);
std::unique_ptr<UsageLimiter> NewQuotaLimiter(int64_t limit);

// Duration notation of log names: 1m0s, 1h30m0s, 168h0m0s, 1.5s, 600ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

inline constexpr std::size_t kShardCount = 256;

// 32-bit FNV-1a over the key's bytes.
constexpr uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Both limiter kinds place a key in the shard named by the low 8 bits of its hash.
constexpr std::size_t ShardIndex(std::string_view key) { return Fnv1a32(key) & (kShardCount - 1); }

// Hash and equality that let the key maps be searched with a string_view, so that a
// lookup of a known key does not build a std::string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace velquor::usage
