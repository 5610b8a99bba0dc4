// The rate-limit fields of an answer (draft-ietf-httpapi-ratelimit-headers-10): the limit
// that refused the request or, when all passed, the most restrictive one it met.
//
//   RateLimit-Policy: "per-minute";q=100;w=60
//   RateLimit: "per-minute";r=42;t=17
#include <charconv>

#include "pipeline/request_flow.h"

namespace velquor::pipeline {

namespace {

void appendNumber(std::string& out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void RequestCtx::addRateLimitHeaders(http::HeaderMap& headers) {
  const LimiterSetup* limit = limits_.setup;
  if (!limit) return;  // no limiter decided (the shared store did not answer)
  const usage::Decision& d = limits_.decision;
  std::string value;
  value.reserve(limit->policyName.size() + 32);
  value += limit->policyName;
  value += ";r=";
  appendNumber(value, d.remaining);
  // A rate limit: until the caller's allowance is whole again or, with nothing left, until
  // the next request would pass. A quota never starts over: no reset to give.
  if (!limit->isQuota()) {
    value += ";t=";
    appendNumber(value, usage::CeilSeconds(d.remaining > 0 ? d.resetAfter : d.retryAfter));
  }
  // The gateway's limits stand for the answer: an upstream's own fields are replaced. (The
  // map's canonical spelling; names are case-insensitive on the wire.)
  headers.setCanonical("Ratelimit-Policy", limit->policyItem);
  headers.setCanonical("Ratelimit", value);
}

}  // namespace velquor::pipeline
