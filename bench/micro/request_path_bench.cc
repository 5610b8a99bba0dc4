// Hot-path pieces of the request flow that run on every request.
#include <benchmark/benchmark.h>

#include "http/header_map.h"
#include "pipeline/gate.h"
#include "pipeline/route_match.h"

namespace {

using namespace velquor;

std::shared_ptr<pipeline::Gate> gateWithRoutes(int n) {
  auto cfg = std::make_shared<config::GlobalSetup>();
  cfg->ApiVersion = "v1Beta";
  cfg->Servers["up"].URL = "http://127.0.0.1:9";
  for (int i = 0; i < n; ++i) {
    auto& r = cfg->ServerRoutes["route-" + std::to_string(i)];
    r.TargetServer = "up";
    r.PathPattern = "/service-" + std::to_string(i) + "/v1";
  }
  auto gate = pipeline::Gate::newGate(1, false);
  gate->LoadConfig(cfg);
  return gate;
}

void BM_GetRoute(benchmark::State& state) {
  auto gate = gateWithRoutes(static_cast<int>(state.range(0)));
  std::string path = "/service-" + std::to_string(state.range(0) / 2) + "/v1/users/42";
  for (auto _ : state) benchmark::DoNotOptimize(gate->GetRoute(path));
}
BENCHMARK(BM_GetRoute)->Arg(10)->Arg(100);

void BM_DotSegment(benchmark::State& state) {
  std::string path = "/service-12/v1/users/42/orders/7/items";
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::RouteHasDotSegment(path));
}
BENCHMARK(BM_DotSegment);

void BM_HeaderMapTypicalRequest(benchmark::State& state) {
  const std::pair<const char*, const char*> incoming[] = {
      {"host", "api.example.com"}, {"user-agent", "curl/8.0"}, {"accept", "*/*"}, {"accept-encoding", "gzip"},
      {"authorization", "Bearer abc"}, {"content-type", "application/json"}, {"x-request-id", "abc-123"},
      {"cookie", "a=1; b=2"}, {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
      {"x-forwarded-for", "1.2.3.4"}, {"accept-language", "en"}, {"cache-control", "no-cache"},
      {"origin", "https://example.com"}, {"referer", "https://example.com/x"}, {"x-api-key", "k"},
  };
  for (auto _ : state) {
    velquor::http::HeaderMap h;
    h.reserve(20);
    for (const auto& [n, v] : incoming) h.add(n, v);
    h.del("Traceparent");
    h.set("X-Velquor-Request-Id", "01a277c7-1b8d-7fab-a2e3-d1b8be9db789");
    benchmark::DoNotOptimize(h.get("User-Agent"));
  }
}
BENCHMARK(BM_HeaderMapTypicalRequest);

}  // namespace
