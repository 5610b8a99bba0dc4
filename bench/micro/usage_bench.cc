// The usage limiters' request path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "usage/usage_limiter.h"

namespace {

using namespace std::chrono_literals;
using namespace velquor;

// An interval of 1 ns: every request is allowed and updates the entry.
void BM_GCRAAllowHotKey(benchmark::State& state) {
  auto limiter = usage::NewGCRALimiter(1'000'000'000, 1s, 5);
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Allow("203.0.113.7"));
}
BENCHMARK(BM_GCRAAllowHotKey);

const std::vector<std::string>& distinctKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(1 << 20);
    for (int i = 0; i < 1 << 20; ++i)
      k.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
    return k;
  }();
  return keys;
}

// Shared by both threads and kept across runs: after the first pass the keys are known.
void BM_GCRAAllowDistinctKeys(benchmark::State& state) {
  static const auto limiter = usage::NewGCRALimiter(100, 1min, 5);
  const auto& keys = distinctKeys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * keys.size() / 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter->Allow(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_GCRAAllowDistinctKeys)->Threads(2);

void BM_QuotaAllow(benchmark::State& state) {
  auto limiter = usage::NewQuotaLimiter(int64_t{1} << 62);
  const auto& keys = distinctKeys();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter->Allow(keys[i]));
    if (++i == 1024) i = 0;
  }
}
BENCHMARK(BM_QuotaAllow);

}  // namespace
