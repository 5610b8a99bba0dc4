// What the gateway knows about one upstream endpoint: its health, its ejection and the
// requests it carries. Shared by every worker and by the health checker, and kept across a
// configuration swap for as long as a configuration lists the endpoint with the same check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace velquor::upstream {

using Clock = std::chrono::steady_clock;

enum class Health : std::uint8_t {
  unknown,    // not probed yet, or the server has no health check
  healthy,
  unhealthy,
};

// How one attempt at an endpoint ended.
enum class Outcome : std::uint8_t {
  success,         // an answer came back (any status but 502-504)
  connectFailure,  // no connection could be made
  reset,           // the connection failed before or while the answer came
  timeout,         // the endpoint did not answer in time
  badStatus,       // it answered 502, 503 or 504
  abandoned,       // the client went away or the request failed on its side: counts nothing
};
inline constexpr int kOutcomeCount = 6;
const char* outcomeName(Outcome outcome);

struct EndpointState {
  explicit EndpointState(std::string address, bool checked)
      : address(std::move(address)), health(checked ? Health::unknown : Health::healthy) {}

  const std::string address;  // host:port as shown in logs and metrics

  // Requests in flight, seen by every worker (least-request balancing reads it).
  alignas(64) std::atomic<std::int32_t> active{0};

  // Written by the health checker only.
  alignas(64) std::atomic<Health> health;
  std::atomic<std::int32_t> probeStreak{0};  // >0: passes in a row, <0: failures in a row
  // Passive ejection; changed under the pool's ejection lock.
  std::atomic<std::int32_t> consecutiveFailures{0};
  std::atomic<std::int64_t> ejectedUntil{0};  // steady-clock ticks; 0: not ejected
  std::atomic<std::uint32_t> ejections{0};    // ejections so far (their count doubles the next one)
  std::atomic<std::uint64_t> ejectionsTotal{0};
  // No pool lists it any more (a DNS refresh dropped it): its connections close once idle.
  std::atomic<bool> retired{false};
  // Attempts by outcome, for the metrics.
  std::atomic<std::uint64_t> outcomes[kOutcomeCount]{};

  bool ejectedAt(Clock::time_point now) const {
    auto until = ejectedUntil.load(std::memory_order_relaxed);
    return until != 0 && now.time_since_epoch().count() < until;
  }
  // Takes traffic: not known unhealthy, not waiting for its first probe, not ejected.
  bool usableAt(Clock::time_point now) const {
    return health.load(std::memory_order_relaxed) == Health::healthy && !ejectedAt(now);
  }
};

}  // namespace velquor::upstream
