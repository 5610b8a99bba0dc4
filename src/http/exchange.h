// The contract between the HTTP engine and whoever handles requests.
//
// The engine calls Handler::serve() on the connection's worker thread with one Exchange.
// serve() is synchronous: it either answers through exchange.writer() (a local reply, sent
// once serve() returns) or hands the exchange to a reverse proxy with forward(); the engine
// then streams the request to the upstream and the answer back through the given writer,
// and finally calls ForwardDone::forwardEnded(). All of this happens on the same thread.
//
// A handler that must wait for something outside the engine (a shared usage store)
// pauses instead: serve() returns after Exchange::pause(), the engine waits, and once the
// awaited work calls Exchange::wake() the engine runs Pause::resume() on the same thread,
// which answers, forwards or pauses again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "http/body_transform.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace velquor::config {
struct ForwardPolicy;
}  // namespace velquor::config

namespace velquor::http {

class ReverseProxy;
class Exchange;

// Told once how a forward ended. `returned` is false when the exchange was aborted after
// the response had begun (upstream body failure, client gone mid-body): the engine then
// closes the client connection without a further answer.
class ForwardDone {
 public:
  virtual ~ForwardDone() = default;
  virtual void forwardEnded(bool returned) noexcept = 0;
  // Where a hashing pool places this request (same key, same endpoint).
  virtual std::uint64_t balanceKey() const noexcept { return 0; }
  // The endpoint ("host:port") an attempt went to; the last call names the one that served.
  virtual void servedBy(std::string_view endpoint) noexcept {}
  // The route's timeouts and retries; nullptr when it sets none.
  virtual const config::ForwardPolicy* forwardPolicy() const noexcept { return nullptr; }
  // When the request arrived: the route's Timeout counts from here.
  virtual std::chrono::steady_clock::time_point arrival() const noexcept { return {}; }
  // The forward took `attempts` attempts (retries after the first); `notRetried` says why a
  // retry the route asked for was not made ("body_too_large", "budget_exhausted"), or is empty.
  virtual void attemptsMade(int attempts, std::string_view notRetried) noexcept {}
  // The most request body bytes the forward passes on; nullopt: no limit. (A declared length
  // above it is the handler's to refuse before it forwards; this catches the bodies whose
  // length is only known at their end: chunked, or an HTTP/2 stream without one.) A body
  // that runs past it is never passed on whole: the upstream's request is abandoned (its
  // connection closed or its stream reset) with no more than the limit sent, the client's
  // connection is not reused, and bodyLimitPassed() is told. Then the error handler hears
  // ProxyError::bodyTooLarge, or, when the answer has begun, the client is cut off.
  virtual std::optional<std::uint64_t> requestBodyLimit() const noexcept { return std::nullopt; }
  virtual void bodyLimitPassed() noexcept {}
  // What the answer's body goes through on its way to the client (compression); nullptr
  // passes it as the upstream sends it. Asked once per forward, before the first attempt.
  virtual BodyTransform* bodyTransform() noexcept { return nullptr; }
};

// The rest of a paused handler.
class Pause {
 public:
  virtual ~Pause() = default;
  virtual void resume(Exchange& exchange) = 0;
  // The exchange ends while paused (its connection is torn down): resume() will not run,
  // and whatever would call wake() must be detached before this returns.
  virtual void abandon() noexcept = 0;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Request& request() = 0;
  virtual ResponseWriter& writer() = 0;
  // Forwards the request through `proxy`; `w` must be writer() or wrap it. May be called once.
  virtual void forward(const ReverseProxy& proxy, ResponseWriter& w, ForwardDone& done) = 0;
  // Called by serve() or resume(): the engine neither answers nor forwards when it returns,
  // but waits for wake() and then calls `next.resume()`.
  virtual void pause(Pause& next) = 0;
  // Ends the wait of pause(); on the exchange's worker thread, also from inside serve().
  virtual void wake() = 0;
  // A wake() for another thread to call: it wakes the exchange on its own worker thread, and
  // does nothing once the exchange has ended. Empty when the exchange cannot be woken so.
  // Called on the exchange's worker thread.
  virtual std::function<void()> remoteWaker() { return {}; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void serve(Exchange& exchange) = 0;
  // How many body bytes the engine reads into Request::body before serve(); 0 leaves the
  // body in the connection (to be forwarded). A larger body is answered 413 by the engine.
  virtual std::size_t bodyLimit(const Request&) const { return 0; }
};

}  // namespace velquor::http
