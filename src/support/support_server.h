// The internal support server: probes, the token-guarded live-configuration API and the
// testing proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "http/reverse_proxy.h"
#include "log/log.h"
#include "support/router.h"

namespace velquor::support {

inline constexpr std::string_view kTestingProxyPrefix = "/api/v1/gateway/testing/proxy";
// Largest configuration document the live-configuration API accepts (as for files).
inline constexpr std::size_t kMaxConfigBody = 4 * 1024 * 1024;

void Healthz(http::Exchange& exchange);
void Readyz(http::Exchange& exchange);
void TestingProxy(http::Exchange& exchange);

// Compares in constant time, without revealing the configured token's length or prefix.
bool tokenMatches(std::string_view presented, std::string_view configured);
// True when the request carries the configured bearer token (never with no token configured).
bool hasValidToken(const http::Request& request, std::string_view token);

// "/api/v1/gateway/testing/proxy/orders/7" becomes "/orders/7".
std::string stripTestingProxyPrefix(std::string_view path);

// Headers of the GET config routes: the document's fingerprint (config::ConfigFingerprint,
// also sent as the ETag) and how many of its values were redacted (config::RedactSecrets).
inline constexpr std::string_view kFingerprintHeader = "X-Velquor-Config-Fingerprint";
inline constexpr std::string_view kRedactedHeader = "X-Velquor-Config-Redacted";

// The live-configuration routes, behind the token:
//   GET  /api/v1/gateway/config          the running document's JSON form, secrets redacted
//   POST /api/v1/gateway/config/swap     replaces the running document
//   POST /api/v1/gateway/config/diff     what a swap of the posted document would change
//   GET, POST, DELETE /api/v1/gateway/testing/config    reads, sets, releases the testing one
class LiveCfgHandler {
 public:
  explicit LiveCfgHandler(http::TransportFactory& transports) : transports_(transports) {}
  void RegisterRoutes(Router& router);
  void GetGatewayConfig(http::Exchange& exchange) { configGetBaseHandler(exchange, false); }
  void GetTestingConfig(http::Exchange& exchange) { configGetBaseHandler(exchange, true); }
  void SwapGatewayConfig(http::Exchange& exchange) { configSetBaseHandler(exchange, false); }
  void SetTestingConfig(http::Exchange& exchange) { configSetBaseHandler(exchange, true); }
  void DiffGatewayConfig(http::Exchange& exchange);
  void ReleaseTestConfig(http::Exchange& exchange);

 private:
  void configGetBaseHandler(http::Exchange& exchange, bool testing);
  void configSetBaseHandler(http::Exchange& exchange, bool testing);
  http::TransportFactory& transports_;  // for the gates of swapped-in documents
  log::Logger logger_{"LiveCfgHandler"};
};

// The whole support server as one handler.
class SupportHandler final : public http::Handler {
 public:
  // `metrics` serves GET /metrics; without it there is no such route. Documents swapped in
  // get their upstream pools from `transports`.
  SupportHandler(std::string token, std::function<void(http::Exchange&)> metrics, http::TransportFactory& transports);
  void serve(http::Exchange& exchange) override;
  std::size_t bodyLimit(const http::Request& request) const override;

 private:
  std::string token_;
  Router router_;
  Router liveCfgRouter_;
  LiveCfgHandler liveCfg_;
};

}  // namespace velquor::support
