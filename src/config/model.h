// The records of the gateway configuration document.
//
// Field names are the document's keys (a few differ: `GlobalConfig` is `Global`,
// `ServerConfigs` is `Servers`, `WindowTime` is `TimeWindow`), in the order the document
// defines them. The rule bindings that a server or a route carries at its own level are
// grouped in the member `binding`. Once a gate is built from a document, other run-time
// structures key their state on the address of its ServerSetup and RouteSetup records,
// so the maps are node-based and a built document is never copied or edited.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "config/finding.h"

namespace velquor::config {

// Names are compared exactly: case-sensitive, never trimmed.
using ServerName = std::string;
using RouteName = std::string;
using RuleName = std::string;
using AuthMethodName = std::string;

// The enumerations are plain texts: a document may hold any value (validation decides
// what to do with unknown ones) and each type tells its known values apart.

// "All" or "Custom".
struct HeaderCollectionMode : std::string {
  using std::string::string;
  HeaderCollectionMode(std::string text) : std::string(std::move(text)) {}
  bool IsValid() const;
};

// "RateLimit"; descriptive only, any value is accepted.
struct UsageLimitType : std::string {
  using std::string::string;
  UsageLimitType(std::string text) : std::string(std::move(text)) {}
  bool IsValid() const;
};

// "Strict" or "Cascade"; at run time everything but "Strict" behaves as "Cascade".
struct UsageControlMode : std::string {
  using std::string::string;
  UsageControlMode(std::string text) : std::string(std::move(text)) {}
  bool IsValid() const;
};

// "IP", "BearerToken", "CustomHeader", "HeaderXApiKey", "HeaderXAuthToken",
// "CustomQueryString", "QueryStringApiKey".
struct ClientIDCollectionMode : std::string {
  using std::string::string;
  ClientIDCollectionMode(std::string text) : std::string(std::move(text)) {}
  bool IsKnown() const;
};

// Auth method mode: "Bearer", "RawHeader" or "JWE".
struct Mode : std::string {
  using std::string::string;
  Mode(std::string text) : std::string(std::move(text)) {}
};

// JWS algorithm: "HS256", "HS384", "HS512", "RS256", "ES256" or "EdDSA".
struct SigningMethod : std::string {
  using std::string::string;
  SigningMethod(std::string text) : std::string(std::move(text)) {}
  // The JWS "alg" value (the method's own name), or the error
  // "auths: unsupported SigningMethod: %q" for any other value.
  base::Result<std::string, Finding> JwtName() const;
};

// How client request headers are passed upstream.
struct HeaderRule {
  HeaderCollectionMode Mode;
  std::vector<std::string> CustomHeadersList;
  std::vector<std::string> Remove;
  std::map<std::string, std::string> Set;
  std::optional<bool> ForwardAuthorization;  // absent: forwarded
  std::optional<bool> ForwardCookies;        // absent: forwarded
  bool PreserveHost = false;

  bool ShouldForwardAuthorization() const { return ForwardAuthorization.value_or(true); }
  bool ShouldForwardCookies() const { return ForwardCookies.value_or(true); }
  bool operator==(const HeaderRule&) const = default;
};

// Where caller keys for usage control come from on routes without authentication.
struct ClientIDRule {
  std::vector<ClientIDCollectionMode> Modes;
  std::optional<std::string> CookieCustomValue;  // kept, never read
  std::optional<std::string> HeaderCustomValue;
  std::optional<std::string> QueryStringCustomValue;

  bool operator==(const ClientIDRule&) const = default;
};

// One limit per caller: a rate limit when TimeWindow is present, otherwise a quota that
// never resets.
struct UsageControlRule {
  UsageLimitType LimitType;
  std::int64_t RequestCount = 0;
  std::optional<std::string> TimeWindow;  // key `WindowTime`
  // The parsed TimeWindow, filled in by validation; never read from or written to a document.
  std::optional<std::chrono::nanoseconds> parsedTimeWindow;
  // Answers carry RateLimit-Policy and RateLimit for the most restrictive rule that applied.
  std::optional<bool> ReportHeaders;  // absent: false
  // Rate limits: how many requests a new or idle caller may make at once beyond its rate
  // (burst tolerance = Burst × the emission interval). Absent: 5.
  std::optional<std::int64_t> Burst;

