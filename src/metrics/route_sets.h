// The metric sets the recorder keeps per route and per upstream server, the series cap of
// gw_requests_total, and the per-configuration generation that maps records to sets.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/model.h"
#include "metrics/registry.h"
#include "metrics/unique_callers.h"
#include "pipeline/request_outcome.h"

namespace velquor::metrics {

// Index of a method, source or reason in series keys; anything unknown is the last method
// index (9) or 0.
int methodIndex(std::string_view method);
int sourceIndex(std::string_view source);
int reasonIndex(std::string_view reason);

// (method << 28) | (code << 8) | (source << 4) | reason.
uint64_t seriesKey(const pipeline::RequestOutcome& o);
// The key a route set's series is admitted under by the cap.
inline uint64_t admissionKey(uint64_t seriesKey, uint64_t ptrKey) { return (seriesKey * 0x9E3779B97F4A7C15ULL) ^ ptrKey; }
// 64-bit FNV-1a over name, 0xFF, upstream, 0xFF, auth method, 0xFF.
uint64_t routePtrKey(std::string_view name, std::string_view upstream, std::string_view authMethod);

// The exemplar rule: true when more than 10 s passed since `last` (Unix nanoseconds) and this
// caller won the swap of `last` for `now`; so at most one exemplar per 10 s per histogram.
bool exemplarDue(std::atomic<int64_t>& last, int64_t now);

// How many distinct label combinations gw_requests_total may hold. Concurrent first
// admissions may overshoot the cap by the number of threads doing so at that moment.
class SeriesCap {
 public:
  explicit SeriesCap(int64_t max) : max_(max) {}
  bool admit(uint64_t key);
  void forget(uint64_t key);
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  const int64_t max_;
  std::atomic<int64_t> count_{0};
  std::mutex mutex_;
  std::unordered_set<uint64_t> seen_;
};

// Series key to counter, read without a lock: an open-addressed table filled once per key,
// with a locked map behind it for keys that do not fit.
class SeriesTable {
 public:
  Counter* find(uint64_t key) const;
  // Stores `counter` unless the key has one already; returns the one stored.
  Counter* insert(uint64_t key, Counter* counter);
  template <class Visit>
  void forEachKey(Visit visit) const {
    for (const auto& slot : slots_)
      if (uint64_t tag = slot.tag.load(std::memory_order_acquire)) visit(tag - 1);
    std::lock_guard lock(mutex_);
    for (const auto& [key, counter] : overflow_) visit(key);
  }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    std::atomic<uint64_t> tag{0};  // key + 1; 0 is free
    std::atomic<Counter*> counter{nullptr};
  };
  std::array<Slot, kSlots> slots_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Counter*> overflow_;
};

struct RouteKey {
  std::string name, upstream, authMethod;
  bool operator==(const RouteKey&) const = default;
};
struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const { return routePtrKey(k.name, k.upstream, k.authMethod); }
};

// The sets of one route key: its gw_requests_total series and its histograms.
struct RouteMetrics {
  uint64_t ptrKey = 0;
  RouteKey key;
  bool active = false;  // used by the current configuration (guarded by the recorder's lock)
  std::shared_ptr<CounterVec> requestsTotal;
  SeriesTable counters;
  std::shared_ptr<HistogramVec> duration, upstreamDuration, reqSize, respSize;
  Histogram* durationSeries = nullptr;
  Histogram* upstreamDurationSeries = nullptr;
  Histogram* reqSizeSeries = nullptr;
  Histogram* respSizeSeries = nullptr;
  std::atomic<int64_t> lastDurationExemplar{0};  // Unix nanoseconds
  std::atomic<int64_t> lastUpstreamExemplar{0};
  // The unique-caller sketches of the route's name, found once (they live for the process).
  std::atomic<WindowedHll*> callersSketch{nullptr}, ipsSketch{nullptr}, authFailureSketch{nullptr};

  std::vector<std::shared_ptr<Collector>> collectors() const;
};

// The sets of one upstream server.
struct ServerMetrics {
  std::string key;
  bool active = false;
  std::shared_ptr<GaugeVec> inFlight, lastSuccess;
  Gauge* inFlightSeries = nullptr;
  Gauge* lastSuccessSeries = nullptr;

  std::vector<std::shared_ptr<Collector>> collectors() const;
};

// One configuration's records mapped to their sets, never changed once published.
struct Generation final : pipeline::RecorderGeneration {
  std::unordered_map<const config::RouteSetup*, std::shared_ptr<RouteMetrics>> routes;
  std::unordered_map<const config::ServerSetup*, std::shared_ptr<ServerMetrics>> servers;
};

}  // namespace velquor::metrics
