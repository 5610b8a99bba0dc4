// The forward: one loop for every upstream protocol. Each attempt takes an upstream
// exchange (a stream of a shared HTTP/2 connection, or an HTTP/1.1 connection from the
// pool or newly dialled), sends the request through it while the answer comes back, and
// either passes the answer on or fails in a way the caller can retry or report.

#include <optional>
#include <random>

#include "config/forward_policy.h"
#include "engine/http1_upstream.h"
#include "engine/http2_client.h"
#include "engine/client_side.h"
#include "engine/engine_writer.h"
#include "engine/forward.h"
#include "engine/relay_buffer.h"
#include "engine/upstream_pool.h"
#include "http/exchange.h"
#include "http/reverse_proxy.h"
#include "http/url.h"
#include "upstream/pool.h"

namespace velquor::engine {
namespace {

// Interim (1xx) answers passed on before the final one; an upstream sending more is broken.
constexpr int kMaxInterimResponses = 16;

using Clock = std::chrono::steady_clock;

// The deadlines of one forward: the route's Timeout until the answer's head, each
// attempt's PerTryTimeout, and the IdleTimeout (no byte either way) throughout. When one
// passes, the attempt under way is aborted as if its upstream had broken off, and the
// forward asks which one passed. One timer, re-armed lazily: moving bytes only notes the
// time.
class ForwardDeadlines : public std::enable_shared_from_this<ForwardDeadlines> {
 public:
  enum class Passed { none, timeout, perTry, idle };

  ForwardDeadlines(ClientSide& client, const config::ForwardPolicy& policy, Clock::time_point arrival)
      : client_(client), timer_(client.executor()) {
    if (policy.timeout) routeDue_ = arrival + std::chrono::duration_cast<Clock::duration>(*policy.timeout);
    if (policy.retries.perTryTimeout) perTry_ = std::chrono::duration_cast<Clock::duration>(*policy.retries.perTryTimeout);
    if (policy.idleTimeout) idle_ = std::chrono::duration_cast<Clock::duration>(*policy.idleTimeout);
  }
  ~ForwardDeadlines() { timer_.cancel(); }

  // An attempt starts: its head is due by the route's deadline or its own, whichever is first.
  void startAttempt() {
    const auto now = Clock::now();
    passed_ = Passed::none;
    lastActivity_ = now;
    headDue_ = routeDue_;
    headDueIsRoute_ = true;
    if (perTry_ && now + *perTry_ < headDue_) {
      headDue_ = now + *perTry_;
      headDueIsRoute_ = false;
    }
    waitingForHead_ = true;
    arm();
  }
  // The head arrived: only the idle timeout applies from here on.
  void headArrived() {
    waitingForHead_ = false;
    if (!idle_) timer_.cancel();
  }
  // A byte moved one way or the other.
  void touch() {
    if (idle_) lastActivity_ = Clock::now();
  }
  // The attempt is over (whatever the reason): nothing more to watch until the next.
  void endAttempt() {
    waitingForHead_ = false;
    timer_.cancel();
  }
  Passed passed() const { return passed_; }
  // The route's deadline has passed.
  bool overdue() const { return Clock::now() >= routeDue_; }
  // How long a connection may take to be made (nullopt: as long as the transport allows).
  std::optional<Clock::duration> dialLimit() const {
    const auto due = std::min(routeDue_, perTry_ ? Clock::now() + *perTry_ : Clock::time_point::max());
    if (due == Clock::time_point::max()) return std::nullopt;
    return std::max<Clock::duration>(due - Clock::now(), Clock::duration::zero());
  }

 private:
  void arm() {
    auto due = waitingForHead_ ? headDue_ : Clock::time_point::max();
    if (idle_) due = std::min(due, lastActivity_ + *idle_);
    if (due == Clock::time_point::max()) return;
    timer_.expires_at(due);
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fire();
    });
  }
  void fire() {
    const auto now = Clock::now();
    if (waitingForHead_ && now >= headDue_) {
      passed_ = headDueIsRoute_ ? Passed::timeout : Passed::perTry;
    } else if (idle_ && now >= lastActivity_ + *idle_) {
      passed_ = Passed::idle;
    } else {
      return arm();  // bytes moved meanwhile
    }
    if (client_.attempt) client_.attempt->abort();
  }

