// Access-log policies: which finished request events are kept.
//
//   ServerEventsManager events;
//   events.Load(cfg);                              // once, before the gate serves
//   events.RegistryEvent(pe, route, server);       // takes ownership of pe
//
// Kept events go to the process-wide EventForwarder (the access log); without one they
// are released to the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accesslog/request_event.h"
#include "config/model.h"

namespace velquor::accesslog {

// The run-time form of one AccessLogRule; immutable once built.
class AccessLogPolicy {
 public:
  static AccessLogPolicy FromRule(const config::AccessLogRule& rule);

  // Whether `event` is logged; draws from fastRandom() only when sampling.
  bool keep(const RequestEvent& event) const { return keep(event, fastRandom); }
  // Same, with the random source given (64-bit values; called at most once).
  template <class Draw>
  bool keep(const RequestEvent& event, Draw&& draw) const {
    if (!admits(event)) return false;
    return sample_ >= 1 || sampled(draw());
  }

  bool hasConditions() const { return !statuses_.empty() || minStatus_ > 0 || minLatencyMs_ > 0; }
  bool matchesMethod(std::string_view method) const;

 private:
  // Every check of keep except sampling.
  bool admits(const RequestEvent& event) const;
  bool excluded(std::string_view path) const;
  bool sampled(uint64_t r) const;

  bool enabled_ = true;
  std::vector<std::string> methods_;
  std::vector<std::string> excludePaths_;
  std::vector<int> statuses_;
  int minStatus_ = 0;
  double minLatencyMs_ = 0;
  double sample_ = 1.0;
};

// Receives kept events and owns them from then on.
class EventForwarder {
 public:
  virtual ~EventForwarder() = default;
  virtual void Forward(PooledEvent* pe) = 0;
};

// Publishes the process-wide forwarder (not owned; it must outlive every request that may
// reach it). nullptr turns forwarding off: kept events are then released.
void SetEventForwarder(EventForwarder* forwarder);
EventForwarder* CurrentEventForwarder();

// The access-log policies of one loaded configuration, keyed by the identity of its
// RouteSetup and ServerSetup records. Filled once by Load, read without locks afterwards.
class ServerEventsManager {
 public:
  // Never fails: a binding naming a missing rule just yields no policy.
  void Load(const config::GlobalSetup& cfg);

  // Takes ownership of `pe`: forwards it when kept, releases it otherwise. Either or both
  // records may be null (no route matched, bad request).
  void RegistryEvent(PooledEvent* pe, const config::RouteSetup* route, const config::ServerSetup* server) const;

  // The policy that judges a request: route, else server, else global; nullptr keeps all.
  const AccessLogPolicy* policyFor(const config::RouteSetup* route, const config::ServerSetup* server) const;

 private:
  static void forward(PooledEvent* pe);

  std::unordered_map<const config::RouteSetup*, AccessLogPolicy> routePolicies_;
  std::unordered_map<const config::ServerSetup*, AccessLogPolicy> serverPolicies_;
  std::optional<AccessLogPolicy> globalPolicy_;
};

}  // namespace velquor::accesslog
