// The HTTP/1.1 server: a listener per worker, and a session per client connection that
// reads requests, hands them to the handler and writes the answers.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/client_side.h"
#include "engine/due_list.h"
#include "engine/http_head.h"
#include "engine/signal.h"
#include "engine/tls.h"
#include "engine/upstream_pool.h"
#include "http/server.h"

namespace velquor::engine {

class ServerImpl;
class Http2Connection;

// One client connection. Lives on one worker; every member is touched only there.
struct Session final : std::enable_shared_from_this<Session>, DueListEntry {
  Session(ServerImpl& s, AnyStream st, unsigned w) : server(s), stream(std::move(st)), timer(stream.get_executor()), worker(w) {}

  ServerImpl& server;
  AnyStream stream;
  asio::steady_timer timer;
  unsigned worker;
  bool idle = true;          // waiting for a request (see drain)
  bool closing = false;      // finish the running exchange, then close
  std::list<Session*>::iterator self;
  ClientSide* exchange = nullptr;  // the exchange running on this connection, if any
  Http2Connection* http2 = nullptr;  // set while the connection speaks HTTP/2
  std::string peer;                  // "host:port" of the client, formatted once
  // A keep-alive connection idle for a while is parked: its serving coroutine and read
  // buffer go, and a one-byte peek waits for the next request.
  bool parking = false;
  char peekByte = 0;
  // Answered and ended on our side, the connection reads and drops what the client still
  // sends (see ServerImpl::lingerClose).
  bool lingering = false;

  // Stops taking requests: an idle connection closes now, a busy one after its exchanges.
  void drain();
  // Closes the connection, and the upstream connections of running forwards with it.
  void abort();
  // Idle long enough: an HTTP/1.1 connection's pending read is cut so that it parks; an
  // HTTP/2 connection gives back its buffers.
  void becameDue() override;

  // The connection closes when `deadline` passes. Moving the deadline costs no timer
  // operation: the timer wakes at its old expiry and waits again for the rest, and is only
  // re-armed when the deadline comes closer.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerExpiry = std::chrono::steady_clock::time_point::max();
  bool timerWaiting = false;

  void armTimer(std::chrono::milliseconds d) {
    deadline = std::chrono::steady_clock::now() + d;
    if (!timerWaiting || deadline < timerExpiry) waitTimer();
  }
  void disarmTimer() { deadline = std::chrono::steady_clock::time_point::max(); }
  // "host:port" of the client, for diagnostics.
  std::string remoteAddress() {
    error_code ec;
    auto peer = stream.lowest().remote_endpoint(ec);
    if (ec) return "unknown";
    return formatEndpoint(peer);
  }
  void stopTimer() {
    deadline = std::chrono::steady_clock::time_point::max();
    if (timerWaiting) timer.cancel();
  }
  void waitTimer() {
    timerWaiting = true;
    timerExpiry = deadline;
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this(), expiry = deadline](error_code ec) {
      auto s = weak.lock();
      if (!s || ec || s->timerExpiry != expiry) return;  // superseded by a closer deadline
      s->timerWaiting = false;
      if (s->deadline == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= s->deadline) {
        s->stream.close();
        return;
      }
      s->waitTimer();
    });
  }
};

// Exchange handed to the handler for one request.
class ExchangeImpl final : public http::Exchange {
 public:
  ExchangeImpl(http::Request& r, http::ResponseWriter& w) : request_(r), writer_(w) {}
  // An exchange torn down while paused tells the handler, which detaches its wait; one torn
  // down with its forward asked for but not ended (a throw, a stopped worker) tells the
  // handler that the forward ended. Either way the handler hears of the end exactly once.
  ~ExchangeImpl() override {
    if (remote_) *remote_ = nullptr;
    if (paused_) paused_->abandon();
    endForward(false);
  }
  ExchangeImpl(const ExchangeImpl&) = delete;
  ExchangeImpl& operator=(const ExchangeImpl&) = delete;

  http::Request& request() override { return request_; }
  http::ResponseWriter& writer() override { return writer_; }
  void forward(const http::ReverseProxy& proxy, http::ResponseWriter& w, http::ForwardDone& done) override {
    proxy_ = &proxy;
    forwardWriter_ = &w;
    done_ = &done;
  }
  void pause(http::Pause& next) override {
    paused_ = &next;
    woken_ = false;
  }
  void wake() override {
    woken_ = true;
    if (wakeUp_) wakeUp_->notify();
  }
  std::function<void()> remoteWaker() override {
    asio::io_context* worker = currentWorkerContext();
    if (worker == nullptr) return {};
    // The exchange is only ever looked at on its worker: there it is woken, and there it
    // clears this pointer when it ends.
    if (!remote_) remote_ = std::make_shared<ExchangeImpl*>(this);
    return [remote = remote_, worker] {
      asio::post(*worker, [remote] {
        if (*remote) (*remote)->wake();
      });
    };
  }
  // Tells the handler how the forward ended; only the first call counts.
  void endForward(bool returned) noexcept {
    if (auto* done = std::exchange(done_, nullptr)) done->forwardEnded(returned);
  }
  const http::ReverseProxy* proxy() const { return proxy_; }
  http::ResponseWriter* forwardWriter() const { return forwardWriter_; }
  http::ForwardDone* forwardDone() const { return done_; }

