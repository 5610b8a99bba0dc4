// What a client controls on the edge policies' side: the Origin and the preflight's
// requested method and headers, the client IP taken from X-Forwarded-For, and the Vary an
// upstream sends. Judging them must never crash, a wildcard must stand for one label only,
// and Vary must keep what it had.
//
// The same bytes as a request's Accept-Encoding and an answer's Content-Type, ETag and
// Cache-Control: negotiation picks an offered coding or none.
//
// Input: lines "origin", "method", "requested headers", "client ip", "upstream vary",
// "accept-encoding", "content type".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compress/negotiation.h"
#include "http/header_map.h"
#include "pipeline/cors.h"
#include "pipeline/ip_access.h"

namespace {

std::string_view nextLine(std::string_view& rest) {
  auto end = rest.find('\n');
  auto line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

const velquor::pipeline::CorsPolicy& policy() {
  static const auto compiled = [] {
    velquor::config::CORSRule rule;
    rule.AllowOrigins = {"https://app.example.com", "https://*.example.org", "http://localhost:3000"};
    rule.AllowMethods = {"GET", "PUT"};
    rule.AllowHeaders = {"Authorization", "X-Trace"};
    rule.AllowCredentials = true;
    return velquor::pipeline::CorsPolicy::compile(rule);
  }();
  return compiled;
}

const velquor::pipeline::IpAccessList& addresses() {
  static const auto compiled = [] {
    velquor::config::IPAccessRule rule;
    rule.Allow = {"10.0.0.0/8", "2001:db8::/32", "::ffff:192.0.2.0/120"};
    rule.Deny = {"10.9.0.0/16", "::1"};
    return velquor::pipeline::IpAccessList::compile(rule);
  }();
  return compiled;
}

// "https://<label><tail>" with a label that holds no dot.
bool oneLabelBefore(std::string_view origin, std::string_view tail) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme) || !origin.ends_with(tail)) return false;
  auto label = origin.substr(kScheme.size(), origin.size() - kScheme.size() - tail.size());
  return !label.empty() && label.find('.') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto origin = nextLine(rest), method = nextLine(rest), headers = nextLine(rest), ip = nextLine(rest),
             vary = nextLine(rest);
  const auto& cors = policy();
  if (cors.allowsOrigin(origin)) {
    // Allowed: one of the exact origins, or one label in front of the wildcard's tail.
    std::string lower(origin);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "https://app.example.com" && lower != "http://localhost:3000" &&
        !oneLabelBefore(lower, ".example.org"))
      std::abort();
    (void)cors.allowOriginValue(origin);
  }
  (void)cors.allowsMethod(method);
  (void)cors.allowsHeader(headers);
  (void)addresses().admits(ip);

  const auto acceptEncoding = nextLine(rest), contentType = nextLine(rest);
  velquor::http::HeaderMap request;
  request.set("Accept-Encoding", acceptEncoding);
  using velquor::compress::Encoding;
  constexpr Encoding kOffered[] = {Encoding::br, Encoding::gzip};
  if (auto chosen = velquor::compress::chooseEncoding(request, kOffered))
    if (*chosen != Encoding::br && *chosen != Encoding::gzip) std::abort();  // only what was offered
  (void)velquor::compress::compressibleType(contentType, {});

  velquor::http::HeaderMap answer;
  if (!vary.empty()) answer.set("Vary", vary);
  answer.set("Etag", contentType);
  answer.set("Cache-Control", acceptEncoding);
  velquor::compress::weakenETag(answer);
  (void)velquor::compress::forbidsTransform(answer);
  velquor::http::mergeVary(answer, "Origin");
  // What the upstream's Vary said is kept (a blank one is replaced).
  const auto merged = answer.get("Vary");
  if (vary.find_first_not_of(" \t") != std::string_view::npos && !merged.starts_with(vary)) std::abort();
  return 0;
}
