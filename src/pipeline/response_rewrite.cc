#include "pipeline/response_rewrite.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace velquor::pipeline {
namespace {

bool isCookieNameChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Lenient RFC 6265 cookie-value: no controls, no ";" (already split), no backslash; blanks
// and commas are tolerated inside, as browsers do.
bool validCookieValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '"' || c == '\\'; });
}

}  // namespace

std::string rewriteLocation(std::string_view location, const http::Url& target, std::string_view publicScheme,
                            std::string_view publicHost, const PathMapper& toPublic) {
  if (location.empty()) return {};
  auto parsed = boost::urls::parse_uri_reference(location);
  if (!parsed) return {};
  try {
    boost::urls::url u(*parsed);
    if (u.has_scheme()) {
      if (!u.has_authority() || u.encoded_host_and_port() != target.host) return {};
      u.set_scheme(publicScheme);
      u.set_encoded_authority(publicHost);
    } else if (u.has_authority() || !u.path().starts_with("/")) {
      return {};
    }
    // Written out here rather than with the URL library's path setter, which in Boost 1.81
    // turns a path of "/" into "/./".
    std::string out;
    if (u.has_scheme()) out = std::string(u.scheme()) + "://" + std::string(u.encoded_authority());
    std::string path = http::escapePath(toPublic(u.path()));
    // A reference without authority whose path starts with "//" would read as one.
    if (!u.has_authority() && path.starts_with("//")) path.insert(0, "/.");
    out += path;
    if (u.has_query()) out += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
    return out;
  } catch (const std::exception&) {
    return {};  // a public host that is no valid authority: leave the value alone
  }
}

std::string rewriteSetCookie(std::string_view cookie, const http::Url& target, const PathMapper& toPublic) {
  // Split into "name=value" and its attributes; keep every attribute's text so that an
  // attribute we do not touch comes out as the upstream wrote it.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto semi = cookie.find(';', start);
    parts.push_back(base::trimSpacesAndTabs(cookie.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto eq = parts[0].find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  auto name = base::trimSpacesAndTabs(parts[0].substr(0, eq));
  auto value = base::trimSpacesAndTabs(parts[0].substr(eq + 1));
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isCookieNameChar(static_cast<unsigned char>(c)); }))
    return {};
  if (!validCookieValue(value)) return {};

  const std::string host = target.hostname();
  bool changed = false;
  std::vector<std::string> out;
  out.reserve(parts.size());
  out.emplace_back(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto attr = parts[i];
    if (attr.empty()) continue;
    auto aeq = attr.find('=');
    auto key = base::trimSpacesAndTabs(attr.substr(0, aeq));
    auto val = aeq == std::string_view::npos ? std::string_view() : base::trimSpacesAndTabs(attr.substr(aeq + 1));
    if (base::asciiIEquals(key, "Domain") && !val.empty()) {
      auto domain = val.front() == '.' ? val.substr(1) : val;
      if (base::asciiIEquals(domain, host)) {
        changed = true;  // host-only for the public host
        continue;
      }
    } else if (base::asciiIEquals(key, "Path") && !val.empty()) {
      std::string mapped = toPublic(val);
      if (mapped != val) {
        changed = true;
        out.push_back("Path=" + mapped);
        continue;
      }
    }
    out.emplace_back(attr);
  }
  if (!changed) return {};
  std::string result;
  for (const auto& p : out) {
    if (!result.empty()) result += "; ";
    result += p;
  }
  return result;
}

}  // namespace velquor::pipeline
