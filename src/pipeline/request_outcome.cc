#include "pipeline/request_outcome.h"

#include <atomic>

#include "pipeline/request_flow.h"

namespace velquor::pipeline {

Classification Classify(std::string_view errorReason) {
  if (errorReason == "BAD REQUEST") return {"gateway", "bad_request"};
  if (errorReason == "Unauthorized") return {"gateway", "unauthorized"};
  if (errorReason == "API NOT FOUND") return {"gateway", "route_not_found"};
  if (errorReason == "API UNAVAILABLE") return {"gateway", "upstream_unavailable"};
  if (errorReason == "Too many requests") return {"gateway", "rate_limited"};
  if (errorReason == "USAGE STORE UNAVAILABLE") return {"gateway", "usage_store_unavailable"};
  if (errorReason == "AUTH KEYS UNAVAILABLE") return {"gateway", "auth_keys_unavailable"};
  if (errorReason == "UPSTREAM ERROR") return {"upstream", "upstream_error"};
  if (errorReason == "UPSTREAM TIMEOUT") return {"upstream", "upstream_timeout"};
  if (errorReason == "UPSTREAM OVERLOADED") return {"gateway", "upstream_overloaded"};
  if (errorReason == "CLIENT CANCELED") return {"client", "client_canceled"};
  if (errorReason == "INTERNAL ERROR") return {"gateway", "internal_error"};
  if (errorReason == "FORBIDDEN") return {"gateway", "ip_denied"};
  if (errorReason == "CORS REQUEST DENIED") return {"gateway", "cors_denied"};
  if (errorReason == "CORS PREFLIGHT") return {"gateway", "cors_preflight"};
  if (errorReason == "REQUEST BODY TOO LARGE") return {"gateway", "body_too_large"};
  return {"upstream", "none"};
}

// Returns the table's own literal, not the argument, so the result stays valid after the request
// is gone. Case matters: "get" becomes "OTHER".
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
// The release pairs with the acquire in GetRecorder: a thread that sees the pointer also sees the
// recorder fully built. Only the pointer is stored, not ownership.
void SetRecorder(OutcomeRecorder* recorder) { gRecorder.store(recorder, std::memory_order_release); }

// ---- proxy errors and the outcome of a request ----

void proxyErrorHandler(http::ResponseWriter& w, const http::Request& r, const http::ProxyError& err) {
  if (auto* sw = dynamic_cast<statusWriter*>(&w)) {
    RequestCtx& ctx = sw->context();
    if (err.malformedRequest) {
      // Nothing complete reached the upstream; the engine closes the connection after this.
      if (log::GetLog("Request").enabled(log::Level::Debug))
        ctx.logger().debug("malformed request body", {{"error", err.message}});
      ctx.reject(400, "BAD REQUEST");
      return;
    }
    if (err.bodyTooLarge) {
      // The upstream's request was abandoned before its body ended; the engine closes the
      // client's connection (or ends its stream) after this.
      ctx.reject(413, "REQUEST BODY TOO LARGE");
      return;
    }
    if (err.overloaded) {
      ctx.reject(503, "UPSTREAM OVERLOADED");
      return;
    }
    if (err.timedOut && !err.canceled) {
      ctx.logger().warn("upstream answer timed out", {{"error", err.message}, {"upstream", ctx.Event->UpstreamService}});
      ctx.reject(504, "UPSTREAM TIMEOUT");
      return;
    }
    if (err.canceled) {
      ctx.Event->ErrorReason = "CLIENT CANCELED";
      if (log::GetLog("Request").enabled(log::Level::Debug))
        ctx.logger().debug("client canceled the request", {{"error", err.message}});
    } else {
      ctx.Event->ErrorReason = "UPSTREAM ERROR";
      ctx.logger().error("upstream request failed", {{"error", err.message}, {"upstream", ctx.Event->UpstreamService}});
    }
    sw->writeHeader(502);
    return;
  }
  log::GetLog("Proxy").error("upstream request failed", {{"error", err.message}, {"path", r.path}});
  w.writeHeader(err.malformedRequest ? 400 : err.bodyTooLarge ? 413 : err.overloaded ? 503 : err.timedOut ? 504 : 502);
}

// The outcome holds views, not copies, so it must be used before the context and its event are
// reused. Generation stays null here.
RequestOutcome buildOutcome(const RequestCtx& ctx, const config::RouteSetup* route, const config::ServerSetup* server) {
  const auto& e = *ctx.Event;
  auto c = Classify(e.ErrorReason);
  RequestOutcome o;
  o.Route = route;
  o.Server = server;
  o.Upstream = e.UpstreamService;
  o.Method = NormalizeMethod(e.RequestMethod);
  o.AuthMethod = e.AuthMethod;
  o.Code = static_cast<int>(e.ResponseStatus);
  o.Source = c.source;
  // A limit reason replaces the reason but not the source: "Too many requests" with limitReason
  // "quota_exceeded" gives "gateway" and "quota_exceeded".
  o.Reason = ctx.limitReason.empty() ? c.reason : ctx.limitReason;
  o.RequestSize = e.RequestSizeBytes;
  o.ResponseSize = e.ResponseSizeBytes;
  o.LatencyMs = e.LatencyMs;
  o.UpstreamLatencyMs = e.UpstreamLatencyMs;
  o.CallerID = e.CallerID;
  o.CallerIP = e.CallerIP;
  o.VelquorRequestID = e.VelquorRequestID;
  o.UnmatchedPath = route ? std::string_view() : std::string_view(e.RequestPath);
  return o;
}

}  // namespace velquor::pipeline