  ClientSide& client_;
  asio::steady_timer timer_;
  Clock::time_point routeDue_ = Clock::time_point::max();
  std::optional<Clock::duration> perTry_;
  std::optional<Clock::duration> idle_;
  Clock::time_point headDue_ = Clock::time_point::max();
  bool headDueIsRoute_ = true;
  bool waitingForHead_ = false;
  Clock::time_point lastActivity_{};
  Passed passed_ = Passed::none;
};

// The request body kept for a retry, up to kMaxReplayedBody bytes; a longer body cannot
// be sent again.
struct ReplayBody {
  std::string kept;
  bool tooLarge = false;

  void keep(std::string_view bytes) {
    if (tooLarge) return;
    if (kept.size() + bytes.size() > config::kMaxReplayedBody) {
      tooLarge = true;
      std::string().swap(kept);
      return;
    }
    kept.append(bytes);
  }
};

// Decides whether a failed attempt is made again: the route's retry policy, the server's
// retry budget, and what already happened (an answer begun, a body too long to replay).
class Retrier {
 public:
  Retrier(const config::RetryPolicy& policy, upstream::Pool& pool, bool grpc, const ReplayBody& replay,
          const ForwardDeadlines* deadlines)
      : policy_(policy), pool_(pool), grpc_(grpc), replay_(replay), deadlines_(deadlines) {}
  ~Retrier() {
    if (retrying_) pool_.endRetrying();
  }
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Whether the attempt that failed for `reason` is made again; counts the retry when so.
  bool shouldRetry(upstream::RetryReason reason) {
    using upstream::RetryReason;
    if (retries_ >= policy_.attempts) return false;
    const bool byStatus =
        reason == RetryReason::status502 || reason == RetryReason::status503 || reason == RetryReason::status504;
    if (reason != RetryReason::perTryTimeout && !(policy_.conditions & conditionOf(reason))) return false;
    // A gRPC call is made again only when the upstream sent no answer head.
    if (grpc_ && byStatus) return false;
    if (replay_.tooLarge) {
      skipped_ = "body_too_large";
      return false;
    }
    if (deadlines_ && deadlines_->overdue()) return false;
    if (!retrying_) {
      if (!pool_.beginRetrying()) {
        skipped_ = "budget_exhausted";
        return false;
      }
      retrying_ = true;
    }
    ++retries_;
    skipped_ = {};
    pool_.countRetry(reason);
    return true;
  }
  // The wait before the next attempt: full jitter over the base doubled per retry, capped.
  Clock::duration backoff() const {
    thread_local std::minstd_rand random{std::random_device{}()};
    auto ceiling = policy_.backoffBase;
    for (int i = 1; i < retries_ && ceiling < policy_.backoffMax; ++i) ceiling *= 2;
    ceiling = std::min(ceiling, policy_.backoffMax);
    const auto ticks = std::uniform_int_distribution<std::int64_t>(0, ceiling.count())(random);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ticks));
  }
  int retries() const { return retries_; }
  // Why a retry that the policy asked for was not made; empty when none was refused.
  std::string_view skipped() const { return skipped_; }

 private:
  static std::uint8_t conditionOf(upstream::RetryReason reason) {
    switch (reason) {
      case upstream::RetryReason::connectFailure: return config::kRetryConnectFailure;
      case upstream::RetryReason::reset: return config::kRetryReset;
      case upstream::RetryReason::refusedStream: return config::kRetryRefusedStream;
      case upstream::RetryReason::status502: return config::kRetry502;
      case upstream::RetryReason::status503: return config::kRetry503;
      case upstream::RetryReason::status504: return config::kRetry504;
      case upstream::RetryReason::perTryTimeout: return 0;
    }
    return 0;
  }

  const config::RetryPolicy& policy_;
  upstream::Pool& pool_;
  const bool grpc_;
  const ReplayBody& replay_;
  const ForwardDeadlines* deadlines_;
  int retries_ = 0;
  bool retrying_ = false;  // counted in the server's retry budget
  std::string_view skipped_;
};

