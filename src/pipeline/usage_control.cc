#include "pipeline/usage_control.h"

#include <algorithm>

#include "pipeline/gate.h"

namespace velquor::pipeline {

namespace {

// A structured-field string: quoted, with backslash and quote escaped. Bytes it cannot
// carry (controls, non-ASCII) become "_".
std::string quotedString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '_');
  }
  out.push_back('"');
  return out;
}

void describePolicy(LimiterSetup& setup) {
  setup.policyName = quotedString(setup.ruleName);
  setup.policyItem = setup.policyName + ";q=" + std::to_string(setup.rule->RequestCount);
  if (!setup.isQuota()) setup.policyItem += ";w=" + std::to_string(usage::CeilSeconds(setup.timeWindow));
}

}  // namespace

usage::Decision LimiterSetup::sharedDecision(int64_t value, bool allowed) const {
  using std::chrono::microseconds;
  if (isQuota()) return usage::QuotaDecision(allowed, value, sharedFirst);
  return usage::GcraDecision(allowed, microseconds(value), microseconds(sharedFirst), microseconds(sharedSecond));
}

void LimitReport::note(const LimiterSetup& limit, const usage::Decision& d) noexcept {
  wanted = wanted || limit.rule->ReportsHeaders();
  if (setup && !decision.allowed) return;  // the refusal is what the answer is about
  usage::Decision capped = d;
  // A burst may let a new caller make one request more than the count at once; the
  // fields never report more than the policy's quota.
  capped.remaining = std::min(capped.remaining, limit.rule->RequestCount);
  auto wait = [](const usage::Decision& x) { return x.remaining > 0 ? x.resetAfter : x.retryAfter; };
  if (setup && d.allowed &&
      (capped.remaining > decision.remaining ||
       (capped.remaining == decision.remaining && wait(capped) <= wait(decision))))
    return;
  setup = &limit;
  decision = capped;
}

LimiterSetup newLimiterSetup(const config::RuleName& ruleName, const config::UsageControlRule& rule,
                             const config::UsageControlMode& mode, const SharedBinding* shared) {
  LimiterSetup setup;
  setup.mode = mode;
  setup.rule = &rule;
  setup.ruleName = ruleName;
  if (shared) {
    std::unique_ptr<usage::SharedLimiterView> view;
    if (rule.parsedTimeWindow) {
      setup.timeWindow = *rule.parsedTimeWindow;
      // The in-memory limiter's T and τ = Burst × T, in the store's whole microseconds.
      const int64_t intervalNs = rule.parsedTimeWindow->count() / rule.RequestCount;
      const int64_t burst = rule.BurstOrDefault();
      // At least 1 µs: a shorter interval would truncate to 0 and never refuse.
      setup.sharedFirst = std::max<int64_t>(1, intervalNs / 1000);
      setup.sharedSecond = std::max<int64_t>(burst, burst * intervalNs / 1000);
      setup.sharedScope = shared->binding + ":" + ruleName;  // the binding ends with its name's length
      view = std::make_unique<usage::SharedLimiterView>(false, setup.sharedFirst + setup.sharedSecond);
    } else {
      setup.timeWindow = std::chrono::nanoseconds::max();
      setup.sharedFirst = rule.RequestCount;
      setup.sharedScope = "q" + std::string(shared->generation) + ":" + shared->binding + ":" + ruleName;
      view = std::make_unique<usage::SharedLimiterView>(true, rule.RequestCount);
    }
    setup.sharedView = view.get();
    setup.limiter = std::move(view);
  } else if (rule.parsedTimeWindow) {
    setup.timeWindow = *rule.parsedTimeWindow;
    setup.limiter = usage::NewGCRALimiter(rule.RequestCount, *rule.parsedTimeWindow, rule.BurstOrDefault());
  } else {
    setup.timeWindow = std::chrono::nanoseconds::max();
    setup.limiter = usage::NewQuotaLimiter(rule.RequestCount);
  }
  describePolicy(setup);
  return setup;
}

