#include "metrics/recorder.h"

#include <gtest/gtest.h>

namespace velquor::metrics {
namespace {

// Builds a configuration with one upstream and a route per name. Tests take raw pointers to
// entries of ServerRoutes, so the returned document has to stay alive as long as outcomes refer to
// it.
std::shared_ptr<config::GlobalSetup> document(std::initializer_list<const char*> routes, const char* auth = "") {
  auto cfg = std::make_shared<config::GlobalSetup>();
  cfg->ApiVersion = "v1Beta";
  cfg->Servers["up"].URL = "http://127.0.0.1:9";
  for (const char* name : routes) {
    auto& r = cfg->ServerRoutes[name];
    r.TargetServer = "up";
    r.PathPattern = std::string("/") + name;
    r.binding.AuthMethod = auth;
  }
  return cfg;
}

// Method, source and reason are fixed, so within a test only the route, its auth method and the
// code decide which series an outcome lands in.
pipeline::RequestOutcome outcome(const pipeline::RecorderGeneration* g, const config::RouteSetup* route, int code) {
  pipeline::RequestOutcome o;
  o.Generation = g;
  o.Route = route;
  o.Method = "GET";
  o.Code = code;
  o.Source = "upstream";
  o.Reason = "none";
  o.VelquorRequestID = "id";
  return o;
}

// route -> total of its gw_requests_total series
std::map<std::string, double> requestsByRoute(const Recorder& r) {
  std::map<std::string, double> out;
  // Relies on the route being the first label of the family; reordering the labels would make this
  // sum by something else.
  for (const auto& f : r.registry().gather())
    if (f.name == "gw_requests_total")
      for (const auto& s : f.samples) out[s.labels[0].value] += s.value;
  return out;
}

TEST(SeriesKeys, AsWritten) {
  pipeline::RequestOutcome o;
  o.Method = "DELETE";
  o.Code = 503;
  o.Source = "client";
  o.Reason = "client_canceled";
  EXPECT_EQ(seriesKey(o), (5ULL << 40) | (503ULL << 8) | (2ULL << 5) | 8ULL);
  o.Reason = "body_too_large";  // past the first sixteen reasons: its own index
  EXPECT_EQ(seriesKey(o), (5ULL << 40) | (503ULL << 8) | (2ULL << 5) | 17ULL);
  o.Reason = "client_canceled";
  o.Method = "PROPFIND";
  o.Source = "elsewhere";
  o.Reason = "whatever";
  EXPECT_EQ(seriesKey(o), (9ULL << 40) | (503ULL << 8));
  EXPECT_EQ(admissionKey(3, 5), (3 * 0x9E3779B97F4A7C15ULL) ^ 5);
  EXPECT_EQ(routePtrKey("r1", "up", "hs"), 0x027114f34c6f34cdULL) << "FNV-1a of r1 0xFF up 0xFF hs 0xFF";
  EXPECT_NE(routePtrKey("a", "b", ""), routePtrKey("a", "", "b")) << "the separators keep the fields apart";
}

TEST(Exemplars, AtMostOnePerTenSeconds) {
  std::atomic<int64_t> last{0};
  const int64_t s = 1'000'000'000;
  const int64_t t0 = 1'700'000'000 * s;
  EXPECT_TRUE(exemplarDue(last, t0)) << "the first request with an id gets one";
  EXPECT_FALSE(exemplarDue(last, t0 + 5 * s));
  // Refused calls must not move the stored time: had this one done so, t0 + 11 s would be only 1 s
  // later and would be refused as well.
  EXPECT_FALSE(exemplarDue(last, t0 + 10 * s)) << "strictly more than 10 s";
  EXPECT_TRUE(exemplarDue(last, t0 + 11 * s));
}

TEST(Recorder, ReplacedRoutesLiveUntilTheirLastRequestThenLeaveTheCap) {
  // The 2 is the cap on admitted series, small enough for one request each on two routes to fill
  // it.
  Recorder r(true, {"gw_requests_total", "gw_request_duration_seconds"}, 2, "v", "g++");
  auto first = document({"a", "b"});
  std::shared_ptr<const pipeline::RecorderGeneration> g1, g2;
  std::function<void()> release1, release2;
  ASSERT_EQ(r.LoadRoutes(*first, g1, release1).error(), "");
  EXPECT_FALSE(release1) << "the first load retires nothing";
  const auto* a1 = &first->ServerRoutes.at("a");
  const auto* b1 = &first->ServerRoutes.at("b");
  r.Record(outcome(g1.get(), a1, 200));
  r.Record(outcome(g1.get(), b1, 200));
  r.Record(outcome(g1.get(), a1, 500));  // a third combination: over the cap of 2
  // The refused request isn't lost: it is counted under the route __overflow__.
  EXPECT_EQ(requestsByRoute(r), (std::map<std::string, double>{{"__overflow__", 1}, {"a", 1}, {"b", 1}}));

  // "b" goes; "a" stays with the same set and series.
  auto second = document({"a"});
  ASSERT_EQ(r.LoadRoutes(*second, g2, release2).error(), "");
  r.Record(outcome(g2.get(), &second->ServerRoutes.at("a"), 200));
  // Route b is missing from the second document, yet its count rises to 2, because the request
  // carries the first generation and the first document's route.
  r.Record(outcome(g1.get(), b1, 200));  // a request still running on the old configuration
  EXPECT_EQ(requestsByRoute(r), (std::map<std::string, double>{{"__overflow__", 1}, {"a", 2}, {"b", 2}}));
  EXPECT_EQ(r.admittedSeries(), 2);

  release2();  // the old configuration's last request ended
  // A second run must not take b's series off the cap again, or the count checked below would be 0
  // instead of 1.
  release2();  // at most once
  EXPECT_EQ(requestsByRoute(r), (std::map<std::string, double>{{"__overflow__", 1}, {"a", 2}}));
  EXPECT_EQ(r.admittedSeries(), 1) << "b's series left the cap";
  // This is the combination of route a and code 500 that went to overflow earlier. Overflow stays
  // at 1, since past requests aren't moved back.
  r.Record(outcome(g2.get(), &second->ServerRoutes.at("a"), 500));
  EXPECT_EQ(requestsByRoute(r), (std::map<std::string, double>{{"__overflow__", 1}, {"a", 3}}))
      << "the refused combination is admitted once there is room";
}

TEST(Recorder, ChangingTheAuthMethodKeepsTheHistogramsButNotTheCounters) {
  Recorder r(true, {"gw_requests_total", "gw_request_duration_seconds"}, 100, "v", "g++");
  auto first = document({"a"}, "m1");
  auto second = document({"a"}, "m2");
  std::shared_ptr<const pipeline::RecorderGeneration> g1, g2;
  std::function<void()> release1, release2;
  ASSERT_EQ(r.LoadRoutes(*first, g1, release1).error(), "");
  r.Record(outcome(g1.get(), &first->ServerRoutes.at("a"), 200));
  ASSERT_EQ(r.LoadRoutes(*second, g2, release2).error(), "");
  r.Record(outcome(g2.get(), &second->ServerRoutes.at("a"), 200));
  // Retired series remain in the registry until the release, so gathering before this call could
  // still show the m1 counters.
  release2();
  int counters = 0, histograms = 0;
  for (const auto& f : r.registry().gather()) {
    if (f.name == "gw_requests_total") {
      for (const auto& s : f.samples)
        if (s.labels[0].value == "a") {
          ++counters;
          // The third label of the counter is the auth method, which is why a new method means a
          // new series; the histogram keeps counting across the change.
          EXPECT_EQ(s.labels[2].value, "m2") << "the m1 counters are gone";
        }
    }
    if (f.name == "gw_request_duration_seconds")
      for (const auto& s : f.samples)
        if (s.labels[0].value == "a") {
          ++histograms;
          EXPECT_EQ(s.count, 2u) << "one histogram across both auth methods";
        }
  }
  EXPECT_EQ(counters, 1) << "route a has its one counter series";
  EXPECT_EQ(histograms, 1) << "route a has its one histogram";
}

TEST(Recorder, DisabledRecordsNothing) {
  // When disabled, loading still succeeds but leaves the generation null, so Record has to accept
  // an outcome with neither generation nor route.
  Recorder r(false, {"gw_requests_total"}, 10, "v", "g++");
  auto cfg = document({"a"});
  std::shared_ptr<const pipeline::RecorderGeneration> g;
  std::function<void()> release;
  EXPECT_EQ(r.LoadRoutes(*cfg, g, release).error(), "");
  EXPECT_EQ(g, nullptr);
  r.Record(outcome(nullptr, nullptr, 404));
  EXPECT_TRUE(r.registry().gather().empty());
}

}  // namespace
}  // namespace velquor::metrics
