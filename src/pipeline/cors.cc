// The CORS rule of a route: preflights and the headers of actual requests.
#include "pipeline/cors.h"

#include <algorithm>

#include "base/text.h"
#include "pipeline/request_flow.h"

namespace velquor::pipeline {
namespace {

constexpr std::string_view kDefaultMethods[] = {"GET", "HEAD", "POST"};
// Always allowed: a browser asks for them only with a value outside the safelist (a
// Content-Type of application/json), which an API behind a CORS rule expects.
constexpr std::string_view kSafelistedHeaders[] = {"accept", "accept-language", "content-language", "content-type"};
constexpr std::string_view kPreflightVary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

bool isTokenChar(char c) {
  return isLabelChar(c) || std::string_view("!#$%&'*+.^_`|~").find(c) != std::string_view::npos;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::asciiIEquals(text.substr(0, prefix.size()), prefix);
}

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && base::asciiIEquals(text.substr(text.size() - suffix.size()), suffix);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Splits a validated origin into its lower-cased "scheme://" and "host[:port]", the port
// dropped when it is the scheme's default.
std::pair<std::string, std::string> normalisedOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return {base::asciiLowered(origin), {}};
  std::string scheme = base::asciiLowered(origin.substr(0, sep + 3));
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host = rest, port;
  const auto colon = rest.rfind(':');
  const auto bracket = rest.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if ((scheme == "https://" && port == "443") || (scheme == "http://" && port == "80")) port = {};
  std::string hostPort = base::asciiLowered(host);
  if (!port.empty()) {
    hostPort += ':';
    hostPort += port;
  }
  return {std::move(scheme), std::move(hostPort)};
}

}  // namespace

CorsPolicy CorsPolicy::compile(const config::CORSRule& rule) {
  CorsPolicy out;
  for (const auto& origin : rule.AllowOrigins) {
    if (origin == "*") {
      out.anyOrigin_ = true;
      continue;
    }
    auto [scheme, hostPort] = normalisedOrigin(origin);
    if (hostPort.starts_with("*.")) out.wildcards_.push_back({std::move(scheme), hostPort.substr(1)});
    else out.exact_.push_back(scheme + hostPort);
  }
  if (rule.AllowMethods.empty()) out.methods_.assign(std::begin(kDefaultMethods), std::end(kDefaultMethods));
  for (const auto& method : rule.AllowMethods) {
    if (method == "*") out.anyMethod_ = true;
    else out.methods_.push_back(method);
  }
  out.allowMethods_ = joined(out.methods_);
  for (const auto& header : rule.AllowHeaders) {
    if (header == "*") out.anyHeader_ = true;
    else out.headers_.push_back(base::asciiLowered(header));
  }
  out.credentials_ = rule.CredentialsAllowed();
  out.exposeHeaders_ = joined(rule.ExposeHeaders);
  if (rule.MaxAge) out.maxAge_ = std::to_string(*rule.MaxAge);
  return out;
}

bool CorsPolicy::allowsOrigin(std::string_view origin) const {
  if (origin.empty()) return false;
  if (anyOrigin_) return true;
  for (const auto& exact : exact_)
    if (base::asciiIEquals(origin, exact)) return true;
  for (const auto& w : wildcards_) {
    // Never a substring or suffix match: what stands for the "*" is one whole label.
    if (origin.size() <= w.scheme.size() + w.tail.size()) continue;
    if (!startsWithIgnoreCase(origin, w.scheme) || !endsWithIgnoreCase(origin, w.tail)) continue;
    auto label = origin.substr(w.scheme.size(), origin.size() - w.scheme.size() - w.tail.size());
    if (std::all_of(label.begin(), label.end(), isLabelChar)) return true;
  }
  return false;
}

bool CorsPolicy::allowsMethod(std::string_view method) const {
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) return false;
  // Browsers take the CORS-safelisted methods whatever Access-Control-Allow-Methods says.
  if (method == "GET" || method == "HEAD" || method == "POST") return true;
  return anyMethod_ || std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

bool CorsPolicy::allowsHeader(std::string_view name) const {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return false;
  if (anyHeader_) return true;
  auto same = [name](std::string_view allowed) { return base::asciiIEquals(name, allowed); };
  return std::any_of(std::begin(kSafelistedHeaders), std::end(kSafelistedHeaders), same) ||
         std::any_of(headers_.begin(), headers_.end(), same);
}

bool isCorsPreflight(const http::Request& request) {
  return request.method == "OPTIONS" && !request.header.get("Origin").empty() &&
         !request.header.get("Access-Control-Request-Method").empty();
}

bool GatewayService::answerPreflight(RequestCtx* ctx) {
  if (!ctx->edge_->cors || !isCorsPreflight(*ctx->r)) return true;
  const http::Request& request = *ctx->r;
  const CorsPolicy& cors = ctx->edge_->corsPolicy;
  const auto origin = request.header.get("Origin");
  const auto method = request.header.get("Access-Control-Request-Method");
  bool allowed = cors.allowsOrigin(origin) && cors.allowsMethod(method);
  // The requested headers, every one of which must be allowed, are named back as asked.
  std::string requested;
  if (allowed) {
    request.header.forEachValue("Access-Control-Request-Headers", [&](std::string_view value) {
      http::forEachListItem(value, [&](std::string_view name) {
        if (!cors.allowsHeader(name)) allowed = false;
        if (!requested.empty()) requested += ", ";
        requested += name;
      });
    });
  }
  if (!allowed) {
    ctx->reject(403, "CORS REQUEST DENIED");
    endRequest(ctx);
    return false;
  }
  auto& headers = ctx->sw.header();
  headers.setCanonical("Access-Control-Allow-Origin", cors.allowOriginValue(origin));
  headers.setCanonical("Access-Control-Allow-Methods", cors.allowMethodsValue(method));
  if (!requested.empty()) headers.setCanonical("Access-Control-Allow-Headers", requested);
  if (cors.credentials()) headers.setCanonical("Access-Control-Allow-Credentials", "true");
  if (!cors.maxAge().empty()) headers.setCanonical("Access-Control-Max-Age", cors.maxAge());
  ctx->Event->ErrorReason = "CORS PREFLIGHT";
  ctx->sw.writeHeader(204);
  endRequest(ctx);
  return false;
}

void RequestCtx::addCorsResponseHeaders(http::HeaderMap& headers) {
  if (isCorsPreflight(*r)) {
    // Answered by answerPreflight with its own allow headers, or refused before it.
    http::mergeVary(headers, kPreflightVary);
    return;
  }
  // The rule speaks for the route: the upstream's own CORS headers give way to it.
  headers.eraseIf([](const http::HeaderField& f) { return startsWithIgnoreCase(f.name, "Access-Control-"); });
  const CorsPolicy& cors = edge_->corsPolicy;
  if (auto origin = r->header.get("Origin"); cors.allowsOrigin(origin)) {
    headers.setCanonical("Access-Control-Allow-Origin", cors.allowOriginValue(origin));
    if (cors.credentials()) headers.setCanonical("Access-Control-Allow-Credentials", "true");
    if (!cors.exposeHeaders().empty()) headers.setCanonical("Access-Control-Expose-Headers", cors.exposeHeaders());
  }
  // Always: the answer depends on Origin, whether one was sent or allowed, so a cache
  // must never hand one origin's answer to another.
  http::mergeVary(headers, "Origin");
}

}  // namespace velquor::pipeline
