#include "pipeline/gate.h"

#include "config/decode_json.h"
#include "config/format.h"
#include "config/read_file_in_root.h"
#include "http/pem.h"
#include "pipeline/request_flow.h"
#include "pipeline/rewrite.h"
#include "pipeline/route_match.h"
#include "upstream/pool.h"

namespace velquor::pipeline {

namespace {

// "s<length>:<name>": names may hold ":", so the length keeps "r:a:b" + rule "c" apart from
// "r:a" + rule "b:c".
std::string sharedBindingName(char kind, const std::string& name) {
  return std::string(1, kind) + std::to_string(name.size()) + ":" + name;
}

}  // namespace

Gate::Gate(bool testing) : testing_(testing), log_(std::string(testing ? "TestingGate" : "Gate")) {}

std::shared_ptr<Gate> Gate::newGate(int64_t /*initialRefCount*/, bool testing) {
  // Requests and holders share the gate; the count lives in the shared pointer.
  return std::shared_ptr<Gate>(new Gate(testing), &Gate::drainAndDelete);
}

void Gate::drainAndDelete(Gate* gate) {
  if (gate->retired()) {
    gate->Shutdown();
    if (gate->onDrained) gate->onDrained();
    gate->log_.info("Gate released");
  }
  delete gate;
}

void Gate::Shutdown(std::chrono::steady_clock::time_point deadline) {
  if (shutDown_.exchange(true)) return;
  log_.info("Gate is shutting down");
  stopLimiters(deadline);
  log_.info("Gate shutdown complete");
}

base::Status Gate::LoadConfig(std::shared_ptr<const config::GlobalSetup> cfg, http::TransportFactory& transports) {
  // Also at start-up, where no swap or reload line names the document.
  log_.info("Loading gate configuration", {{"fingerprint", config::ConfigFingerprint(*cfg)}});
  // With a shared store, the limiters are named there by where they are bound; quotas also
  // by the configuration's content, so that replicas loading the same document share them
  // and a different document starts them afresh.
  // Testing traffic never consumes what live callers share.
  sharedStore_ = testing_ ? nullptr : usage::GetSharedUsageStore();
  std::string generation;
  if (sharedStore_) generation = config::DocumentFingerprint(*cfg, 8);
  auto binding = [&](std::string name) -> std::optional<SharedBinding> {
    if (!sharedStore_) return std::nullopt;
    return SharedBinding{std::move(name), generation};
  };
  // The setups point into the document, which the gate keeps for its whole life.
  if (cfg->Global && !cfg->Global->UsageControlRules.empty()) {
    auto shared = binding("g");
    globalLimiter_ = buildLimiterSetups(cfg->Global->UsageControlRules, *cfg, {}, log_, shared ? &*shared : nullptr);
  }
  for (const auto& [name, server] : cfg->Servers) {
    if (!server.binding.UsageControlRules.empty()) {
      auto shared = binding(sharedBindingName('s', name));
      serverLimiters_[&server] = buildLimiterSetups(server.binding.UsageControlRules, *cfg, server.UsageControlMode,
                                                    log_, shared ? &*shared : nullptr);
    }
    if (auto added = AddServiceProxy(name, server, transports); !added) return added;
  }
  for (const auto& [name, route] : cfg->ServerRoutes) {
    if (!route.binding.UsageControlRules.empty()) {
      auto shared = binding(sharedBindingName('r', name));
      routeLimiters_[&route] = buildLimiterSetups(route.binding.UsageControlRules, *cfg, route.UsageControlMode, log_,
                                                  shared ? &*shared : nullptr);
    }
  }
  cfg_ = std::move(cfg);
  for (const auto& [name, route] : cfg_->ServerRoutes) {
    auto policy = config::forwardPolicyOf(route);
    if (!policy) return base::fail("route " + name + ": " + policy.error());
    if (!*policy) continue;
    if ((*policy)->retries.attempts > 0)
      if (auto it = serviceGatewaySyncMap_.find(route.TargetServer); it != serviceGatewaySyncMap_.end())
        it->second.Proxy->pool().noteRetries();
    routePolicies_.emplace(&route, std::move(**policy));
  }
  for (const auto& [name, route] : cfg_->ServerRoutes) {
    const config::ServerSetup* server = nullptr;
    if (auto it = cfg_->Servers.find(route.TargetServer); it != cfg_->Servers.end()) server = &it->second;
    if (auto edge = resolveEdgePolicies(*cfg_, route, server); !edge.empty()) routeEdges_.emplace(&route, edge);
  }
  for (const auto& [name, route] : cfg_->ServerRoutes) {
    if (route.PathPattern.empty()) continue;  // never chosen
    auto policy = routePolicies_.find(&route);
    auto edge = routeEdges_.find(&route);
    // Two routes with one pattern (validation refuses it): the first by name serves it.
    routeByPattern_.try_emplace(route.PathPattern,
                                RouteMatch{&name, &route, policy == routePolicies_.end() ? nullptr : &policy->second,
                                           edge == routeEdges_.end() ? nullptr : &edge->second});
    if (patternLengths_.size() <= route.PathPattern.size()) patternLengths_.resize(route.PathPattern.size() + 1);
    patternLengths_[route.PathPattern.size()] = true;
  }
  if (auto loaded = auth_.Load(*cfg_); !loaded) return base::fail(loaded.error().message);
  serverEventsManager_.Load(*cfg_);
  return {};
}

base::Result<http::TlsClientConfig> buildBackendTLSConfig(const std::optional<config::ServerTLS>& tls) {
  http::TlsClientConfig out;
  if (!tls) return out;
  out.insecureSkipVerify = tls->InsecureSkipVerify;
  if (tls->CACertFile && !tls->CACertFile->empty()) {
    auto read = config::ReadFileInRoot(config::kCertFolder, *tls->CACertFile);
    if (!read) return base::fail(std::move(read.error().message));
    if (http::countPemCertificates(*read) == 0) return base::fail("no valid certs found in " + *tls->CACertFile);
    out.rootCertificatesPem = std::move(*read);
  }
  return out;
}

base::Status Gate::AddServiceProxy(const config::ServerName& name, const config::ServerSetup& server,
                                   http::TransportFactory& transports) {
  auto url = http::Url::parse(server.URL);
  if (!url) return base::fail("parse " + config::quote(server.URL) + ": " + url.error());

  http::TransportOptions options;
  if (url->scheme == "https") {
    auto tls = buildBackendTLSConfig(server.TLS);
    if (!tls) return tls.status();
    options.tls = std::move(*tls);
  }
  auto settings = config::poolSettingsOf(server);
  if (!settings) return base::fail("server " + config::quote(name) + ": " + settings.error());
  if (settings->maxConnections)
    options.maxConnsPerHost = static_cast<int>(std::min<std::int64_t>(*settings->maxConnections, options.maxConnsPerHost));
  auto transport = transports.newTransport(options);
  auto pool = transports.newPool(name, server.URL, *settings, transport);
  auto target = std::make_shared<const http::Url>(*url);
  auto makeProxy = [&](bool preserveHost) {
    return std::make_shared<const http::ReverseProxy>(
        transport, pool,
        [target, preserveHost](http::ProxyRequest& pr) { rewriteRequest(*target, preserveHost, pr); },
        proxyErrorHandler);
  };
  std::optional<config::HashSource> hashOn;
  if (settings->balancing == config::Balancing::Hash) hashOn = settings->hashOn;
  serviceGatewaySyncMap_.insert_or_assign(name,
                                          GatewayInfo{true, *url, makeProxy(false), makeProxy(true), std::move(hashOn)});
  return {};
}

const GatewayInfo* Gate::GetGatewayInfo(std::string_view name) const {
  auto it = serviceGatewaySyncMap_.find(name);
  return it == serviceGatewaySyncMap_.end() ? nullptr : &it->second;
}

RouteMatch Gate::GetRoute(std::string_view path) const {
  // A pattern matches when it is the whole path, ends with "/" inside it, or is followed
  // by "/" in it: only prefixes that end at the path's end or around a "/" can match, and
  // the longest of them that is a pattern wins.
  auto probe = [&](std::size_t length) -> const RouteMatch* {
    if (length >= patternLengths_.size() || !patternLengths_[length]) return nullptr;
    auto it = routeByPattern_.find(path.substr(0, length));
    return it == routeByPattern_.end() ? nullptr : &it->second;
  };
  if (auto* m = probe(path.size())) return *m;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] != '/') continue;
    if (auto* m = probe(i + 1)) return *m;
    if (auto* m = probe(i)) return *m;
  }
  return {};
}

}  // namespace velquor::pipeline
