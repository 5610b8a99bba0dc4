// A replica's view of limiters kept in a shared store: utilization from what the store
// said, and GCRA keys forgotten once their arrival time has passed.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "usage/shared_view.h"

namespace velquor::usage {
namespace {

using namespace std::chrono;

std::vector<double> walk(const SharedLimiterView& view, SharedLimiterView::Clock::time_point now) {
  std::vector<double> out;
  view.ForEachUtilization([&](double u) { out.push_back(u); }, now);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SharedLimiterView, GcraUtilizationFollowsTheArrivalTimeAndEnds) {
  SharedLimiterView view(/*quota=*/false, /*T + τ in µs=*/1000);
  const auto t0 = SharedLimiterView::Clock::now();
  view.record("a", 500, t0);   // 500 µs ahead of the store's clock
  view.record("b", 1000, t0);
  EXPECT_EQ(walk(view, t0), (std::vector<double>{0.5, 1.0}));
  // 600 µs later "a" is as new (and forgotten); "b" is 400 µs ahead.
  EXPECT_EQ(walk(view, t0 + microseconds(600)), (std::vector<double>{0.4}));
  EXPECT_TRUE(walk(view, t0 + microseconds(1000)).empty());
  // A later answer replaces the earlier one.
  view.record("b", 250, t0 + microseconds(1000));
  EXPECT_EQ(walk(view, t0 + microseconds(1000)), (std::vector<double>{0.25}));
}

TEST(SharedLimiterView, QuotaUtilizationIsTheCountOverTheLimit) {
  SharedLimiterView view(/*quota=*/true, /*limit=*/4);
  view.record("k", 3);
  view.record("j", 4);
  EXPECT_EQ(walk(view, SharedLimiterView::Clock::now() + hours(24)), (std::vector<double>{0.75, 1.0}));
  EXPECT_TRUE(view.Allow("k"));  // never consulted for decisions
}

}  // namespace
}  // namespace velquor::usage
