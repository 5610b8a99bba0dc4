// The road every proxied request travels: path guard, route lookup, usage control,
// authentication, header shaping, path rewrite, forward, and one `finish` at the end.
//
//   GetGatewayService().ProxyHandler(exchange, gate);   // the gate stays referenced until finish
#pragma once

#include <chrono>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accesslog/request_event.h"
#include "config/model.h"
#include "http/exchange.h"
#include "http/reverse_proxy.h"
#include "log/log.h"
#include "pipeline/caller_identification.h"
#include "pipeline/compression.h"
#include "pipeline/gate.h"
#include "pipeline/gate_holder.h"
#include "pipeline/live_cfg_service.h"
#include "pipeline/request_outcome.h"

namespace velquor::pipeline {

class RequestCtx;

// Wraps the engine's writer: records the final status and the body size, and hardens the
// response headers right before the first final status leaves.
class statusWriter final : public http::ResponseWriter {
 public:
  http::HeaderMap& header() override { return w_->header(); }
  void writeHeader(int code) override;
  base::Status write(std::string_view data) override;
  http::ResponseWriter* unwrap() override { return w_; }
  void logWriteErr(std::string_view err) const;

  int status() const { return status_; }
  bool wrote() const { return wrote_; }
  RequestCtx& context() const { return *ctx_; }

 private:
  friend class RequestCtx;
  http::ResponseWriter* w_ = nullptr;
  RequestCtx* ctx_ = nullptr;
  int status_ = 200;
  bool wrote_ = false;
};

// Per-request context, pooled per worker thread. With a shared usage store the request
// pauses while the store decides: the context is then the exchange's pause and the
// store's listener.
class RequestCtx final : public http::ForwardDone, public http::Pause, public usage::SharedDecision {
 public:
  // Where a request paused for the shared store goes on.
  enum class Stage { None, LimitsBeforeAuth, LimitsAfterAuth, KeysRefresh };

 public:
  accesslog::RequestEvent* Event = nullptr;
  accesslog::PooledEvent* pe = nullptr;
  http::Request* r = nullptr;
  const config::RouteSetup* route = nullptr;
  const http::Url* target = nullptr;
  std::string_view limitReason;
  statusWriter sw;

  std::string_view RequestID() const { return Event->VelquorRequestID; }
  std::string_view UserID() const { return Event->CallerID; }

  void begin(http::ResponseWriter& w, http::Request& request);
  void reject(int status, std::string_view text);
  log::Logger logger() const;

  void prepareUpstreamRequest(http::Request& request, const config::HeaderRule& rule);
  void finalizeResponseHeaders(http::HeaderMap& headers);
  // The CORS headers of every answer on a route with a CORS rule: Vary always, and on the
  // answer to an actual (not preflight) request from an allowed origin its allow headers.
  void addCorsResponseHeaders(http::HeaderMap& headers);
  // RateLimit-Policy and RateLimit for the limit the request's answer reports.
  void addRateLimitHeaders(http::HeaderMap& headers);
  // Maps a path of the upstream's URL space back to the public one.
  std::string upstreamToPublicPath(std::string_view p) const;
  std::string_view publicScheme() const { return r->tls ? "https" : "http"; }
  std::string_view publicHost() const { return r->host; }

  // Where the forward ends (returned, or aborted after the response began).
  void forwardEnded(bool returned) noexcept override;
  std::uint64_t balanceKey() const noexcept override { return balanceKey_; }
  void servedBy(std::string_view endpoint) noexcept override;
  const config::ForwardPolicy* forwardPolicy() const noexcept override { return forwardPolicy_; }
  std::chrono::steady_clock::time_point arrival() const noexcept override { return start_; }
  void attemptsMade(int attempts, std::string_view notRetried) noexcept override {
    Event->UpstreamAttempts = attempts;
    Event->RetrySkipped = notRetried;
  }
  // The route's MaxRequestBodyBytes, for the bodies whose length only their end tells.
  std::optional<std::uint64_t> requestBodyLimit() const noexcept override;
  void bodyLimitPassed() noexcept override;
  http::BodyTransform* bodyTransform() noexcept override { return compressor_.prepared() ? &compressor_ : nullptr; }

  void resume(http::Exchange& exchange) override;
  void abandon() noexcept override;
  void decided(bool reached, int refusedAt, std::span<const usage::SharedState> states) noexcept override;

  // Held by each entry of the request flow (serve, resume) while the context is in the
  // flow's hands. A throw that leaves the entry before the request was finished, forwarded
  // or paused finishes it here, as a 500 "INTERNAL ERROR": its context, its access-log
  // event and its hold on the gate are never lost. Once forwarded or paused, the engine
  // tells the context how the request ended, exactly once.
  class Hold {
   public:
    explicit Hold(RequestCtx* ctx) : ctx_(ctx) { ctx->hold_ = this; }
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class RequestCtx;
    friend void releaseRequestCtx(RequestCtx* ctx);
    RequestCtx* ctx_;
  };

