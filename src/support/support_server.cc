#include "support/support_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>
#include <optional>

#include "auth/auth.h"
#include "auth/key_source.h"
#include "config/decode_json.h"
#include "config/document_diff.h"
#include "config/parser.h"
#include "config/redact.h"
#include "pipeline/gate_holder.h"
#include "pipeline/request_flow.h"

namespace velquor::support {
namespace {

void writeBody(http::ResponseWriter& w, int status, std::string_view body) {
  w.writeHeader(status);
  if (!body.empty()) http::writeLocalBody(w, body);
}

}  // namespace

void Healthz(http::Exchange& exchange) { exchange.writer().writeHeader(200); }

void Readyz(http::Exchange& exchange) {
  // Ready once the keys of identity providers have come, or have had ten seconds to.
  if (pipeline::Ready() && auth::KeySources::process().firstFetchesSettled()) writeBody(exchange.writer(), 200, "ok");
  else writeBody(exchange.writer(), 503, "not ready");
}

// Hashing brings both sides to 32 bytes, so CRYPTO_memcmp can compare tokens of different lengths;
// it does not stop at the first differing byte.
bool tokenMatches(std::string_view presented, std::string_view configured) {
  // Comparing digests takes the same time whatever the inputs' lengths and contents.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(configured.data()), configured.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

bool hasValidToken(const http::Request& request, std::string_view token) {
  auto presented = auth::CutBearer(request.header.get("Authorization"));
  // The digests of two empty strings are equal, so without the emptiness test an unset token would
  // match an empty presented one.
  return presented && !token.empty() && tokenMatches(*presented, token);
}

std::string stripTestingProxyPrefix(std::string_view path) {
  std::string out(path);
  if (out.size() >= kTestingProxyPrefix.size() && out.starts_with(kTestingProxyPrefix))
    out.erase(0, kTestingProxyPrefix.size());
  // The prefix alone leaves an empty string, which becomes "/". A path without the prefix is kept,
  // apart from gaining a leading slash if it lacks one.
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

void TestingProxy(http::Exchange& exchange) {
  // Fetched once and handed on below, so the null test and the proxying concern the same gate even
  // if the testing configuration is released in between.
  auto gate = pipeline::GetTestingGateway();
  if (!gate) {
    writeBody(exchange.writer(), 404, "Testing gateway config not set");
    return;
  }
  auto& r = exchange.request();
  r.path = stripTestingProxyPrefix(r.path);
  // An empty rawPath has to stay empty, because stripping it would return "/".
  if (!r.rawPath.empty()) r.rawPath = stripTestingProxyPrefix(r.rawPath);
  pipeline::GetGatewayService().ProxyHandler(exchange, pipeline::GateRef(std::move(gate)));
}

void LiveCfgHandler::RegisterRoutes(Router& router) {
  router.handle("GET /api/v1/gateway/config", [this](http::Exchange& e) { GetGatewayConfig(e); });
  router.handle("POST /api/v1/gateway/config/swap", [this](http::Exchange& e) { SwapGatewayConfig(e); });
  router.handle("POST /api/v1/gateway/config/diff", [this](http::Exchange& e) { DiffGatewayConfig(e); });
  router.handle("GET /api/v1/gateway/testing/config", [this](http::Exchange& e) { GetTestingConfig(e); });
  router.handle("POST /api/v1/gateway/testing/config", [this](http::Exchange& e) { SetTestingConfig(e); });
  router.handle("DELETE /api/v1/gateway/testing/config", [this](http::Exchange& e) { ReleaseTestConfig(e); });
}

namespace {

// A JSON answer the client must not keep: it describes the gateway's configuration.
void writeJson(http::ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  http::writeLocalBody(w, body);
}

// Decodes the body into `document`; answers 400 with the decoder's text when it can't.
bool decodePosted(http::Exchange& exchange, config::GlobalSetup& document) {
  if (auto decoded = config::DecodeJsonDocument(exchange.request().body, document); !decoded) {
    writeBody(exchange.writer(), 400, decoded.error());
    return false;
  }
  return true;
}

// Validates and normalises `document`; answers 400 "errors: [...]" when it has errors.
std::optional<config::GlobalSetup> validatePosted(http::Exchange& exchange, config::GlobalSetup document) {
  auto parsed = config::GatewayConfigParser::Parse(std::move(document), {}, {}, true);
  if (!parsed.errors.empty() || !parsed.document) {
    std::string body = "errors: [";
    for (std::size_t i = 0; i < parsed.errors.size(); ++i) {
      if (i) body.push_back(' ');
      body += parsed.errors[i].message;
    }
    body.push_back(']');
    writeBody(exchange.writer(), 400, body);
    return std::nullopt;
  }
  return std::move(parsed.document);
}

}  // namespace

void LiveCfgHandler::configGetBaseHandler(http::Exchange& exchange, bool testing) {
  auto& w = exchange.writer();
  auto gate = testing ? pipeline::GetTestingGateway() : pipeline::GetGate();
  if (!gate) {
    // The first document is installed before the support server opens, so only the
    // testing slot is ever found empty.
    if (testing) writeBody(w, 404, "Testing gateway config not set");
    else writeBody(w, 503, "Gateway config not set");
    return;
  }
  const config::GlobalSetup& running = gate->cfg();
  // A YAML file may hold a number JSON can't write (.nan); its written form would not
  // read back as the same document.
  if (auto encodable = config::CheckJsonEncodable(running); !encodable) {
    writeBody(w, 500, "The config has no JSON form: " + encodable.error());
    return;
  }
  config::GlobalSetup shown = running;
  const std::size_t redacted = config::RedactSecrets(shown);
  const std::string fingerprint = config::ConfigFingerprint(running);
  w.header().set("ETag", "\"" + fingerprint + "\"");
  w.header().set(kFingerprintHeader, fingerprint);
  w.header().set(kRedactedHeader, std::to_string(redacted));
  writeJson(w, config::EncodeJsonDocument(shown));
}

void LiveCfgHandler::configSetBaseHandler(http::Exchange& exchange, bool testing) {
  auto& w = exchange.writer();
  if (exchange.request().method != "POST") {
    writeBody(w, 405, "");
    return;
  }
  config::GlobalSetup document;
  if (!decodePosted(exchange, document)) return;
  if (testing && pipeline::HasTestingGate()) {
    writeBody(w, 400, "Testing gateway config already set");
    return;
  }
  auto validated = validatePosted(exchange, std::move(document));
  if (!validated) return;
  auto cfg = std::make_shared<const config::GlobalSetup>(std::move(*validated));
  // The value gw_config_info and the reload log show, so that an operator can tell which
  // document is running however it came in.
  const std::string fingerprint = config::ConfigFingerprint(*cfg);
  if (testing) {
    auto set = pipeline::SetNewTestingGate(std::move(cfg), transports_);
    if (set.error() == pipeline::kTestingGateAlreadySet) {
      writeBody(w, 400, "Testing gateway config already set");
      return;
    }
    if (!set) {
      logger_.error("Failed to set new testing gate. Error: " + set.error());
      writeBody(w, 500, "");
      return;
    }
    logger_.info("Set new gateway config", {{"fingerprint", fingerprint}, log::JsonField("testing", "true")});
  } else {
    if (auto set = pipeline::SetNewGate(std::move(cfg), transports_); !set) {
      logger_.error("Failed to set new gate. Error: " + set.error());
      writeBody(w, 500, "");
      return;
    }
    logger_.info("Set new gateway config", {{"fingerprint", fingerprint}});
  }
  writeBody(w, 200, "");
}

void LiveCfgHandler::DiffGatewayConfig(http::Exchange& exchange) {
  auto& w = exchange.writer();
  if (exchange.request().method != "POST") {
    writeBody(w, 405, "");
    return;
  }
  config::GlobalSetup document;
  if (!decodePosted(exchange, document)) return;
  auto proposed = validatePosted(exchange, std::move(document));
  if (!proposed) return;
  auto gate = pipeline::GetGate();
  if (!gate) {
    writeBody(w, 503, "Gateway config not set");
    return;
  }
  const config::DiffReport report{config::ConfigFingerprint(gate->cfg()), config::ConfigFingerprint(*proposed),
                                  config::DiffDocuments(gate->cfg(), *proposed)};
  writeJson(w, config::EncodeDiffReport(report));
}

void LiveCfgHandler::ReleaseTestConfig(http::Exchange& exchange) {
  auto& w = exchange.writer();
  if (exchange.request().method != "DELETE") {
    writeBody(w, 405, "");
    return;
  }
  if (pipeline::ReleaseTestingGate()) {
    logger_.info("Released test gateway config");
    writeBody(w, 200, "");
  } else {
    writeBody(w, 400, "Testing gateway config not set");
  }
}

SupportHandler::SupportHandler(std::string token, std::function<void(http::Exchange&)> metrics,
                               http::TransportFactory& transports)
    : token_(std::move(token)), liveCfg_(transports) {
  router_.handle("GET /healthz", Healthz);
  router_.handle("GET /readyz", Readyz);
  if (metrics) router_.handle("GET /metrics", std::move(metrics));
  // The added slash makes this a subtree pattern. It is longer than "/api/v1/gateway/", so the
  // router prefers it for paths below the proxy prefix.
  router_.handle(std::string(kTestingProxyPrefix) + "/", TestingProxy);
  liveCfg_.RegisterRoutes(liveCfgRouter_);
  // The pattern names no method, so the token is checked before the inner router looks at path or
  // method, and a caller without it gets 401 even for an unknown route.
  router_.handle("/api/v1/gateway/", [this](http::Exchange& e) {
    if (!hasValidToken(e.request(), token_)) {
      e.writer().writeHeader(401);
      return;
    }
    liveCfgRouter_.serve(e);
  });
}

void SupportHandler::serve(http::Exchange& exchange) { router_.serve(exchange); }

std::size_t SupportHandler::bodyLimit(const http::Request& request) const {
  // Only the live-configuration routes read bodies, and only for a caller with the token;
  // the testing proxy streams its bodies on to the upstream.
  if (request.path.starts_with(std::string(kTestingProxyPrefix) + "/")) return 0;
  // Proxy paths begin with this prefix too, so the test for them has to come first.
  if (!request.path.starts_with("/api/v1/gateway/")) return 0;
  return hasValidToken(request, token_) ? kMaxConfigBody : 0;
}

}  // namespace velquor::support
