#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "usage/gcra_limiter.h"
#include "usage/quota_limiter.h"
#include "usage/usage_limiter.h"

namespace velquor::usage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Limiter = GCRAGlobalLimiterInMemory;

// Far from the zero time point that marks a new entry.
const Clock::time_point t0 = Clock::time_point(1000h);

std::vector<double> utilizations(const UsageLimiter& limiter) {
  std::vector<double> out;
  limiter.ForEachUtilization([&](double u) { out.push_back(u); });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<double> utilizations(const Limiter& limiter, Clock::time_point now) {
  std::vector<double> out;
  limiter.ForEachUtilization([&](double u) { out.push_back(u); }, now);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FormatDuration, PrintsDurationNotation) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},       {1min, "1m0s"},   {90min, "1h30m0s"}, {168h, "168h0m0s"},
      {1500ms, "1.5s"}, {600ms, "600ms"}, {-61s, "-1m1s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

TEST(ShardIndex, IsTheLowByteOfFnv1a) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(ShardIndex("foobar"), 0x68u);
}

TEST(GCRALimiter, BurstOfSixThenOnePerInterval) {
  Limiter limiter(100, 1min, 5);
  EXPECT_EQ(limiter.emissionInterval(), 600ms);
  EXPECT_EQ(limiter.burstTolerance(), 3s);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1", t0)) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t0));
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t0 + 599ms));
  EXPECT_TRUE(limiter.Allow("10.0.0.1", t0 + 600ms));
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t0 + 600ms));
}

TEST(GCRALimiter, RefusedRequestsDoNotPushTheNextAllowedTime) {
  Limiter limiter(1, 1s, 0);
  EXPECT_TRUE(limiter.Allow("k", t0));
  for (auto at = t0; at < t0 + 1s; at += 100ms) EXPECT_FALSE(limiter.Allow("k", at));
  EXPECT_TRUE(limiter.Allow("k", t0 + 1s));
}

TEST(GCRALimiter, EmissionIntervalIsTruncatedToWholeNanoseconds) {
  Limiter limiter(3, 1s, 0);
  EXPECT_EQ(limiter.emissionInterval(), 333333333ns);
  EXPECT_TRUE(limiter.Allow("k", t0));
  EXPECT_FALSE(limiter.Allow("k", t0 + 333333332ns));
  EXPECT_TRUE(limiter.Allow("k", t0 + 333333333ns));
  // Two truncated intervals, one nanosecond before two thirds of a second.
  EXPECT_FALSE(limiter.Allow("k", t0 + 666666665ns));
  EXPECT_TRUE(limiter.Allow("k", t0 + 666666666ns));
}

TEST(GCRALimiter, KeysInTheSameShardAreIndependent) {
  std::string a = "10.0.0.0", b;
  for (int i = 1; b.empty(); ++i) {
    auto candidate = "10.0.0." + std::to_string(i);
    if (ShardIndex(candidate) == ShardIndex(a)) b = candidate;
  }
  Limiter limiter(100, 1min, 5);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(limiter.Allow(a, t0));
  EXPECT_FALSE(limiter.Allow(a, t0));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.Allow(b, t0)) << b << " " << i;
  EXPECT_FALSE(limiter.Allow(b, t0));
}

TEST(GCRALimiter, SweepDropsEntriesWhoseArrivalTimeHasPassed) {
  Limiter limiter(100, 1min, 5);
  EXPECT_TRUE(limiter.Allow("once", t0));                        // tat t0 + 600ms
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.Allow("burst", t0));  // tat t0 + 3.6s
  limiter.sweep(t0 + 599ms);
  EXPECT_EQ(limiter.size(), 2u);
  limiter.sweep(t0 + 600ms);
  EXPECT_EQ(limiter.size(), 1u);
  limiter.sweep(t0 + 3600ms);
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(GCRALimiter, RequestOnASweptEntryIsDecidedOnAFreshOne) {
  Limiter* self = nullptr;
  bool sweepNext = false;
  int hookRuns = 0;
  Limiter::Hooks hooks;
  hooks.beforeEntryLock = [&] {
    ++hookRuns;
    if (std::exchange(sweepNext, false)) self->sweep(t0 + 1min);
  };
  Limiter limiter(100, 1min, 5, Limiter::kSweepPeriod, hooks);
  self = &limiter;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(limiter.Allow("k", t0));
  ASSERT_FALSE(limiter.Allow("k", t0));

  // The exhausted entry is swept between the lookup and the entry lock.
  sweepNext = true;
  hookRuns = 0;
  EXPECT_TRUE(limiter.Allow("k", t0));
  EXPECT_EQ(hookRuns, 2);
  EXPECT_EQ(utilizations(limiter, t0), std::vector<double>{1.0 / 6});
}

