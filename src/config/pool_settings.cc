/*
 * Converts the texts and optional numbers of a ServerSetup into PoolSettings. poolSettingsOf
 * drives the work: it takes endpoints from the list or else from the URL, then goes through
 * discovery, balancing, health checks, outlier ejection and limits. The small parsers keep no
 * state between calls and report a problem as an error text, to which poolSettingsOf adds the key
 * where the text lacks it. The first failure ends the conversion, so no partly filled settings are
 * returned.
 */
#include "config/pool_settings.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <charconv>

#include "base/duration.h"
#include "base/text.h"
#include "config/format.h"
#include "http/header_names.h"

namespace velquor::config {
namespace {

// The whole text must be a number: "80x" fails because parsing stops before the end, and a value
// too large for int fails through `ec`. Spaces and a leading '+' are refused too, so callers trim
// first where they want to allow spaces.
std::optional<int> parseNumber(std::string_view text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// inet_pton reads up to a terminating NUL, which is why this takes a std::string and not a view.
bool isIPv4(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool isIPv6(const std::string& host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Letters, digits, '-' and '_' in dot-separated labels of 1-63 characters.
bool isDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Only one dot is dropped: "a.b." passes as "a.b", while "a.." leaves "a." and fails at the end
  // on its empty last label. A lone "." leaves nothing and fails the same way.
  if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The length is counted only for allowed characters, and the 64th in one label ends the check.
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

// Absent text gives the fallback unchecked. Text that is present must parse to more than zero, so
// "0s" is an error and not a way to switch something off.
base::Result<std::chrono::nanoseconds> PoolDuration(const std::optional<std::string>& text,
                                                    std::chrono::nanoseconds fallback, std::string_view key) {
  if (!text) return fallback;
  auto parsed = base::ParseDuration(base::trimAsciiSpace(*text));
  if (!parsed || parsed->count() <= 0)
    return base::fail(std::string(key) + " " + quote(*text) + " is not a positive duration such as \"5s\"");
  return *parsed;
}

base::Result<int> PoolCount(const std::optional<std::int64_t>& value, int fallback, std::int64_t low,
                            std::int64_t high, std::string_view key) {
  if (!value) return fallback;
  if (*value < low || *value > high)
    return base::fail(std::string(key) + " " + std::to_string(*value) + " is outside " + std::to_string(low) + "-" +
                      std::to_string(high));
  // The range check comes first, so the narrowing loses nothing as long as `high` itself fits in
  // an int.
  return static_cast<int>(*value);
}

std::string EndpointAddress::text() const {
  // A colon in the host can only mean IPv6, and without brackets its end could not be told from
  // the port: "::1" with port 443 becomes "[::1]:443".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

// Splits host from port and classifies the host, so that later code knows whether a name has to be
// resolved. The port is mandatory in both forms.
base::Result<EndpointAddress> ParseEndpointAddress(std::string_view text) {
  EndpointAddress out;
  std::string_view portText;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return base::fail("unclosed '[' around an IPv6 address");
    // For "[::1]:80", `close` is 4: the host is the 3 characters from index 1, the colon is
    // expected at index 5 and the port starts at index 6.
    out.host = std::string(text.substr(1, close - 1));
    if (!isIPv6(out.host)) return base::fail("not an IPv6 address inside '[ ]'");
    // When ']' is the last character this substr starts exactly at the end and is empty, so it
    // fails here without throwing.
    if (text.substr(close + 1, 1) != ":") return base::fail("missing :port");
    portText = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:80", and the colon still in it
    // gives the hint about brackets below.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail("missing :port");
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return base::fail("an IPv6 address must be written in '[ ]'");
    if (isIPv4(out.host)) {
      out.isName = false;
    } else if (isDnsName(out.host)) {
      out.isName = true;
    } else {
      return base::fail("host is neither an IP address nor a DNS name");
    }
    portText = text.substr(colon + 1);
  }
  auto port = parseNumber(portText, 1, 65535);
  if (!port) return base::fail("port must be a number from 1 to 65535");
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

// Reads a comma-separated list: "200-299, 304" gives {200, 299} and {304, 304}. Spaces are trimmed
// around a piece but not around its dash, so "200 - 299" fails. An empty piece, from empty text or
// a trailing comma, fails as well.
base::Result<std::vector<StatusRange>> ParseStatusRanges(std::string_view text) {
  std::vector<StatusRange> out;
  for (;;) {
    auto comma = text.find(',');
    auto piece = base::trimAsciiSpace(text.substr(0, comma));
    auto dash = piece.find('-');
    auto low = parseNumber(piece.substr(0, dash), 100, 599);
    // Without a dash the piece is a single code, and the range starts and ends on it.
    auto high = dash == std::string_view::npos ? low : parseNumber(piece.substr(dash + 1), 100, 599);
    if (!low || !high || *high < *low)
      return base::fail("expected status codes or ranges from 100 to 599 such as \"200-399\", got " + quote(piece));
    out.push_back({*low, *high});
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Both ends count as inside; an empty list matches no status.
bool statusInRanges(int status, const std::vector<StatusRange>& ranges) {
  for (const auto& r : ranges)
    if (status >= r.low && status <= r.high) return true;
  return false;
}

bool IsProbePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Read as unsigned, bytes above 0x7f pass; as a signed char they would be negative and refused
  // as control characters. Spaces and line breaks must stay out because they would break up an
  // HTTP request line.
  for (unsigned char c : path)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

base::Result<HashSource> ParseHashOn(std::string_view text) {
  if (text == "ClientIP") return HashSource{HashSource::Kind::ClientIP, {}};
  if (text == "CallerID") return HashSource{HashSource::Kind::CallerID, {}};
  constexpr std::string_view kHeader = "Header:";
  if (text.starts_with(kHeader)) {
    auto name = text.substr(kHeader.size());
    if (!http::ValidName(name)) return base::fail(quote(name) + " is not a header name");
    // The name keeps the case it was written in.
    return HashSource{HashSource::Kind::Header, std::string(name)};
  }
  return base::fail("expected ClientIP, CallerID or Header:<name>, got " + quote(text));
}

base::Result<Balancing> ParseBalancing(std::string_view text) {
  if (text.empty() || text == "LeastRequest") return Balancing::LeastRequest;
  if (text == "RoundRobin") return Balancing::RoundRobin;
  if (text == "Hash") return Balancing::Hash;
  return base::fail("expected LeastRequest, RoundRobin or Hash, got " + quote(text));
}

// Builds the settings of one server. Absent values keep the defaults that the settings structs
// start with, which are passed to PoolCount and PoolDuration as fallbacks.
base::Result<PoolSettings> poolSettingsOf(const ServerSetup& server) {
  PoolSettings out;
  for (const auto& e : server.Endpoints) {
    auto address = ParseEndpointAddress(e.Address);
    if (!address) return base::fail("Endpoints: " + quote(e.Address) + ": " + address.error());
    auto weight = PoolCount(e.Weight, 1, 1, kMaxEndpointWeight, "Weight");
    if (!weight) return weight.failure();
    out.endpoints.push_back({std::move(*address), static_cast<std::uint32_t>(*weight)});
  }
  // The URL is parsed only when no Endpoints are listed; otherwise it has no influence here.
  if (server.Endpoints.empty()) {
    auto url = boost::urls::parse_absolute_uri(server.URL);
    if (!url) return base::fail("URL " + quote(server.URL) + " is not an absolute URL");
    EndpointAddress address;
    // host_address gives an IPv6 host without its brackets, the same form that
    // ParseEndpointAddress stores and that text() expects.
    address.host = url->host_address();
    address.isName = url->host_type() == boost::urls::host_type::name;
    std::string scheme = base::asciiLowered(url->scheme());
    // A colon with nothing after it still counts as a port, so such a URL fails as invalid and
    // does not get the default.
    if (url->has_port()) {
      auto port = parseNumber(url->port(), 1, 65535);
      if (!port) return base::fail("URL " + quote(server.URL) + " has an invalid port");
      address.port = static_cast<std::uint16_t>(*port);
    } else {
      // The scheme was lowered above, so "HTTPS" also gets 443; any other scheme gets 80.
      address.port = scheme == "https" ? 443 : 80;
    }
    out.endpoints.push_back({std::move(address), 1});
  }
  // The block's presence is what counts: an empty Discovery still sets a refresh time, the default
  // one.
  if (server.Discovery) {
    auto refresh = PoolDuration(server.Discovery->Refresh, kDefaultDiscoveryRefresh, "Discovery.Refresh");
    if (!refresh) return refresh.failure();
    out.discoveryRefresh = *refresh;
  }
  auto balancing = ParseBalancing(server.LoadBalancing);
  if (!balancing) return base::fail("LoadBalancing: " + balancing.error());
  out.balancing = *balancing;
  // HashOn is read only for Hash; with another balancing, its text is not checked here.
  if (out.balancing == Balancing::Hash) {
    auto source = ParseHashOn(server.HashOn);
    if (!source) return base::fail("HashOn: " + source.error());
    out.hashOn = std::move(*source);
  }
  if (const auto& h = server.HealthCheck) {
    HealthCheckSettings check;
    if (!IsProbePath(h->Path)) return base::fail("HealthCheck.Path " + quote(h->Path) + " is not a path such as /healthz");
    check.path = h->Path;
    auto interval = PoolDuration(h->Interval, check.interval, "HealthCheck.Interval");
    if (!interval) return interval.failure();
    check.interval = *interval;
    auto timeout = PoolDuration(h->Timeout, check.timeout, "HealthCheck.Timeout");
    if (!timeout) return timeout.failure();
    check.timeout = *timeout;
    auto healthy = PoolCount(h->HealthyThreshold, check.healthyThreshold, 1, kMaxHealthThreshold, "HealthCheck.HealthyThreshold");
    if (!healthy) return healthy.failure();
    check.healthyThreshold = *healthy;
    auto unhealthy =
        PoolCount(h->UnhealthyThreshold, check.unhealthyThreshold, 1, kMaxHealthThreshold, "HealthCheck.UnhealthyThreshold");
    if (!unhealthy) return unhealthy.failure();
    check.unhealthyThreshold = *unhealthy;
    // An absent ExpectStatus keeps the ranges `check` was created with, while an empty text is
    // parsed and refused.
    if (h->ExpectStatus) {
      auto ranges = ParseStatusRanges(*h->ExpectStatus);
      if (!ranges) return base::fail("HealthCheck.ExpectStatus: " + ranges.error());
      check.expectStatus = std::move(*ranges);
    }
    out.healthCheck = std::move(check);
  }
  if (const auto& o = server.Outlier) {
    OutlierSettings outlier;
    auto failures =
        PoolCount(o->ConsecutiveFailures, outlier.consecutiveFailures, 1, kMaxConsecutiveFailures, "Outlier.ConsecutiveFailures");
    if (!failures) return failures.failure();
    outlier.consecutiveFailures = *failures;
    auto ejection = PoolDuration(o->Ejection, outlier.ejection, "Outlier.Ejection");
    if (!ejection) return ejection.failure();
    outlier.ejection = *ejection;
    // 100 would allow ejecting every endpoint.
    auto percent = PoolCount(o->MaxEjectedPercent, outlier.maxEjectedPercent, 0, 99, "Outlier.MaxEjectedPercent");
    if (!percent) return percent.failure();
    outlier.maxEjectedPercent = *percent;
    // An Outlier block without keys still lands here, with every value at its default.
    out.outlier = outlier;
  }
  // These limits are handed on as given, without the range check that PoolCount applies to the
  // values around them.
  out.maxConnections = server.MaxConnections;
  out.maxPendingRequests = server.MaxPendingRequests;
  out.maxRequests = server.MaxRequests;
  if (const auto& b = server.RetryBudget) {
    // Zero is accepted for both budget values, unlike the thresholds above, which start at 1.
    auto percent = PoolCount(b->Percent, out.retryBudgetPercent, 0, 100, "RetryBudget.Percent");
    if (!percent) return percent.failure();
    out.retryBudgetPercent = *percent;
    auto minimum = PoolCount(b->MinConcurrent, out.retryBudgetMin, 0, kMaxRetryBudgetMin, "RetryBudget.MinConcurrent");
    if (!minimum) return minimum.failure();
    out.retryBudgetMin = *minimum;
  }
  return out;
}

}  // namespace velquor::config
