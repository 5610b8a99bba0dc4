#include "metrics/recorder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "config/decode_json.h"
#include "metrics/exposition.h"

namespace velquor::metrics {

Recorder::Recorder(bool enabled, std::vector<std::string> selected, int64_t maxSeries, std::string_view version,
                   std::string_view toolchainVersion)
    : enabled_(enabled), selected_(std::move(selected)), maxSeries_(maxSeries < 1 ? 1 : maxSeries) {
  if (!enabled_) return;
  if (this->selected("gw_requests_total")) {
    requestsOverflow_ = mustRegister(std::make_shared<CounterVec>(
        MetricOptions{"gw_requests_total", "Total requests handled by the gateway.",
                      {{"route", "__overflow__"}, {"upstream", ""}, {"auth_method", ""}}},
        std::vector<std::string>{"method", "code", "source", "reason"}));
    overflowCounter_ = &requestsOverflow_->with({"", "", "", ""});
  }
  if (this->selected("gw_metrics_series_overflow_total"))
    seriesOverflowTotal_ = mustRegister(std::make_shared<CounterVec>(
        MetricOptions{"gw_metrics_series_overflow_total",
                      "Requests whose label combination was denied a new series by sPrometheusMaxSeries.",
                      {}},
        std::vector<std::string>{}));
  if (seriesOverflowTotal_) seriesOverflowTotal_->single();  // reads 0 until the cap first refuses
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
  if (this->selected("gw_routes"))
    routes_ = mustRegister(std::make_shared<GaugeVec>(
        MetricOptions{"gw_routes", "Number of routes in the currently loaded config.", {}}, std::vector<std::string>{}));
}

template <class T>
std::shared_ptr<T> Recorder::mustRegister(std::shared_ptr<T> collector) {
  // A fresh registry cannot refuse these; a refusal is a programming error.
  if (auto err = registry_.registerCollector(collector).error; !err.empty())
    throw std::logic_error("metrics: registering a built-in family: " + err);
  return collector;
}

bool Recorder::selected(std::string_view family) const {
  return std::find(selected_.begin(), selected_.end(), family) != selected_.end();
}

void Recorder::Record(const pipeline::RequestOutcome& /*outcome*/) {
  // Request families (route and server sets) join here.
}

std::string Recorder::LoadRoutes(const config::GlobalSetup& cfg, std::function<void()>& release) {
  release = nullptr;
  if (!enabled_) return {};
  std::lock_guard lock(loadMutex_);
  if (configInfo_) {
    configInfo_->clear();
    configInfo_->with({configHash(cfg)}).set(1);
  }
  if (routes_) routes_->single().set(static_cast<double>(cfg.ServerRoutes.size()));
  return {};
}

void Recorder::IncConfigReload(std::string_view result) {
  if (enabled_ && configReloadsTotal_) configReloadsTotal_->with({result}).inc();
}

void Recorder::ServeMetrics(http::Exchange& exchange) const {
  const auto& request = exchange.request();
  auto page = renderExposition(registry_, request.header.get("Accept"), request.header.get("Accept-Encoding"));
  auto& w = exchange.writer();
  w.header().set("Content-Type", page.contentType);
  if (!page.contentEncoding.empty()) w.header().set("Content-Encoding", page.contentEncoding);
  w.writeHeader(200);
  w.write(page.body);
}

std::string configHash(const config::GlobalSetup& cfg) {
  if (config::CheckJsonEncodable(cfg)) return "unknown";
  const std::string json = config::EncodeJsonDocument(cfg);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(json.data(), json.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 6) return "unknown";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace velquor::metrics