  // Runs the handler; when it paused, waitOutPauses() must follow before anything else.
  void serveWith(http::Handler& handler) { handler.serve(*this); }
  bool paused() const { return paused_ != nullptr; }
  // Waits for each wake() and resumes the handler until it no longer pauses. Only paused
  // exchanges pay for this coroutine.
  awaitable<void> waitOutPauses();

 private:
  http::Request& request_;
  http::ResponseWriter& writer_;
  const http::ReverseProxy* proxy_ = nullptr;
  http::ResponseWriter* forwardWriter_ = nullptr;
  http::ForwardDone* done_ = nullptr;
  http::Pause* paused_ = nullptr;
  bool woken_ = false;
  Signal* wakeUp_ = nullptr;
  std::shared_ptr<ExchangeImpl*> remote_;  // made by the first remoteWaker()
};

// How serveExchange ended.
enum class Served {
  answered,      // the answer is written to the writer (HTTP/1.1: still to be flushed)
  refused,       // the engine refused the request itself (413, 400): the connection or stream ends
  clientFailed,  // the client's side failed while its body was read
  cut,           // aborted after the answer had begun: the client can only be cut off
};

// One exchange of either protocol, once its head is read: the body the handler asked for
// (413 past its limit, "100 Continue" first when expected), the handler, its pauses, the
// forward it asked for, and the local answer.
awaitable<Served> serveExchange(ClientSide& client, ClientWriter& writer, http::Handler& handler,
                                std::string_view peer);

// How reading a request body ended.
enum class BodyRead { complete, tooLarge, malformed, connectionFailed };
// Reads the rest of the request body, appending it to `out` (or discarding it when `out` is
// null), up to `limit` bytes.
awaitable<BodyRead> readWholeBody(ClientSide& client, std::size_t limit, std::string* out);

struct WorkerSessions {
  std::list<Session*> sessions;  // touched by the worker's own thread only
  // Connections given to the worker: raised by whichever worker accepted one, lowered by the
  // owner when it ends. Written once per connection, never per request.
  alignas(64) std::atomic<int> assigned{0};
};

class ServerImpl final : public http::Server {
 public:
  ServerImpl(Workers& workers, ListenerOptions options, http::Handler& handler)
      : workers_(workers), options_(std::move(options)), handler_(handler), perWorker_(workers.size()) {
    if (options_.certificate) tlsContext_ = makeServerTlsContext(options_.certificate, options_.http2);
  }

  ~ServerImpl() override {
    // Acceptors belong to the workers' event loops; the owner stops the workers (or shuts
    // the server down) before destroying it.
  }

  base::Status listen() override;
  bool shutdown(std::chrono::steady_clock::time_point deadline) override;
  std::string boundAddress() const override { return bound_; }

  awaitable<void> acceptLoop(tcp::acceptor& acceptor, unsigned worker);
  // Serves an accepted connection on `worker` or on the worker with the fewest connections.
  void placeSession(tcp::socket socket, unsigned worker);
  void startSession(tcp::socket socket, unsigned worker);
  // Serves a connection from its handshake (or, `resumed`, from its parked state) until it
  // closes or parks.
  awaitable<void> runSession(std::shared_ptr<Session> s, bool resumed = false);
  // Whether the connection parked (idle) rather than ended.
  awaitable<bool> serveRequests(Session& s, bool first);
  // Waits, frameless and bufferless, for a parked connection's next request.
  void waitParked(std::shared_ptr<Session> s);
  void endSession(Session& s);
  // Lists the connection among the worker's idle ones (see Session::becameDue), or takes it off.
  void listIdle(Session& s);
  void delistIdle(Session& s);
  awaitable<void> serveHttp2(Session& s);
  awaitable<bool> serveOne(Session& s, ReadBuffer& buffer);
  // Ends our side of a connection whose answer is written while the client may still be
  // sending its request body, and reads and drops that body for a while before closing.
  awaitable<void> lingerClose(Session& s);

  void registerSession(Session& s) {
    auto& list = perWorker_[s.worker].sessions;
    s.self = list.insert(list.end(), &s);
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  void unregisterSession(Session& s) {
    perWorker_[s.worker].sessions.erase(s.self);
    perWorker_[s.worker].assigned.fetch_sub(1, std::memory_order_relaxed);
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(drainMutex_);
      drainCv_.notify_all();
    }
  }
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  const ListenerOptions& options() const { return options_; }

 private:
  Workers& workers_;
  ListenerOptions options_;
  http::Handler& handler_;
  std::shared_ptr<ssl::context> tlsContext_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<unsigned> acceptorWorker_;
  tcp protocol_ = tcp::v4();
  std::vector<WorkerSessions> perWorker_;
  std::string bound_;
  std::atomic<long> live_{0};
  std::atomic<bool> draining_{false};
  std::mutex drainMutex_;
  std::condition_variable drainCv_;
};

}  // namespace velquor::engine
