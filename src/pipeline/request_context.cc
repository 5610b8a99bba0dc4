// The request context: its per-worker pool, the status writer that records what the
// handlers write, and the steps a context takes for its request.

#include <vector>

#include "pipeline/client_ip.h"
#include "pipeline/header_shaping.h"
#include "pipeline/path_mapping.h"
#include "pipeline/request_flow.h"
#include "pipeline/response_rewrite.h"
#include "pipeline/trace_context.h"

namespace velquor::pipeline {

namespace {

// Limit per thread; a context released to a full pool is deleted, so a burst does not pin its
// memory.
constexpr std::size_t kMaxPooledContexts = 1024;

// Contexts are acquired and released on the request's worker thread.
struct CtxPool {
  std::vector<RequestCtx*> free;
  ~CtxPool() {
    for (auto* c : free) delete c;
  }
};
std::vector<RequestCtx*>& ctxPool() {
  thread_local CtxPool pool;
  return pool.free;
}

}  // namespace

double elapsedMs(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // Cut to whole microseconds first: 1,234,567 ns gives 1234 us, returned as 1.234.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
  return static_cast<double>(us) / 1000.0;
}

RequestCtx* acquireRequestCtx(accesslog::PooledEvent* pe) {
  auto& pool = ctxPool();
  RequestCtx* ctx;
  if (!pool.empty()) {
    ctx = pool.back();
    pool.pop_back();
  } else {
    ctx = new RequestCtx;
  }
  // Only the event is attached here: releaseRequestCtx cleared the per-request pointers of a
  // reused context, and ProxyHandler and begin fill in the rest.
  ctx->pe = pe;
  ctx->Event = &pe->event;
  return ctx;
}

void releaseRequestCtx(RequestCtx* ctx) {
  ctx->handOff();
  ctx->exchange_ = nullptr;
  ctx->stage_ = RequestCtx::Stage::None;
  ctx->keySource_ = nullptr;
  ctx->keysWaited_ = false;
  ctx->Event = nullptr;
  ctx->pe = nullptr;
  ctx->r = nullptr;
  ctx->route = nullptr;
  ctx->target = nullptr;
  ctx->limitReason = {};
  ctx->sw = statusWriter{};
  ctx->gate_.reset();
  ctx->server_ = nullptr;
  ctx->forwardPolicy_ = nullptr;
  ctx->edge_ = nullptr;
  ctx->limits_.clear();
  ctx->compressor_.clear();
  auto& pool = ctxPool();
  if (pool.size() < kMaxPooledContexts) pool.push_back(ctx);
  else delete ctx;
}

void RequestCtx::handOff() {
  if (hold_) hold_->ctx_ = nullptr;
  hold_ = nullptr;
}

RequestCtx::Hold::~Hold() {
  if (!ctx_) return;  // finished or handed to the engine
  // Left by a throw while the request was in the flow's hands.
  RequestCtx* ctx = ctx_;
  ctx->handOff();
  ctx->stage_ = Stage::None;
  ctx->Event->ErrorReason = "INTERNAL ERROR";
  // Only recorded, nothing is sent here; once a final header went out, the status the client was
  // given stays.
  if (!ctx->sw.wrote_) ctx->sw.status_ = 500;
  GetGatewayService().endRequest(ctx);
}

// ---- statusWriter ----

void statusWriter::writeHeader(int code) {
  // Informational codes may precede the real answer: 103 then 200 passes 103 straight through, and
  // the headers are finalized at 200. 101 ends the HTTP exchange, so it counts as final.
  const bool final = code < 100 || code > 199 || code == 101;
  if (final && !wrote_) {
    wrote_ = true;
    status_ = code;
    ctx_->finalizeResponseHeaders(w_->header());
  }
  w_->writeHeader(code);
}

base::Status statusWriter::write(std::string_view data) {
  // Goes through writeHeader so the headers are finalized before the first body byte.
  if (!wrote_) writeHeader(200);
  auto written = w_->write(data);
  if (written) ctx_->Event->ResponseSizeBytes += static_cast<int64_t>(data.size());
  return written;
}

void statusWriter::logWriteErr(std::string_view err) const {
  ctx_->logger().error("failed to write response", {{"error", err}});
}

// ---- RequestCtx ----

void RequestCtx::begin(http::ResponseWriter& w, http::Request& request) {
  r = &request;
  sw.w_ = &w;
  sw.ctx_ = this;
  sw.status_ = 200;
  sw.wrote_ = false;
  // Read before forwardToUpstream rewrites request.path in place and shapes the headers.
  Event->RequestPath = request.path;
  Event->RequestMethod = request.method;
  Event->CallerIP = GetClientIP(request);
  Event->UserAgent = request.header.get("User-Agent");
}

// Answers but does not end the request: the caller must still call endRequest. A failed write is
// only logged.
void RequestCtx::reject(int status, std::string_view text) {
  Event->ErrorReason = text;
  sw.writeHeader(status);
  if (auto written = sw.write(text); !written) sw.logWriteErr(written.error());
}

log::Logger RequestCtx::logger() const {
  // Built only on the paths that log.
  auto logger = log::GetLog("Request").With("velquor_request_id", Event->VelquorRequestID);
  if (!Event->RequestID.empty()) logger = logger.With("request_id", Event->RequestID);
  return logger;
}

void RequestCtx::prepareUpstreamRequest(http::Request& request, const config::HeaderRule& rule) {
  char traceparent[kTraceparentSize];
  // Must come before shaping, which erases the client's Traceparent.
  writeTraceparent(request.header.get("Traceparent"), traceparent);
  shapeRequestHeaders(request.header, &rule);
  // Set after shaping, so neither a Custom filter nor the rule's Remove list can drop the
  // gateway's own headers.
  request.header.setCanonical("X-Velquor-Request-Id", Event->VelquorRequestID);
  request.header.setCanonical("Traceparent", std::string_view(traceparent, kTraceparentSize));
  if (!Event->CallerID.empty()) request.header.setCanonical("X-Velquor-User-Id", Event->CallerID);
}

void RequestCtx::finalizeResponseHeaders(http::HeaderMap& headers) {
  headers.eraseExact("Server");
  headers.eraseExact("X-Powered-By");
  if (!headers.has("X-Content-Type-Options")) headers.setCanonical("X-Content-Type-Options", "nosniff");
  headers.setCanonical("X-Velquor-Request-Id", Event->VelquorRequestID);
  if (edge_ && edge_->cors) addCorsResponseHeaders(headers);
  if (limits_.wanted) addRateLimitHeaders(headers);
  if (!target) return;

  PathMapper toPublic = [this](std::string_view p) { return upstreamToPublicPath(p); };
  if (auto location = headers.get("Location"); !location.empty()) {
    if (auto rewritten = rewriteLocation(location, *target, publicScheme(), publicHost(), toPublic); !rewritten.empty())
      headers.set("Location", rewritten);
  }
  // Copy-on-write: nothing is allocated for a response whose cookies stay as they are.
  for (auto& f : headers.fields()) {
    if (f.name != "Set-Cookie") continue;
    if (auto rewritten = rewriteSetCookie(f.value, *target, toPublic); !rewritten.empty()) f.value = std::move(rewritten);
  }
}

std::string RequestCtx::upstreamToPublicPath(std::string_view p) const {
  // The qualifier is needed: the member of the same name hides the free function.
  return pipeline::upstreamToPublicPath(p, target, route);
}

void RequestCtx::servedBy(std::string_view endpoint) noexcept {
  try {
    Event->UpstreamEndpoint.assign(endpoint);
  } catch (...) {
    // Out of memory for a short text: the access-log line goes without it.
  }
}

void RequestCtx::forwardEnded(bool returned) noexcept {
  // Pairs with the +1 in forwardToUpstream under the same testing condition, so the gauge returns
  // to its earlier value.
  if (!gate_->testing())
    if (auto* recorder = GetRecorder()) recorder->InFlight(gate_->recorderGeneration(), server_, -1);
  if (returned) Event->UpstreamLatencyMs = elapsedMs(upstreamStart_, std::chrono::steady_clock::now());
  // finish releases this context and still uses the gate afterwards, so a local must own it. The
  // context may be pooled or deleted once finish returns; touch no member after the call.
  auto gate = std::move(gate_);
  GetGatewayService().finish(*gate, this, route, server_, start_);
}

}  // namespace velquor::pipeline
