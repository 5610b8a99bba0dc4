// The cost of choosing an endpoint: one pick and its finish, by policy and pool size.
#include <benchmark/benchmark.h>

#include "upstream/pool.h"

namespace velquor::upstream {
namespace {

// Builds a pool of range(0) healthy endpoints once, then times a pick together with the finish of
// its lease. The checked flag goes both to the endpoint states and to the pool's settings, so the
// two agree. Each lease is finished before the next pick, so a thread never holds two.
void BM_Pick(benchmark::State& state, config::Balancing balancing, bool checked) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<Endpoint> endpoints;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":8080";
    auto s = std::make_shared<EndpointState>(key, checked);
    s->health = Health::healthy;
    endpoints.push_back({std::move(s), key, "8080", key, static_cast<std::uint32_t>(1 + i % 3)});
  }
  config::PoolSettings settings;
  settings.balancing = balancing;
  if (checked) settings.healthCheck = config::HealthCheckSettings{};
  Pool pool("s", settings, std::make_shared<const EndpointSet>(std::move(endpoints), balancing), 1);
  std::uint64_t key = 1;
  for (auto _ : state) {
    // The step is odd, so the key wraps around through all 64-bit values before one repeats, and
    // hashing sees a new key at each pick.
    Lease lease = pool.pick(key += 0x9e3779b97f4a7c15ULL, 0);
    benchmark::DoNotOptimize(lease.endpoint().key.data());
    lease.finish(Outcome::success);
  }
}

BENCHMARK_CAPTURE(BM_Pick, least_request, config::Balancing::LeastRequest, false)->Arg(1)->Arg(100);
BENCHMARK_CAPTURE(BM_Pick, round_robin, config::Balancing::RoundRobin, false)->Arg(100);
BENCHMARK_CAPTURE(BM_Pick, hash, config::Balancing::Hash, false)->Arg(100);
BENCHMARK_CAPTURE(BM_Pick, least_request_checked, config::Balancing::LeastRequest, true)->Arg(100);
BENCHMARK_CAPTURE(BM_Pick, hash_checked, config::Balancing::Hash, true)->Arg(100);

}  // namespace
}  // namespace velquor::upstream
