/*
 * Exercises the registry and the metric types it holds: registration rules, the arithmetic of
 * counters, gauges and histograms, and recording from several threads. A collector is identified
 * by its descriptor, made of name, constant labels, help and variable label names; equal ones are
 * shared, while those that disagree within a family are refused. Values go in through handles from
 * with() or single() and come out as families through gather() or collect(). The concurrency test
 * joins its threads before reading, since its exact totals hold only once all recording has ended.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace velquor::metrics {
namespace {

MetricOptions opts(std::string name, Labels constLabels = {}, std::string help = "Help.") {
  return MetricOptions{std::move(name), std::move(help), std::move(constLabels)};
}

// The result points into the given vector. With a temporary, as in a call on registry.gather()
// directly, it may be used only within the same full expression.
const Family* find(const std::vector<Family>& families, std::string_view name) {
  for (const auto& f : families)
    if (f.name == name) return &f;
  return nullptr;
}

// The collector registerOrReuse hands back; nullptr when it refuses.
template <class T>
std::shared_ptr<T> reused(Registry& registry, std::shared_ptr<T> collector) {
  auto result = registry.registerOrReuse(std::move(collector));
  return result ? *result : nullptr;
}

TEST(Registry, EqualCollectorIsReusedAndConflictingOnesAreRefused) {
  Registry registry;
  auto first = std::make_shared<CounterVec>(opts("requests_total", {{"route", "a"}}), std::vector<std::string>{"code"});
  // Compares pointers, not contents: the very object passed in must come back.
  ASSERT_EQ(reused(registry, first), first);
  first->with({"200"}).inc();

  auto equal = std::make_shared<CounterVec>(opts("requests_total", {{"route", "a"}}), std::vector<std::string>{"code"});
  EXPECT_EQ(reused(registry, equal), first) << "an equal descriptor hands back the registered collector";

  auto otherRoute = std::make_shared<CounterVec>(opts("requests_total", {{"route", "b"}}), std::vector<std::string>{"code"});
  EXPECT_EQ(reused(registry, otherRoute), otherRoute) << "other constant label values are another collector";
  otherRoute->with({"500"}).add(2);

  struct Case {
    const char* what;
    std::shared_ptr<Collector> collector;
  };
  // Constant label c is used by neither registered collector, so none of these is a duplicate.
  // Each is refused because it disagrees with the existing family in exactly one respect: type,
  // help or variable label names.
  const Case conflicts[] = {
      {"another type", std::make_shared<GaugeVec>(opts("requests_total", {{"route", "c"}}), std::vector<std::string>{"code"})},
      {"another help", std::make_shared<CounterVec>(opts("requests_total", {{"route", "c"}}, "Other."),
                                                    std::vector<std::string>{"code"})},
      {"other label names", std::make_shared<CounterVec>(opts("requests_total", {{"route", "c"}}),
                                                         std::vector<std::string>{"status"})},
  };
  for (const auto& c : conflicts) {
    auto registered = registry.registerCollector(c.collector);
    ASSERT_FALSE(registered) << c.what;
    EXPECT_FALSE(registered.error().message.empty()) << c.what;
    // No equal collector exists here, so there is nothing to offer for reuse.
    EXPECT_EQ(registered.error().existing, nullptr) << c.what;
  }
  // Name, help, constant labels and label names all match the first collector, so the lookup finds
  // it, but a CounterVec can't be handed back as a HistogramVec.
  auto histogram = std::make_shared<HistogramVec>(opts("requests_total", {{"route", "a"}}), std::vector<std::string>{"code"},
                                                  std::vector<double>{1});
  auto refused = registry.registerOrReuse(histogram);
  ASSERT_FALSE(refused) << "an equal descriptor of another kind";
  EXPECT_EQ(refused.error(), "duplicate metrics collector registration attempted");

  // One family, series sorted by label values.
  auto families = registry.gather();
  const Family* f = find(families, "requests_total");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->samples.size(), 2u);
  // Constant labels come before variable ones in a sample.
  EXPECT_EQ(f->samples[0].labels, (Labels{{"route", "a"}, {"code", "200"}}));
  EXPECT_EQ(f->samples[0].value, 1);
  EXPECT_EQ(f->samples[1].labels, (Labels{{"route", "b"}, {"code", "500"}}));
  EXPECT_EQ(f->samples[1].value, 2);

  EXPECT_TRUE(registry.unregister(otherRoute));
  // Removing a collector twice reports false the second time instead of failing.
  EXPECT_FALSE(registry.unregister(otherRoute));
  EXPECT_EQ(find(registry.gather(), "requests_total")->samples.size(), 1u);
  EXPECT_EQ(reused(registry, otherRoute), otherRoute) << "registrable again once removed";
}

TEST(Metrics, CountersOnlyRiseAndHistogramBucketsAreInclusiveUpperBounds) {
  CounterVec counters(opts("c_total"), {});
  Counter& c = counters.single();
  c.inc();
  c.add(2.5);
  // Negative and NaN amounts are ignored, which leaves 1 + 2.5 = 3.5.
  c.add(-4);
  c.add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(c.value(), 3.5);

  HistogramVec histograms(opts("h"), {}, {1, 2, 5});
  Histogram& h = histograms.single();
  // With the 2 observed below, cumulative counts are 2 up to 1 (0.5, 1.0), 4 up to 2 (1.5, 2), 5
  // up to 5 (5.0) and 7 in +Inf (7.0, NaN). A value equal to a bound belongs to that bound's
  // bucket, and NaN still counts.
  for (double v : {0.5, 1.0, 1.5, 5.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) h.observe(v);
  // The value 2 falls into the second bucket, so its exemplar must appear at index 1 and leave
  // index 0 empty.
  h.observeWithExemplar(2, {{"velquor_request_id", "id-1"}});
  std::vector<Family> out;
  histograms.collect(out);
  const Sample& s = out.at(0).samples.at(0);
  EXPECT_EQ(s.buckets, (std::vector<uint64_t>{2, 4, 5, 7}));
  EXPECT_EQ(s.count, 7u);
  ASSERT_EQ(s.bucketExemplars.size(), 4u);
  ASSERT_TRUE(s.bucketExemplars[1]);
  EXPECT_EQ(s.bucketExemplars[1]->labels, (Labels{{"velquor_request_id", "id-1"}}));
  EXPECT_FALSE(s.bucketExemplars[0]);
  // This histogram has no variable labels, so even one label value is a mismatch.
  EXPECT_THROW(histograms.with({"extra"}), std::invalid_argument);
}

TEST(Metrics, ExponentialBucketsOfTheDurationAndSizeSets) {
  auto close = [](const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    // Compares ratios because the bounds span many orders of magnitude; the expected values carry
    // about six digits, hence the tolerance of 1e-5.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i] / want[i], 1, 1e-5) << i;
  };
  // Twelve bounds take eleven equal factors: the eleventh root of 30 / 0.001 is about 2.55277,
  // which gives the second bound 0.00255277.
  close(exponentialBuckets(0.001, 30, 12), {0.001, 0.00255277, 0.00651661, 0.0166354, 0.0424663, 0.108406, 0.276736,
                                            0.706443, 1.80338, 4.60362, 11.752, 30});
  close(exponentialBuckets(1, 1e7, 12), {1, 4.32876, 18.7382, 81.1131, 351.119, 1519.91, 6579.33, 28480.4, 1.23285e5,
                                         5.3367e5, 2.31013e6, 1e7});
  // The last bound must be exactly the given maximum; repeated multiplication could miss it by a
  // rounding error.
  EXPECT_EQ(exponentialBuckets(1, 1e7, 12).back(), 1e7);
}

TEST(Metrics, ConcurrentRecordingLosesNothing) {
  CounterVec counters(opts("c_total"), {"k"});
  HistogramVec histograms(opts("h"), {}, {1});
  GaugeVec gauges(opts("g"), {});
  auto work = [&] {
    for (int i = 0; i < 50000; ++i) {
      // Looking the series up on each pass makes the threads race on its creation as well as on
      // its value.
      counters.with({"x"}).inc();
      histograms.single().observe(0.5);
      // Up, down and up again adds 1 per pass, so three threads of 50000 passes end at 150000.
      gauges.single().inc();
      gauges.single().dec();
      gauges.single().inc();
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counters.with({"x"}).value(), 150000);
  EXPECT_EQ(gauges.single().value(), 150000) << "adds from every thread's shard";
  gauges.single().set(7);
  EXPECT_EQ(gauges.single().value(), 7) << "set replaces what the adds accumulated";
  std::vector<Family> out;
  histograms.collect(out);
  EXPECT_EQ(out[0].samples[0].count, 150000u);
  // 150000 observations of 0.5 add up to 75000; 0.5 is exact in binary, so the order of the
  // additions doesn't matter.
  EXPECT_DOUBLE_EQ(out[0].samples[0].sum, 75000);
}

}  // namespace
}  // namespace velquor::metrics