  bool ReportsHeaders() const { return ReportHeaders.value_or(false); }
  std::int64_t BurstOrDefault() const { return Burst.value_or(5); }

  bool operator==(const UsageControlRule&) const = default;
};

// Which request events are kept.
struct AccessLogRule {
  std::optional<bool> Enabled;  // absent: enabled
  std::vector<std::string> Methods;
  std::vector<std::string> ExcludePathPatterns;
  std::vector<int> StatusCodes;
  int MinStatus = 0;
  double MinLatencyMs = 0;
  std::optional<double> SampleRate;  // absent: 1.0

  bool IsEnabled() const { return Enabled.value_or(true); }
  bool operator==(const AccessLogRule&) const = default;
};

// Browser cross-origin access: preflights are answered by the gateway, actual requests get
// the allow headers on their answer.
struct CORSRule {
  // Exact origins ("https://app.example.com"), "*" for any, or "https://*.example.com" for
  // one label in that place.
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;  // empty: GET, HEAD and POST
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> ExposeHeaders;
  std::optional<bool> AllowCredentials;  // absent: false
  std::optional<std::int64_t> MaxAge;    // seconds a preflight's answer may be cached; absent: not said

  bool CredentialsAllowed() const { return AllowCredentials.value_or(false); }
  bool operator==(const CORSRule&) const = default;
};

// Which client addresses may use a route: IPs and CIDRs. A listed Deny wins; with an Allow
// list, an address must be in it.
struct IPAccessRule {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;

  bool operator==(const IPAccessRule&) const = default;
};

// Compressing answers for clients that accept it.
struct CompressionRule {
  std::vector<std::string> Encodings;     // zstd, br, gzip in order of preference; empty: all three
  std::optional<std::int64_t> MinBytes;   // absent: 1024
  std::vector<std::string> ContentTypes;  // empty: text, JSON, JavaScript, XML, SVG

  bool operator==(const CompressionRule&) const = default;
};

// How a caller proves its identity.
struct AuthMethod {
  config::Mode Mode;
  config::SigningMethod SigningMethod;
  std::string HeaderName;
  std::string KeyRef;
  std::string Issuer;
  std::string Audience;
  std::string IdClaimName;
  bool RefuseOnMissing = false;
  bool RefuseOnExpired = false;
  // For keys fetched from an identity provider ("jwks:" and "oidc:" references): the CA
  // bundle, inside the certificate folder, that its HTTPS certificate must chain to. Absent:
  // the system's roots.
  std::optional<std::string> CACertFile;

  bool operator==(const AuthMethod&) const = default;
};

// The named rule tables (key `Rules`).
struct RulesRegistry {
  std::map<RuleName, config::HeaderRule> HeaderRules;
  std::map<RuleName, config::ClientIDRule> ClientIDRules;
  std::map<RuleName, config::UsageControlRule> UsageControlRules;
  std::map<RuleName, config::AccessLogRule> AccessLogRules;
  std::map<RuleName, config::CORSRule> CORSRules;
  std::map<RuleName, config::IPAccessRule> IPAccessRules;
  std::map<RuleName, config::CompressionRule> CompressionRules;

  // The rule of that name, or nullptr. An empty name is simply not found; a name missing
  // from the table is also logged as a warning. Usage control rules have no lookup: their
  // users index the map.
  const config::HeaderRule* FindHeaderRule(const RuleName& name) const;
  const config::ClientIDRule* FindClientIDRule(const RuleName& name) const;
  const config::AccessLogRule* FindAccessLogRule(const RuleName& name) const;
  const config::CORSRule* FindCORSRule(const RuleName& name) const;
  const config::IPAccessRule* FindIPAccessRule(const RuleName& name) const;
  const config::CompressionRule* FindCompressionRule(const RuleName& name) const;

