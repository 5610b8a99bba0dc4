// Endpoint picking by each policy, health and ejection, and set replacement under leases.
#include "upstream/pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace velquor::upstream {
namespace {

using namespace std::chrono_literals;

struct EndpointEntry {
  std::string address;
  std::uint32_t weight = 1;
};

std::shared_ptr<const EndpointSet> setOf(const std::vector<EndpointEntry>& entries, config::Balancing balancing,
                                         bool checked = false) {
  std::vector<Endpoint> endpoints;
  for (const auto& s : entries)
    endpoints.push_back({std::make_shared<EndpointState>(s.address, checked), s.address, "80", s.address, s.weight});
  return std::make_shared<const EndpointSet>(std::move(endpoints), balancing);
}

std::shared_ptr<Pool> poolOf(std::shared_ptr<const EndpointSet> set, config::Balancing balancing,
                             std::optional<config::OutlierSettings> outlier = std::nullopt) {
  config::PoolSettings settings;
  settings.balancing = balancing;
  settings.outlier = outlier;
  return std::make_shared<Pool>("s", settings, std::move(set), 2);
}

// Shares of `picks` picks (each finished at once) by endpoint address.
std::map<std::string, int> spread(Pool& pool, int picks, std::uint64_t keyBase = 0) {
  std::map<std::string, int> counts;
  for (int i = 0; i < picks; ++i) {
    Lease lease = pool.pick(keyBase ? keyBase + static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL : 0, 0);
    ++counts[lease.endpoint().key];
    lease.finish(Outcome::success);
  }
  return counts;
}

TEST(PoolPick, WeightsAreHonouredByEveryPolicy) {
  const std::vector<EndpointEntry> entries = {{"a", 1}, {"b", 2}, {"c", 3}};
  for (auto balancing : {config::Balancing::LeastRequest, config::Balancing::RoundRobin, config::Balancing::Hash}) {
    SCOPED_TRACE(static_cast<int>(balancing));
    auto pool = poolOf(setOf(entries, balancing), balancing);
    auto counts = spread(*pool, 3000, 12345);
    // Within 5 % of all requests of the weighted share.
    EXPECT_NEAR(counts["a"], 500, 150);
    EXPECT_NEAR(counts["b"], 1000, 150);
    EXPECT_NEAR(counts["c"], 1500, 150);
  }
}

TEST(PoolPick, RoundRobinIsSmooth) {
  auto pool = poolOf(setOf({{"a", 2}, {"b", 1}}, config::Balancing::RoundRobin), config::Balancing::RoundRobin);
  std::string order;
  for (int i = 0; i < 6; ++i) order += pool->pick(0, 0).endpoint().key;
  EXPECT_EQ(order, "abaaba");
}

TEST(PoolPick, LeastRequestPrefersTheLessBusyEndpoint) {
  auto pool = poolOf(setOf({{"busy"}, {"idle"}}, config::Balancing::LeastRequest), config::Balancing::LeastRequest);
  std::vector<Lease> held;
  for (int i = 0; i < 200 && held.size() < 20; ++i) {
    Lease lease = pool->pick(0, 0);
    if (lease.endpoint().key == "busy") held.push_back(std::move(lease));
  }
  ASSERT_EQ(held.size(), 20u);
  auto counts = spread(*pool, 200);
  // Two draws both land on "busy" a quarter of the time; every other pick takes "idle".
  EXPECT_GT(counts["idle"], 120);
}

TEST(PoolPick, HashedCallersStayWhereTheirEndpointStays) {
  auto set = setOf({{"a"}, {"b"}, {"c"}}, config::Balancing::Hash, /*checked=*/true);
  for (const auto& e : set->endpoints()) e.state->health = Health::healthy;
  config::PoolSettings settings;
  settings.balancing = config::Balancing::Hash;
  settings.healthCheck = config::HealthCheckSettings{};
  Pool pool("s", settings, set, 1);

  std::map<std::uint64_t, std::string> before;
  for (std::uint64_t key = 1; key <= 600; ++key) before[key] = pool.pick(key * 7919, 0).endpoint().key;
  set->endpoints()[1].state->health = Health::unhealthy;  // "b" goes down
  int moved = 0;
  for (const auto& [key, was] : before) {
    const std::string now = pool.pick(key * 7919, 0).endpoint().key;
    EXPECT_NE(now, "b");
    if (was != "b") {
      EXPECT_EQ(now, was) << key;
    }
    moved += now != was;
  }
  EXPECT_NEAR(moved, 200, 60);
}

TEST(PoolPick, MaglevMovesAboutOneNthWhenAnEndpointLeaves) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("10.0.0." + std::to_string(i) + ":80");
  const auto size = maglevTableSize(keys.size());
  auto full = buildMaglevTable(keys, std::vector<std::uint32_t>(keys.size(), 1), size);
  auto fewer = keys;
  fewer.erase(fewer.begin() + 4);
  auto reduced = buildMaglevTable(fewer, std::vector<std::uint32_t>(fewer.size(), 1), size);
  int moved = 0;
  for (std::uint32_t slot = 0; slot < size; ++slot)
    if (keys[full[slot]] != fewer[reduced[slot]]) ++moved;
  // The leaving endpoint's tenth, plus the little Maglev reshuffles.
  EXPECT_LT(moved, static_cast<int>(size) * 15 / 100);
  EXPECT_GE(moved, static_cast<int>(size) * 9 / 100);
}

