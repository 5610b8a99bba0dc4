// The lock-free series table under concurrent first use: threads racing to fill the same
// keys, more keys than the open-addressed part holds, lookups between the inserts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "metrics/route_sets.h"

namespace velquor::metrics {
namespace {

TEST(SeriesTable, ConcurrentFillsKeepEachKeyOnceWithItsCounter) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  // More keys than the table's 256 slots: the last ones probe the full table and go to the
  // locked overflow.
  std::vector<uint64_t> keys;
  std::mt19937_64 random(42);
  for (int i = 0; i < 340; ++i) keys.push_back(random());
  const std::size_t n = keys.size();

  for (int attempt = 0; attempt < 20; ++attempt) {
    SeriesTable table;
    // As the counter family does: one series per key, whoever asks for it.
    auto counters = std::make_unique<Counter[]>(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(attempt * kThreads + t)));
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int round = 0; round < kRounds; ++round)
          for (std::size_t i : order) {
            Counter* c = table.find(keys[i]);
            if (!c) c = table.insert(keys[i], &counters[i]);
            ASSERT_EQ(c, &counters[i]) << "key " << keys[i];
            c->inc();
          }
      });
    }
    for (auto& th : threads) th.join();
    if (HasFailure()) return;

    std::map<uint64_t, int> seen;
    table.forEachKey([&](uint64_t key) { ++seen[key]; });
    ASSERT_EQ(seen.size(), n) << "attempt " << attempt;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(seen[keys[i]], 1) << "key " << keys[i] << " attempt " << attempt;
      EXPECT_EQ(table.find(keys[i]), &counters[i]);
      EXPECT_EQ(counters[i].value(), kThreads * kRounds) << "key " << keys[i];
    }
    if (HasFailure()) return;
  }
}

TEST(SeriesKey, EveryRecordedReasonHasAnIndexOfItsOwn) {
  // Two reasons on one index would share one series, under the first one's labels.
  const char* reasons[] = {"none",           "rate_limited",   "quota_exceeded",  "unauthorized",
                           "route_not_found", "bad_request",    "upstream_unavailable", "upstream_error",
                           "client_canceled", "usage_store_unavailable", "internal_error"};
  std::map<int, std::string> seen;
  for (const char* reason : reasons) {
    auto [it, fresh] = seen.emplace(reasonIndex(reason), reason);
    EXPECT_TRUE(fresh) << reason << " shares its index with " << it->second;
  }
  EXPECT_EQ(reasonIndex("something else"), 0);
}

}  // namespace
}  // namespace velquor::metrics
