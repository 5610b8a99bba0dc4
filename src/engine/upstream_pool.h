// Connection pools towards upstream servers: one Transport per server, one idle list per
// worker so that reuse takes no lock. Connections are kept by endpoint ("host:port" of the
// server's pool); the server's own host names it in Host and TLS.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "base/status.h"
#include "engine/engine_internal.h"
#include "http/reverse_proxy.h"
#include "upstream/endpoint_set.h"

namespace velquor::engine {

struct UpstreamConn {
  explicit UpstreamConn(AnyStream s) : stream(std::move(s)) {}
  ~UpstreamConn() {
    if (openCount) openCount->fetch_sub(1, std::memory_order_relaxed);
  }
  AnyStream stream;
  std::shared_ptr<std::atomic<int>> openCount;  // the transport's count of open connections
  ReadBuffer buffer;
  std::string key;  // the endpoint it was dialled for (upstream::Endpoint::key)
  std::shared_ptr<upstream::EndpointState> endpoint;  // its state: a retired endpoint's connections close
  std::chrono::steady_clock::time_point idleSince{};
  bool reused = false;
  bool http2 = false;  // the TLS handshake settled on HTTP/2
};

class Http2Upstream;

// Why no connection could be made.
struct DialFailure {
  std::string message;
  bool timedOut = false;    // the connect time limit passed
  bool overloaded = false;  // the upstream has as many connections as it may
};

class UpstreamTransport final {
 public:
  explicit UpstreamTransport(const http::TransportOptions& options);
  ~UpstreamTransport();

  // An idle connection to `endpoint` kept by the calling worker, or nullptr.
  std::unique_ptr<UpstreamConn> takeIdle(const asio::any_io_executor& executor, const upstream::Endpoint& endpoint);
  // A new connection to `endpoint` for `scheme`, its TLS checked against `tlsName` (the
  // server's host), offering HTTP/2 in the TLS handshake when `allowHttp2` (and the
  // transport attempts it).
  // `limit` shortens the connect timeout (a route's deadline is nearer).
  awaitable<base::Result<std::unique_ptr<UpstreamConn>, DialFailure>> dial(
      const std::string& scheme, const upstream::Endpoint& endpoint, const std::string& tlsName, bool allowHttp2,
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  // An HTTP/2 connection to `endpoint` of the calling worker that takes one more stream,
  // or nullptr.
  std::shared_ptr<Http2Upstream> takeHttp2(const upstream::Endpoint& endpoint);
  // When the upstream is known to speak HTTP/2 and the calling worker is dialling this
  // endpoint already, waits for that connection and takes it: a burst of requests opens
  // one connection per endpoint, not one each.
  awaitable<std::shared_ptr<Http2Upstream>> joinHttp2Dial(const upstream::Endpoint& endpoint);
  bool speaksHttp2() const { return speaksHttp2_.load(std::memory_order_relaxed); }
  // Starts HTTP/2 on a connection that negotiated it and keeps it for the worker's next
  // requests.
  std::shared_ptr<Http2Upstream> adoptHttp2(std::unique_ptr<UpstreamConn> conn);
  // Keeps a connection whose last exchange ended cleanly for the next request.
  void release(std::unique_ptr<UpstreamConn> conn);
  // Closes a connection that cannot be reused.
  void discard(std::unique_ptr<UpstreamConn> conn);

  const std::string& configError() const { return configError_; }
  // The client TLS settings of an https upstream; nullptr when they could not be used.
  const std::shared_ptr<ssl::context>& tlsContext() const { return tls_; }
  const http::TransportOptions& options() const { return options_; }

 private:
  struct WorkerPool;
  WorkerPool& poolFor(const asio::any_io_executor& executor);
  http::TransportOptions options_;
  std::shared_ptr<ssl::context> tls_;
  std::string configError_;
  std::vector<std::shared_ptr<WorkerPool>> pools_;  // index: worker
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> speaksHttp2_{false};  // the last handshake that offered h2 settled on it
};

}  // namespace velquor::engine
