// Hot-path pieces of the request flow that run on every request.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/engine.h"
#include "http/header_map.h"
#include "pipeline/client_ip.h"
#include "pipeline/gate.h"
#include "pipeline/request_flow.h"
#include "pipeline/route_match.h"

namespace {

using namespace velquor;

// Times five steps of request handling separately, each on fixed input: route lookup, the
// dot-segment check, building a header map, shaping headers in both directions, and finding the
// client's address. Inputs are prepared before the loops, apart from the header copies and the
// header map, whose cost is meant to count. gateWithRoutes gives the lookup a gate with n routes
// to one server, and aborts if the configuration does not load, as lookups would then measure
// nothing useful.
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
  if (!gate->LoadConfig(cfg, engine::transportFactory())) std::abort();
  return gate;
}

// Asks for the route in the middle of the numbering, with further segments after its pattern: for
// 100 routes the path is /service-50/v1/users/42 and the pattern /service-50/v1.
void BM_GetRoute(benchmark::State& state) {
  auto gate = gateWithRoutes(static_cast<int>(state.range(0)));
  std::string path = "/service-" + std::to_string(state.range(0) / 2) + "/v1/users/42";
  for (auto _ : state) benchmark::DoNotOptimize(gate->GetRoute(path));
}
// Steps of ten show how lookup time grows with the number of routes.
BENCHMARK(BM_GetRoute)->Arg(10)->Arg(100)->Arg(1000);

// No segment of this path is a dot segment, so the check has no match to stop at.
void BM_DotSegment(benchmark::State& state) {
  std::string path = "/service-12/v1/users/42/orders/7/items";
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::RouteHasDotSegment(path));
}
BENCHMARK(BM_DotSegment);

// Names arrive in lower case but are deleted, set and read with capitals, so coping with the
// difference is part of the timing.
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
    // Room for the 15 incoming headers and the one set afterwards.
    h.reserve(20);
    for (const auto& [n, v] : incoming) h.add(n, v);
    h.del("Traceparent");
    h.set("X-Velquor-Request-Id", "01a277c7-1b8d-7fab-a2e3-d1b8be9db789");
    benchmark::DoNotOptimize(h.get("User-Agent"));
  }
}
BENCHMARK(BM_HeaderMapTypicalRequest);

constexpr std::pair<const char*, const char*> kTypicalRequest[] = {
    {"Host", "api.example.com"}, {"User-Agent", "curl/8.0"}, {"Accept", "*/*"}, {"Accept-Encoding", "gzip"},
    {"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}, {"X-Request-Id", "abc-123"},
    {"Cookie", "a=1; b=2"}, {"Traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
    {"X-Forwarded-For", "1.2.3.4"}, {"Accept-Language", "en"}, {"Cache-Control", "no-cache"},
    {"Origin", "https://example.com"}, {"Referer", "https://example.com/x"}, {"X-Api-Key", "k"},
};

// What every proxied request pays for header shaping: the upstream request's headers and
// the client response's, on a typical 15-header request and 6-header response. The copy of
// the incoming headers is part of the loop (BM_HeaderMapTypicalRequest prices it alone).
void BM_PrepareAndFinalizeHeaders(benchmark::State& state) {
  auto target = velquor::http::Url::parse("http://10.0.0.9:8080/base");
  velquor::config::RouteSetup route;
  route.PathPattern = "/api";
  http::HeaderMap incoming;
  for (const auto& [n, v] : kTypicalRequest) incoming.add(n, v);
  http::HeaderMap response;
  for (const auto& [n, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Content-Type", "application/json"}, {"Content-Length", "512"}, {"Server", "upstream/1.0"},
           {"Date", "Tue, 15 Dec 2026 06:00:00 GMT"}, {"Cache-Control", "no-store"}, {"X-Powered-By", "x"}})
    response.add(n, v);
  http::Request request;
  request.host = "api.example.com";
  request.remoteAddr = "203.0.113.7:51234";
  // The context keeps plain pointers to request, route and target, so these locals must stay in
  // place for as long as it is used.
  auto* ctx = pipeline::acquireRequestCtx(accesslog::acquirePooledEvent());
  ctx->Event->VelquorRequestID = "01a277c7-1b8d-7fab-a2e3-d1b8be9db789";
  ctx->r = &request;
  ctx->route = &route;
  ctx->target = &*target;
  const auto& rule = config::defaultHeaderRule();
  http::HeaderMap out;
  out.reserve(24);
  for (auto _ : state) {
    // Request and response headers are both restored from untouched copies, so that changes made
    // in one pass cannot pile up in the next.
    request.header = incoming;
    ctx->prepareUpstreamRequest(request, rule);
    out = response;
    ctx->finalizeResponseHeaders(out);
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_PrepareAndFinalizeHeaders);

// Only remoteAddr is set, so this prices a request that carries no headers at all.
void BM_GetClientIP(benchmark::State& state) {
  http::Request request;
  request.remoteAddr = "203.0.113.7:51234";
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::GetClientIP(request));
}
BENCHMARK(BM_GetClientIP);

}  // namespace
