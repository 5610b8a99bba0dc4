// Checks on a parsed request head (the smuggling guards) and the header helpers the
// proxy uses on both directions.

#include "base/text.h"
#include "engine/http_head.h"
#include "http/url.h"

namespace velquor::engine {

// Brackets an IPv6 address so its colons stay apart from the port's, as in "[::1]:80".
std::string formatEndpoint(const tcp::endpoint& peer) {
  const auto& a = peer.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(peer.port());
}

// Fills the path and query fields of `r`, plus its host for an absolute-form target. `r.method`
// must be set beforehand, since "*" is accepted only for OPTIONS. On false, `r` may be partly
// filled.
bool splitTarget(std::string_view target, http::Request& r) {
  if (target.empty()) return false;
  if (target == "*") {
    if (r.method != "OPTIONS") return false;
    r.path = "*";
  } else {
    if (target.front() != '/') {
      // absolute-form: scheme://authority/path?query
      auto u = http::Url::parse(target);
      if (!u || u->scheme.empty() || u->host.empty()) return false;
      r.host = u->host;
      // The search starts past "//", so the slash found is the one ending the authority; with
      // none, the path becomes "/".
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    if (auto hash = r.rawQuery.find('#'); hash != std::string::npos) r.rawQuery.resize(hash);
    if (!base::percentDecode(rawPath, r.path)) return false;
    // The raw spelling is kept only when escaping the decoded path does not give it back: "/a%2Fb"
    // decodes to "/a/b", which loses the encoded slash.
    if (http::escapePath(r.path) != rawPath) r.rawPath = std::string(rawPath);
  }
  return true;
}

// Expects `r.header` to be filled already, and returns false when the head must be rejected,
// possibly leaving `r` half set.
bool buildRequest(const RequestParser& parser, bool tls, std::string_view remoteAddr, http::Request& r) {
  // Assigned, not constructed: the pooled request keeps its strings' storage.
  r.method.assign(parser.method());
  r.target.assign(parser.target());
  r.version = parser.version();
  r.tls = tls;
  r.remoteAddr.assign(remoteAddr);

  int hostCount = 0, contentLengthCount = 0, transferEncodingCount = 0;
  for (const auto& f : r.header.fields()) {
    if (f.name == "Host") {
      if (++hostCount == 1) r.host = f.value;
    } else if (f.name == "Content-Length") {
      ++contentLengthCount;
    } else if (f.name == "Transfer-Encoding") {
      ++transferEncodingCount;
    }
  }
  if (hostCount) r.header.eraseExact("Host");
  // Request smuggling guards: one framing header, in one plain form.
  if (contentLengthCount > 1 || (contentLengthCount && transferEncodingCount)) return false;
  // The whole value must be "chunked" in any letter case, so a list such as "gzip, chunked" is
  // rejected.
  if (transferEncodingCount && (transferEncodingCount > 1 || !beast::iequals(r.header.get("Transfer-Encoding"), "chunked")))
    return false;
  if (contentLengthCount) {
    auto v = r.header.get("Content-Length");
    // Digits only: "+5", "-1" and "5, 5" all fail here.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  // The count was taken before Host was erased. Versions below 1.1 may omit the field, but none
  // may repeat it.
  if (hostCount > 1 || (hostCount == 0 && r.version >= 11)) return false;

  // Runs after the Host field was copied, so the authority of an absolute-form target replaces it.
  if (!splitTarget(parser.target(), r)) return false;
  // -1 marks a chunked body, whose length is not known in advance; 0 means no declared length.
  if (parser.chunked()) r.contentLength = -1;
  else if (auto len = parser.content_length()) r.contentLength = static_cast<int64_t>(*len);
  else r.contentLength = 0;
  return true;
}


// Matches whole comma-separated items, ignoring case and surrounding blanks: in "close, Upgrade",
// the second pass starts at 6, trims the space and matches "upgrade".
bool headerHasToken(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}


// The comparison is case-sensitive, so names must arrive in this spelling, "Te" rather than "TE".
bool isHopByHop(std::string_view n) {
  return n == "Connection" || n == "Proxy-Connection" || n == "Keep-Alive" || n == "Proxy-Authenticate" ||
         n == "Proxy-Authorization" || n == "Te" || n == "Trailer" || n == "Transfer-Encoding" || n == "Upgrade";
}

void removeHopByHop(http::HeaderMap& h) {
  const bool listsNames = h.has("Connection");
  // Removal keeps every field in place until the end, so the Connection values can still
  // be consulted while fields are judged.
  h.eraseIf([&](const http::HeaderField& f) {
    if (isHopByHop(f.name)) return true;
    if (!listsNames) return false;
    // Connection may occur several times, so each occurrence is searched; "Connection: close,
    // X-Foo" removes X-Foo as well.
    for (const auto& c : h.fields())
      if (c.name == "Connection" && headerHasToken(c.value, f.name)) return true;
    return false;
  });
}

}  // namespace velquor::engine
