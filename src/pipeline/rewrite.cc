/*
 * Points the outbound copy of a request at the target and tells the upstream who asked. The URL
 * and Host come first, then the forwarding headers, whose client address is split out of the
 * connection's remote address.
 */
#include "pipeline/rewrite.h"

#include "pipeline/client_ip.h"
#include "pipeline/path_mapping.h"

namespace velquor::pipeline {

bool splitHostPort(std::string_view address, std::string_view& host) {
  if (address.empty()) return false;
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    return true;
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return false;
  host = address.substr(0, colon);
  return true;
}

void rewriteRequest(const http::Url& target, bool preserveHost, http::ProxyRequest& pr) {
  auto& out = pr.out;
  const auto& in = pr.in;
  out.scheme = target.scheme;
  out.host = target.host;
  // rawPath is already escaped, so the target path is escaped before joining; an empty rawPath
  // stays empty.
  if (!out.rawPath.empty()) out.rawPath = singleJoiningSlash(http::escapePath(target.path), out.rawPath);
  out.path = singleJoiningSlash(target.path, out.path);
  if (target.rawQuery.empty() || out.rawQuery.empty()) {
    if (out.rawQuery.empty()) out.rawQuery = target.rawQuery;
  } else {
    out.rawQuery = target.rawQuery + "&" + out.rawQuery;
  }
  out.hostHeader = preserveHost ? in.host : std::string();

  std::string_view clientHost;
  if (splitHostPort(in.remoteAddr, clientHost)) {
    // A forwarding chain is passed on only from a trusted proxy.
    auto chain = in.header.values("X-Forwarded-For");
    // From any other sender the chain is replaced by the connection's own address, since a client
    // can write anything there.
    if (!chain.empty() && IsFromTrustedProxy(in)) {
      std::string joined;
      for (auto value : chain) {
        joined += value;
        joined += ", ";
      }
      joined += clientHost;
      out.header.setCanonical("X-Forwarded-For", joined);
    } else {
      out.header.setCanonical("X-Forwarded-For", clientHost);
    }
  } else {
    out.header.eraseExact("X-Forwarded-For");
  }
  out.header.setCanonical("X-Forwarded-Host", in.host);
  out.header.setCanonical("X-Forwarded-Proto", in.tls ? "https" : "http");
}

}  // namespace velquor::pipeline
