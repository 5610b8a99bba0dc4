// Reverse proxy towards one upstream server, engine-neutral.
//
// A ReverseProxy pairs a transport (the connection pool of one upstream, shared by the
// proxies of that upstream) with a rewrite hook and an error handler. The engine copies the
// inbound request into an OutboundRequest, removes hop-by-hop headers (RFC 7230 6.1, and
// those named in Connection) and Forwarded / X-Forwarded-For / -Host / -Proto from the copy,
// then calls the rewrite hook, which points the copy at the upstream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/header_map.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace velquor::engine {
// The engine's connection pool of one upstream. Outside the engine it is an opaque handle:
// made by a TransportFactory, held by the proxies, looked into only by the engine.
class UpstreamTransport;
}  // namespace velquor::engine

namespace velquor::config {
struct PoolSettings;
}  // namespace velquor::config

namespace velquor::upstream {
// The endpoints of one upstream and the policy that picks one per attempt.
class Pool;
}  // namespace velquor::upstream

namespace velquor::http {

struct TlsClientConfig {
  bool insecureSkipVerify = false;
  // PEM bundle that replaces the system roots; absent means the system roots.
  std::optional<std::string> rootCertificatesPem;
};

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::seconds tcpKeepAlive{30};
  int maxIdleConns = 10'000;
  int maxIdleConnsPerHost = 10'000;
  int maxConnsPerHost = 10'000;
  std::chrono::seconds idleConnTimeout{90};
  bool attemptHttp2 = true;
  // Set for https upstreams.
  std::optional<TlsClientConfig> tls;
};

// Makes the connection pool and the endpoint pool of one upstream (both safe to share
// between threads). The gateway's also starts the endpoints' health checks and DNS
// refreshes, for as long as the pool lives; engine::transportFactory() makes pools of the
// configured endpoints alone. A configuration is loaded with one.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  virtual std::shared_ptr<engine::UpstreamTransport> newTransport(const TransportOptions& options) = 0;
  // `origin`: the server's URL (scheme, Host and TLS name of every endpoint).
  virtual std::shared_ptr<upstream::Pool> newPool(const std::string& server, const std::string& origin,
                                                  const config::PoolSettings& settings,
                                                  const std::shared_ptr<engine::UpstreamTransport>& transport) = 0;
};

struct OutboundRequest {
  std::string scheme;      // "http" or "https"
  std::string host;        // the server's host[:port]: Host and TLS name (endpoints are picked apart)
  std::string path;        // decoded path
  std::string rawPath;     // escaped path, used only while it still encodes `path`
  std::string rawQuery;
  std::string hostHeader;  // Host sent upstream; empty means `host`
  HeaderMap header;
};

struct ProxyRequest {
  const Request& in;
  OutboundRequest& out;
};

struct ProxyError {
  bool canceled = false;  // the client's request was cancelled (client went away)
  std::string message;
  bool malformedRequest = false;  // the client's body framing was malformed
  bool timedOut = false;          // no answer head within the route's Timeout (or IdleTimeout)
  bool overloaded = false;        // refused by one of the server's overload limits
  bool bodyTooLarge = false;      // the body ran past ForwardDone::requestBodyLimit()
};

class ReverseProxy {
 public:
  using Rewrite = std::function<void(ProxyRequest&)>;
  using ErrorHandler = std::function<void(ResponseWriter&, const Request&, const ProxyError&)>;

  ReverseProxy(std::shared_ptr<engine::UpstreamTransport> transport, std::shared_ptr<upstream::Pool> pool,
               Rewrite rewrite, ErrorHandler errorHandler)
      : transport_(std::move(transport)),
        pool_(std::move(pool)),
        rewrite_(std::move(rewrite)),
        errorHandler_(std::move(errorHandler)) {}

  engine::UpstreamTransport& transport() const { return *transport_; }
  upstream::Pool& pool() const { return *pool_; }
  void rewrite(ProxyRequest& pr) const { rewrite_(pr); }
  void handleError(ResponseWriter& w, const Request& r, const ProxyError& e) const { errorHandler_(w, r, e); }

 private:
  std::shared_ptr<engine::UpstreamTransport> transport_;
  std::shared_ptr<upstream::Pool> pool_;
  Rewrite rewrite_;
  ErrorHandler errorHandler_;
};

}  // namespace velquor::http
