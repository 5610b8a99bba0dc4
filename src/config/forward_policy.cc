/*
 * Turns a route's timeout and retry settings into a ForwardPolicy, and reports bad ones, with a
 * server's overload limits, as findings. forwardPolicyOf stops at the first bad value and returns
 * that failure, while validateForwardPolicy carries on and adds a finding per problem. Both go
 * through routeDuration, ParseRetryCondition and IsMethodToken, so they agree on which texts are
 * valid. The Attempts range and the comparison of Base with Max are written out in each and must
 * be changed together.
 */
#include "config/forward_policy.h"

#include "config/format.h"
#include "config/pool_settings.h"

namespace velquor::config {
namespace {

// A duration key of a route: absent gives nullopt; otherwise read like the pool's durations.
base::Result<std::optional<std::chrono::nanoseconds>> routeDuration(const std::optional<std::string>& text,
                                                                    std::string_view key) {
  // An absent key is a success holding nullopt, distinct from a failure, so callers can apply
  // their own default.
  if (!text) return std::optional<std::chrono::nanoseconds>();
  auto parsed = PoolDuration(text, {}, key);
  if (!parsed) return parsed.failure();
  return std::optional<std::chrono::nanoseconds>(*parsed);
}

// The characters HTTP allows in a token. Explicit ranges keep the answer independent of the
// locale, and bytes above 0x7f are refused.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// The match is exact: "Reset" or "500" gives nullopt. Each result is a flag that forwardPolicyOf
// combines with others by OR.
std::optional<RetryCondition> ParseRetryCondition(std::string_view text) {
  if (text == "connect-failure") return kRetryConnectFailure;
  if (text == "reset") return kRetryReset;
  if (text == "refused-stream") return kRetryRefusedStream;
  if (text == "502") return kRetry502;
  if (text == "503") return kRetry503;
  if (text == "504") return kRetry504;
  return std::nullopt;
}

bool IsMethodToken(std::string_view text) {
  // Without this test an empty text would pass, as the loop would find no bad character.
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

// Case matters, as it does for HTTP methods: "get" passes IsMethodToken but does not allow "GET".
// An empty list allows nothing.
bool RetryPolicy::allowsMethod(std::string_view method) const {
  for (const auto& m : methods)
    if (m == method) return true;
  return false;
}

base::Result<std::optional<ForwardPolicy>> forwardPolicyOf(const RouteSetup& route) {
  // No policy at all differs from a policy of defaults: an empty Retries block gets past this test
  // and yields the latter.
  if (!route.Timeout && !route.IdleTimeout && !route.Retries) return std::optional<ForwardPolicy>();
  ForwardPolicy out;
  auto timeout = routeDuration(route.Timeout, "Timeout");
  if (!timeout) return timeout.failure();
  out.timeout = *timeout;
  auto idle = routeDuration(route.IdleTimeout, "IdleTimeout");
  if (!idle) return idle.failure();
  out.idleTimeout = *idle;
  if (const auto& r = route.Retries) {
    RetryPolicy& retries = out.retries;
    if (r->Attempts) {
      if (*r->Attempts < 0 || *r->Attempts > kMaxRetryAttempts)
        return base::fail("Retries.Attempts " + std::to_string(*r->Attempts) + " is outside 0-5");
      retries.attempts = static_cast<int>(*r->Attempts);
    }
    auto perTry = routeDuration(r->PerTryTimeout, "Retries.PerTryTimeout");
    if (!perTry) return perTry.failure();
    retries.perTryTimeout = *perTry;
    if (!r->On.empty()) {
      // A written list replaces the default conditions instead of adding to them: "502" and "503"
      // give just those two flags. An empty list keeps the defaults, and Methods below works the
      // same way.
      retries.conditions = 0;
      for (const auto& text : r->On) {
        auto condition = ParseRetryCondition(text);
        if (!condition) return base::fail("Retries.On " + quote(text) + " is not a retry condition");
        retries.conditions |= *condition;
      }
    }
    if (!r->Methods.empty()) {
      retries.methods.clear();
      for (const auto& m : r->Methods) {
        if (!IsMethodToken(m)) return base::fail("Retries.Methods " + quote(m) + " is not a method");
        retries.methods.push_back(m);
      }
    }
    if (const auto& b = r->Backoff) {
      auto base = routeDuration(b->Base, "Retries.Backoff.Base");
      if (!base) return base.failure();
      auto max = routeDuration(b->Max, "Retries.Backoff.Max");
      if (!max) return max.failure();
      // Max must be settled first, because a missing Base is then lowered to it. With a default
      // Base of 25ms, a Max of 10ms alone gives a Base of 10ms, whereas a written Base of 25ms
      // fails the check below.
      if (*max) retries.backoffMax = **max;
      if (*base) retries.backoffBase = **base;
      else retries.backoffBase = std::min(retries.backoffBase, retries.backoffMax);  // a Max below the default Base
      if (retries.backoffBase > retries.backoffMax) return base::fail("Retries.Backoff.Base is longer than its Max");
    }
  }
  return std::optional<ForwardPolicy>(std::move(out));
}

void validateForwardPolicy(const std::string& routeName, const RouteSetup& route, Findings& errors,
                           Findings& warnings, bool collectWarnings) {
  const std::string where = ": route " + routeName;
  // Records a bad duration and returns nullopt, so the comparisons further down treat it like an
  // absent key and validation goes on.
  auto duration = [&](const std::optional<std::string>& text, std::string_view key) {
    auto parsed = routeDuration(text, key);
    if (!parsed) errors.push_back(Finding::Wrap(ErrInvalidRouteDuration, where + ": " + parsed.error()));
    return parsed.ok() ? *parsed : std::nullopt;
  };
  const auto timeout = duration(route.Timeout, "Timeout");
  // Called for its finding alone; no other key is compared with IdleTimeout.
  duration(route.IdleTimeout, "IdleTimeout");
  const auto& r = route.Retries;
  if (!r) return;
  if (r->Attempts && (*r->Attempts < 0 || *r->Attempts > kMaxRetryAttempts))
    errors.push_back(Finding::Wrap(ErrRetryAttemptsOutOfRange, where + ", Attempts " + std::to_string(*r->Attempts)));
  const auto perTry = duration(r->PerTryTimeout, "Retries.PerTryTimeout");
  if (perTry && timeout && *perTry >= *timeout && collectWarnings)
    warnings.push_back(Finding::Wrap(WarnPerTryTimeoutNotBelowTimeout, where));
  for (const auto& text : r->On)
    if (!ParseRetryCondition(text))
      errors.push_back(Finding::Wrap(ErrUnknownRetryCondition, where + ", condition " + quote(text)));
  for (const auto& m : r->Methods) {
    if (!IsMethodToken(m))
      errors.push_back(Finding::Wrap(ErrInvalidRetryMethod, where + ", method " + quote(m)));
    else if ((m == "POST" || m == "PATCH") && collectWarnings)
      warnings.push_back(Finding::Wrap(WarnRetryNotIdempotent, where + ", method " + m));
  }
  if (const auto& b = r->Backoff) {
    const auto base = duration(b->Base, "Retries.Backoff.Base");
    const auto max = duration(b->Max, "Retries.Backoff.Max");
    // Only a Base written above the Max: a Max alone below the default Base lowers the Base.
    if (base && *base > max.value_or(RetryPolicy().backoffMax))
      errors.push_back(Finding::Wrap(ErrBackoffBaseAboveMax, where));
  }
}

void validateOverloadLimits(const std::string& serverName, const ServerSetup& server, Findings& errors) {
  // The pairs hold pointers to the optionals: *value asks whether the key is present, **value is
  // its number.
  for (auto [value, key] : {std::pair{&server.MaxConnections, "MaxConnections"},
                            std::pair{&server.MaxPendingRequests, "MaxPendingRequests"},
                            std::pair{&server.MaxRequests, "MaxRequests"}})
    if (*value && **value < 1)
      errors.push_back(Finding::Wrap(ErrInvalidOverloadLimit,
                                     ": server " + serverName + ", " + key + " " + std::to_string(**value)));
  if (const auto& b = server.RetryBudget) {
    // Only the failure is used here; the number read is dropped. MinConcurrent is checked even if
    // Percent is bad.
    if (auto percent = PoolCount(b->Percent, 20, 0, 100, "RetryBudget.Percent"); !percent)
      errors.push_back(Finding::Wrap(ErrInvalidRetryBudget, ": server " + serverName + ": " + percent.error()));
    if (auto minimum = PoolCount(b->MinConcurrent, 3, 0, kMaxRetryBudgetMin, "RetryBudget.MinConcurrent"); !minimum)
      errors.push_back(Finding::Wrap(ErrInvalidRetryBudget, ": server " + serverName + ": " + minimum.error()));
  }
}

}  // namespace velquor::config