LimiterSetups buildLimiterSetups(const std::vector<config::RuleName>& names, const config::GlobalSetup& cfg,
                                 const config::UsageControlMode& mode, const log::Logger& log,
                                 const SharedBinding* shared) {
  LimiterSetups setups;
  if (!cfg.Rules) return setups;
  for (const auto& name : names) {
    auto it = cfg.Rules->UsageControlRules.find(name);
    if (it == cfg.Rules->UsageControlRules.end()) continue;  // validation refuses such documents
    log.info("Loading limiter: " + name);
    setups.push_back(newLimiterSetup(name, it->second, mode, shared));
  }
  // The order decides what a refusal costs: a short window that refuses stops the walk before
  // longer windows and quotas record the request. Rules with equal windows may end up in either
  // order.
  std::sort(setups.begin(), setups.end(),
            [](const LimiterSetup& a, const LimiterSetup& b) { return a.timeWindow < b.timeWindow; });
  return setups;
}

// A null `refusing` also yields "rate_limited".
std::string_view limitReason(const LimiterSetup* refusing) {
  return refusing && refusing->isQuota() ? "quota_exceeded" : "rate_limited";
}

namespace {

// Asks each limiter in order; the first refusal stops the walk. Limiters before it have
// recorded the request.
AllowDecision firstRefusal(const LimiterSetups* setups, std::string_view key, LimitReport* report) {
  if (!setups) return {};
  for (const auto& setup : *setups) {
    const usage::Decision d = setup.limiter->Decide(key);
    if (report) report->note(setup, d);
    if (!d.allowed) return {false, &setup, d};
  }
  return {};
}

}  // namespace

// Missing bindings come back as null entries, which callers skip.
std::array<const LimiterSetups*, 3> Gate::applicableLimiters(const config::ServerSetup* server,
                                                             const config::RouteSetup& route) const {
  auto setupsOf = [](const auto& map, const auto* owner) -> const LimiterSetups* {
    auto it = map.find(owner);
    return it == map.end() ? nullptr : &it->second;
  };
  const LimiterSetups* routeSetups = setupsOf(routeLimiters_, &route);
  const LimiterSetups* serverSetups = server ? setupsOf(serverLimiters_, server) : nullptr;
  const bool routeStrict = route.UsageControlMode == "Strict";
  const bool serverStrict = server && server->UsageControlMode == "Strict";
  // Tested before the server's mode, so a strict route wins over a strict server.
  if (routeStrict) return {routeSetups, nullptr, nullptr};
  // A strict server drops the global limiters, and the route is asked before the server here.
  if (serverStrict) return {routeSetups, serverSetups, nullptr};
  return {&globalLimiter_, serverSetups, routeSetups};
}

AllowDecision Gate::Allow(const config::ServerSetup* server, std::string_view, const config::RouteSetup& route,
                          std::string_view key, LimitReport* report) const {
  for (const LimiterSetups* setups : applicableLimiters(server, route))
    if (auto decision = firstRefusal(setups, key, report); !decision.allowed) return decision;
  return {};
}

// Adds to `out` in the order Allow would ask, without asking any limiter or clearing what `out`
// already holds.
void Gate::AppendLimiters(const config::ServerSetup* server, const config::RouteSetup& route,
                          std::vector<const LimiterSetup*>& out) const {
  for (const LimiterSetups* setups : applicableLimiters(server, route))
    if (setups)
      for (const auto& setup : *setups) out.push_back(&setup);
}

// Ignores strict modes: limiters that applicableLimiters would leave out for some routes are
// visited too.
void Gate::WalkLimiters(const LimiterVisitor& visit) const {
  auto walk = [&](const LimiterSetups& setups) {
    for (const auto& setup : setups) visit(setup.ruleName, setup.isQuota(), *setup.limiter);
  };
  walk(globalLimiter_);
  for (const auto& entry : serverLimiters_) walk(entry.second);
  for (const auto& entry : routeLimiters_) walk(entry.second);
}

void Gate::stopLimiters(std::chrono::steady_clock::time_point deadline) {
  // Each limiter stops its own background sweep and gives up by itself at the deadline.
  auto stop = [&](LimiterSetups& setups) {
    for (auto& setup : setups) setup.limiter->Shutdown(deadline);
  };
  // The deadline is one point in time shared by all the stops, so stopping one after another does
  // not add up separate waits.
  stop(globalLimiter_);
  for (auto& entry : serverLimiters_) stop(entry.second);
  for (auto& entry : routeLimiters_) stop(entry.second);
}

}  // namespace velquor::pipeline
