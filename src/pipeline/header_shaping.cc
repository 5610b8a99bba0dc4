#include "pipeline/header_shaping.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/text.h"
#include "http/header_names.h"
#include "log/log.h"

namespace velquor::pipeline {
namespace {

constexpr std::string_view kCredentialHeaders[] = {"Authorization", "X-Api-Key", "X-Auth-Token"};
constexpr std::string_view kAlwaysKept[] = {"Content-Type", "Content-Length", "Content-Encoding", "X-Forwarded-For"};

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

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

void sanitizeRequestHeaders(http::HeaderMap& headers) {
  headers.eraseIf([](const http::HeaderField& f) {
    return f.name.find('_') != std::string::npos || http::IsReserved(f.name);
  });
  headers.eraseExact("Traceparent");
}

void applyHeaderRule(http::HeaderMap& headers, const config::HeaderRule& rule) {
  if (rule.Mode == "Custom") {
    headers.eraseIf([&](const http::HeaderField& f) {
      for (auto kept : kAlwaysKept)
        if (f.name == kept) return false;
      return std::find(rule.CustomHeadersList.begin(), rule.CustomHeadersList.end(), f.name) == rule.CustomHeadersList.end();
    });
  }
  if (!rule.ShouldForwardAuthorization())
    for (auto name : kCredentialHeaders) headers.eraseExact(name);
  if (!rule.ShouldForwardCookies()) headers.eraseExact("Cookie");
  for (const auto& name : rule.Remove)
    if (name != "X-Forwarded-For") headers.eraseExact(name);
  for (const auto& [name, value] : rule.Set) headers.set(name, value);
}

void shapeRequestHeaders(http::HeaderMap& headers, const config::HeaderRule* rule) {
  sanitizeRequestHeaders(headers);
  applyHeaderRule(headers, rule ? *rule : config::defaultHeaderRule());
}

namespace {
// Secure random bytes drawn from OpenSSL in blocks: one call per few hundred requests
// instead of two per request (each call also checks the process id).
class SecureRandomBuffer {
 public:
  void fill(unsigned char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == sizeof block_) refill();
      std::size_t take = std::min(n, sizeof block_ - pos_);
      std::memcpy(out, block_ + pos_, take);
      // Used bytes are wiped so that no copy of them stays behind.
      std::memset(block_ + pos_, 0, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void refill() {
    if (RAND_bytes(block_, sizeof block_) != 1) fallbackRefill();
    pos_ = 0;
  }
  // The system's random source failed (nothing on the request path may throw): request ids
  // and trace ids need to be unique, not secret, so a generator seeded from the clock and
  // the thread fills in, and the failure is logged once per thread.
  void fallbackRefill() {
    if (!fallback_) {
      std::seed_seq seed{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                         static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
      fallback_.emplace(seed);
      log::GetLog("HeaderShaping").error("secure random source failed; ids come from a seeded generator");
    }
    for (auto& b : block_) b = static_cast<unsigned char>((*fallback_)());
  }
  std::optional<std::mt19937_64> fallback_;
  unsigned char block_[4096];
  std::size_t pos_ = sizeof block_;
};
}  // namespace

void fillRandomHex(char* out, std::size_t n) {
  thread_local SecureRandomBuffer random;
  unsigned char bytes[32];
  while (n > 0) {
    std::size_t chunk = std::min<std::size_t>(n, sizeof bytes);
    random.fill(bytes, chunk);
    out = base::writeHex(out, bytes, chunk);
    n -= chunk;
  }
}

std::string randomHex(std::size_t n) {
  std::string out(2 * n, '\0');
  fillRandomHex(out.data(), n);
  return out;
}

void writeTraceparent(std::string_view incoming, char (&out)[kTraceparentSize]) {
  // version "-" trace id (32) "-" parent id (16) "-" flags (2)
  std::string_view parts[4];
  std::size_t count = 0, start = 0;
  bool tooMany = false;
  for (;;) {
    auto dash = incoming.find('-', start);
    auto piece = incoming.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (count == 4) {
      tooMany = true;
      break;
    }
    parts[count++] = piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  const bool valid = !tooMany && count == 4 && parts[0] == "00" && parts[1].size() == 32 && parts[2].size() == 16 &&
                     parts[3].size() == 2 && isLowerHex(parts[1]) && isLowerHex(parts[2]) && isLowerHex(parts[3]) &&
                     !allZero(parts[1]);
  std::memcpy(out, "00-", 3);
  out[35] = '-';
  out[52] = '-';
  if (valid && !allZero(parts[2])) {
    std::memcpy(out + 3, parts[1].data(), 32);
    fillRandomHex(out + 36, 8);
    std::memcpy(out + 53, parts[3].data(), 2);
  } else {
    fillRandomHex(out + 3, 16);
    fillRandomHex(out + 36, 8);
    std::memcpy(out + 53, "01", 2);
  }
}

std::string buildTraceparent(std::string_view incoming) {
  char out[kTraceparentSize];
  writeTraceparent(incoming, out);
  return std::string(out, kTraceparentSize);
}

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
