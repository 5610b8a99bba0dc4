// The cost of recording one request outcome, and of one scrape of a large registry.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "metrics/exposition.h"
#include "metrics/families.h"
#include "metrics/recorder.h"

namespace velquor::metrics {
namespace {

struct Fixture {
  Fixture() : recorder(true, AllFamilyNames(), 20000, "v", "g++") {
    cfg.ApiVersion = "v1Beta";
    cfg.Servers["up"].URL = "http://127.0.0.1:9";
    auto& r = cfg.ServerRoutes["r"];
    r.TargetServer = "up";
    r.PathPattern = "/r";
    std::function<void()> release;
    if (!recorder.LoadRoutes(cfg, generation, release)) std::abort();
    outcome.Generation = generation.get();
    outcome.Route = &cfg.ServerRoutes.at("r");
    outcome.Server = &cfg.Servers.at("up");
    outcome.Upstream = "up";
    outcome.Method = "GET";
    outcome.Code = 200;
    outcome.Source = "upstream";
    outcome.Reason = "none";
    outcome.LatencyMs = 1.2;
    outcome.UpstreamLatencyMs = 1.0;
    outcome.RequestSize = -1;
    outcome.ResponseSize = 1234;
    outcome.CallerIP = "10.0.0.7";
    outcome.VelquorRequestID = "019b2c3d-0000-7000-8000-000000000000";
  }
  config::GlobalSetup cfg;
  Recorder recorder;
  std::shared_ptr<const pipeline::RecorderGeneration> generation;
  pipeline::RequestOutcome outcome;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// Every family on, one hot series: the counter, four histograms, one sketch, the gauge.
void BM_RecordOutcome(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) f.recorder.Record(f.outcome);
}
BENCHMARK(BM_RecordOutcome)->Threads(1)->Threads(2);

// gather and encode a registry of 10,000 counter series (text format).
void BM_Scrape10kSeries(benchmark::State& state) {
  Registry registry;
  auto family = std::make_shared<CounterVec>(MetricOptions{"gw_requests_total", "Total.", {{"route", "r"}}},
                                             std::vector<std::string>{"method", "code"});
  if (!registry.registerCollector(family)) std::abort();
  for (int i = 0; i < 10000; ++i) family->with({"GET", std::to_string(i)}).inc();
  for (auto _ : state) {
    auto page = renderExposition(registry, "", "");
    benchmark::DoNotOptimize(page.body.data());
  }
}
BENCHMARK(BM_Scrape10kSeries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velquor::metrics
