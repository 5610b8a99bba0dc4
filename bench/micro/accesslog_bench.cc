// Building stdout access-log lines, as the stdout sink does for every kept event.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "accesslog/event_line.h"

namespace {

using namespace velquor::accesslog;

// Fills one RequestEvent with fixed values, then formats that same event over and over into a
// single string. clear() keeps the string's capacity, so as long as a line fits in the reserved
// 4096 bytes the loop measures formatting and not allocation.
void BM_AppendEventLine(benchmark::State& state) {
  RequestEvent e;
  e.Timestamp = std::chrono::system_clock::now();
  e.RequestPath = "/api/v1/orders/8f14e45f/items";
  e.RequestMethod = "POST";
  e.ResponseStatus = 201;
  e.CallerIP = "198.51.100.23";
  e.CallerID = "svc-checkout";
  e.RequestID = "b7e0c1d2-aa11-4c3e-9f00-5d6e7f8a9b0c";
  e.VelquorRequestID = "0195509a-8e21-7c3d-8f00-1234567890ab";
  e.AuthMethod = "jwt";
  e.RequestSizeBytes = 512;
  e.ResponseSizeBytes = 2048;
  e.UpstreamService = "orders";
  e.UpstreamLatencyMs = 12.345;
  e.LatencyMs = 13.021;
  e.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
  e.PathPattern = "/api/v1/orders/{id}/items";
  e.RouteMatched = "orders-items";
  e.GatewayVersion = "v0.2.0-beta";

  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    AppendEventLine(out, e);
    // Handing out the pointer makes the buffer visible outside the loop, and ClobberMemory then
    // makes its bytes count as read; without the pair the compiler could drop the writes.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEventLine);

}  // namespace