// The request body counted against the forward's limit (ForwardDone::requestBodyLimit),
// over every attempt: a retry sends again only what was counted already.
struct BodyCount {
  std::uint64_t limit = 0;
  std::uint64_t read = 0;
  bool passed = false;
  // Counts `n` more bytes read from the client; false once they run past the limit.
  bool take(std::size_t n) {
    read += n;
    passed = read > limit;
    return !passed;
  }
};

// What the two sides of an attempt share.
struct Relay {
  int status = 0;             // the final status passed on
  bool upstreamBroke = false;  // the upstream's body broke off after the head
  bool bodySent = false;     // a body byte went to the upstream
  bool done = false;         // the body relay has ended
  bool stop = false;         // the answer side needs no more of the body
  error_code clientError;    // reading the client's body failed
  bool waitingForHead = false;
  ForwardDeadlines* deadlines = nullptr;  // the route's, when it sets any
  ReplayBody* replay = nullptr;           // kept for a retry, when the route retries
  Retrier* retrier = nullptr;             // asked about a final head of 502, 503 or 504
  BodyCount* bodyCount = nullptr;         // the request's body limit, when it has one
  bool interimSent = false;               // an interim head went to the client
  http::BodyTransform* transform = nullptr;  // offered by the handler (compression), when it has one
  // Watches an HTTP/1.1 client whose request is all sent while the head is awaited.
  std::optional<ClientWatch> watch;

  bool overLimit() const { return bodyCount && bodyCount->passed; }
  void watchClient(ClientSide& client) {
    auto* h1 = client.http1();
    if (h1 && waitingForHead && done && !watch && !clientError && !overLimit()) {
      watch.emplace(*h1);
      watch->enlist();
    }
  }
};

// Streams the client's request body to the upstream until it ends, the upstream takes no
// more or the answer side stops it.
awaitable<void> relayBody(ClientSide& client, UpstreamExchange& up, Relay& relay) {
  struct Done {
    ClientSide& client;
    Relay& relay;
    ~Done() {
      relay.done = true;
      relay.watchClient(client);
    }
  } done{client, relay};
  // A retry sends again what the client sent so far.
  if (relay.replay && !relay.replay->kept.empty()) {
    relay.bodySent = true;
    if (co_await up.sendBody(relay.replay->kept)) co_return;
  }
  RelayBuffer chunk;
  while (!client.bodyDone() && !relay.stop) {
    std::size_t got = 0;
    if (auto ec = co_await client.readBody(chunk.data(), chunk.size(), got)) {
      if (relay.stop) co_return;
      // The upstream never sees the end of this request: the attempt ends with it.
      relay.clientError = ec;
      up.abort();
      co_return;
    }
    if (got == 0 || relay.stop) continue;
    // Past the limit nothing more goes up, these bytes included, and the upstream never
    // sees the request end.
    if (relay.bodyCount && !relay.bodyCount->take(got)) {
      up.abort();
      co_return;
    }
    relay.bodySent = true;
    if (relay.deadlines) relay.deadlines->touch();
    if (relay.replay) relay.replay->keep(std::string_view(chunk.data(), got));
    // An upstream that takes no more has answered or failed: the answer side tells which.
    if (co_await up.sendBody(std::string_view(chunk.data(), got))) co_return;
  }
  if (!relay.stop) co_await up.endBody();
}

// How the answer side of an attempt ended.
enum class Answer {
  relayed,   // head and body passed on
  upgraded,  // 101 passed on: the connection switches protocols
  cut,       // broken off after the head had gone out: the client can only be cut off
  none,      // no final head was passed on (`failure` says why)
  retry,     // a final head that the route retries, not passed on
};

