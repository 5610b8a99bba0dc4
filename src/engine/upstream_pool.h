// Connection pools towards upstream servers: one Transport per server, one idle list per
// worker so that reuse takes no lock.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "engine/engine_internal.h"
#include "http/reverse_proxy.h"

namespace velquor::engine {

struct UpstreamConn {
  explicit UpstreamConn(AnyStream s) : stream(std::move(s)) {}
  ~UpstreamConn() {
    if (openCount) openCount->fetch_sub(1, std::memory_order_relaxed);
  }
  AnyStream stream;
  std::shared_ptr<std::atomic<int>> openCount;  // the transport's count of open connections
  ReadBuffer buffer;
  std::string key;  // scheme://host[:port] it was dialled for
  std::chrono::steady_clock::time_point idleSince{};
  bool reused = false;
  bool http2 = false;  // the TLS handshake settled on HTTP/2
};

class Http2Upstream;

class UpstreamTransport final {
 public:
  explicit UpstreamTransport(const http::TransportOptions& options);
  ~UpstreamTransport();

  // An idle connection to scheme://host kept by the calling worker, or nullptr.
  std::unique_ptr<UpstreamConn> takeIdle(const asio::any_io_executor& executor, const std::string& scheme,
                                         const std::string& host);
  // A new connection to scheme://host, offering HTTP/2 in the TLS handshake when
  // `allowHttp2` (and the transport attempts it). nullptr with `error` set on failure.
  awaitable<std::unique_ptr<UpstreamConn>> dial(const std::string& scheme, const std::string& host, bool allowHttp2,
                                                std::string& error);
  // An HTTP/2 connection to scheme://host of the calling worker that takes one more
  // stream, or nullptr.
  std::shared_ptr<Http2Upstream> takeHttp2(const std::string& scheme, const std::string& host);
  // When the upstream is known to speak HTTP/2 and the calling worker is dialling it
  // already, waits for that connection and takes it: a burst of requests opens one
  // connection, not one each.
  awaitable<std::shared_ptr<Http2Upstream>> joinHttp2Dial(const std::string& scheme, const std::string& host);
  bool speaksHttp2() const { return speaksHttp2_.load(std::memory_order_relaxed); }
  // Starts HTTP/2 on a connection that negotiated it and keeps it for the worker's next
  // requests.
  std::shared_ptr<Http2Upstream> adoptHttp2(std::unique_ptr<UpstreamConn> conn);
  // Keeps a connection whose last exchange ended cleanly for the next request.
  void release(std::unique_ptr<UpstreamConn> conn);
  // Closes a connection that cannot be reused.
  void discard(std::unique_ptr<UpstreamConn> conn);

  const std::string& configError() const { return configError_; }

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