TEST(PoolPick, NothingUsableBalancesOverAll) {
  auto set = setOf({{"a"}, {"b"}}, config::Balancing::LeastRequest, /*checked=*/true);  // never probed
  config::PoolSettings settings;
  settings.healthCheck = config::HealthCheckSettings{};
  Pool pool("s", settings, set, 1);
  auto counts = spread(pool, 100);
  EXPECT_EQ(counts["a"] + counts["b"], 100);
  EXPECT_GT(counts["a"], 0);
  EXPECT_GT(counts["b"], 0);
  EXPECT_EQ(pool.balancedOverAll(), 100u);

  set->endpoints()[0].state->health = Health::healthy;
  EXPECT_EQ(spread(pool, 50)["a"], 50);
  EXPECT_EQ(pool.balancedOverAll(), 100u);
}

// A pool whose endpoints have a health check that has not run yet.
std::shared_ptr<Pool> uncheckedPool(std::shared_ptr<const EndpointSet> set, config::Balancing balancing) {
  config::PoolSettings settings;
  settings.balancing = balancing;
  settings.healthCheck = config::HealthCheckSettings{};
  return std::make_shared<Pool>("s", settings, std::move(set), 2);
}

// The endpoint a request's next attempt takes after failing on each of `failed` in turn.
std::string afterFailing(Pool& pool, std::uint64_t key, const std::vector<std::string>& failed) {
  Tried tried;
  for (const auto& name : failed) {
    for (int draw = 0;; ++draw) {  // a lease on `name`, noted as a failure
      if (draw == 1000) return "never picked " + name;
      Lease lease = pool.pick(draw == 0 ? key : key + static_cast<std::uint64_t>(draw), 0, tried);
      if (lease.endpoint().key != name) continue;
      tried.add(lease);
      lease.finish(Outcome::connectFailure);
      break;
    }
  }
  return pool.pick(key, 0, tried).endpoint().key;
}

TEST(PoolPick, RetriesAvoidTriedEndpointsByEveryPolicy) {
  for (auto balancing : {config::Balancing::LeastRequest, config::Balancing::RoundRobin, config::Balancing::Hash}) {
    SCOPED_TRACE(static_cast<int>(balancing));
    // Usable endpoints, and endpoints whose health is not known yet (every pick is then made
    // among all of them).
    auto usable = poolOf(setOf({{"a"}, {"b"}, {"c"}}, balancing), balancing);
    auto unknown = uncheckedPool(setOf({{"a"}, {"b"}, {"c"}}, balancing, /*checked=*/true), balancing);
    for (auto* pool : {usable.get(), unknown.get()}) {
      for (std::uint64_t key = 1; key <= 50; ++key) {
        const auto next = afterFailing(*pool, key * 0x9e3779b97f4a7c15ULL, {"b"});
        EXPECT_TRUE(next == "a" || next == "c") << next;
        EXPECT_EQ(afterFailing(*pool, key * 0x9e3779b97f4a7c15ULL, {"c", "a"}), "b");
        // All tried: the pick is made among them again.
        EXPECT_FALSE(afterFailing(*pool, key, {"a", "b", "c"}).starts_with("never"));
      }
    }
  }
}

