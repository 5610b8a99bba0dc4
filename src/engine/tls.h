// TLS contexts for the listener (server side) and for https upstreams (client side).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/engine_internal.h"
#include "http/reverse_proxy.h"
#include "engine/engine.h"

namespace velquor::engine {

// TLS 1.2+ server context that asks `certificate` for the certificate on every handshake.
// ALPN offers "h2" (when `offerHttp2`) and "http/1.1".
std::shared_ptr<ssl::context> makeServerTlsContext(std::function<std::shared_ptr<const TlsCertificate>()> certificate,
                                                   bool offerHttp2);

// Offers "h2" then "http/1.1" in the client's ALPN.
void offerHttp2(SSL* ssl);

// Whether the handshake of `stream` settled on HTTP/2.
bool tlsChoseHttp2(SSL* ssl);

// Client context for one upstream: system roots or the given bundle, verification on unless
// switched off. Fails when the bundle cannot be used.
base::Result<std::shared_ptr<ssl::context>> makeClientTlsContext(const http::TlsClientConfig& config);

// Prepares a client TLS connection for `hostname`: SNI (for names) and name/IP verification.
bool prepareClientTls(SSL* ssl, const std::string& hostname, bool verify);

}  // namespace velquor::engine