// Passes the upstream's answer on: interim heads as they come, then the final head and the
// body. Whichever way it ends, the body relay is told to stop, so that the two end together.
awaitable<Answer> relayAnswer(ClientSide& client, UpstreamExchange& up, http::ResponseWriter& w, Relay& relay,
                              bool upgrade, std::string& failure) {
  struct StopRelay {
    ClientSide& client;
    UpstreamExchange& up;
    Relay& relay;
    ~StopRelay() {
      relay.waitingForHead = false;
      if (relay.done || relay.stop) return;
      relay.stop = true;
      client.stopBodyRead();
      up.stopBody();
    }
  } stopRelay{client, up, relay};
  http::Request& in = client.request;

  // Interim heads are passed on as they come; then the final head.
  relay.waitingForHead = !upgrade;
  relay.watchClient(client);
  UpstreamHead head;
  for (int interims = 0;; ++interims) {
    if (interims > kMaxInterimResponses) {
      failure = "read response: too many interim responses";
      break;
    }
    auto read = co_await up.readHead();
    if (!read) {
      failure = std::move(read).error();
      head = UpstreamHead{};
      break;
    }
    head = *read;
    // The parsers take any three digits; a code below 100 is neither interim nor final.
    if (head.status < 100) {
      failure = "read response: invalid status code " + std::to_string(head.status);
      head = UpstreamHead{};
      break;
    }
    if (head.status >= 200 || head.status == 101) break;
    if (head.status == 100) continue;
    queueInterimResponse(w, *head.fields, head.status);
    relay.interimSent = true;
    if (auto fec = co_await client.flushResponse()) {
      in.canceled = true;
      failure = "client went away";
      head.status = 0;
      break;
    }
  }
  relay.waitingForHead = false;
  if (relay.deadlines && head.status >= 200) relay.deadlines->headArrived();
  if (relay.watch) {
    co_await relay.watch->stop();
    if (relay.watch->clientGone()) in.canceled = true;
  }
  if (in.canceled) {
    failure = "context canceled";
    co_return Answer::none;
  }
  if (head.status < 200 && head.status != 101) co_return Answer::none;
  if (head.status == 101 && !client.http1()) {
    failure = "upstream switched protocols on an HTTP/2 request";
    co_return Answer::none;
  }
  // A 502, 503 or 504 that the route retries is not passed on: nothing of it reached the
  // client, so another endpoint may still answer.
  if (relay.retrier && !relay.interimSent && (head.status == 502 || head.status == 503 || head.status == 504) &&
      relay.retrier->shouldRetry(head.status == 502   ? upstream::RetryReason::status502
                                 : head.status == 503 ? upstream::RetryReason::status503
                                                      : upstream::RetryReason::status504)) {
    co_return Answer::retry;
  }

  if (!relay.done) client.closeAfterAnswer();
  relay.status = head.status;
  // A body that the handler transforms has no length the head could say.
  std::optional<uint64_t> contentLength = head.contentLength;
  http::BodyTransform* transform = nullptr;
  if (relay.transform && head.status != 101 && !head.complete &&
      relay.transform->begin(head.status, client.forward.responseHeader, contentLength)) {
    transform = relay.transform;
    contentLength.reset();
  }
  const EngineWriter::Framing framing = passResponseHead(client, w, head.status, contentLength, head.complete);
  if (head.status == 101) co_return Answer::upgraded;
  if (framing == EngineWriter::Framing::CloseDelimited) client.keepAlive = false;

  // The head goes out with the first bytes when they are already here, else at once so that
  // a slow stream (server-sent events) shows its head early.
  if (!up.bodyDone() && !up.bodyWaiting()) {
    if (auto fec = co_await client.flushResponse()) co_return Answer::cut;
  }
  RelayBuffer chunk;
  bool transformEnded = false;
  while (!up.bodyDone()) {
    std::size_t got = 0;
    // The upstream broke off mid-body: the client cannot be told, only cut off.
    if (auto ec = co_await up.readBody(chunk.data(), chunk.size(), got)) {
      relay.upstreamBroke = true;
      co_await client.flushResponse();
      co_return Answer::cut;
    }
    if (got == 0) continue;
    if (relay.deadlines) relay.deadlines->touch();
    std::string_view piece(chunk.data(), got);
    if (transform) {
      // Flushed at every read from the upstream, so that a streamed answer arrives piece by
      // piece. (Bytes waiting in the connection's buffer say nothing: they may be framing.)
      const auto step = up.bodyDone() ? http::BodyTransform::Step::finish : http::BodyTransform::Step::flush;
      auto out = transform->transform(piece, step);
      if (!out) {
        co_await client.flushResponse();
        co_return Answer::cut;
      }
      transformEnded = step == http::BodyTransform::Step::finish;
      piece = *out;
      if (piece.empty()) {
        up.bodyTaken(got);
        continue;
      }
    }
    // Bytes for an answer that allows no body are dropped, as it carries none.
    if (auto written = w.write(piece); !written) {
      up.bodyTaken(got);
      continue;
    }
    if (auto fec = co_await client.flushResponse()) co_return Answer::cut;
    up.bodyTaken(got);
  }
  if (transform && !transformEnded) {
    auto out = transform->transform({}, http::BodyTransform::Step::finish);
    if (!out) {
      co_await client.flushResponse();
      co_return Answer::cut;
    }
    if (!out->empty() && w.write(*out)) {
      if (auto fec = co_await client.flushResponse()) co_return Answer::cut;
    }
  }
  client.finishResponse(forwardableTrailers(client.forward.responseTrailers));
  co_return Answer::relayed;
}

