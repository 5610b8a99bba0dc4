// A gate: the run-time form of one validated configuration document.
//
//   auto gate = Gate::newGate(1, /*testing=*/false);
//   if (auto loaded = gate->LoadConfig(cfg, engine::transportFactory()); !loaded) fail(loaded.error());
//   auto [name, route] = gate->GetRoute("/api/users");
//
// Once loaded and published a gate is read-only: any number of request threads use it
// without locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "accesslog/policy.h"
#include "auth/auth.h"
#include "config/model.h"
#include "config/forward_policy.h"
#include "config/pool_settings.h"
#include "http/reverse_proxy.h"
#include "http/url.h"
#include "log/log.h"
#include "pipeline/edge_policies.h"
#include "pipeline/request_outcome.h"
#include "pipeline/usage_control.h"

namespace velquor::pipeline {

// The upstream record of one server: its URL and the two reverse proxies that share its
// connection and endpoint pools, one forwarding the upstream's own Host and one the client's.
struct GatewayInfo {
  bool Enabled = false;
  http::Url URL;
  std::shared_ptr<const http::ReverseProxy> Proxy;
  std::shared_ptr<const http::ReverseProxy> ProxyPreserveHost;
  // What a hashing pool places requests by; nullopt for the other policies.
  std::optional<config::HashSource> HashOn;

  const http::ReverseProxy& ProxyFor(bool preserveHost) const { return preserveHost ? *ProxyPreserveHost : *Proxy; }
};

// TLS client settings for an https upstream.
base::Result<http::TlsClientConfig> buildBackendTLSConfig(const std::optional<config::ServerTLS>& tls);

struct RouteMatch {
  const config::RouteName* name = nullptr;
  const config::RouteSetup* route = nullptr;
  const config::ForwardPolicy* policy = nullptr;  // the route's timeouts and retries, if any
  const EdgePolicies* edge = nullptr;             // the route's edge policies, if any
  explicit operator bool() const { return route != nullptr; }
};

// The answer of usage control for one caller key.
struct AllowDecision {
  bool allowed = true;
  const LimiterSetup* refusing = nullptr;  // the limiter that refused, when one did
  usage::Decision decision;                 // the refusing limiter's, when one did
};

// "quota_exceeded" when the refusing limiter is a quota, otherwise "rate_limited".
std::string_view limitReason(const LimiterSetup* refusing);

// Gates are shared: every request holds a reference on the gate it started with. When a
// gate that has left its holder loses its last reference it drains, on the thread that
// dropped that reference: Shutdown, then onDrained, then "Gate released".
class Gate {
 public:
  // The returned reference is the one its holder keeps (the initial count, always 1).
  static std::shared_ptr<Gate> newGate(int64_t initialRefCount, bool testing);

  // Builds proxies (their connection pools from `transports`), limiters, keys and
  // access-log policies for `cfg`. Called once, before the gate is published.
  base::Status LoadConfig(std::shared_ptr<const config::GlobalSetup> cfg, http::TransportFactory& transports);
  base::Status AddServiceProxy(const config::ServerName& name, const config::ServerSetup& server,
                               http::TransportFactory& transports);

  const GatewayInfo* GetGatewayInfo(std::string_view name) const;
  RouteMatch GetRoute(std::string_view path) const;

  // Checks `key` against the usage-control limiters that apply to the route, consuming
  // from each one it passes. "Strict" on the route consults the route's limiters only; on
  // the server, the route's then the server's; otherwise global, server, then route.
  // Each decision is noted in `report`, when given.
  AllowDecision Allow(const config::ServerSetup* server, std::string_view routeName, const config::RouteSetup& route,
                      std::string_view key, LimitReport* report = nullptr) const;
  // The limiters Allow asks for the route, in the order it asks them.
  void AppendLimiters(const config::ServerSetup* server, const config::RouteSetup& route,
                      std::vector<const LimiterSetup*>& out) const;
  // The shared store this gate's limiters live in, or null for in-memory limiters.
  usage::SharedUsageStore* sharedStore() const { return sharedStore_; }
  // Every limiter of the gate: global ones first, then those of servers and routes.
  void WalkLimiters(const LimiterVisitor& visit) const;
  // Every server's endpoint pool, by server name.
  template <class Visit>
  void WalkPools(Visit&& visit) const {
    for (const auto& [name, info] : serviceGatewaySyncMap_) visit(name, info.Proxy->pool());
  }

  const config::GlobalSetup& cfg() const { return *cfg_; }
  // The authentication service with this configuration's keys.
  const auth::Auth& auth() const { return auth_; }
  // The access-log policies of this configuration.
  const accesslog::ServerEventsManager& serverEventsManager() const { return serverEventsManager_; }
  bool testing() const { return testing_; }
  // The metric sets of this configuration; set once, before the gate is published.
  const RecorderGeneration* recorderGeneration() const { return recorderGeneration_.get(); }
  void setRecorderGeneration(std::shared_ptr<const RecorderGeneration> g) { recorderGeneration_ = std::move(g); }
  const log::Logger& logger() const { return log_; }

  // Stops the gate's limiters, at most once; each gives up at `deadline`.
  void Shutdown(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Marks the gate as left its holder; it drains when its last reference goes.
  void retire() { retired_.store(1, std::memory_order_release); }
  bool retired() const { return retired_.load(std::memory_order_acquire) != 0; }
  // Runs once when a retired gate drains (set before the gate is retired).
  std::function<void()> onDrained;

 private:
  explicit Gate(bool testing);
  static void drainAndDelete(Gate* gate);
  // The limiter lists that apply to the route, in the order they are asked; null where
  // a level has none or is not consulted.
  std::array<const LimiterSetups*, 3> applicableLimiters(const config::ServerSetup* server,
                                                         const config::RouteSetup& route) const;
  void stopLimiters(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<const config::GlobalSetup> cfg_;
  // Routes by path pattern (views into cfg_), and which pattern lengths occur, for lookups
  // that probe the path's prefixes instead of scanning the routes.
  std::unordered_map<std::string_view, RouteMatch> routeByPattern_;
  std::vector<bool> patternLengths_;
  std::map<config::ServerName, GatewayInfo, std::less<>> serviceGatewaySyncMap_;
  // Limiter setups by binding level; servers and routes are keyed by their records in cfg_.
  LimiterSetups globalLimiter_;
  std::unordered_map<const config::ServerSetup*, LimiterSetups> serverLimiters_;
  std::unordered_map<const config::RouteSetup*, LimiterSetups> routeLimiters_;
  // The routes' timeouts and retries (routes that set none have no entry).
  std::unordered_map<const config::RouteSetup*, config::ForwardPolicy> routePolicies_;
  // The routes' edge policies (routes with none have no entry).
  std::unordered_map<const config::RouteSetup*, EdgePolicies> routeEdges_;
  usage::SharedUsageStore* sharedStore_ = nullptr;
  auth::Auth auth_;
  accesslog::ServerEventsManager serverEventsManager_;
  std::shared_ptr<const RecorderGeneration> recorderGeneration_;
  std::atomic<int32_t> retired_{0};
  std::atomic<bool> shutDown_{false};
  bool testing_;
  log::Logger log_;
};

}  // namespace velquor::pipeline