  bool operator==(const RulesRegistry&) const = default;
};

// References from the document, a server or a route to rules and to an auth method.
struct RuleBinding {
  RuleName HeaderRule;
  RuleName ClientIDRule;
  RuleName AccessLogRule;
  std::vector<RuleName> UsageControlRules;
  AuthMethodName AuthMethod;
  // Edge policies; at a server or route these keys follow the record's own keys.
  RuleName CORSRule;
  RuleName IPAccessRule;
  RuleName CompressionRule;
  // Largest request body taken, in bytes; absent: no limit.
  std::optional<std::int64_t> MaxRequestBodyBytes;

  bool operator==(const RuleBinding&) const = default;
};

// TLS settings towards an https upstream.
struct ServerTLS {
  bool InsecureSkipVerify = false;
  std::optional<std::string> CACertFile;  // name inside the certificate folder

  bool operator==(const ServerTLS&) const = default;
};

// One address of a server's pool. Durations below are texts such as "5s" or "1500ms".
struct ServerEndpoint {
  std::string Address;                 // host:port; a name resolves to each of its addresses
  std::optional<std::int64_t> Weight;  // 1..100, absent: 1

  bool operator==(const ServerEndpoint&) const = default;
};

// Resolving the pool's host names again and again.
struct ServerDiscovery {
  std::optional<std::string> Refresh;  // absent: 30s

  bool operator==(const ServerDiscovery&) const = default;
};

// Active HTTP probes of every endpoint.
struct ServerHealthCheck {
  std::string Path;
  std::optional<std::string> Interval;               // absent: 5s
  std::optional<std::string> Timeout;                // absent: 1s
  std::optional<std::int64_t> HealthyThreshold;      // absent: 2
  std::optional<std::int64_t> UnhealthyThreshold;    // absent: 3
  std::optional<std::string> ExpectStatus;           // absent: "200-399"

  bool operator==(const ServerHealthCheck&) const = default;
};

// Passive ejection of endpoints that fail requests.
struct ServerOutlier {
  std::optional<std::int64_t> ConsecutiveFailures;  // absent: 5
  std::optional<std::string> Ejection;              // absent: 30s
  std::optional<std::int64_t> MaxEjectedPercent;    // absent: 50

  bool operator==(const ServerOutlier&) const = default;
};

// How many of a server's requests may be retrying at once: Percent of the attempts in
// progress, but never fewer than MinConcurrent.
struct ServerRetryBudget {
  std::optional<std::int64_t> Percent;        // 0..100, absent: 20
  std::optional<std::int64_t> MinConcurrent;  // absent: 3

  bool operator==(const ServerRetryBudget&) const = default;
};

// One upstream server.
struct ServerSetup {
  std::optional<std::string> ApiVersion;  // kept, never read
  std::string URL;
  std::optional<ServerTLS> TLS;
  config::UsageControlMode UsageControlMode;
  RuleBinding binding;  // its keys stand among the server's own keys
  // The pool: without Endpoints, the URL's host and port are its one endpoint.
  std::vector<ServerEndpoint> Endpoints;
  std::optional<ServerDiscovery> Discovery;
  std::string LoadBalancing;  // LeastRequest (empty), RoundRobin or Hash
  std::string HashOn;         // ClientIP, CallerID or Header:<name>, with Hash
  std::optional<ServerHealthCheck> HealthCheck;
  std::optional<ServerOutlier> Outlier;
  // Overload limits: above one, a request is refused at once instead of piling up.
  std::optional<std::int64_t> MaxConnections;      // connections open to the server, all endpoints
  std::optional<std::int64_t> MaxPendingRequests;  // requests waiting for a connection
  std::optional<std::int64_t> MaxRequests;         // requests in flight
  std::optional<ServerRetryBudget> RetryBudget;