TEST(PoolPick, ARetryInALargePoolAvoidsTheLastFailure) {
  std::vector<EndpointEntry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back({"e" + std::to_string(i)});
  auto pool = poolOf(setOf(entries, config::Balancing::Hash), config::Balancing::Hash);
  for (std::uint64_t key = 1; key <= 300; ++key) {
    const std::string first = pool->pick(key, 0).endpoint().key;  // beyond e63 a third of the time
    EXPECT_NE(afterFailing(*pool, key, {first}), first) << key;
  }
}

TEST(PoolPick, ATriedEndpointThatIsHealthyComesBeforeUnhealthyOrUnprobedOnes) {
  auto set = setOf({{"a"}, {"b"}, {"c"}}, config::Balancing::RoundRobin, /*checked=*/true);
  set->endpoints()[0].state->health = Health::healthy;
  set->endpoints()[1].state->health = Health::unhealthy;  // "c" waits for its first probe
  auto pool = uncheckedPool(set, config::Balancing::RoundRobin);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(afterFailing(*pool, 0, {"a"}), "a");
  EXPECT_EQ(pool->balancedOverAll(), 0u);
}

TEST(PoolPick, ASingleEndpointTakesItsOwnRetry) {
  for (bool checked : {false, true}) {
    auto set = setOf({{"only"}}, config::Balancing::Hash, checked);
    auto pool = checked ? uncheckedPool(set, config::Balancing::Hash) : poolOf(set, config::Balancing::Hash);
    EXPECT_EQ(afterFailing(*pool, 7, {"only"}), "only");
  }
}

TEST(PoolPick, RoundRobinOverAllVisitsEveryEndpoint) {
  auto pool = uncheckedPool(setOf({{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}, config::Balancing::RoundRobin, /*checked=*/true),
                            config::Balancing::RoundRobin);
  std::string order;
  for (int i = 0; i < 10; ++i) order += pool->pick(0, 0).endpoint().key;
  EXPECT_EQ(order, "abcdeabcde");
}

TEST(PoolPick, TriedEndpointsAreForgottenWhenTheSetIsReplaced) {
  auto pool = poolOf(setOf({{"a"}, {"b"}}, config::Balancing::RoundRobin), config::Balancing::RoundRobin);
  Tried tried;
  Lease lease = pool->pick(0, 0);
  ASSERT_EQ(lease.endpoint().key, "a");
  tried.add(lease);
  lease.finish(Outcome::connectFailure);
  // The same index names another endpoint now: it is not avoided.
  pool->publish(setOf({{"x"}, {"y"}}, config::Balancing::RoundRobin));
  std::map<std::string, int> counts;
  for (int i = 0; i < 4; ++i) ++counts[pool->pick(0, 0, tried).endpoint().key];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"x", 2}, {"y", 2}}));
}

