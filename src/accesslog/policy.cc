/*
 * Decides whether a finished request event is logged, and passes its ownership on. Load turns the
 * configured rules into policies keyed by the addresses of route and server records. RegistryEvent
 * then picks one policy, runs its filters and sampling, and either forwards the event or returns
 * it to the pool. The records must stay at the same addresses for as long as requests are looked
 * up by them.
 */
#include "accesslog/policy.h"

#include <atomic>

namespace velquor::accesslog {
namespace {

constexpr uint64_t kMantissaMask = (uint64_t{1} << 53) - 1;
// A 53-bit integer fits a double exactly, so the product below covers 0 up to 1 - 2^-53 and never
// reaches 1.
constexpr double kTwoPowMinus53 = 1.0 / static_cast<double>(uint64_t{1} << 53);

bool equalsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::atomic<EventForwarder*> gForwarder{nullptr};

}  // namespace

AccessLogPolicy AccessLogPolicy::FromRule(const config::AccessLogRule& rule) {
  AccessLogPolicy p;
  p.enabled_ = rule.IsEnabled();
  p.methods_ = rule.Methods;
  p.excludePaths_ = rule.ExcludePathPatterns;
  p.statuses_ = rule.StatusCodes;
  p.minStatus_ = rule.MinStatus;
  p.minLatencyMs_ = rule.MinLatencyMs;
  // A rule without a sample rate gets 1.0, which makes keep skip the random draw.
  p.sample_ = rule.SampleRate.value_or(1.0);
  return p;
}

bool AccessLogPolicy::matchesMethod(std::string_view method) const {
  // An empty list matches nothing here; admits treats it as no method filter before calling.
  for (const auto& m : methods_)
    if (equalsFoldAscii(m, method)) return true;
  return false;
}

// A pattern excludes the path itself and what lies below it at a '/' boundary, so /health
// excludes /health/live but not /healthz.
bool AccessLogPolicy::excluded(std::string_view path) const {
  for (const auto& p : excludePaths_) {
    if (!path.starts_with(p)) continue;
    if (path.size() == p.size() || p.ends_with('/') || path[p.size()] == '/') return true;
  }
  return false;
}

bool AccessLogPolicy::admits(const RequestEvent& event) const {
  if (!enabled_) return false;
  if (!methods_.empty() && !matchesMethod(event.RequestMethod)) return false;
  if (excluded(event.RequestPath)) return false;
  // With a minimum status of 500 and a minimum latency of 1000 ms, a 200 that took 1500 ms passes
  // and a 200 that took 20 ms does not.
  if (hasConditions()) {
    // Alternatives: any configured one suffices; unconfigured ones never hold.
    bool hit = (minStatus_ > 0 && event.ResponseStatus >= minStatus_) ||
               (minLatencyMs_ > 0 && event.LatencyMs >= minLatencyMs_);
    for (std::size_t i = 0; !hit && i < statuses_.size(); ++i) hit = event.ResponseStatus == statuses_[i];
    if (!hit) return false;
  }
  return true;
}

bool AccessLogPolicy::sampled(uint64_t r) const {
  double u = static_cast<double>(r & kMantissaMask) * kTwoPowMinus53;
  // The comparison is strict, so a rate of 0 keeps nothing even when u is 0, while 0.25 keeps
  // about one event in four.
  return sample_ > u;
}

// Release here pairs with the acquire in CurrentEventForwarder, so a thread that sees the pointer
// also sees the forwarder fully built.
void SetEventForwarder(EventForwarder* forwarder) { gForwarder.store(forwarder, std::memory_order_release); }

EventForwarder* CurrentEventForwarder() { return gForwarder.load(std::memory_order_acquire); }

void ServerEventsManager::Load(const config::GlobalSetup& cfg) {
  if (!cfg.Rules) return;
  const auto& rules = *cfg.Rules;
  for (const auto& [name, server] : cfg.Servers)
    if (const auto* rule = rules.FindAccessLogRule(server.binding.AccessLogRule))
      serverPolicies_.emplace(&server, AccessLogPolicy::FromRule(*rule));
  for (const auto& [name, route] : cfg.ServerRoutes)
    if (const auto* rule = rules.FindAccessLogRule(route.binding.AccessLogRule))
      routePolicies_.emplace(&route, AccessLogPolicy::FromRule(*rule));
  if (cfg.Global)
    if (const auto* rule = rules.FindAccessLogRule(cfg.Global->AccessLogRule))
      globalPolicy_ = AccessLogPolicy::FromRule(*rule);
}

const AccessLogPolicy* ServerEventsManager::policyFor(const config::RouteSetup* route,
                                                      const config::ServerSetup* server) const {
  // The first policy found decides alone: an event rejected by its route's policy is not offered
  // to the server's or the global one.
  if (route && !routePolicies_.empty())
    if (auto it = routePolicies_.find(route); it != routePolicies_.end()) return &it->second;
  if (server && !serverPolicies_.empty())
    if (auto it = serverPolicies_.find(server); it != serverPolicies_.end()) return &it->second;
  return globalPolicy_ ? &*globalPolicy_ : nullptr;
}

void ServerEventsManager::RegistryEvent(PooledEvent* pe, const config::RouteSetup* route,
                                        const config::ServerSetup* server) const {
  const auto* policy = policyFor(route, server);
  if (policy && !policy->keep(pe->event)) {
    releasePooledEvent(pe);
    return;
  }
  forward(pe);
}

void ServerEventsManager::forward(PooledEvent* pe) {
  if (auto* forwarder = CurrentEventForwarder()) {
    forwarder->Forward(pe);
    return;
  }
  releasePooledEvent(pe);
}

}  // namespace velquor::accesslog
