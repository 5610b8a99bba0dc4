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

// Makes the connection pool of one upstream (safe to share between threads). The gateway
// uses the engine's (engine::transportFactory()); a configuration is loaded with one.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  virtual std::shared_ptr<engine::UpstreamTransport> newTransport(const TransportOptions& options) = 0;
};

struct OutboundRequest {
  std::string scheme;      // "http" or "https"
  std::string host;        // host[:port] to connect to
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
};

class ReverseProxy {
 public:
  using Rewrite = std::function<void(ProxyRequest&)>;
  using ErrorHandler = std::function<void(ResponseWriter&, const Request&, const ProxyError&)>;

  ReverseProxy(std::shared_ptr<engine::UpstreamTransport> transport, Rewrite rewrite, ErrorHandler errorHandler)
      : transport_(std::move(transport)), rewrite_(std::move(rewrite)), errorHandler_(std::move(errorHandler)) {}

  engine::UpstreamTransport& transport() const { return *transport_; }
  void rewrite(ProxyRequest& pr) const { rewrite_(pr); }
  void handleError(ResponseWriter& w, const Request& r, const ProxyError& e) const { errorHandler_(w, r, e); }

 private:
  std::shared_ptr<engine::UpstreamTransport> transport_;
  Rewrite rewrite_;
  ErrorHandler errorHandler_;
};

}  // namespace velquor::http
