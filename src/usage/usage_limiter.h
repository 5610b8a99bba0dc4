// Per-caller usage limiters held in process memory: a GCRA rate limiter and a quota
// limiter behind one interface.
//
//   auto limiter = usage::NewGCRALimiter(100, std::chrono::minutes(1), 5);
//   if (!limiter->Allow(clientIp)) refuse(429);
//   limiter->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
//
// Allow and ForEachUtilization may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velquor::usage {

class UsageLimiter {
 public:
  virtual ~UsageLimiter() = default;
  // Decides one request of the caller `key` and records it when allowed.
  virtual bool Allow(std::string_view key) = 0;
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
