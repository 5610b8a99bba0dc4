// A reverse proxy to an upstream on 127.0.0.1, built the way the gateway builds one, for
// engine tests whose handler forwards.
#pragma once

#include <memory>
#include <string>

#include "config/pool_settings.h"
#include "engine/engine.h"
#include "http/reverse_proxy.h"

namespace velquor::test_support {

// The port a listening server took ("127.0.0.1:40123" -> 40123).
inline int portOf(const http::Server& server) {
  const std::string bound = server.boundAddress();
  return std::stoi(bound.substr(bound.rfind(':') + 1));
}

// Forwards to 127.0.0.1:`port` over `scheme` ("http" or "https", the certificate not
// checked); a failed forward is answered 502, or as `onError` says.
inline std::unique_ptr<http::ReverseProxy> LoopbackProxy(int port, const std::string& scheme,
                                                         http::ReverseProxy::ErrorHandler onError = {}) {
  http::TransportOptions options;
  if (scheme == "https") {
    options.tls.emplace();
    options.tls->insecureSkipVerify = true;
  }
  auto transport = engine::transportFactory().newTransport(options);
  config::ServerSetup server;
  server.URL = scheme + "://127.0.0.1:" + std::to_string(port);
  auto pool = engine::transportFactory().newPool("test", server.URL, *config::poolSettingsOf(server), transport);
  return std::make_unique<http::ReverseProxy>(
      transport, pool,
      [port, scheme](http::ProxyRequest& pr) {
        pr.out.scheme = scheme;
        pr.out.host = "127.0.0.1:" + std::to_string(port);
      },
      onError ? std::move(onError)
              : [](http::ResponseWriter& w, const http::Request&, const http::ProxyError&) { w.writeHeader(502); });
}

}  // namespace velquor::test_support
