// The gateway's Prometheus instrumentation: a private registry, the selection of metric
// families, and the families that describe the process and its configuration (build,
// loaded configuration, reloads, routes, the series cap's overflow). Request handling and
// configuration swaps reach it through pipeline::OutcomeRecorder.
//
//   auto recorder = std::make_unique<Recorder>(enabled, families, maxSeries, version, toolchain);
//   pipeline::SetRecorder(recorder.get());
//   if (recorder->Enabled()) router.handle("GET /metrics", [&](auto& e) { recorder->ServeMetrics(e); });
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "metrics/registry.h"
#include "metrics/route_sets.h"
#include "pipeline/request_outcome.h"

namespace velquor::metrics {

// Name and value of the label of gw_build_info that tells the toolchain.
inline constexpr std::string_view kToolchainLabel = "cxx_version";

class Recorder final : public pipeline::OutcomeRecorder {
 public:
  // Never fails. Disabled, it keeps no registry and records nothing. A series cap below 1
  // counts as 1.
  Recorder(bool enabled, std::vector<std::string> selected, int64_t maxSeries, std::string_view version,
           std::string_view toolchainVersion);

  bool Enabled() const { return enabled_; }
  bool selected(std::string_view family) const;

  void Record(const pipeline::RequestOutcome& outcome) override;
  base::Status LoadRoutes(const config::GlobalSetup& cfg, std::shared_ptr<const pipeline::RecorderGeneration>& generation,
                          std::function<void()>& release) override;
  void IncConfigReload(std::string_view result) override;
  void SetLastReloadOutcome(bool successful) override;
  void InFlight(const pipeline::RecorderGeneration* generation, const config::ServerSetup* server, int delta) override;

  // For tests: the series currently admitted by the cap.
  int64_t admittedSeries() const { return seriesCap_.count(); }

  // GET /metrics: the exposition of the registry in the format the scraper asks for.
  void ServeMetrics(http::Exchange& exchange) const;
  const Registry& registry() const { return registry_; }

 private:
  template <class T>
  std::shared_ptr<T> mustRegister(std::shared_ptr<T> collector);
  base::Result<std::shared_ptr<RouteMetrics>> newRouteMetrics(const RouteKey& key,
                                                              std::vector<std::shared_ptr<Collector>>& added);
  base::Result<std::shared_ptr<ServerMetrics>> newServerMetrics(const std::string& name,
                                                                std::vector<std::shared_ptr<Collector>>& added);
  void observe(RouteMetrics& rm, const pipeline::RequestOutcome& o);
  void observeCallers(RouteMetrics& rm, const pipeline::RequestOutcome& o);
  bool anySelected(std::initializer_list<std::string_view> families) const;
  // Removes the sets that no configuration uses any more (loadMutex_ held).
  void retireLocked(const std::vector<std::shared_ptr<RouteMetrics>>& routes,
                    const std::vector<std::shared_ptr<ServerMetrics>>& servers);

  bool enabled_;
  std::vector<std::string> selected_;
  Registry registry_;
  SeriesCap seriesCap_;
  bool requestsTotalOn_, durationOn_, upstreamDurationOn_, reqSizeOn_, respSizeOn_, inFlightOn_, lastSuccessOn_;
  std::shared_ptr<const std::vector<double>> durationBuckets_, sizeBuckets_;
  std::shared_ptr<RouteMetrics> unmatched_;
  std::unique_ptr<UniqueCallerTracker> uniqueCallers_;

  std::mutex loadMutex_;  // one configuration load or retirement at a time; guards what follows
  std::unordered_map<RouteKey, std::shared_ptr<RouteMetrics>, RouteKeyHash> routeByKey_;
  std::unordered_map<std::string, std::shared_ptr<ServerMetrics>> serverByKey_;
  bool loadedOnce_ = false;

  std::shared_ptr<CounterVec> requestsOverflow_;  // gw_requests_total of route "__overflow__"
  Counter* overflowCounter_ = nullptr;
  std::shared_ptr<CounterVec> seriesOverflowTotal_;
  Counter* seriesOverflowCounter_ = nullptr;
  std::shared_ptr<GaugeVec> buildInfo_;
  std::shared_ptr<GaugeVec> configInfo_;
  std::shared_ptr<CounterVec> configReloadsTotal_;
  std::shared_ptr<GaugeVec> lastReloadSuccessful_;
  std::shared_ptr<GaugeVec> lastReloadTimestamp_;
  std::shared_ptr<GaugeVec> routes_;
};

// The "hash" label of gw_config_info: config::ConfigFingerprint, the first 6 bytes of the
// SHA-256 of the document's JSON form in lower-case hexadecimal ("unknown" when the document
// has no JSON form), the same value the reload and swap logs and the config routes show.
std::string configHash(const config::GlobalSetup& cfg);

}  // namespace velquor::metrics
