#include "pipeline/request_flow.h"

#include <charconv>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "auth/key_source.h"
#include "auth/refusal.h"
#include "pipeline/client_ip.h"
#include "pipeline/path_mapping.h"
#include "pipeline/route_match.h"
#include "pipeline/trace_context.h"

namespace velquor::pipeline {

bool saneClientRequestID(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (unsigned char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

// ---- GatewayService ----

GatewayService& GetGatewayService() {
  static GatewayService* service = new GatewayService;
  return *service;
}

void GatewayService::finish(Gate& gate, RequestCtx* ctx, const config::RouteSetup* route, const config::ServerSetup* server,
                            std::chrono::steady_clock::time_point start) {
  auto& event = *ctx->Event;
  event.ResponseStatus = ctx->sw.status();
  event.LatencyMs = elapsedMs(start, std::chrono::steady_clock::now());
  if (!gate.testing()) {
    if (auto* recorder = GetRecorder()) {
      auto outcome = buildOutcome(*ctx, route, server);
      outcome.Generation = gate.recorderGeneration();
      recorder->Record(outcome);
    }
  }
  auto* pe = ctx->pe;
  releaseRequestCtx(ctx);
  // Testing traffic is never access-logged; on the live gate its policy keeps or drops.
  if (gate.testing())
    accesslog::releasePooledEvent(pe);
  else
    gate.serverEventsManager().RegistryEvent(pe, route, server);
}

void GatewayService::ProxyHandler(http::Exchange& exchange, GateRef gate) {
  const auto start = std::chrono::steady_clock::now();
  http::Request& request = exchange.request();
  RequestCtx* ctx = acquireRequestCtx(accesslog::acquirePooledEvent());
  // From here on every way out ends in exactly one finish: endRequest below, the engine's
  // forwardEnded or abandon, or the hold when a throw leaves the flow.
  RequestCtx::Hold hold(ctx);
  ctx->gate_ = std::move(gate);
  ctx->start_ = start;
  ctx->begin(exchange.writer(), request);

  if (RouteHasDotSegment(request.path)) {
    ctx->reject(400, "BAD REQUEST");
    endRequest(ctx);
    return;
  }
  auto match = ctx->gate_->GetRoute(request.path);
  if (!match) {
    ctx->reject(404, "API NOT FOUND");
    endRequest(ctx);
    return;
  }
  const auto& cfg = ctx->gate_->cfg();
  const config::RouteSetup& route = *match.route;
  const config::ServerSetup* server = liveCfg.GetServerSetupByRoute(cfg, route);
  const GatewayInfo* info = ctx->gate_->GetGatewayInfo(route.TargetServer);
  if (!info) {
    ctx->reject(502, "API UNAVAILABLE");
    ctx->route = &route;
    ctx->server_ = server;
    endRequest(ctx);
    return;
  }
  const config::HeaderRule& headerRule = liveCfg.GetHeadersRule(cfg, route);
  ctx->route = &route;
  auto& event = *ctx->Event;
  event.PathPattern = route.PathPattern;
  event.RouteMatched = *match.name;
  event.RequestSizeBytes = request.contentLength;
  event.UpstreamService = route.TargetServer;
  if (auto rid = request.header.get("X-Request-Id"); saneClientRequestID(rid)) event.RequestID = rid;

  ctx->server_ = server;
  ctx->exchange_ = &exchange;
  ctx->routeName_ = match.name;
  ctx->forwardPolicy_ = match.policy;
  ctx->info_ = info;
  ctx->headerRule_ = &headerRule;
  if ((ctx->edge_ = match.edge)) {
    if (!admitByAddress(ctx) || !answerPreflight(ctx) || !admitBodySize(ctx)) return;
  }

  if (ctx->gate_->sharedStore()) {
    // One round trip for the caller IP and, without an auth method, the client
    // identifiers: they are known now, and asked in the same order as below.
    ctx->applicable_.clear();
    ctx->gate_->AppendLimiters(server, route, ctx->applicable_);
    ctx->queries_.clear();
    ctx->querySetups_.clear();
    addQueries(*ctx, event.CallerIP);
    if (!liveCfg.GetAuthMethod(cfg, route)) {
      GetCallerIdentificationService().GetClientIdentifiers(event, request, liveCfg.GetClientIdRules(cfg, route),
                                                            ctx->identifiers_);
      for (const auto& id : ctx->identifiers_)
        if (id.Mode != "IP" && !id.Value.empty()) addQueries(*ctx, id.Value);
    }
    if (askStore(*ctx, RequestCtx::Stage::LimitsBeforeAuth)) return;
    authenticateAndLimit(ctx);
    return;
  }
  if (auto decision = ctx->gate_->Allow(server, *match.name, route, event.CallerIP, &ctx->limits_);
      !decision.allowed) {
    refuseByLimit(ctx, decision.refusing, decision.decision);
    return;
  }
  authenticateAndLimit(ctx);
}

void GatewayService::authenticateAndLimit(RequestCtx* ctx) {
  auto& event = *ctx->Event;
  http::Request& request = *ctx->r;
  const auto& cfg = ctx->gate_->cfg();
  const config::RouteSetup& route = *ctx->route;
  const bool shared = ctx->gate_->sharedStore() != nullptr;
  if (const config::AuthMethod* method = liveCfg.GetAuthMethod(cfg, route)) {
    // Only the route's own binding is named in the event, not one inherited from above.
    event.AuthMethod = route.binding.AuthMethod;
    auto result = ctx->gate_->auth().Authenticate(*method, request);
    if (!result || !result->Authenticated) {
      if (!result && result.error().Is(auth::ErrUnknownKeyId) && awaitKeys(*ctx, *method)) return;
      refuseToken(ctx, *method, result ? nullptr : &result.error());
      return;
    }
    if (result->IdClaim) event.CallerID = std::move(*result->IdClaim);
    if (event.CallerID.empty()) event.CallerID = credentialFingerprint(auth::GetCredentialValue(*method, request));
    if (shared) {
      ctx->queries_.clear();
      ctx->querySetups_.clear();
      addQueries(*ctx, event.CallerID);
      if (askStore(*ctx, RequestCtx::Stage::LimitsAfterAuth)) return;
    } else if (auto decision = ctx->gate_->Allow(ctx->server_, *ctx->routeName_, route, event.CallerID, &ctx->limits_);
               !decision.allowed) {
      refuseByLimit(ctx, decision.refusing, decision.decision);
      return;
    }
  } else if (!shared) {
    // Without an auth method, every client identifier with a value is a caller key.
    auto& identifiers = ctx->identifiers_;
    GetCallerIdentificationService().GetClientIdentifiers(event, request, liveCfg.GetClientIdRules(cfg, route),
                                                          identifiers);
    for (const auto& id : identifiers) {
      // The caller IP was limited above.
      if (id.Mode == "IP" || id.Value.empty()) continue;
      if (auto decision = ctx->gate_->Allow(ctx->server_, *ctx->routeName_, route, id.Value, &ctx->limits_);
          !decision.allowed) {
        refuseByLimit(ctx, decision.refusing, decision.decision);
        return;
      }
    }
  }
  forwardToUpstream(ctx);
}

void GatewayService::refuseToken(RequestCtx* ctx, const config::AuthMethod& method, const config::Finding* failure) {
  const http::Request& request = *ctx->r;
  auth::Refusal why = failure                                             ? auth::refusalOf(*failure)
                      : auth::GetCredentialValue(method, request).empty() ? auth::Refusal::missing
                                                                          : auth::Refusal::no_claims;
  auth::countRefusal(why);
  if (auto logger = log::GetLog("Request"); logger.enabled(log::Level::Debug)) {
    std::string_view name;
    for (const auto& [n, m] : ctx->gate_->cfg().AuthMethods)
      if (&m == &method) name = n;
    // The finding says what was wrong with the token without quoting it.
    ctx->logger().debug("token refused", {{"auth_method", name},
                                          {"route", *ctx->routeName_},
                                          {"reason", auth::refusalName(why)},
                                          {"detail", failure ? std::string_view(failure->message) : std::string_view()}});
  }
  if (why == auth::Refusal::keys_unavailable) {
    // The caller did nothing wrong: the keys to judge the token by are not there yet.
    ctx->reject(503, "AUTH KEYS UNAVAILABLE");
  } else {
    if (method.Mode == "Bearer") {
      // RFC 6750: no error code for a request that carried no token.
      ctx->sw.header().set("WWW-Authenticate",
                           why == auth::Refusal::missing ? "Bearer" : "Bearer error=\"invalid_token\"");
    }
    ctx->reject(401, "Unauthorized");
  }
  endRequest(ctx);
}

namespace {

// Where a hashing pool places the request: by the client IP, the caller ID or a header's
// value. A request without the caller ID or the header is placed by its client IP.
std::uint64_t balanceKeyOf(const config::HashSource& on, const accesslog::RequestEvent& event,
                           const http::Request& request) {
  std::string_view text = event.CallerIP;
  if (on.kind == config::HashSource::Kind::CallerID && !event.CallerID.empty()) text = event.CallerID;
  if (on.kind == config::HashSource::Kind::Header)
    if (auto value = request.header.get(on.header); !value.empty()) text = value;
  return XXH3_64bits(text.data(), text.size());
}

}  // namespace

void GatewayService::forwardToUpstream(RequestCtx* ctx) {
  http::Request& request = *ctx->r;
  // Read before the header rule may remove the header it hashes.
  if (const auto& hashOn = ctx->info_->HashOn) ctx->balanceKey_ = balanceKeyOf(*hashOn, *ctx->Event, request);
  if (ctx->edge_ && ctx->edge_->compression)
    ctx->compressor_.prepare(*ctx->edge_->compression, request, ctx->Event->VelquorRequestID);
  ctx->prepareUpstreamRequest(request, *ctx->headerRule_);
  ctx->target = &ctx->info_->URL;

  rewriteRoutePath(*ctx->route, request.path);

  // Testing traffic moves no gauge.
  if (!ctx->gate_->testing())
    if (auto* recorder = GetRecorder()) recorder->InFlight(ctx->gate_->recorderGeneration(), ctx->server_, +1);
  ctx->upstreamStart_ = std::chrono::steady_clock::now();
  ctx->exchange_->forward(ctx->info_->ProxyFor(ctx->headerRule_->PreserveHost), ctx->sw, *ctx);
  ctx->handOff();
}

void GatewayService::resumeAfterStore(RequestCtx* ctx) {
  const auto stage = std::exchange(ctx->stage_, RequestCtx::Stage::None);
  if (!ctx->storeReached_) {
    if (!usage::SharedStoreFailOpen()) {
      ctx->reject(503, "USAGE STORE UNAVAILABLE");
      endRequest(ctx);
      return;
    }
    // Fail-open: allowed without the store (the store counts and reports the failure).
  } else if (ctx->storeRefusedAt_ >= 0) {
    const LimiterSetup* refusing = ctx->querySetups_[static_cast<std::size_t>(ctx->storeRefusedAt_)];
    // The refusal was noted when the store's answer came, unless the answer lacked its state.
    const auto& noted = ctx->limits_;
    refuseByLimit(ctx, refusing,
                  noted.setup == refusing && !noted.decision.allowed ? noted.decision : usage::Decision{false});
    return;
  }
  if (stage == RequestCtx::Stage::LimitsBeforeAuth) authenticateAndLimit(ctx);
  else forwardToUpstream(ctx);
}

void GatewayService::endRequest(RequestCtx* ctx) {
  // The context gives up its reference when released: hold the gate until finish is done.
  auto gate = std::move(ctx->gate_);
  finish(*gate, ctx, ctx->route, ctx->server_, ctx->start_);
}

void GatewayService::refuseByLimit(RequestCtx* ctx, const LimiterSetup* refusing, const usage::Decision& why) {
  ctx->limitReason = limitReason(refusing);
  // A rate limit says when the request would pass; a quota never starts over by itself.
  if (refusing && !refusing->isQuota() && why.retryAfter.count() > 0) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, usage::CeilSeconds(why.retryAfter)).ptr;
    ctx->sw.header().setCanonical("Retry-After", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  ctx->reject(429, "Too many requests");
  endRequest(ctx);
}

void GatewayService::addQueries(RequestCtx& ctx, std::string_view key) {
  for (const LimiterSetup* setup : ctx.applicable_) {
    ctx.queries_.push_back(setup->query(key));
    ctx.querySetups_.push_back(setup);
  }
}

bool GatewayService::awaitKeys(RequestCtx& ctx, const config::AuthMethod& method) {
  if (ctx.keysWaited_) return false;
  const auth::KeySource* source = ctx.gate_->auth().KeySourceFor(method);
  if (source == nullptr) return false;
  // The wake is posted to this worker, so it cannot arrive before the pause below.
  auto ticket = source->wakeAfterRefresh(ctx.exchange_->remoteWaker());
  if (!ticket) return false;  // no fetch on its way: another one ran moments ago
  ctx.keysWaited_ = true;
  ctx.keySource_ = source;
  ctx.keyWaitTicket_ = *ticket;
  ctx.stage_ = RequestCtx::Stage::KeysRefresh;
  ctx.exchange_->pause(ctx);
  ctx.handOff();
  return true;
}

bool GatewayService::askStore(RequestCtx& ctx, RequestCtx::Stage stage) {
  if (ctx.queries_.empty()) return false;
  ctx.stage_ = stage;
  ctx.storeReached_ = false;
  ctx.storeRefusedAt_ = -1;
  ctx.exchange_->pause(ctx);
  ctx.handOff();
  try {
    ctx.gate_->sharedStore()->ask(ctx.queries_, ctx);
  } catch (const std::exception& e) {
    // Asked off a worker or out of memory: the store could not decide.
    ctx.logger().error("usage store failed", {{"error", e.what()}});
    ctx.exchange_->wake();
  }
  return true;
}

// ---- RequestCtx: waiting for the shared store ----

void RequestCtx::decided(bool reached, int refusedAt, std::span<const usage::SharedState> states) noexcept {
  storeReached_ = reached;
  storeRefusedAt_ = refusedAt;
  if (reached) {
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < states.size() && i < querySetups_.size(); ++i) {
      querySetups_[i]->sharedView->record(queries_[i].key, states[i].value, now);
      limits_.note(*querySetups_[i], querySetups_[i]->sharedDecision(states[i].value, static_cast<int>(i) != refusedAt));
    }
  }
  exchange_->wake();
}

void RequestCtx::resume(http::Exchange&) {
  Hold hold(this);
  if (stage_ == Stage::KeysRefresh) {
    // Judged again with the keys the fetch brought; a second miss is refused.
    stage_ = Stage::None;
    GetGatewayService().authenticateAndLimit(this);
    return;
  }
  GetGatewayService().resumeAfterStore(this);
}

void RequestCtx::abandon() noexcept {
  if (stage_ == Stage::None) return;
  if (stage_ == Stage::KeysRefresh) keySource_->cancelWake(keyWaitTicket_);
  else gate_->sharedStore()->forget(*this);
  stage_ = Stage::None;
  Event->ErrorReason = "CLIENT CANCELED";
  // Recorded as a client that went away during a forward is: nothing is written to it.
  sw.status_ = 502;
  GetGatewayService().endRequest(this);
}

}  // namespace velquor::pipeline