TEST(GCRALimiter, ConcurrentSweepsLoseNoDecisions) {
  // Sweeping at t0 drops only entries not yet decided (zero tat); a decision taken on
  // such an entry would be lost and let its key through a seventh time.
  constexpr int kKeys = 64;
  Limiter limiter(100, 1min, 5);
  std::atomic<int> allowed{0};
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) limiter.sweep(t0);
  });
  auto requests = [&](int offset) {
    for (int round = 0; round < 10; ++round)
      for (int k = 0; k < kKeys; ++k)
        if (limiter.Allow("key-" + std::to_string((k + offset) % kKeys), t0)) ++allowed;
  };
  std::thread a(requests, 0), b(requests, kKeys / 2);
  a.join();
  b.join();
  done = true;
  sweeper.join();
  EXPECT_EQ(allowed, kKeys * 6);
}

TEST(GCRALimiter, UtilizationRunsFromIdleToExhaustedBurst) {
  Limiter limiter(100, 1min, 5);
  EXPECT_TRUE(limiter.Allow("one", t0));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.Allow("burst", t0));
  EXPECT_EQ(utilizations(limiter, t0), (std::vector<double>{1.0 / 6, 1.0}));
  EXPECT_EQ(utilizations(limiter, t0 + 1min), (std::vector<double>{0.0, 0.0}));
}

// What a decision says of the allowance, checked against what the limiter then does: the
// `remaining` requests pass at the same instant and the next is refused; a refused
// request is refused until `retryAfter` has passed and allowed then; after `resetAfter`
// the key makes its whole burst again.
TEST(GCRALimiter, DecisionsTellWhatTheLimiterWillDo) {
  struct Case {
    int64_t count;
    std::chrono::nanoseconds window;
    int64_t burst;
    std::vector<int64_t> remaining;  // of a new key's requests at one instant, until refused
    std::chrono::nanoseconds retryAfter;   // of the refused one
    std::chrono::nanoseconds resetAfter;   // after the first request
  };
  const Case cases[] = {
      {60, 1min, 1, {1, 0}, 1s, 1s},
      {1, 1min, 1, {1, 0}, 1min, 1min},
      {1, 1min, 5, {5, 4, 3, 2, 1, 0}, 1min, 1min},
      {100, 1min, 5, {5, 4, 3, 2, 1, 0}, 600ms, 600ms},
      {10, 1min, 10, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 6s, 6s},
      {3, 1s, 1, {1, 0}, 333333333ns, 333333333ns},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.count) + " per " + FormatDuration(c.window) + " burst " +
                             std::to_string(c.burst);
    Limiter limiter(c.count, c.window, c.burst);
    std::vector<int64_t> remaining;
    Decision first{}, d{};
    while ((d = limiter.Decide("k", t0)).allowed && remaining.size() < 100) {
      if (remaining.empty()) first = d;
      EXPECT_EQ(d.retryAfter.count() == 0, d.remaining > 0) << what;
      remaining.push_back(d.remaining);
    }
    EXPECT_EQ(remaining, c.remaining) << what;
    EXPECT_EQ(first.resetAfter, c.resetAfter) << what;
    EXPECT_EQ(d.remaining, 0) << what;
    EXPECT_EQ(d.retryAfter, c.retryAfter) << what;
    EXPECT_FALSE(limiter.Allow("k", t0 + d.retryAfter - 1ns)) << what;
    const Decision next = limiter.Decide("k", t0 + d.retryAfter);
    EXPECT_TRUE(next.allowed) << what;
    EXPECT_EQ(next.remaining, 0) << what << ": one request came back, and it was used";
    // Once reset, the key is as new.
    const Decision fresh = limiter.Decide("k", t0 + d.retryAfter + next.resetAfter);
    EXPECT_EQ(fresh.remaining, c.remaining.front()) << what;
    EXPECT_EQ(fresh.resetAfter, c.resetAfter) << what;
  }
}

