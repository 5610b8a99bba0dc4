/*
 * Estimates how many distinct strings were seen, using sketches rather than stored sets, and
 * checks the estimate at three levels: a single sketch, a window that rotates between sketches,
 * and a tracker that publishes per-route sketches as metric families. Results are approximate, so
 * the tests allow a margin, except for an empty sketch, which must give exactly 0.
 */
#include "metrics/unique_callers.h"

#include <gtest/gtest.h>

#include <string>

namespace velquor::metrics {
namespace {

TEST(HllSketch, EstimatesAMillionDistinctValues) {
  // Fixed seeds: the same estimates every run. The standard error at 16384 registers is
  // 0.81 %; each must be within three of them.
  for (uint64_t seed : {uint64_t{1}, uint64_t{0x9e3779b97f4a7c15}, uint64_t{42}}) {
    HllSketch sketch(seed);
    for (int i = 0; i < 1'000'000; ++i) sketch.add("caller-" + std::to_string(i));
    // Three standard errors of 0.81 % allow a deviation of 24300 in a million.
    EXPECT_NEAR(sketch.estimate(), 1e6, 1e6 * 3 * 0.0081) << seed;
  }
}

TEST(HllSketch, SmallCountsAreNearlyExactAndRepeatsDoNotCount) {
  HllSketch sketch(7);
  EXPECT_EQ(sketch.estimate(), 0);
  // Three rounds add the same 1000 ids; counting repeats would give about 3000, far outside the
  // margin of 20.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 1000; ++i) sketch.add("id-" + std::to_string(i));
  EXPECT_NEAR(sketch.estimate(), 1000, 20);
  sketch.reset();
  EXPECT_EQ(sketch.estimate(), 0);
}

TEST(WindowedHll, ARotationStartsTheWindowAgain) {
  // The test calls rotate() itself, so it needn't wait for the 300 seconds to pass.
  WindowedHll window(std::chrono::seconds(300));
  for (int i = 0; i < 100; ++i) window.add(std::to_string(i));
  EXPECT_NEAR(window.estimate(), 100, 3);
  window.rotate();
  EXPECT_EQ(window.estimate(), 0);
  window.add("new");
  EXPECT_NEAR(window.estimate(), 1, 0.01);
  window.rotate();  // back to the first sketch, cleared on the way
  EXPECT_EQ(window.estimate(), 0);
}

TEST(UniqueCallerTracker, FamiliesFollowTheSelection) {
  // The middle flag selects the auth-failure family, so its name must be absent from the list
  // below.
  UniqueCallerTracker tracker(true, false, true);
  tracker.ipsOf("r")->add("10.0.0.1");
  EXPECT_EQ(tracker.ipsOf("r"), tracker.ipsOf("r")) << "one sketch per route, made once";
  tracker.unmatchedPaths()->add("/nope");
  std::vector<Family> out;
  tracker.collect(out);
  std::vector<std::string> names;
  for (const auto& f : out) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gw_unique_callers", "gw_unique_caller_ips", "gw_unmatched_unique_paths"}))
      << "callers come with caller IPs; no auth-failure family unless selected";
  ASSERT_EQ(out[1].samples.size(), 1u);
  EXPECT_EQ(out[1].samples[0].labels, (Labels{{"route", "r"}, {"window", "5m"}}));
  EXPECT_NEAR(out[1].samples[0].value, 1, 0.01);
}

}  // namespace
}  // namespace velquor::metrics