// The attempt's upstream: a stream of a shared HTTP/2 connection when the upstream speaks
// it, else an HTTP/1.1 connection (idle or dialled; a dial that settles on HTTP/2 makes a
// shared connection of it). A protocol switch needs a connection of its own.
struct Attempt {
  std::optional<Http1UpstreamExchange> http1;
  // On the heap: it is large, and the forward's frame stays small enough for Asio to recycle.
  std::unique_ptr<Http2UpstreamExchange> http2;
  UpstreamExchange* get() { return http2 ? static_cast<UpstreamExchange*>(http2.get()) : http1 ? &*http1 : nullptr; }
};

// The server's host name as TLS checks it, from "host[:port]".
std::string tlsNameOf(const std::string& host) {
  http::Url u;
  u.host = host;
  return u.hostname();
}

// `idleTried`: the worker's idle HTTP/1.1 connections were looked at already.
awaitable<void> takeUpstream(ClientSide& client, UpstreamTransport& transport, const upstream::Endpoint& endpoint,
                             bool upgrade, bool freshConnection, bool idleTried, Attempt& attempt,
                             std::optional<DialFailure>& failure, std::optional<Clock::duration> dialLimit) {
  const http::OutboundRequest& out = client.forward.out;
  std::shared_ptr<Http2Upstream> multiplexed;
  // Only an upstream that chose HTTP/2 has a connection to share: the HTTP/1.1 path pays
  // one atomic load for it.
  if (!upgrade && !freshConnection && transport.speaksHttp2()) {
    multiplexed = transport.takeHttp2(endpoint);
    if (!multiplexed) multiplexed = co_await transport.joinHttp2Dial(endpoint);
  }
  if (!multiplexed) {
    std::unique_ptr<UpstreamConn> conn;
    if (!idleTried) conn = transport.takeIdle(client.executor(), endpoint);
    if (!conn) {
      auto dialled = co_await transport.dial(out.scheme, endpoint, tlsNameOf(out.host), !upgrade, dialLimit);
      if (!dialled) {
        failure = std::move(dialled.error());
        co_return;
      }
      conn = std::move(*dialled);
    }
    if (!conn->http2) {
      attempt.http1.emplace(client, transport, std::move(conn));
      co_return;
    }
    multiplexed = transport.adoptHttp2(std::move(conn));
  }
  attempt.http2 = std::make_unique<Http2UpstreamExchange>(client, std::move(multiplexed));
}