TEST(GCRALimiter, RemainingComesBackOnePerInterval) {
  // 60 per minute, burst 10: eleven at once, then one more per second that passes.
  const std::pair<std::chrono::nanoseconds, int64_t> table[] = {{0s, 0}, {1s, 0}, {3500ms, 2}, {11s, 10}};
  // Each probe is a request itself: what it leaves is the remaining count.
  for (const auto& [at, left] : table) {
    Limiter limiter(60, 1min, 10);
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(limiter.Allow("k", t0));
    const Decision d = limiter.Decide("k", t0 + at);
    EXPECT_EQ(d.allowed, at >= 1s) << at.count();
    EXPECT_EQ(d.remaining, left) << at.count();
  }
}

TEST(QuotaLimiter, DecisionsCountDownAndNeverReset) {
  QuotaLimiterInMemory limiter(3);
  std::vector<std::pair<bool, int64_t>> got;
  for (int i = 0; i < 5; ++i) {
    const Decision d = limiter.Decide("caller");
    got.emplace_back(d.allowed, d.remaining);
    EXPECT_EQ(d.resetAfter, Decision::kNever);
    EXPECT_EQ(d.retryAfter, d.remaining > 0 ? 0ns : Decision::kNever);
  }
  EXPECT_EQ(got, (std::vector<std::pair<bool, int64_t>>{{true, 2}, {true, 1}, {true, 0}, {false, 0}, {false, 0}}));
}

TEST(CeilSeconds, RoundsUpToWholeSeconds) {
  const std::pair<std::chrono::nanoseconds, int64_t> cases[] = {
      {0ns, 0}, {1ns, 1}, {600ms, 1}, {1s, 1}, {1s + 1ns, 2}, {59999ms, 60}, {1min, 60}};
  for (const auto& [d, seconds] : cases) EXPECT_EQ(CeilSeconds(d), seconds) << d.count();
}

TEST(QuotaLimiter, CountsAllowedRequestsUpToTheLimit) {
  auto limiter = NewQuotaLimiter(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Allow("caller")) << i;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter->Allow("caller")) << i;
  EXPECT_TRUE(limiter->Allow("other"));
  EXPECT_EQ(utilizations(*limiter), (std::vector<double>{1.0 / 3, 1.0}));
}

// Captures the limiters' log lines, which the sweeper thread writes too.
class LimiterShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::InitLog(
        log::Level::Debug, log::LogFormat::Json,
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        "", "");
  }
  void TearDown() override { log::InitLog(log::Level::Info, log::LogFormat::Json, nullptr, "", ""); }

  // "level message" of each line of the given component.
  std::vector<std::string> events(std::string_view component) {
    auto field = [](const std::string& line, std::string_view key) {
      auto start = line.find(key);
      if (start == std::string::npos) return std::string();
      start += key.size();
      return line.substr(start, line.find('"', start) - start);
    };
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (field(line, "\"component\":\"") == component)
        out.push_back(field(line, "\"level\":\"") + " " + field(line, "\"message\":\""));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LimiterShutdownTest, IdleSweeperStopsEvenWithAPassedDeadline) {
  auto limiter = NewGCRALimiter(100, 1min, 5);
  limiter->Shutdown(Clock::now() - 1s);
  EXPECT_EQ(events("Limiter-100-1m0s"), (std::vector<std::string>{"info Limiter is shutting down",
                                                                   "debug Sweep loop shutting down",
                                                                   "debug Limiter shutdown complete"}));
}

TEST_F(LimiterShutdownTest, SweepInProgressPastTheDeadlineTimesOut) {
  std::latch sweeping(1), release(1);
  std::atomic<bool> first{true};
  Limiter::Hooks hooks;
  hooks.beforeSweep = [&] {
    if (!first.exchange(false)) return;
    sweeping.count_down();
    release.wait();
  };
  auto limiter = std::make_unique<Limiter>(10, 90min, 5, 1ms, hooks);
  sweeping.wait();
  limiter->Shutdown(Clock::now() - 1s);
  EXPECT_EQ(events("Limiter-10-1h30m0s"),
            (std::vector<std::string>{"info Limiter is shutting down", "warn Limiter timed out on shutdown"}));

  // Destruction waits for the sweep, which then ends the loop.
  release.count_down();
  limiter.reset();
  EXPECT_EQ(events("Limiter-10-1h30m0s").back(), "debug Sweep loop shutting down");
}

}  // namespace
}  // namespace velquor::usage