TEST(PoolOutlier, EjectsAfterConsecutiveFailuresWithinTheCap) {
  config::OutlierSettings outlier{.consecutiveFailures = 3, .ejection = 1min, .maxEjectedPercent = 50};
  auto set = setOf({{"a"}, {"b"}, {"c"}, {"d"}}, config::Balancing::RoundRobin);
  auto pool = poolOf(set, config::Balancing::RoundRobin, outlier);
  auto state = [&](int i) { return set->endpoints()[static_cast<std::size_t>(i)].state; };
  auto failOn = [&](const std::string& key, int times, Outcome outcome = Outcome::connectFailure) {
    for (int n = 0; n < times;) {
      Lease lease = pool->pick(0, 0);
      if (lease.endpoint().key != key) continue;
      lease.finish(outcome);
      ++n;
    }
  };
  const auto now = Clock::now();
  failOn("a", 2);
  failOn("a", 1, Outcome::success);  // a success starts the count again
  failOn("a", 2, Outcome::badStatus);
  EXPECT_FALSE(state(0)->ejectedAt(now));
  failOn("a", 1, Outcome::reset);
  EXPECT_TRUE(state(0)->ejectedAt(Clock::now()));
  EXPECT_NEAR(std::chrono::duration<double>(Clock::duration(state(0)->ejectedUntil.load()) - now.time_since_epoch()).count(),
              60, 1);
  failOn("b", 3, Outcome::timeout);
  EXPECT_TRUE(state(1)->ejectedAt(Clock::now()));
  // Half of four are out: the cap keeps "c" in.
  failOn("c", 3);
  EXPECT_FALSE(state(2)->ejectedAt(Clock::now()));
  for (int i = 0; i < 40; ++i) {
    auto key = pool->pick(0, 0).endpoint().key;
    EXPECT_TRUE(key == "c" || key == "d") << key;
  }
  // Abandoned attempts say nothing about the endpoint.
  failOn("d", 10, Outcome::abandoned);
  EXPECT_FALSE(state(3)->ejectedAt(Clock::now()));
}

TEST(PoolOutlier, RepeatEjectionsDoubleUpToFiveMinutes) {
  config::OutlierSettings outlier{.consecutiveFailures = 1, .ejection = 1min, .maxEjectedPercent = 50};
  auto set = setOf({{"a"}, {"b"}}, config::Balancing::RoundRobin);
  auto pool = poolOf(set, config::Balancing::RoundRobin, outlier);
  auto& a = *set->endpoints()[0].state;
  std::vector<double> minutes;
  for (int round = 0; round < 5; ++round) {
    a.ejectedUntil = 1;  // the previous ejection is over, moments ago
    for (;;) {
      Lease lease = pool->pick(0, 0);
      bool onA = lease.endpoint().key == "a";
      lease.finish(onA ? Outcome::connectFailure : Outcome::success);
      if (onA) break;
    }
    const auto left = Clock::duration(a.ejectedUntil.load()) - Clock::now().time_since_epoch();
    minutes.push_back(std::round(std::chrono::duration<double>(left).count() / 60));
  }
  EXPECT_EQ(minutes, (std::vector<double>{1, 2, 4, 5, 5}));
  EXPECT_EQ(a.ejectionsTotal.load(), 5u);
}

TEST(PoolOutlier, OneEndpointIsNeverEjected) {
  config::OutlierSettings outlier{.consecutiveFailures = 1, .ejection = 1min, .maxEjectedPercent = 99};
  auto set = setOf({{"a"}, {"b"}}, config::Balancing::RoundRobin);
  auto pool = poolOf(set, config::Balancing::RoundRobin, outlier);
  for (int i = 0; i < 10; ++i) pool->pick(0, 0).finish(Outcome::connectFailure);
  int ejected = 0;
  for (const auto& e : set->endpoints()) ejected += e.state->ejectedAt(Clock::now());
  EXPECT_EQ(ejected, 1);
}

TEST(PoolPublish, LeasesOnAReplacedSetFinishSafely) {
  auto pool = poolOf(setOf({{"old"}}, config::Balancing::LeastRequest), config::Balancing::LeastRequest);
  Lease early = pool->pick(0, 0);
  auto oldState = early.endpoint().state;
  pool->publish(setOf({{"new1"}, {"new2"}}, config::Balancing::LeastRequest));
  auto counts = spread(*pool, 20);
  EXPECT_EQ(counts["old"], 0);
  EXPECT_EQ(counts["new1"] + counts["new2"], 20);
  EXPECT_EQ(early.endpoint().key, "old");  // the old set lives while its lease does
  EXPECT_EQ(oldState->active.load(), 1);
  early.finish(Outcome::success);
  EXPECT_EQ(oldState->active.load(), 0);
  EXPECT_EQ(oldState->outcomes[static_cast<int>(Outcome::success)].load(), 1u);
}

}  // namespace
}  // namespace velquor::upstream
