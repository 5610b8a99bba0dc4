#include "metrics/recorder.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include "config/decode_json.h"
#include "metrics/collectors.h"
#include "metrics/exposition.h"

namespace velquor::metrics {
namespace {

// Wall-clock time at the kernel tick's resolution (a few ms): enough for a 10 s throttle and
// for an exemplar's time, and cheaper than a precise reading on every request.
int64_t coarseUnixNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // The seconds are widened before the multiplication, so the product is computed in 64 bits.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Counts the value exactly once, with or without an exemplar. The request ID is tested first, so a
// request without one does not reach the throttle kept in last.
void observeWithExemplar(Histogram& h, std::atomic<int64_t>& last, std::string_view requestId, double value,
                         int64_t now) {
  if (!requestId.empty() && exemplarDue(last, now))
    h.observeWithExemplar(value, {{"velquor_request_id", std::string(requestId)}});
  else
    h.observe(value);
}

// Generations reach the pipeline only from this recorder.
const Generation* generationOf(const pipeline::RecorderGeneration* g) { return static_cast<const Generation*>(g); }

}  // namespace

Recorder::Recorder(bool enabled, std::vector<std::string> selected, int64_t maxSeries, std::string_view version,
                   std::string_view toolchainVersion)
    : enabled_(enabled),
      selected_(std::move(selected)),
      seriesCap_(maxSeries < 1 ? 1 : maxSeries),
      requestsTotalOn_(this->selected("gw_requests_total")),
      durationOn_(this->selected("gw_request_duration_seconds")),
      upstreamDurationOn_(this->selected("gw_upstream_duration_seconds")),
      reqSizeOn_(this->selected("gw_request_size_bytes")),
      respSizeOn_(this->selected("gw_response_size_bytes")),
      inFlightOn_(this->selected("gw_in_flight_requests")),
      lastSuccessOn_(this->selected("gw_upstream_last_success_timestamp_seconds")),
      durationBuckets_(std::make_shared<const std::vector<double>>(exponentialBuckets(0.001, 30, 12))),
      sizeBuckets_(std::make_shared<const std::vector<double>>(exponentialBuckets(1, 1e7, 12))) {
  if (!enabled_) return;
  if (requestsTotalOn_) {
    requestsOverflow_ = mustRegister(std::make_shared<CounterVec>(
        MetricOptions{"gw_requests_total", "Total requests handled by the gateway.",
                      {{"route", "__overflow__"}, {"upstream", ""}, {"auth_method", ""}}},
        std::vector<std::string>{"method", "code", "source", "reason"}));
    overflowCounter_ = &requestsOverflow_->with({"", "", "", ""});
  }
  if (this->selected("gw_metrics_series_overflow_total")) {
    seriesOverflowTotal_ = mustRegister(std::make_shared<CounterVec>(
        MetricOptions{"gw_metrics_series_overflow_total",
                      "Requests whose label combination was denied a new series by sPrometheusMaxSeries.",
                      {}},
        std::vector<std::string>{}));
    seriesOverflowCounter_ = &seriesOverflowTotal_->single();  // reads 0 until the cap first refuses
  }
  if (this->selected("gw_build_info")) {
    buildInfo_ = mustRegister(std::make_shared<GaugeVec>(
        MetricOptions{"gw_build_info", "Build information, value is always 1.",
                      {{"version", std::string(version)}, {std::string(kToolchainLabel), std::string(toolchainVersion)}}},
        std::vector<std::string>{}));
    buildInfo_->single().set(1);
  }
  if (this->selected("gw_config_info"))
    configInfo_ = mustRegister(std::make_shared<GaugeVec>(
        MetricOptions{"gw_config_info",
                      "Currently loaded config, value is always 1. The hash label changes on every reload.", {}},
        std::vector<std::string>{"hash"}));
  if (this->selected("gw_config_reloads_total"))
    configReloadsTotal_ = mustRegister(std::make_shared<CounterVec>(
        MetricOptions{"gw_config_reloads_total", "Config (re)loads, by result.", {}}, std::vector<std::string>{"result"}));
  if (this->selected("gw_config_last_reload_successful"))
    lastReloadSuccessful_ = mustRegister(std::make_shared<GaugeVec>(
        MetricOptions{"gw_config_last_reload_successful",
                      "Whether the last configuration (re)load, with its certificate, succeeded (1) or failed (0).", {}},
        std::vector<std::string>{}));
  if (this->selected("gw_config_last_reload_timestamp_seconds"))
    lastReloadTimestamp_ = mustRegister(std::make_shared<GaugeVec>(
        MetricOptions{"gw_config_last_reload_timestamp_seconds", "Unix time of the last configuration (re)load.", {}},
        std::vector<std::string>{}));
  if (this->selected("gw_routes"))
    routes_ = mustRegister(std::make_shared<GaugeVec>(
        MetricOptions{"gw_routes", "Number of routes in the currently loaded config.", {}}, std::vector<std::string>{}));
  std::vector<std::shared_ptr<Collector>> added;
  auto unmatched = newRouteMetrics(RouteKey{"__unmatched__", "", ""}, added);
  if (!unmatched) throw std::logic_error("metrics: registering the unmatched route set: " + unmatched.error());
  unmatched_ = std::move(*unmatched);

  // Collectors computed at scrape time: each whole when any one of its families is selected.
  if (anySelected({"gw_sink_events_total", "gw_sink_dropped_total", "gw_sink_queue_depth", "gw_sink_queue_capacity",
                   "gw_sink_last_success_timestamp_seconds", "gw_sink_last_write_seconds",
                   "gw_access_log_dropped_total"}))
    mustRegister(std::make_shared<SinkCollector>());
  if (anySelected({"gw_ratelimit_key_utilization", "gw_ratelimit_keys", "gw_quota_keys_exhausted"}))
    mustRegister(std::make_shared<LimiterCollector>());
  if (anySelected({"gw_unique_callers", "gw_unique_caller_ips", "gw_auth_failure_unique_ips",
                   "gw_unmatched_unique_paths"})) {
    uniqueCallers_ = std::make_unique<UniqueCallerTracker>(anySelected({"gw_unique_callers", "gw_unique_caller_ips"}),
                                                           this->selected("gw_auth_failure_unique_ips"),
                                                           this->selected("gw_unmatched_unique_paths"));
    mustRegister(std::make_shared<UniqueCallerCollector>(*uniqueCallers_));
  }
  if (anySelected({"gw_usage_store_errors_total", "gw_usage_store_up"}))
    mustRegister(std::make_shared<UsageStoreCollector>(this->selected("gw_usage_store_errors_total"),
                                                       this->selected("gw_usage_store_up")));
  if (anySelected({"gw_upstream_endpoint_healthy", "gw_upstream_endpoint_ejected", "gw_upstream_endpoint_ejections_total",
                   "gw_upstream_endpoint_active_requests", "gw_upstream_endpoint_requests_total",
                   "gw_upstream_endpoints", "gw_upstream_balanced_over_all_total",
                   "gw_upstream_discovery_failures_total", "gw_upstream_retries_total",
                   "gw_upstream_retry_budget_exhausted_total", "gw_upstream_overloaded_total"}))
    mustRegister(std::make_shared<UpstreamCollector>());
  if (anySelected({"gw_auth_refusals_total", "gw_auth_key_fetches_total", "gw_auth_keys", "gw_auth_keys_age_seconds"}))
    mustRegister(std::make_shared<AuthCollector>(
        this->selected("gw_auth_refusals_total"),
        anySelected({"gw_auth_key_fetches_total", "gw_auth_keys", "gw_auth_keys_age_seconds"})));
  if (this->selected("process")) mustRegister(std::make_shared<ProcessCollector>());
}

bool Recorder::anySelected(std::initializer_list<std::string_view> families) const {
  for (auto f : families)
    if (selected(f)) return true;
  return false;
}

// Hands the same pointer back so that the caller can keep a handle to what the registry now holds.
// Unlike the per-route sets, these families do not go through registerOrReuse, so a duplicate is
// an error.
template <class T>
std::shared_ptr<T> Recorder::mustRegister(std::shared_ptr<T> collector) {
  // A fresh registry cannot refuse these; a refusal is a programming error.
  if (auto registered = registry_.registerCollector(collector); !registered)
    throw std::logic_error("metrics: registering a built-in family: " + registered.error().message);
  return collector;
}

// An exact, linear search. The flags set in the constructor keep its answers, so requests do not
// repeat it.
bool Recorder::selected(std::string_view family) const {
  return std::find(selected_.begin(), selected_.end(), family) != selected_.end();
}

// Builds the metric set of one route key, registering only the selected families; the handles of
// the others stay null, and observe tests for that. It stops at the first failure without undoing
// anything: the caller has to unregister what is listed in added.
base::Result<std::shared_ptr<RouteMetrics>> Recorder::newRouteMetrics(const RouteKey& key,
                                                                      std::vector<std::shared_ptr<Collector>>& added) {
  auto rm = std::make_shared<RouteMetrics>();
  // observe admits series under keys made with ptrKey and retireLocked forgets them the same way,
  // so it must not change during the set's life.
  rm->ptrKey = routePtrKey(key.name, key.upstream, key.authMethod);
  rm->key = key;
  const Labels routeUpstream{{"route", key.name}, {"upstream", key.upstream}};
  // The size histograms carry no upstream label. If route "a" moves from upstream u1 to u2, its
  // old and new sets ask for the same size histogram and get the same collector, which is why
  // retireLocked checks what is still in use.
  const Labels routeOnly{{"route", key.name}};
  auto histogram = [&](const char* name, const char* help, const Labels& labels,
                       const std::shared_ptr<const std::vector<double>>& buckets, std::shared_ptr<HistogramVec>& family,
                       Histogram*& series) -> base::Status {
    // The registry may return a collector registered earlier instead of the one made here, so the
    // code below must work with the returned one.
    auto h = registry_.registerOrReuse(
        std::make_shared<HistogramVec>(MetricOptions{name, help, labels}, std::vector<std::string>{}, *buckets), &added);
    if (!h) return base::fail(std::move(h).error());
    family = std::move(*h);
    // A raw pointer into the family, valid because the set holds the family's shared_ptr beside
    // it.
    series = &family->single();
    return {};
  };
  if (requestsTotalOn_) {
    auto requestsTotal = registry_.registerOrReuse(
        std::make_shared<CounterVec>(MetricOptions{"gw_requests_total", "Total requests handled by the gateway.",
                                                   {{"route", key.name}, {"upstream", key.upstream},
                                                    {"auth_method", key.authMethod}}},
                                     std::vector<std::string>{"method", "code", "source", "reason"}),
        &added);
    if (!requestsTotal) return base::fail(std::move(requestsTotal).error());
    rm->requestsTotal = std::move(*requestsTotal);
  }
  if (durationOn_)
    if (auto registered = histogram("gw_request_duration_seconds", "Request latency as seen by the gateway.",
                                    routeUpstream, durationBuckets_, rm->duration, rm->durationSeries);
        !registered)
      return base::fail(registered.error());
  if (upstreamDurationOn_)
    if (auto registered = histogram("gw_upstream_duration_seconds", "Upstream latency as seen by the gateway.",
                                    routeUpstream, durationBuckets_, rm->upstreamDuration, rm->upstreamDurationSeries);
        !registered)
      return base::fail(registered.error());
  if (reqSizeOn_)
    if (auto registered = histogram("gw_request_size_bytes", "Request body size.", routeOnly, sizeBuckets_, rm->reqSize,
                                    rm->reqSizeSeries);
        !registered)
      return base::fail(registered.error());
  if (respSizeOn_)
    if (auto registered = histogram("gw_response_size_bytes", "Response body size.", routeOnly, sizeBuckets_,
                                    rm->respSize, rm->respSizeSeries);
        !registered)
      return base::fail(registered.error());
  return rm;
}

// The gauges are labelled by upstream name alone, which is also the set's key. As with routes, a
// failure leaves the clean-up of added to the caller.
base::Result<std::shared_ptr<ServerMetrics>> Recorder::newServerMetrics(const std::string& name,
                                                                        std::vector<std::shared_ptr<Collector>>& added) {
  auto sm = std::make_shared<ServerMetrics>();
  sm->key = name;
  auto gauge = [&](const char* family, const char* help, std::shared_ptr<GaugeVec>& vec, Gauge*& series) -> base::Status {
    auto g = registry_.registerOrReuse(
        std::make_shared<GaugeVec>(MetricOptions{family, help, {{"upstream", name}}}, std::vector<std::string>{}),
        &added);
    if (!g) return base::fail(std::move(g).error());
    vec = std::move(*g);
    series = &vec->single();
    return {};
  };
  if (inFlightOn_)
    if (auto registered = gauge("gw_in_flight_requests", "Requests currently being proxied to this upstream.",
                                sm->inFlight, sm->inFlightSeries);
        !registered)
      return base::fail(registered.error());
  if (lastSuccessOn_)
    if (auto registered = gauge("gw_upstream_last_success_timestamp_seconds",
                                "Unix time of the last successful response from this upstream.", sm->lastSuccess,
                                sm->lastSuccessSeries);
        !registered)
      return base::fail(registered.error());
  return sm;
}

// Counts one request in a route's set. The fast path finds the counter by the outcome's key; a
// combination seen for the first time must pass the series cap before it gets a series of its own.
// With a cap of 2, a third distinct combination goes to the overflow series on each request, while
// the first two keep their own counters.
void Recorder::observe(RouteMetrics& rm, const pipeline::RequestOutcome& o) {
  const uint64_t key = seriesKey(o);
  if (Counter* counter = rm.counters.find(key)) {
    counter->inc();
  } else if (rm.requestsTotal) {
    if (seriesCap_.admit(admissionKey(key, rm.ptrKey))) {
      char code[16];
      auto [end, ec] = std::to_chars(code, code + sizeof code, o.Code);
      // The values must stand in the order of the label names given in newRouteMetrics: method,
      // code, source, reason.
      Counter& series = rm.requestsTotal->with({o.Method, std::string_view(code, end - code), o.Source, o.Reason});
      rm.counters.insert(key, &series)->inc();
    } else {
      // Not remembered: the combination asks again on its next request.
      overflowCounter_->inc();
      // overflowCounter_ needs no test, because the flag that gives a route its requestsTotal also
      // creates that counter. This one belongs to a separate family that may not be selected.
      if (seriesOverflowCounter_) seriesOverflowCounter_->inc();
    }
  }
  // One clock reading serves both histograms and is skipped when neither exists.
  const int64_t now = rm.durationSeries || rm.upstreamDurationSeries ? coarseUnixNanos() : 0;
  if (rm.durationSeries)
    observeWithExemplar(*rm.durationSeries, rm.lastDurationExemplar, o.VelquorRequestID, o.LatencyMs / 1000, now);
  // Requests without upstream time are left out, so they do not drag the distribution towards
  // zero. Latencies arrive in milliseconds and are stored in seconds: 250 becomes 0.25.
  if (rm.upstreamDurationSeries && o.UpstreamLatencyMs > 0)
    observeWithExemplar(*rm.upstreamDurationSeries, rm.lastUpstreamExemplar, o.VelquorRequestID,
                        o.UpstreamLatencyMs / 1000, now);
  if (rm.reqSizeSeries) rm.reqSizeSeries->observe(static_cast<double>(o.RequestSize));
  if (rm.respSizeSeries) rm.respSizeSeries->observe(static_cast<double>(o.ResponseSize));
}

namespace {
// The sketch in `slot`, found with `lookup` the first time.
template <class Lookup>
WindowedHll* cachedSketch(std::atomic<WindowedHll*>& slot, Lookup lookup) {
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
  // sketch behind it. Two threads may both find the slot empty and both look up; that does no harm
  // as long as a given slot's lookup yields the same sketch each time.
  WindowedHll* sketch = slot.load(std::memory_order_acquire);
  if (!sketch) {
    sketch = lookup();
    slot.store(sketch, std::memory_order_release);
  }
  return sketch;
}
}  // namespace

// Feeds the unique-caller sketches. Record calls it only when uniqueCallers_ exists, since the
// pointer is dereferenced without a test.
void Recorder::observeCallers(RouteMetrics& rm, const pipeline::RequestOutcome& o) {
  auto& t = *uniqueCallers_;
  const std::string_view route = rm.key.name;
  if (t.callersEnabled()) {
    if (!o.CallerID.empty()) cachedSketch(rm.callersSketch, [&] { return t.callersOf(route); })->add(o.CallerID);
    if (!o.CallerIP.empty()) cachedSketch(rm.ipsSketch, [&] { return t.ipsOf(route); })->add(o.CallerIP);
  }
  if (t.authFailureEnabled() && o.Source == "gateway" && o.Reason == "unauthorized" && !o.CallerIP.empty()) {
    // The cached slot belongs to the route's own auth method. An outcome with a different method
    // looks its sketch up directly; caching that one would count later failures under the wrong
    // method.
    if (o.AuthMethod == rm.key.authMethod)
      cachedSketch(rm.authFailureSketch, [&] { return t.authFailuresOf(o.AuthMethod); })->add(o.CallerIP);
    else
      t.authFailuresOf(o.AuthMethod)->add(o.CallerIP);
  }
  if (t.unmatchedEnabled() && !o.Route && !o.UnmatchedPath.empty()) t.unmatchedPaths()->add(o.UnmatchedPath);
}

// Finds the metric set for an outcome and updates it. A request without a route goes to the
// unmatched set even when it has no generation. A routed one needs the generation built from the
// same configuration, because the lookup is by the record's address, not its name.
void Recorder::Record(const pipeline::RequestOutcome& o) {
  if (!enabled_) return;
  const Generation* generation = generationOf(o.Generation);
  RouteMetrics* rm = nullptr;
  if (!o.Route) {
    rm = unmatched_.get();
  } else if (generation) {
    if (auto it = generation->routes.find(o.Route); it != generation->routes.end()) rm = it->second.get();
  }
  if (!rm) return;  // a record of no known configuration
  observe(*rm, o);
  if (uniqueCallers_) observeCallers(*rm, o);
  // The upstream answered without an error status: its last success is now.
  if (lastSuccessOn_ && generation && o.Server && o.Source == "upstream" && o.Reason == "none" && o.Code >= 200 &&
      o.Code < 400) {
    // A 204 or a 302 from the upstream gets here; a 404 does not, nor does a response the gateway
    // produced itself. The gauge is in seconds, hence the division.
    if (auto it = generation->servers.find(o.Server); it != generation->servers.end() && it->second->lastSuccessSeries)
      it->second->lastSuccessSeries->set(static_cast<double>(coarseUnixNanos()) / 1e9);
  }
}

// Adds delta to the upstream's gauge. An increment and its later decrement should name the same
// generation and server record, or the second may find no entry and the gauge would stay raised.
void Recorder::InFlight(const pipeline::RecorderGeneration* g, const config::ServerSetup* server, int delta) {
  if (!enabled_ || !inFlightOn_ || !g || !server) return;
  const Generation* generation = generationOf(g);
  if (auto it = generation->servers.find(server); it != generation->servers.end() && it->second->inFlightSeries)
    it->second->inFlightSeries->add(delta);
}

// Prepares the metric sets for a configuration in two phases. New sets are first staged and
// registered, and any failure there unregisters them and leaves the known sets untouched. Then
// they are committed, the active marks are updated, and release is filled with the work of
// retiring what fell out of use. The caller should run release once no request uses the previous
// generation.
base::Status Recorder::LoadRoutes(const config::GlobalSetup& cfg,
                                  std::shared_ptr<const pipeline::RecorderGeneration>& generationOut,
                                  std::function<void()>& release) {
  // Both outputs are cleared first, so a disabled recorder or a failed load leaves neither a stale
  // callback nor a stale generation.
  release = nullptr;
  generationOut = nullptr;
  if (!enabled_) return {};
  std::lock_guard lock(loadMutex_);
  std::vector<std::shared_ptr<Collector>> added;
  // Undoes this load's registrations and passes its failure on.
  auto rollback = [&](std::string error) {
    for (const auto& c : added) registry_.unregister(c);
    return base::fail(std::move(error));
  };
  auto generation = std::make_shared<Generation>();
  std::unordered_map<std::string, std::shared_ptr<ServerMetrics>> stagedServers;
  std::unordered_map<RouteKey, std::shared_ptr<RouteMetrics>, RouteKeyHash> stagedRoutes;
  for (const auto& [name, server] : cfg.Servers) {
    std::shared_ptr<ServerMetrics> sm;
    // A name known from an earlier load keeps its set, so its gauges carry on across the reload.
    if (auto it = serverByKey_.find(name); it != serverByKey_.end()) {
      sm = it->second;
    } else if (auto st = stagedServers.find(name); st != stagedServers.end()) {
      sm = st->second;
    } else {
      auto made = newServerMetrics(name, added);
      if (!made) return rollback(std::move(made).error());
      sm = std::move(*made);
      stagedServers.emplace(name, sm);
    }
    // The map is keyed by the record's address inside cfg. The configuration must therefore stay
    // in place, neither copied nor moved, while requests refer to this generation.
    generation->servers.emplace(&server, std::move(sm));
  }
  for (const auto& [name, route] : cfg.ServerRoutes) {
    // All three parts identify the set: a route that changes its upstream or auth method gets a
    // new one, and the old one becomes a candidate for retirement.
    RouteKey key{name, route.TargetServer, route.binding.AuthMethod};
    std::shared_ptr<RouteMetrics> rm;
    if (auto it = routeByKey_.find(key); it != routeByKey_.end()) {
      rm = it->second;
    } else if (auto st = stagedRoutes.find(key); st != stagedRoutes.end()) {
      rm = st->second;
    } else {
      auto made = newRouteMetrics(key, added);
      if (!made) return rollback(std::move(made).error());
      rm = std::move(*made);
      stagedRoutes.emplace(key, rm);
    }
    generation->routes.emplace(&route, std::move(rm));
  }
  // The commit point: no failure is returned below this line, so the shared maps change only for a
  // load that registered everything.
  for (auto& [k, v] : stagedServers) serverByKey_.emplace(k, std::move(v));
  for (auto& [k, v] : stagedRoutes) routeByKey_.emplace(k, std::move(v));

  // Sets this configuration uses are active; active ones it no longer uses are retired once
  // the previous configuration's last request has ended.
  std::unordered_set<const void*> mapped;
  for (auto& [record, sm] : generation->servers) {
    // This also revives a set that an earlier load marked inactive but whose release has not run
    // yet; retireLocked sees the mark and leaves it alone.
    sm->active = true;
    mapped.insert(sm.get());
  }
  for (auto& [record, rm] : generation->routes) {
    rm->active = true;
    mapped.insert(rm.get());
  }
  std::vector<std::shared_ptr<ServerMetrics>> removedServers;
  std::vector<std::shared_ptr<RouteMetrics>> removedRoutes;
  for (auto& [k, sm] : serverByKey_)
    if (sm->active && !mapped.count(sm.get())) {
      // Clearing the mark now keeps the next load from listing the same set again. It stays
      // registered and in the map until release runs, so late requests are still exported.
      sm->active = false;
      removedServers.push_back(sm);
    }
  for (auto& [k, rm] : routeByKey_)
    if (rm->active && !mapped.count(rm.get())) {
      rm->active = false;
      removedRoutes.push_back(rm);
    }
  if (loadedOnce_) {
    // std::function needs a copyable callable and std::once_flag cannot be copied, so the flag is
    // shared. All copies of release then retire the sets once between them.
    auto once = std::make_shared<std::once_flag>();
    // The callback captures this, so the recorder must outlive it. It also takes loadMutex_, so it
    // must not be called by a thread that already holds that lock.
    release = [this, once, routes = std::move(removedRoutes), servers = std::move(removedServers)] {
      std::call_once(*once, [&] {
        std::lock_guard relock(loadMutex_);
        retireLocked(routes, servers);
      });
    };
  } else {
    loadedOnce_ = true;  // the first load retires nothing and keeps no generation
  }
  if (configInfo_) {
    // Without the clear, the previous hash would remain on the page beside the new one, both with
    // value 1.
    configInfo_->clear();
    configInfo_->with({configHash(cfg)}).set(1);
  }
  if (routes_) routes_->single().set(static_cast<double>(cfg.ServerRoutes.size()));
  generationOut = std::move(generation);
  return {};
}

// Unregisters the sets that are still inactive and drops them from the maps. The caller must hold
// loadMutex_, since the maps and the active marks are read and changed here.
void Recorder::retireLocked(const std::vector<std::shared_ptr<RouteMetrics>>& routes,
                            const std::vector<std::shared_ptr<ServerMetrics>>& servers) {
  // Collectors can be shared between sets: keep those an active set still uses.
  std::unordered_set<const Collector*> inUse;
  // The unmatched set is not in routeByKey_, so its collectors are added separately.
  for (const auto& c : unmatched_->collectors()) inUse.insert(c.get());
  for (const auto& [k, rm] : routeByKey_)
    if (rm->active)
      for (const auto& c : rm->collectors()) inUse.insert(c.get());
  for (const auto& [k, sm] : serverByKey_)
    if (sm->active)
      for (const auto& c : sm->collectors()) inUse.insert(c.get());
  for (const auto& rm : routes) {
    if (rm->active) continue;  // a later load took it back into use
    for (const auto& c : rm->collectors())
      if (!inUse.count(c.get())) registry_.unregister(c);
    // Gives the retired series' places back to the cap, so that routes added by later loads can
    // get series of their own.
    rm->counters.forEachKey([&](uint64_t key) { seriesCap_.forget(admissionKey(key, rm->ptrKey)); });
    // The key may by now belong to another set. If a set is dropped, revived and dropped again,
    // two callbacks list it; the first erases it, a later load may create a new set under that
    // key, and the second callback must not remove the new one.
    if (auto it = routeByKey_.find(rm->key); it != routeByKey_.end() && it->second == rm) routeByKey_.erase(it);
  }
  // Servers follow the same steps, except that their gauges never passed the series cap and so
  // have nothing to forget.
  for (const auto& sm : servers) {
    if (sm->active) continue;
    for (const auto& c : sm->collectors())
      if (!inUse.count(c.get())) registry_.unregister(c);
    if (auto it = serverByKey_.find(sm->key); it != serverByKey_.end() && it->second == sm) serverByKey_.erase(it);
  }
}

// Only the exact text "success" counts as a successful outcome; any other result sets the
// last-reload gauge to 0. The outcome is recorded even when the reload counter is not selected.
void Recorder::IncConfigReload(std::string_view result) {
  if (enabled_ && configReloadsTotal_) configReloadsTotal_->with({result}).inc();
  SetLastReloadOutcome(result == "success");
}

// The timestamp moves on failure as well, so it tells when the last attempt ended, and the other
// gauge tells how.
void Recorder::SetLastReloadOutcome(bool successful) {
  if (!enabled_) return;
  if (lastReloadSuccessful_) lastReloadSuccessful_->single().set(successful ? 1 : 0);
  if (lastReloadTimestamp_)
    lastReloadTimestamp_->single().set(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Renders the whole page in memory before touching the response, so the 200 is sent only after
// gathering and encoding are done. The headers must be set before writeHeader.
void Recorder::ServeMetrics(http::Exchange& exchange) const {
  const auto& request = exchange.request();
  auto page = renderExposition(registry_, request.header.get("Accept"), request.header.get("Accept-Encoding"));
  auto& w = exchange.writer();
  w.header().set("Content-Type", page.contentType);
  if (!page.contentEncoding.empty()) w.header().set("Content-Encoding", page.contentEncoding);
  w.writeHeader(200);
  http::writeLocalBody(w, page.body);
}

std::string configHash(const config::GlobalSetup& cfg) { return config::ConfigFingerprint(cfg); }

}  // namespace velquor::metrics
