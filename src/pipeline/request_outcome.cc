#include "pipeline/request_outcome.h"

#include <atomic>

namespace velquor::pipeline {

Classification Classify(std::string_view errorReason) {
  if (errorReason == "BAD REQUEST") return {"gateway", "bad_request"};
  if (errorReason == "Unauthorized") return {"gateway", "unauthorized"};
  if (errorReason == "API NOT FOUND") return {"gateway", "route_not_found"};
  if (errorReason == "API UNAVAILABLE") return {"gateway", "upstream_unavailable"};
  if (errorReason == "Too many requests") return {"gateway", "rate_limited"};
  if (errorReason == "USAGE STORE UNAVAILABLE") return {"gateway", "usage_store_unavailable"};
  if (errorReason == "UPSTREAM ERROR") return {"upstream", "upstream_error"};
  if (errorReason == "CLIENT CANCELED") return {"client", "client_canceled"};
  if (errorReason == "INTERNAL ERROR") return {"gateway", "internal_error"};
  return {"upstream", "none"};
}

std::string_view NormalizeMethod(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (auto m : kKnown)
    if (m == method) return m;
  return "OTHER";
}

namespace {
std::atomic<OutcomeRecorder*> gRecorder{nullptr};
}

OutcomeRecorder* GetRecorder() { return gRecorder.load(std::memory_order_acquire); }
void SetRecorder(OutcomeRecorder* recorder) { gRecorder.store(recorder, std::memory_order_release); }

}  // namespace velquor::pipeline