  bool operator==(const ServerSetup&) const = default;
};

// Waits between attempts: a random time up to Base doubled per retry, never above Max.
struct RouteBackoff {
  std::optional<std::string> Base;  // absent: 25ms
  std::optional<std::string> Max;   // absent: 250ms

  bool operator==(const RouteBackoff&) const = default;
};

// Making a failed request again, on another endpoint when there is one.
struct RouteRetries {
  std::optional<std::int64_t> Attempts;       // retries after the first attempt, 0..5; absent: 0
  std::optional<std::string> PerTryTimeout;   // absent: each attempt may take the route's Timeout
  std::vector<std::string> On;                // empty: connect-failure, reset, refused-stream, 502, 503, 504
  std::vector<std::string> Methods;           // empty: GET, HEAD, OPTIONS, PUT, DELETE
  std::optional<RouteBackoff> Backoff;

  bool operator==(const RouteRetries&) const = default;
};

// One route: requests whose path starts with PathPattern (at a "/" boundary) go to TargetServer.
struct RouteSetup {
  ServerName TargetServer;
  std::string PathPattern;
  bool RemovePathPatternFromFinalRoute = false;
  std::string AddPrefixToFinalRoute;
  config::UsageControlMode UsageControlMode;
  RuleBinding binding;  // its keys stand among the route's own keys
  std::optional<std::string> Timeout;      // from the request's arrival to the upstream's answer head
  std::optional<std::string> IdleTimeout;  // longest time without a byte either way
  std::optional<RouteRetries> Retries;

  bool operator==(const RouteSetup&) const = default;
};

// A named entry of a table written without a value (`strict:` with nothing after it). The
// decoders note it so that validation can name it instead of judging an empty record.
struct EmptyEntry {
  std::string_view label;  // "server", "route", "header rule", ...
  std::string name;

  bool operator==(const EmptyEntry&) const = default;
};

// The label of a table's entries in findings; empty for value types that are no records.
template <class T>
inline constexpr std::string_view kEntryLabel{};
template <>
inline constexpr std::string_view kEntryLabel<ServerSetup>{"server"};
template <>
inline constexpr std::string_view kEntryLabel<RouteSetup>{"route"};
template <>
inline constexpr std::string_view kEntryLabel<HeaderRule>{"header rule"};
template <>
inline constexpr std::string_view kEntryLabel<ClientIDRule>{"client id rule"};
template <>
inline constexpr std::string_view kEntryLabel<UsageControlRule>{"usage control rule"};
template <>
inline constexpr std::string_view kEntryLabel<AccessLogRule>{"access log rule"};
template <>
inline constexpr std::string_view kEntryLabel<AuthMethod>{"auth method"};
template <>
inline constexpr std::string_view kEntryLabel<CORSRule>{"CORS rule"};
template <>
inline constexpr std::string_view kEntryLabel<IPAccessRule>{"IP access rule"};
template <>
inline constexpr std::string_view kEntryLabel<CompressionRule>{"compression rule"};

// The whole document.
struct GlobalSetup {
  std::string ApiVersion;
  std::optional<RulesRegistry> Rules;
  std::optional<RuleBinding> Global;  // key `GlobalConfig`
  std::map<ServerName, ServerSetup> Servers;  // key `ServerConfigs`
  std::map<RouteName, RouteSetup> ServerRoutes;
  std::map<AuthMethodName, config::AuthMethod> AuthMethods;
  // Noted while decoding; not part of the document's content.
  std::vector<EmptyEntry> emptyEntries;

  bool operator==(const GlobalSetup&) const = default;
  // Whether the entry `name` of the table holding `T` records was written without a value.
  template <class T>
  bool isEmptyEntry(const std::string& name) const {
    for (const auto& e : emptyEntries)
      if (e.label == kEntryLabel<T> && e.name == name) return true;
    return false;
  }
};

// The built-in rules used where no binding resolves: mode "All" with everything forwarded,
// and caller keys from the client IP.
const HeaderRule& defaultHeaderRule();
const ClientIDRule& defaultClientIDRule();

}  // namespace velquor::config
