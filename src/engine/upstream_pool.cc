#include "engine/upstream_pool.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "engine/http2_client.h"
#include "engine/tls.h"
#include "http/url.h"
#include "upstream/registry.h"

namespace velquor::engine {
namespace {
using namespace std::chrono_literals;
constexpr auto kIdleSweepInterval = 15s;

// True when an idle connection still looks usable: nothing to read and not closed.
bool stillOpen(UpstreamConn& c) {
  char b;
  ssize_t n = ::recv(c.stream.lowest().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n > 0) return false;  // unsolicited bytes: the peer is closing or broken
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void setKeepAlive(tcp::socket& s, std::chrono::seconds every) {
  int fd = s.native_handle();
  int one = 1, secs = static_cast<int>(every.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Whether bytes the exchange did not read are left on the connection: the upstream sent
// more than its answer, and what follows must never be taken for the next one.
bool hasUnreadBytes(UpstreamConn& conn) {
  if (conn.buffer.size() > 0) return true;
  auto* tls = conn.stream.tls();
  if (!tls) return false;
  // Decrypted and not yet taken, or records read from the socket and not yet decrypted.
  SSL* ssl = tls->native_handle();
  return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

}  // namespace

struct UpstreamTransport::WorkerPool : std::enable_shared_from_this<WorkerPool> {
  explicit WorkerPool(asio::any_io_executor ex) : executor(ex), sweeper(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer sweeper;
  bool sweeping = false;
  std::deque<std::unique_ptr<UpstreamConn>> idle;  // oldest first
  std::vector<std::shared_ptr<Http2Upstream>> multiplexed;
  // Endpoints an HTTP/2 connection is being dialled to; the timer wakes the requests
  // waiting for any of them.
  std::vector<std::string> http2Dialing;
  asio::steady_timer http2Dialed{executor, std::chrono::steady_clock::time_point::max()};

  bool dialling(const std::string& key) const {
    return std::find(http2Dialing.begin(), http2Dialing.end(), key) != http2Dialing.end();
  }

  void sweep(std::chrono::seconds idleTimeout) {
    auto now = std::chrono::steady_clock::now();
    while (!idle.empty() && now - idle.front()->idleSince >= idleTimeout) {
      idle.front()->stream.close();
      idle.pop_front();
    }
  }

  void armSweeper(std::chrono::seconds idleTimeout) {
    if (sweeping) return;
    sweeping = true;
    sweeper.expires_after(kIdleSweepInterval);
    sweeper.async_wait([weak = weak_from_this(), idleTimeout](error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->sweeping = false;
      self->sweep(idleTimeout);
      if (!self->idle.empty()) self->armSweeper(idleTimeout);
    });
  }
};

UpstreamTransport::UpstreamTransport(const http::TransportOptions& options) : options_(options), pools_(kMaxWorkers + 1) {
  if (options_.tls) {
    if (auto made = makeClientTlsContext(*options_.tls)) tls_ = std::move(*made);
    else configError_ = made.error();
  }
}

UpstreamTransport::~UpstreamTransport() {
  // Each pool's sockets and timer belong to its worker's event loop: let them go there.
  for (auto& p : pools_) {
    if (!p) continue;
    auto ex = p->executor;
    asio::post(ex, [pool = std::move(p)] {
      pool->sweeper.cancel();
      for (auto& c : pool->idle) c->stream.close();
      for (auto& m : pool->multiplexed) m->close();
    });
  }
}

UpstreamTransport::WorkerPool& UpstreamTransport::poolFor(const asio::any_io_executor& executor) {
  int w = currentWorkerIndex();
  std::size_t slot = w < 0 ? pools_.size() - 1 : static_cast<std::size_t>(w);
  if (slot >= pools_.size()) slot = pools_.size() - 1;
  auto& p = pools_[slot];
  // Created by the worker that uses it; only that worker ever touches the slot.
  if (!p) p = std::make_shared<WorkerPool>(executor);
  return *p;
}

std::unique_ptr<UpstreamConn> UpstreamTransport::takeIdle(const asio::any_io_executor& executor,
                                                          const upstream::Endpoint& endpoint) {
  auto& p = poolFor(executor);
  // Most recently used first: it is the one most likely still open.
  for (;;) {
    auto it = std::find_if(p.idle.rbegin(), p.idle.rend(), [&](const auto& c) { return c->key == endpoint.key; });
    if (it == p.idle.rend()) return nullptr;
    auto conn = std::move(*it);
    p.idle.erase(std::next(it).base());
    const auto idleFor = std::chrono::steady_clock::now() - conn->idleSince;
    // Checked every time, though it costs a system call: bytes that came while it was idle
    // (however recently) would be read as the next request's answer. A connection closed
    // after the check fails its request, which is retried on a fresh one when it can be.
    if (idleFor < options_.idleConnTimeout && stillOpen(*conn)) {
      conn->reused = true;
      return conn;
    }
    conn->stream.close();
  }
}

std::shared_ptr<Http2Upstream> UpstreamTransport::takeHttp2(const upstream::Endpoint& endpoint) {
  int w = currentWorkerIndex();
  std::size_t slot = w < 0 ? pools_.size() - 1 : std::min(static_cast<std::size_t>(w), pools_.size() - 1);
  auto& p = pools_[slot];
  if (!p || p->multiplexed.empty()) return nullptr;
  std::erase_if(p->multiplexed, [](const auto& m) { return m->dead(); });
  for (auto& m : p->multiplexed)
    if (m->key() == endpoint.key && m->usable() && m->endpointListed()) return m;
  return nullptr;
}

awaitable<std::shared_ptr<Http2Upstream>> UpstreamTransport::joinHttp2Dial(const upstream::Endpoint& endpoint) {
  if (!speaksHttp2_.load(std::memory_order_relaxed)) co_return nullptr;
  auto& p = poolFor(co_await asio::this_coro::executor);
  // Woken all at once when a dial ends; the expiry never passes.
  while (p.dialling(endpoint.key)) co_await p.http2Dialed.async_wait(kTuple);
  co_return takeHttp2(endpoint);
}

std::shared_ptr<Http2Upstream> UpstreamTransport::adoptHttp2(std::unique_ptr<UpstreamConn> conn) {
  auto& p = poolFor(conn->stream.get_executor());
  auto upstream = std::make_shared<Http2Upstream>(std::move(conn), options_.idleConnTimeout);
  upstream->start();
  std::erase_if(p.multiplexed, [](const auto& m) { return m->dead(); });
  p.multiplexed.push_back(upstream);
  return upstream;
}

awaitable<base::Result<std::unique_ptr<UpstreamConn>, DialFailure>> UpstreamTransport::dial(
    const std::string& scheme, const upstream::Endpoint& endpoint, const std::string& tlsName, bool allowHttp2,
    std::optional<std::chrono::steady_clock::duration> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto failed = [](std::string message, bool timedOut = false, bool overloaded = false) {
    return base::failWith(DialFailure{std::move(message), timedOut, overloaded});
  };
  if (scheme == "https" && !tls_)
    co_return failed("tls: " + (configError_.empty() ? std::string("no TLS settings") : configError_));
  if (open_->load(std::memory_order_relaxed) >= options_.maxConnsPerHost)
    co_return failed("dial tcp " + endpoint.key + ": too many connections to the upstream", false, true);

  // The first dial of a worker towards an endpoint of an upstream known to speak HTTP/2 is
  // the one the worker's other requests to that endpoint wait for.
  struct DialMark {
    WorkerPool* pool = nullptr;
    const std::string* key = nullptr;
    ~DialMark() {
      if (!pool) return;
      std::erase(pool->http2Dialing, *key);
      pool->http2Dialed.cancel();
    }
  } mark;
  if (scheme == "https" && allowHttp2 && options_.attemptHttp2 && speaksHttp2_.load(std::memory_order_relaxed)) {
    auto& p = poolFor(ex);
    if (!p.dialling(endpoint.key)) {
      p.http2Dialing.push_back(endpoint.key);
      mark.pool = &p;
      mark.key = &endpoint.key;
    }
  }

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port,
                                                        tcp::resolver::numeric_service, kTuple);
  if (rec) co_return failed("dial tcp: lookup " + endpoint.host + ": " + rec.message());
  // Shared with the time limit's handler: a forward that is cancelled destroys this frame,
  // and an expiry already queued by then must not reach into it. `live` is the socket the
  // connection is on: this one, then the TLS stream's; the frame's end unhooks it.
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& e) : socket(e) {}
    tcp::socket socket;
    tcp::socket* live = &socket;
    bool timedOut = false;
  };
  auto attempt = std::make_shared<Attempt>(ex);
  struct Unhook {
    Attempt& attempt;
    ~Unhook() { attempt.live = nullptr; }
  } unhook{*attempt};
  auto cutOff = [attempt](error_code ec) {
    if (ec || !attempt->live) return;
    attempt->timedOut = true;
    error_code ignored;
    attempt->live->close(ignored);
  };
  // Connecting and the TLS handshake each take at most the connect timeout, and together
  // no longer than the caller's limit.
  const auto limitDue = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  auto phaseDue = [&] { return std::min(limitDue, std::chrono::steady_clock::now() + options_.connectTimeout); };
  tcp::socket& socket = attempt->socket;
  asio::steady_timer timeout(ex, phaseDue());
  timeout.async_wait(cutOff);
  auto [cec, connected] = co_await asio::async_connect(socket, results, kTuple);
  timeout.cancel();
  if (cec || attempt->timedOut)
    co_return failed("dial tcp " + endpoint.key + ": " +
                         (attempt->timedOut ? std::string("i/o timeout") : "connect: " + cec.message()),
                     attempt->timedOut);
  setKeepAlive(socket, options_.tcpKeepAlive);

  std::unique_ptr<UpstreamConn> conn;
  if (scheme == "https") {
    conn = std::make_unique<UpstreamConn>(AnyStream(std::move(socket), *tls_));
    attempt->live = &conn->stream.lowest();
    const bool verify = !(options_.tls && options_.tls->insecureSkipVerify);
    if (!prepareClientTls(conn->stream.tls()->native_handle(), tlsName, verify))
      co_return failed("tls: cannot set up verification for " + tlsName);
    if (allowHttp2 && options_.attemptHttp2) offerHttp2(conn->stream.tls()->native_handle());
    timeout.expires_at(phaseDue());
    timeout.async_wait(cutOff);
    auto [hec] = co_await conn->stream.tls()->async_handshake(ssl::stream_base::client, kTuple);
    timeout.cancel();
    if (attempt->timedOut) {
      conn->stream.close();
      co_return failed("tls handshake with " + endpoint.key + ": i/o timeout", true);
    }
    if (hec) {
      std::string detail = hec.message();
      if (long v = SSL_get_verify_result(conn->stream.tls()->native_handle()); v != X509_V_OK)
        detail = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
      conn->stream.close();
      co_return failed("remote error: " + detail);
    }
    if (allowHttp2 && options_.attemptHttp2) {
      conn->http2 = tlsChoseHttp2(conn->stream.tls()->native_handle());
      speaksHttp2_.store(conn->http2, std::memory_order_relaxed);
    }
  } else {
    conn = std::make_unique<UpstreamConn>(AnyStream(std::move(socket)));
  }
  conn->key = endpoint.key;
  conn->endpoint = endpoint.state;
  open_->fetch_add(1, std::memory_order_relaxed);
  conn->openCount = open_;
  co_return conn;
}

void UpstreamTransport::release(std::unique_ptr<UpstreamConn> conn) {
  auto& p = poolFor(conn->stream.get_executor());
  if (static_cast<int>(p.idle.size()) >= options_.maxIdleConnsPerHost ||
      (conn->endpoint && conn->endpoint->retired.load(std::memory_order_relaxed)) || hasUnreadBytes(*conn)) {
    conn->stream.close();
    return;
  }
  conn->idleSince = std::chrono::steady_clock::now();
  conn->reused = false;
  // An idle connection keeps no read buffer (it holds nothing); the next exchange takes one.
  conn->buffer.shrink_to_fit();
  p.idle.push_back(std::move(conn));
  p.armSweeper(options_.idleConnTimeout);
}

void UpstreamTransport::discard(std::unique_ptr<UpstreamConn> conn) {
  if (conn) conn->stream.close();
}

http::TransportFactory& transportFactory() {
  struct Factory final : http::TransportFactory {
    std::shared_ptr<UpstreamTransport> newTransport(const http::TransportOptions& options) override {
      return std::make_shared<UpstreamTransport>(options);
    }
    // Without a checker every endpoint counts as healthy.
    std::shared_ptr<upstream::Pool> newPool(const std::string& server, const std::string& origin,
                                            const config::PoolSettings& settings,
                                            const std::shared_ptr<UpstreamTransport>&) override {
      config::PoolSettings unchecked = settings;
      unchecked.healthCheck.reset();
      return upstream::buildPool(server, origin, unchecked, nullptr, kMaxWorkers + 1);
    }
  };
  static Factory factory;
  return factory;
}
}  // namespace velquor::engine