awaitable<void> sleepFor(asio::any_io_executor executor, Clock::duration wait) {
  if (wait.count() <= 0) co_return;
  asio::steady_timer timer(executor, wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// How an attempt that passed its answer on went for the endpoint: 502, 503 and 504 are
// the endpoint's failures.
upstream::Outcome outcomeOf(int status) {
  return status == 502 || status == 503 || status == 504 ? upstream::Outcome::badStatus : upstream::Outcome::success;
}

}  // namespace

awaitable<bool> runForward(ClientSide& client, const http::ReverseProxy& proxy, http::ResponseWriter& w,
                           http::ForwardDone* done) {
  UpstreamTransport& transport = proxy.transport();
  upstream::Pool& pool = proxy.pool();
  const std::uint64_t balanceKey =
      done && pool.settings().balancing == config::Balancing::Hash ? done->balanceKey() : 0;
  const int worker = currentWorkerIndex();
  const std::size_t workerSlot = worker < 0 ? kMaxWorkers : static_cast<std::size_t>(worker);
  http::Request& in = client.request;
  const bool upgrade = prepareOutbound(client, proxy);
  http::BodyTransform* const transform = done ? done->bodyTransform() : nullptr;

  auto fail = [&](const std::string& message, bool malformedRequest = false, bool timedOut = false,
                  bool overloaded = false, bool bodyTooLarge = false) {
    http::ProxyError err{in.canceled, message, malformedRequest, timedOut, overloaded, bodyTooLarge};
    // The rest of the body stays unread: the connection closes after the answer.
    if (!client.bodyDone()) client.closeAfterAnswer();
    proxy.handleError(w, in, err);
  };
  // The server's overload limits: above one the request never reaches the upstream.
  const config::PoolSettings& limits = pool.settings();
  // Releases what a request was admitted to. Set its fields in place: a temporary would
  // release on its own destruction.
  struct Admitted {
    upstream::Pool* pool = nullptr;
    upstream::OverloadLimit which{};
    ~Admitted() {
      if (pool) pool->release(which);
    }
  } inFlight;
  if (limits.maxRequests) {
    if (!pool.admit(upstream::OverloadLimit::maxRequests, *limits.maxRequests)) {
      fail("the upstream has MaxRequests requests in flight", false, false, true);
      co_return true;
    }
    inFlight.which = upstream::OverloadLimit::maxRequests;
    inFlight.pool = &pool;
  }
  // The route's deadlines, when it sets any; a route without them costs nothing here.
  const config::ForwardPolicy* policy = done ? done->forwardPolicy() : nullptr;
  std::shared_ptr<ForwardDeadlines> deadlines;
  if (policy && (policy->timeout || policy->idleTimeout || policy->retries.perTryTimeout)) {
    deadlines = std::make_shared<ForwardDeadlines>(client, *policy, done->arrival());
    if (policy->idleTimeout) client.stallTimeout = std::chrono::duration_cast<Clock::duration>(*policy->idleTimeout);
  }
  auto timedOut = [&](std::string_view what) {
    fail(std::string(what) + " within the route's " +
             (deadlines->passed() == ForwardDeadlines::Passed::idle      ? "IdleTimeout"
              : deadlines->passed() == ForwardDeadlines::Passed::perTry ? "PerTryTimeout"
                                                                        : "Timeout"),
         false, true);
  };

  // Retries, when the route makes them and the method may be repeated.
  const config::RetryPolicy* retryPolicy =
      policy && policy->retries.attempts > 0 && policy->retries.allowsMethod(in.method) ? &policy->retries : nullptr;
  std::optional<ReplayBody> replay;
  std::optional<Retrier> retrier;
  if (retryPolicy) {
    replay.emplace();
    if (in.contentLength > static_cast<int64_t>(config::kMaxReplayedBody)) replay->tooLarge = true;
    const bool grpc = in.header.get("Content-Type").starts_with("application/grpc");
    retrier.emplace(*retryPolicy, pool, grpc, *replay, deadlines.get());
  }
  // Tells the request how many attempts it took and, when a retry was refused, why.
  struct Report {
    http::ForwardDone* done;
    const std::optional<Retrier>& retrier;
    ~Report() {
      if (done && retrier && (retrier->retries() > 0 || !retrier->skipped().empty()))
        done->attemptsMade(retrier->retries() + 1, retrier->skipped());
    }
  } report{done, retrier};
  // The request's body limit, when it has one; a request without costs nothing here.
  std::optional<BodyCount> bodyCount;
  if (done)
    if (auto limit = done->requestBodyLimit()) bodyCount.emplace(BodyCount{*limit});

  upstream::Tried tried;  // the endpoints of the failed attempts
  bool freshConnection = false;
  for (int attemptNumber = 0;; ++attemptNumber) {
    // Finished below with what the attempt showed of the endpoint; an attempt that ends
    // any other way (the client went away, a throw) says nothing against it.
    if (deadlines && deadlines->overdue()) {
      fail("no answer head within the route's Timeout", false, true);
      co_return true;
    }
    upstream::Lease lease = pool.pick(balanceKey, workerSlot, tried);
    if (!lease) {
      fail("no upstream endpoint");
      co_return true;
    }
    if (deadlines) deadlines->startAttempt();
    const upstream::Endpoint& endpoint = lease.endpoint();
    if (done) done->servedBy(endpoint.state->address);
    Attempt attempt;
    std::string failure;
    // The common case, an idle HTTP/1.1 connection of this worker, costs no coroutine.
    const bool idleFirst = !transport.speaksHttp2() && !freshConnection;
    if (idleFirst) {
      if (auto idle = transport.takeIdle(client.executor(), endpoint)) attempt.http1.emplace(client, transport, std::move(idle));
    }
    if (!attempt.get()) {
      // Waiting for a connection: counted against MaxPendingRequests while it lasts.
      Admitted pending;
      if (limits.maxPendingRequests) {
        if (!pool.admit(upstream::OverloadLimit::maxPendingRequests, *limits.maxPendingRequests)) {
          lease.finish(upstream::Outcome::abandoned);
          fail("the upstream has MaxPendingRequests requests waiting for a connection", false, false, true);
          co_return true;
        }
        pending.which = upstream::OverloadLimit::maxPendingRequests;
        pending.pool = &pool;
      }
      std::optional<DialFailure> dialFailure;
      // Computed apart: g++ 12 mishandles a conditional's temporary in a co_await's arguments.
      std::optional<Clock::duration> dialLimit;
      if (deadlines) dialLimit = deadlines->dialLimit();
      co_await takeUpstream(client, transport, endpoint, upgrade, freshConnection, idleFirst, attempt, dialFailure,
                            dialLimit);
      if (dialFailure && dialFailure->overloaded && limits.maxConnections) {
        lease.finish(upstream::Outcome::abandoned);
        pool.countOverloaded(upstream::OverloadLimit::maxConnections);
        fail("the upstream has MaxConnections connections open", false, false, true);
        co_return true;
      }
      if (dialFailure) {
        tried.add(lease);
        lease.finish(in.canceled         ? upstream::Outcome::abandoned
                     : dialFailure->timedOut ? upstream::Outcome::timeout
                                             : upstream::Outcome::connectFailure);
        const auto passed = deadlines ? deadlines->passed() : ForwardDeadlines::Passed::none;
        if (!in.canceled && retrier && passed != ForwardDeadlines::Passed::timeout &&
            retrier->shouldRetry(passed == ForwardDeadlines::Passed::perTry ? upstream::RetryReason::perTryTimeout
                                                                            : upstream::RetryReason::connectFailure)) {
          const auto wait = retrier->backoff();
          co_await sleepFor(client.executor(), wait);
          continue;
        }
        // A connection cut short by the route's deadline is the route's timeout.
        if (dialFailure->timedOut && passed != ForwardDeadlines::Passed::none && !in.canceled)
          timedOut("no connection");
        else
          fail(dialFailure->message);
        co_return true;
      }
    }
    UpstreamExchange* up = attempt.get();
    client.attempt = up;
    struct Unlink {
      ClientSide& client;
      ForwardDeadlines* deadlines;
      ~Unlink() {
        client.attempt = nullptr;
        if (deadlines) deadlines->endAttempt();
      }
    } unlink{client, deadlines.get()};
    if (deadlines && deadlines->passed() != ForwardDeadlines::Passed::none) up->abort();  // passed while connecting
    // The attempt's end: from here on nothing (a client that goes away) reaches it.
    auto end = [&](bool clean) {
      client.attempt = nullptr;
      up->finish(clean);
    };
    if (in.canceled) {  // the client went away while the connection was made
      fail("context canceled");
      co_return true;
    }
    const bool withBody = !client.bodyDone() || (replay && !replay->kept.empty());
    if (withBody) client.resumeBodyRead();  // a retried attempt reads again what is left
    if (client.expectContinue && withBody) {
      client.expectContinue = false;
      if (auto ec = co_await client.sendContinue()) {
        in.canceled = true;
        fail("client went away: " + ec.message());
        co_return true;
      }
    }

    Relay relay;
    relay.done = !withBody;
    relay.deadlines = deadlines.get();
    if (replay) relay.replay = &*replay;
    if (retrier) relay.retrier = &*retrier;
    if (bodyCount) relay.bodyCount = &*bodyCount;
    relay.transform = transform;
    Answer answer = Answer::none;
    if (auto started = co_await up->start(withBody); !started) failure = started.error();
    if (failure.empty()) {
      if (withBody) {
        // The body goes up while the answer comes down; both have ended when this returns,
        // also when one of them throws (the other is then cancelled).
        using namespace asio::experimental::awaitable_operators;
        answer = co_await (relayAnswer(client, *up, w, relay, upgrade, failure) && relayBody(client, *up, relay));
      } else {
        answer = co_await relayAnswer(client, *up, w, relay, upgrade, failure);
      }
    }

    if (answer == Answer::relayed) {
      end(true);
      lease.finish(outcomeOf(relay.status));
      co_return true;
    }
    if (answer == Answer::cut) {
      end(false);
      const bool idle = deadlines && deadlines->passed() == ForwardDeadlines::Passed::idle;
      if (relay.overLimit()) done->bodyLimitPassed();
      // An upstream that broke off because its request was abandoned is not to blame.
      lease.finish(idle ? upstream::Outcome::timeout
                   : relay.upstreamBroke && !relay.overLimit() ? upstream::Outcome::reset
                                                                : upstream::Outcome::abandoned);
      co_return false;
    }
    if (answer == Answer::upgraded) {
      lease.finish(upstream::Outcome::success);
      auto fec = co_await client.flushResponse();
      client.keepAlive = false;
      if (!fec) co_await tunnel(*client.http1(), attempt.http1->connection());
      end(false);
      co_return true;
    }
    end(false);
    if (relay.overLimit()) {
      // Nothing of the answer reached the client, which is told why.
      done->bodyLimitPassed();
      fail("request body larger than the limit of " + std::to_string(bodyCount->limit) + " bytes", false, false,
           false, true);
      co_return true;
    }
    if (answer == Answer::retry) {  // the retry was decided when the head came
      tried.add(lease);
      lease.finish(upstream::Outcome::badStatus);
      const auto wait = retrier->backoff();
      co_await sleepFor(client.executor(), wait);
      continue;
    }
    if (relay.clientError) {
      client.keepAlive = false;
      const bool malformed = isProtocolError(relay.clientError);
      if (!malformed) in.canceled = true;
      fail("reading request body: " + relay.clientError.message(), malformed);
      co_return true;
    }
    const auto passed = deadlines ? deadlines->passed() : ForwardDeadlines::Passed::none;
    if (passed != ForwardDeadlines::Passed::none && !in.canceled) {
      tried.add(lease);
      lease.finish(upstream::Outcome::timeout);
      if (passed == ForwardDeadlines::Passed::perTry && !relay.interimSent && retrier &&
          retrier->shouldRetry(upstream::RetryReason::perTryTimeout)) {
        const auto wait = retrier->backoff();
        co_await sleepFor(client.executor(), wait);
        continue;
      }
      timedOut("no answer head");
      co_return true;
    }
    // Nothing reached the upstream's handler: once more, on a new connection when the
    // upstream refused a stream.
    if (attemptNumber == 0 && up->unprocessed() && !relay.bodySent && !in.canceled) {
      freshConnection = attempt.http2 != nullptr;
      continue;  // a stale connection says nothing against its endpoint
    }
    if (!in.canceled) {
      tried.add(lease);
      lease.finish(upstream::Outcome::reset);
      const auto reason = attempt.http2 && up->unprocessed() ? upstream::RetryReason::refusedStream
                                                             : upstream::RetryReason::reset;
      if (!relay.interimSent && retrier && retrier->shouldRetry(reason)) {
        freshConnection = reason == upstream::RetryReason::refusedStream;
        const auto wait = retrier->backoff();
        co_await sleepFor(client.executor(), wait);
        continue;
      }
    }
    fail(in.canceled ? "context canceled" : failure);
    co_return true;
  }
}

}  // namespace velquor::engine