 private:
  friend class GatewayService;
  friend RequestCtx* acquireRequestCtx(accesslog::PooledEvent* pe);
  friend void releaseRequestCtx(RequestCtx* ctx);

  // The engine ends the request from here on (forward or pause): the hold lets go.
  void handOff();
  Hold* hold_ = nullptr;

  // Held for the whole request: the gate and what `finish` needs.
  GateRef gate_;
  const config::ServerSetup* server_ = nullptr;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point upstreamStart_{};
  std::vector<Identifiers> identifiers_;  // kept with the pooled context to reuse its storage

  // The rest of the request once its limits passed.
  http::Exchange* exchange_ = nullptr;
  const config::RouteName* routeName_ = nullptr;
  const GatewayInfo* info_ = nullptr;
  const config::HeaderRule* headerRule_ = nullptr;
  // The shared store's questions for the current stage and their limiters; the answer.
  Stage stage_ = Stage::None;
  std::vector<usage::SharedQuery> queries_;
  std::vector<const LimiterSetup*> querySetups_;
  std::vector<const LimiterSetup*> applicable_;
  bool storeReached_ = false;
  int storeRefusedAt_ = -1;
  // A token whose kid the keys lacked waits, once, for the fetch it set off.
  const auth::KeySource* keySource_ = nullptr;
  std::uint64_t keyWaitTicket_ = 0;
  bool keysWaited_ = false;
  std::uint64_t balanceKey_ = 0;  // set for servers whose pool hashes requests
  const config::ForwardPolicy* forwardPolicy_ = nullptr;  // the route's, when it has one
  const EdgePolicies* edge_ = nullptr;                     // the route's, when it has any
  LimitReport limits_;  // what the limiters said, for the rate-limit fields
  ResponseCompressor compressor_;  // prepared for routes with a compression rule
};

RequestCtx* acquireRequestCtx(accesslog::PooledEvent* pe);
void releaseRequestCtx(RequestCtx* ctx);

// True for 1 to 128 bytes of ASCII letters, digits, "-", "_" and ".".
bool saneClientRequestID(std::string_view value);

// The error handler of every reverse proxy of a gate.
void proxyErrorHandler(http::ResponseWriter& w, const http::Request& r, const http::ProxyError& err);

RequestOutcome buildOutcome(const RequestCtx& ctx, const config::RouteSetup* route, const config::ServerSetup* server);

class GatewayService {
 public:
  // Handles one request on `gate`, which stays referenced until the request finishes.
  void ProxyHandler(http::Exchange& exchange, GateRef gate);
  void finish(Gate& gate, RequestCtx* ctx, const config::RouteSetup* route, const config::ServerSetup* server,
              std::chrono::steady_clock::time_point start);
  // The stages after the route is known; each either ends the request, forwards it or
  // pauses it for the shared store.
  void authenticateAndLimit(RequestCtx* ctx);
  // The edge policies met before auth and limits, in this order; each returns false when
  // it has answered the request (and ended it).
  // The route's IP access rule: 403 "FORBIDDEN" for an address it refuses.
  bool admitByAddress(RequestCtx* ctx);
  // The route's CORS rule: a preflight is answered here, allowed or not.
  bool answerPreflight(RequestCtx* ctx);
  // The route's MaxRequestBodyBytes: a declared length above it is answered 413; a body of
  // unknown length is counted by the forward (requestBodyLimit).
  bool admitBodySize(RequestCtx* ctx);
  void forwardToUpstream(RequestCtx* ctx);
  // Continues a request whose stage the shared store has decided.
  void resumeAfterStore(RequestCtx* ctx);
  // 429 for the limiter that refused; `why` is its decision (Retry-After for a rate limit).
  void refuseByLimit(RequestCtx* ctx, const LimiterSetup* refusing, const usage::Decision& why);
  // Pauses a request whose token named a kid the keys lack until the fetch that set off
  // ends; false when there is none to wait for.
  bool awaitKeys(RequestCtx& ctx, const config::AuthMethod& method);
  // Answers a request whose token `method` refused (`failure` says why; none when the
  // credentials only lacked claims or a token), logs the reason at debug and counts it.
  void refuseToken(RequestCtx* ctx, const config::AuthMethod& method, const config::Finding* failure);
  // finish() for a request that holds its gate.
  void endRequest(RequestCtx* ctx);
  // The shared store's questions: every applicable limiter for `key`.
  static void addQueries(RequestCtx& ctx, std::string_view key);
  // Asks the store and pauses the exchange; false when there is nothing to ask.
  bool askStore(RequestCtx& ctx, RequestCtx::Stage stage);

 private:
  friend GatewayService& GetGatewayService();
  GatewayService() = default;
  LiveCfgService& liveCfg = GetLiveCfgService();
};

GatewayService& GetGatewayService();

// Milliseconds with microsecond resolution, truncated.
double elapsedMs(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now);

}  // namespace velquor::pipeline
