// Usage control inside a gate: one limiter per rule binding, consulted in window order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.h"
#include "log/log.h"
#include "usage/shared_store.h"
#include "usage/shared_view.h"
#include "usage/usage_limiter.h"

namespace velquor::pipeline {

// One rule bound at one place (global, a server or a route), with its running limiter.
struct LimiterSetup {
  config::UsageControlMode mode;  // of the binding level; recorded only
  const config::UsageControlRule* rule = nullptr;
  config::RuleName ruleName;
  // The rule's window; the largest duration marks a quota.
  std::chrono::nanoseconds timeWindow{};
  std::unique_ptr<usage::UsageLimiter> limiter;
  // With a shared store: the limiter's identity there and its parameters (see
  // SharedQuery); `limiter` is then this replica's view of it.
  std::string sharedScope;
  int64_t sharedFirst = 0;
  int64_t sharedSecond = 0;
  usage::SharedLimiterView* sharedView = nullptr;
  // The limit as the rate-limit fields name it: the rule name as a quoted string, and its
  // RateLimit-Policy item ("name";q=100;w=60, a quota without w).
  std::string policyName;
  std::string policyItem;

  bool isQuota() const { return timeWindow == std::chrono::nanoseconds::max(); }
  bool shared() const { return sharedView != nullptr; }
  usage::SharedQuery query(std::string_view key) const {
    return {sharedScope, key, isQuota(), sharedFirst, sharedSecond};
  }
  // The decision a shared store's answer for this limiter (SharedState::value) stands for.
  usage::Decision sharedDecision(int64_t value, bool allowed) const;
};

// The limit a request's answer reports in its rate-limit fields: the one that refused it,
// otherwise the most restrictive one it met (fewest requests remaining, then the longest
// wait). Filled as the limiters decide, on the request's thread.
struct LimitReport {
  const LimiterSetup* setup = nullptr;
  usage::Decision decision;  // its remaining count capped at the rule's RequestCount
  bool wanted = false;       // a rule met reports headers

  void note(const LimiterSetup& limit, const usage::Decision& d) noexcept;
  void clear() noexcept { *this = {}; }
};

// Where a binding's limiters live when a shared store keeps them: `binding` names the
// binding ("g", "s:<server>", "r:<route>"), `generation` the loaded configuration, which
// quotas are tied to.
struct SharedBinding {
  std::string binding;
  std::string_view generation;
};

// A rate limiter when the rule has a window, otherwise a quota; in the shared store when
// `shared` is given.
LimiterSetup newLimiterSetup(const config::RuleName& ruleName, const config::UsageControlRule& rule,
                             const config::UsageControlMode& mode, const SharedBinding* shared = nullptr);

// The setups of one binding, shortest window first (quotas last).
using LimiterSetups = std::vector<LimiterSetup>;
// Logs "Loading limiter: <name>" through `log` for each.
LimiterSetups buildLimiterSetups(const std::vector<config::RuleName>& names, const config::GlobalSetup& cfg,
                                 const config::UsageControlMode& mode, const log::Logger& log,
                                 const SharedBinding* shared = nullptr);

// Called for every limiter of a gate by Gate::WalkLimiters.
using LimiterVisitor = std::function<void(std::string_view ruleName, bool isQuota, const usage::UsageLimiter& limiter)>;

}  // namespace velquor::pipeline
