#include "check/check.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "check/path_lookup.h"
#include "auth/key_source.h"
#include "config/format.h"
#include "config/parser.h"

namespace velquor::check {
namespace {

using config::ProblemKind;

// One table entry. An issue made from it takes title and hint as they stand, while its detail
// comes from the finding's own message.
struct IssueRow {
  // Not owned: points at a kind defined in the config namespace, which has to outlive the table.
  // It is what explain passes to Finding::Is.
  const ProblemKind* kind;
  std::string title;
  // An owning string rather than a view, because a few hints are put together with fmt::format
  // when the table is built.
  std::string hint;
};

// Where the two server URL hints point.
constexpr std::string_view kExampleURL = "http://127.0.0.1:3000";

// Title and hint of each problem kind, tried in this order.
const std::vector<IssueRow>& issueTable() {
  static const std::vector<IssueRow> rows = [] {
    using namespace config;
    return std::vector<IssueRow>{
        {&ErrInvalidHeaderMode, "Invalid header collection mode",
         fmt::format("Set the header rule Mode to {} or {}.", "All", "Custom")},
        {&ErrInvalidHeaderName, "Invalid header name in a header rule",
         "Header names can't be empty or contain underscores or other invalid characters, e.g. X-Trace-Id."},
        {&ErrReservedHeader, "Reserved header used in a header rule",
         "That header is managed by the gateway, pick another name."},
        {&ErrServerAccessLogRuleMissing, "Server uses an access log rule that doesn't exist",
         "Define the rule under Rules > AccessLogRules, or fix the name on the server."},
        {&ErrRouteAccessLogRuleMissing, "Route uses an access log rule that doesn't exist",
         "Define the rule under Rules > AccessLogRules, or fix the name on the route."},
        {&ErrGlobalAccessLogRuleMissing, "GlobalConfig uses an access log rule that doesn't exist",
         "Define the rule under Rules > AccessLogRules, or fix the name in GlobalConfig."},
        {&ErrInvalidAccessLogValue, "Invalid access log rule",
         "Check the value named in the details above: SampleRate must be in (0, 1], status codes 100-599, "
         "MinStatus 0-599, MinLatencyMs not negative."},
        {&ErrServerHeaderRuleMissing, "Server uses a header rule that doesn't exist",
         "Define the rule under Rules > HeaderRules, or fix the name on the server."},
        {&ErrRouteHeaderRuleMissing, "Route uses a header rule that doesn't exist",
         "Define the rule under Rules > HeaderRules, or fix the name on the route."},
        {&ErrGlobalHeaderRuleMissing, "GlobalConfig uses a header rule that doesn't exist",
         "Define the rule under Rules > HeaderRules, or fix the name in GlobalConfig."},
        {&ErrUnknownClientIDMode, "Unknown client id collection mode",
         "Use one of the modes listed in the details above."},
        {&ErrNoServers, "No servers defined", "Add at least one server under ServerConfigs."},
        {&ErrCustomHeaderValueMissing, "Custom header rule without a value",
         "Set the custom value for the rule, or change its Mode."},
        {&ErrCustomQueryValueMissing, "Custom query string rule without a value",
         "Set the custom value for the rule, or change its Mode."},
        {&ErrServerClientIDRuleMissing, "Server uses a client id rule that doesn't exist",
         "Define the rule under Rules > ClientIDRules, or fix the name on the server."},
        {&ErrRouteClientIDRuleMissing, "Route uses a client id rule that doesn't exist",
         "Define the rule under Rules > ClientIDRules, or fix the name on the route."},
        {&ErrGlobalClientIDRuleMissing, "GlobalConfig uses a client id rule that doesn't exist",
         "Define the rule under Rules > ClientIDRules, or fix the name in GlobalConfig."},
        {&ErrInvalidTimeWindowFormat, "Unrecognised time window format",
         "Use a number followed by a unit: m (minutes), h (hours), w (weeks) or Mo (months), e.g. 1m, 5h, 1w, 1Mo."},
        {&ErrInvalidTimeWindow, "Invalid time window",
         "Use a positive number followed by a unit, e.g. 1m, 5h, 1w, 1Mo."},
        {&ErrServerUsageRuleMissing, "Server uses a usage control rule that doesn't exist",
         "Define the rule under Rules > UsageControlRules, or fix the name on the server."},
        {&ErrInvalidRequestCount, "Usage control rule with an invalid request count",
         "RequestCount must be greater than zero."},
        {&ErrRouteUsageRuleMissing, "Route uses a usage control rule that doesn't exist",
         "Define the rule under Rules > UsageControlRules, or fix the name on the route."},
        {&ErrGlobalUsageRuleMissing, "GlobalConfig uses a usage control rule that doesn't exist",
         "Define the rule under Rules > UsageControlRules, or fix the name in GlobalConfig."},
        {&ErrUnknownAuthMode, "Unknown auth method mode", "Mode must be one of Bearer, RawHeader or JWE."},
        {&ErrUnsupportedSigningMethod, "Unsupported signing method",
         "SigningMethod must be one of HS256, HS384, HS512, RS256, ES256 or EdDSA."},
        {&ErrMissingKeyRef, "Auth method without a KeyRef",
         "Set KeyRef to the key the gateway should use to verify tokens."},
        {&ErrMissingHeaderName, "Auth method without a HeaderName",
         "RawHeader and JWE modes read the token from a header, set HeaderName."},
        {&ErrInvalidKeySourceURL, "Identity provider URL can't be used",
         "Write the key set or issuer as a full https URL, e.g. jwks:https://idp.example/keys or "
         "oidc:https://idp.example/realm."},
        {&ErrKeySourceSigningMethod, "Signing method can't take keys from an identity provider",
         "Key sets hold public keys: set SigningMethod to RS256, ES256 or EdDSA, or use an env: or file: KeyRef for "
         "a shared secret."},
        {&ErrKeySourceIssuerMismatch, "Issuer doesn't match the identity provider",
         "An oidc: KeyRef's keys vouch for its own issuer only: remove Issuer (the KeyRef supplies it) or make it "
         "the same URL."},
        {&ErrInvalidAuthCACertFile, "Auth method CA certificate can't be used",
         "Check that CACertFile points to a readable PEM certificate file in the certificate folder."},
        {&ErrServerAuthMethodMissing, "Server uses an auth method that doesn't exist",
         "Define it under AuthMethods, or fix the name on the server."},
        {&ErrRouteAuthMethodMissing, "Route uses an auth method that doesn't exist",
         "Define it under AuthMethods, or fix the name on the route."},
        {&ErrGlobalAuthMethodMissing, "GlobalConfig uses an auth method that doesn't exist",
         "Define it under AuthMethods, or fix the name in GlobalConfig."},
        {&ErrMissingURL, "Server without a URL",
         fmt::format("Set the URL the gateway should forward requests to, e.g. {}.", kExampleURL)},
        {&ErrInvalidURL, "Server with an invalid URL",
         fmt::format("Use a full URL including the scheme, e.g. {}.", kExampleURL)},
        {&ErrNoServerRoutes, "No routes defined", "Add at least one route under ServerRoutes."},
        {&ErrMissingPathPattern, "Route without a PathPattern",
         "Set the path this route should match, e.g. /api/users."},
        {&ErrRouteServerMissing, "Route targets a server that doesn't exist",
         "Set TargetServer to a name defined under ServerConfigs."},
        {&ErrDuplicatePathPattern, "Two routes use the same PathPattern",
         "Give each route its own PathPattern, or remove the duplicate."},
        {&ErrInvalidCACertFile, "Server TLS CA certificate can't be used",
         "Check that TLS.CACertFile points to a readable PEM certificate file."},
        {&ErrInvalidEndpointAddress, "Server endpoint address can't be used",
         "Write each endpoint as host:port, e.g. 10.0.0.5:8080, [2001:db8::5]:8080 or api-1.internal:8080."},
        {&ErrEndpointWeightOutOfRange, "Server endpoint weight out of range",
         "Use a Weight from 1 to 100; an endpoint without one has weight 1."},
        {&ErrDuplicateEndpoint, "Server endpoint listed twice",
         "List each address once; raise its Weight to send it a larger share."},
        {&ErrInvalidPoolDuration, "Server pool duration can't be read",
         "Write a positive duration with a unit, e.g. 500ms, 5s or 1m."},
        {&ErrUnknownLoadBalancing, "Unknown load balancing policy",
         "Use LeastRequest (the default), RoundRobin or Hash."},
        {&ErrInvalidHashOn, "Hash balancing without a usable HashOn",
         "Set HashOn to ClientIP, CallerID or Header:<name>, e.g. Header:X-Tenant."},
        {&ErrInvalidHealthCheckPath, "Health check path is not a path",
         "Set the path the gateway probes on each endpoint, starting with / and without spaces, e.g. /healthz."},
        {&ErrInvalidHealthCheck, "Health check setting out of range",
         "Thresholds count probes in a row (1 to 100); ExpectStatus lists codes or ranges, e.g. 200-399."},
        {&ErrInvalidOutlier, "Outlier setting out of range",
         "ConsecutiveFailures is from 1 to 1000 and MaxEjectedPercent from 0 to 99."},
        {&ErrOutlierEjectsAll, "Outlier ejection could take every endpoint out",
         "Set MaxEjectedPercent below 100 (50 when left out) so that part of the pool always takes traffic."},
        {&WarnHashOnIgnored, "HashOn has no effect",
         "HashOn is only read with LoadBalancing: Hash. Set both, or remove HashOn."},
        {&WarnHealthTimeoutNotBelowInterval, "Health check timeout not shorter than its interval",
         "A probe may still be running when the next one is due. Make Timeout shorter than Interval."},
        {&WarnDiscoveryWithoutNames, "Discovery has nothing to resolve",
         "Every endpoint is an IP address. Use DNS names with Discovery, or remove the Discovery block."},
        {&ErrInvalidRouteDuration, "Route timeout can't be read",
         "Write a positive duration with a unit, e.g. 250ms, 5s or 1m."},
        {&ErrRetryAttemptsOutOfRange, "Retry attempts out of range",
         "Attempts counts retries after the first try: 0 (off) to 5. A few retries cover a failed endpoint."},
        {&ErrUnknownRetryCondition, "Unknown retry condition",
         "Use connect-failure, reset, refused-stream, 502, 503 or 504 in Retries.On."},
        {&ErrInvalidRetryMethod, "Retry method is not a method",
         "List methods as HTTP writes them, e.g. GET, PUT; no spaces or separators."},
        {&ErrBackoffBaseAboveMax, "Retry backoff base above its cap",
         "Backoff.Base is the first wait (25ms when left out), Max the longest (250ms). Keep Base at or below Max."},
        {&WarnPerTryTimeoutNotBelowTimeout, "Per-try timeout not shorter than the route timeout",
         "An attempt can never outlast Timeout, so no retry would follow a slow try. Make PerTryTimeout shorter."},
        {&WarnRetryNotIdempotent, "Retries may repeat a request that is not idempotent",
         "A POST or PATCH whose answer was lost may have taken effect. List it only if the upstream de-duplicates."},
        {&ErrInvalidRetryBudget, "Server retry budget out of range",
         "Percent is from 0 to 100 (20 when left out), MinConcurrent from 0 to 1000000 (3 when left out)."},
        {&ErrInvalidOverloadLimit, "Server overload limit out of range",
         "Set MaxConnections, MaxPendingRequests and MaxRequests to 1 or more, or leave them out for no limit."},
        {&WarnCustomHeaderListEmpty, "Header rule collects no headers",
         "The Custom list is empty, so no header will be forwarded. Fill the list or change the Mode."},
        {&WarnNoUsageControlRules, "No usage control rules defined",
         "Clients won't be limited at all. Add a rule under Rules > UsageControlRules if you want limits."},
        {&WarnInfiniteTimeWindow, "Usage control rule never resets",
         "Without a time window the request count is a lifetime limit. Set WindowTime if you want it to reset."},
        {&WarnNoAuthMethods, "No auth method defined",
         "Every route is publicly accessible. Add an entry under AuthMethods if you need protection."},
        {&WarnRefuseOnMissingOff, "Requests without a token are let through",
         "Set RefuseOnMissing to true to reject them."},
        {&WarnRefuseOnExpiredOff, "Requests with an expired token are let through",
         "Set RefuseOnExpired to true to reject them."},
        {&WarnAuthCACertFileUnused, "Auth method CA certificate is ignored",
         "The KeyRef reads a key from the environment or a file, so CACertFile has no effect. Remove it, or use a "
         "jwks: or oidc: KeyRef."},
        {&WarnUnreachableServer, "Server is unreachable",
         "No route targets this server. Add a route for it or remove the server."},
        {&WarnTLSWithoutHTTPS, "Server TLS settings are ignored",
         "The URL doesn't use https, so the TLS block has no effect. Switch to https or remove the block."},
        {&WarnInsecureSkipVerify, "Server certificate verification is disabled",
         "InsecureSkipVerify makes the connection open to impersonation. Prefer TLS.CACertFile."},
        {&WarnNoClientIDRules, "No client id rules defined",
         "Clients will be identified by IP. Add a rule under Rules > ClientIDRules to use something else."},
        {&WarnNoHeaderRules, "No header rules defined",
         "All headers from the user's request are forwarded. Add a rule under Rules > HeaderRules to restrict them."},
        {&ErrCORSWildcardWithCredentials, "CORS rule allows any origin with credentials",
         "Browsers refuse \"*\" with credentials. List the origins that may send credentials, e.g. "
         "https://app.example.com, or set AllowCredentials to false."},
        {&ErrInvalidCORSValue, "Invalid CORS rule",
         "Origins are scheme://host[:port] with nothing after them (https://app.example.com, "
         "https://*.example.com for one label, or *); methods are tokens such as PUT; headers are header names; "
         "MaxAge is seconds, 0 or more."},
        {&ErrServerCORSRuleMissing, "Server uses a CORS rule that doesn't exist",
         "Define the rule under Rules > CORSRules, or fix the name on the server."},
        {&ErrRouteCORSRuleMissing, "Route uses a CORS rule that doesn't exist",
         "Define the rule under Rules > CORSRules, or fix the name on the route."},
        {&ErrGlobalCORSRuleMissing, "GlobalConfig uses a CORS rule that doesn't exist",
         "Define the rule under Rules > CORSRules, or fix the name in GlobalConfig."},
        {&ErrInvalidIPAccessEntry, "IP access rule entry can't be read",
         "Write an IP address or a CIDR, e.g. 192.0.2.7, 10.0.0.0/8 or 2001:db8::/32."},
        {&ErrServerIPAccessRuleMissing, "Server uses an IP access rule that doesn't exist",
         "Define the rule under Rules > IPAccessRules, or fix the name on the server."},
        {&ErrRouteIPAccessRuleMissing, "Route uses an IP access rule that doesn't exist",
         "Define the rule under Rules > IPAccessRules, or fix the name on the route."},
        {&ErrGlobalIPAccessRuleMissing, "GlobalConfig uses an IP access rule that doesn't exist",
         "Define the rule under Rules > IPAccessRules, or fix the name in GlobalConfig."},
        {&ErrInvalidCompressionValue, "Invalid compression rule",
         "Encodings are zstd, br or gzip, each once; MinBytes is 0 or more; content types are type/subtype, e.g. "
         "application/json or text/*."},
        {&ErrServerCompressionRuleMissing, "Server uses a compression rule that doesn't exist",
         "Define the rule under Rules > CompressionRules, or fix the name on the server."},
        {&ErrRouteCompressionRuleMissing, "Route uses a compression rule that doesn't exist",
         "Define the rule under Rules > CompressionRules, or fix the name on the route."},
        {&ErrGlobalCompressionRuleMissing, "GlobalConfig uses a compression rule that doesn't exist",
         "Define the rule under Rules > CompressionRules, or fix the name in GlobalConfig."},
        {&ErrInvalidBodyLimit, "Invalid request body limit",
         "MaxRequestBodyBytes is a number of bytes, 0 or more, e.g. 1048576 for 1 MiB; leave it out for no limit."},
        {&ErrInvalidBurst, "Usage control rule with an invalid Burst",
         "Burst is how many requests a caller may make at once beyond its rate: from 1 to RequestCount (5 when "
         "left out)."},
        {&WarnBurstOnQuota, "Burst has no effect on a quota",
         "Without WindowTime the rule is a lifetime quota. Remove Burst, or set WindowTime for a rate limit."},
        {&WarnCORSExposeAllWithCredentials, "CORS rule exposes no header with \"*\"",
         "With credentials browsers read ExposeHeaders \"*\" as a header name. List the headers the page may "
         "read, e.g. X-Velquor-Request-Id."},
        {&WarnIPAccessRuleEmpty, "IP access rule lets every address through",
         "Add Allow or Deny entries, or remove the rule."},
        {&ErrEmptyDefinition, "Entry without a value", "Give the entry its settings, or remove it."},
    };
  }();
  return rows;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kSections{{
    {"GlobalSetup", "the top level of the file"},
    {"ServerSetup", "a server under ServerConfigs"},
    {"RouteSetup", "a route under ServerRoutes"},
    {"AuthMethod", "an auth method under AuthMethods"},
    {"ServerTLS", "a server TLS block"},
    {"ServerEndpoint", "an endpoint under a server's Endpoints"},
    {"ServerDiscovery", "a server Discovery block"},
    {"ServerHealthCheck", "a server HealthCheck block"},
    {"ServerOutlier", "a server Outlier block"},
    {"ServerRetryBudget", "a server RetryBudget block"},
    {"RouteRetries", "a route Retries block"},
    {"RouteBackoff", "a route's Retries Backoff block"},
    {"RuleBinding", "GlobalConfig, a server or a route"},
    {"RulesRegistry", "the Rules block"},
    {"HeaderRule", "a header rule"},
    {"ClientIDRule", "a client id rule"},
    {"UsageControlRule", "a usage control rule"},
    {"AccessLogRule", "an access log rule"},
    {"CORSRule", "a CORS rule"},
    {"IPAccessRule", "an IP access rule"},
    {"CompressionRule", "a compression rule"},
}};

// Names what was found in the file, so the words fit after "got ". Integers and floats share one
// wording, and a tag not listed, such as !!timestamp, ends at the general phrase.
std::string_view tagWords(std::string_view tag) {
  if (tag == "!!seq") return "a list";
  if (tag == "!!str") return "text";
  if (tag == "!!int" || tag == "!!float") return "a number";
  if (tag == "!!map") return "a nested block";
  if (tag == "!!bool") return "true/false";
  if (tag == "!!null") return "an empty value";
  return "a different kind of value";
}

// The two decoder message patterns,
//   ^field (\S+) not found in type (\S+)$
//   ^cannot construct (!![a-z]+)\s*(.*?) into (.+)$
// matched by hand with the regular-expression semantics (\s: blank, tab, line ends, \v, \f;
// ".": anything but a line end): std::regex recurses once per character and runs out of
// stack on the long keys a file may hold.
constexpr std::string_view kSpace = " \t\n\v\f\r";
// The characters "." refuses in the patterns above. They are also in kSpace, so a line end may
// stand between tag and value but not inside the value or the type.
constexpr std::string_view kLineEnd = "\n\r";

// Both views point into the message that was matched, so they are valid only as long as that
// string is.
struct UnknownKey {
  std::string_view key, type;
};

// Works in one pass with no backtracking: the key can't hold blanks, so the first blank is the
// only place it can end. "field Prot not found in type config_models.ServerSetup" gives key "Prot"
// and type "config_models.ServerSetup".
std::optional<UnknownKey> matchUnknownKey(std::string_view message) {
  constexpr std::string_view kHead = "field ", kMiddle = " not found in type ";
  if (!message.starts_with(kHead)) return std::nullopt;
  message.remove_prefix(kHead.size());
  // With no blank left, find_first_of returns npos, and substr would throw on that. Clamping it to
  // the size makes the rest empty instead, so the check for the middle text fails quietly.
  const size_t keyEnd = std::min(message.find_first_of(kSpace), message.size());
  if (keyEnd == 0 || !message.substr(keyEnd).starts_with(kMiddle)) return std::nullopt;
  const std::string_view type = message.substr(keyEnd + kMiddle.size());
  // The type has to be one word that reaches the end of the message; an empty type or trailing
  // text is no match.
  if (type.empty() || type.find_first_of(kSpace) != std::string_view::npos) return std::nullopt;
  return UnknownKey{message.substr(0, keyEnd), type};
}

// Views into the matched message, like UnknownKey. The value may be empty, and it keeps any
// backticks that the decoder put around it.
struct WrongKind {
  std::string_view tag, value, type;
};

// Reads the tag, skips the blanks after it, then looks for the " into " that separates value and
// type. For "cannot construct !!str `abc` into int" the tag starts at 17 and ends at 22, the value
// starts at 23 and " into " is found at 28, which gives "!!str", "`abc`" and "int".
std::optional<WrongKind> matchWrongKind(std::string_view message) {
  constexpr std::string_view kHead = "cannot construct ", kInto = " into ";
  if (!message.starts_with(kHead) || !message.substr(kHead.size()).starts_with("!!")) return std::nullopt;
  const size_t tagStart = kHead.size();
  // Starts behind the two exclamation marks, so the loop counts only the letters of the tag name.
  size_t p = tagStart + 2;
  while (p < message.size() && message[p] >= 'a' && message[p] <= 'z') ++p;
  // A bare "!!" with no lowercase letter after it is not a tag.
  if (p == tagStart + 2) return std::nullopt;
  const std::string_view tag = message.substr(tagStart, p - tagStart);
  // Clamped to the size for when only blanks follow the tag; the substr calls below would throw on
  // npos.
  const size_t valueStart = std::min(message.find_first_not_of(kSpace, p), message.size());
  // One search from the end serves every candidate: a type is free of line ends exactly when the
  // last one in the message lies before the type starts.
  const size_t lastLineEnd = message.find_last_of(kLineEnd);
  // Tells whether a separator at `into` leaves a usable type: at least one character after it, and
  // no line end from there on.
  auto tailOk = [&](size_t into) {
    const size_t tail = into + kInto.size();
    return tail < message.size() && (lastLineEnd == std::string_view::npos || lastLineEnd < tail);
  };
  // All the blanks after the tag first, with the shortest value; the value never spans a line end.
  const size_t lineEnd = message.find_first_of(kLineEnd, valueStart);
  // Takes the first separator that works, as the lazy (.*?) would, so a value that contains " into
  // " itself is cut at that point. Once a separator lies beyond the first line end, the value
  // would have to span it, and the search stops.
  for (size_t q = message.find(kInto, valueStart); q != std::string_view::npos && q <= lineEnd;
       q = message.find(kInto, q + 1))
    if (tailOk(q)) return WrongKind{tag, message.substr(valueStart, q - valueStart), message.substr(q + kInto.size())};
  // Then one blank fewer, so that it can start " into " with an empty value.
  if (valueStart > p && message[valueStart - 1] == ' ' && message.substr(valueStart).starts_with("into ") &&
      tailOk(valueStart - 1))
    return WrongKind{tag, {}, message.substr(valueStart - 1 + kInto.size())};
  // Neither reading fits. explainYAML then shows the message as a syntax problem.
  return std::nullopt;
}

// Strips any run of characters from the cutset, in any order, not the cutset as a fixed prefix.
// The result is a view into `text`. Text made only of such characters gives an empty view; without
// that test, substr would throw on npos.
std::string_view trimLeftOf(std::string_view text, std::string_view cutset) {
  const size_t start = text.find_first_not_of(cutset);
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// `where` and `what` joined with ", " when both are there.
std::string located(const std::string& where, std::string_view what) {
  return where.empty() ? std::string(what) : where + ", " + std::string(what);
}

// `code` holds the parameters of a terminal escape sequence, so "31;1" gives bold red. The
// trailing reset clears every attribute, so painted text shouldn't be nested inside other painted
// text. With colour off the text comes back unchanged, which keeps plain output free of escape
// codes.
std::string paint(std::string_view text, std::string_view code, bool colour) {
  if (!colour) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

}  // namespace

// For a kind whose text is "invalid URL", the message "invalid URL: server a" gives "server a". A
// message that doesn't begin with the kind's text gives an empty string, and renderSection then
// leaves out the Where line.
std::string contextOf(const config::Finding& finding, const ProblemKind& kind) {
  std::string_view message = finding.message;
  if (!message.starts_with(kind.text)) return {};
  // Removes all leading colons and blanks, not just one ": ", and then the Unicode white space at
  // both ends. The result is a copy, so it doesn't depend on the finding.
  return std::string(base::trimUnicodeSpace(trimLeftOf(message.substr(kind.text.size()), ": ")));
}

// "*config_models.RouteSetup" loses its star, then everything up to the last dot, and "RouteSetup"
// is looked up in kSections. A name that isn't there still gives a phrase that reads well after
// "in ".
std::string sectionOf(std::string_view typeName) {
  typeName = trimLeftOf(typeName, "*");
  if (const size_t dot = typeName.rfind('.'); dot != std::string_view::npos) typeName.remove_prefix(dot + 1);
  for (const auto& [record, section] : kSections)
    if (record == typeName) return std::string(section);
  return "this section";
}

// The order of the tests matters, because the later ones search inside the name. "[]int" and
// "map[string]int" both contain "int" and would be called numbers if the list and map tests didn't
// come first.
std::string describeExpectedType(std::string_view typeName) {
  if (typeName.starts_with("[]")) return "a list";
  if (typeName.starts_with("map[") || typeName.find("config_models.") != std::string_view::npos)
    return "a nested block";
  // Searches for a part of the name, so sized and pointer forms such as "uint16" or "*int" count
  // as numbers too, and so does "time.Duration".
  for (std::string_view numeric : {"int", "float", "Duration"})
    if (typeName.find(numeric) != std::string_view::npos) return "a number";
  if (typeName == "bool") return "true or false";
  if (typeName == "string") return "text";
  return "a different kind of value";
}

// Tries the two known decoder messages and treats whatever matches neither as a syntax problem,
// with the decoder's own words as detail. The line goes both into the text and into Issue::line,
// which sortIssues orders by.
Issue explainYAML(const config::YamlProblem& entry) {
  const std::string where = entry.line > 0 ? fmt::format("line {}", entry.line) : "";
  if (auto m = matchUnknownKey(entry.message))
    return {fmt::format("Unknown key {}", config::quote(m->key)), located(where, "in " + sectionOf(m->type)),
            "Check the spelling (keys are case sensitive) or remove it.", entry.line};
  if (auto m = matchWrongKind(entry.message)) {
    std::string_view value = m->value;
    while (value.starts_with('`')) value.remove_prefix(1);
    while (value.ends_with('`')) value.remove_suffix(1);
    const std::string got = value.empty() ? fmt::format("got {}", tagWords(m->tag))
                                          : fmt::format("got {} {}", tagWords(m->tag), config::quote(value));
    return {"Wrong kind of value", located(where, got),
            fmt::format("This key expects {}.", describeExpectedType(m->type)), entry.line};
  }
  return {"Invalid YAML syntax", located(where, entry.message),
          "Check indentation (spaces only, no tabs), colons and quotes around that line.", entry.line};
}

std::vector<Issue> explain(const config::Finding* finding, std::span<const std::string_view> supportedVersions) {
  if (finding == nullptr) return {};
  const std::string_view message = finding->message;
  // Tested first, so that an empty file is named as such whatever else the finding carries.
  if (message.find("no documents in stream") != std::string_view::npos)
    return {{"Config file is empty", "", "Add your configuration, starting with ApiVersion.", 0}};
  // One issue for each decoder entry, so a file with three misspelt keys shows three lines to
  // correct in a single run.
  if (!finding->yamlProblems.empty()) {
    std::vector<Issue> issues;
    for (const auto& entry : finding->yamlProblems) issues.push_back(explainYAML(entry));
    return issues;
  }
  for (const auto& row : issueTable())
    if (finding->Is(*row.kind)) return {{row.title, contextOf(*finding, *row.kind), row.hint, 0}};
  // Recognised by its message text, not by a kind in the table, because the hint depends on the
  // versions passed in. The rest of the message, without the leading ": ", becomes the detail.
  if (constexpr std::string_view kVersion = "unknown api version"; message.starts_with(kVersion)) {
    std::string versions;
    // The separator goes before every version but the first, so the list has no trailing comma.
    for (auto v : supportedVersions) versions += (versions.empty() ? "" : ", ") + std::string(v);
    return {{"Unsupported ApiVersion",
             std::string(base::trimUnicodeSpace(trimLeftOf(message.substr(kVersion.size()), ": "))),
             "Set ApiVersion to one of: " + versions + ".", 0}};
  }
  // Drops the six characters of the "yaml: " prefix, which would tell the reader of the report
  // nothing.
  const std::string_view detail = message.starts_with("yaml: ") ? message.substr(6) : message;
  return {{"Invalid configuration", std::string(detail), "Review the related section of your config file.", 0}};
}

// A bottom-up merge sort: runs of width 1, 2, 4 and so on are merged in pairs until one run covers
// the list. Titles c, a, b become "a c | b" after the first pass and "a b c" after the second.
std::vector<Issue> sortIssues(std::vector<Issue> issues) {
  auto before = [](const Issue& a, const Issue& b) {
    if (a.line > 0 && b.line > 0 && a.line != b.line) return a.line < b.line;
    if (a.title == b.title) return a.detail < b.detail;
    return a.title < b.title;
  };
  // A merge sort of our own: the order is not transitive when a list mixes issues with and
  // without lines, and std::stable_sort may then read out of bounds.
  std::vector<Issue> buffer(issues.size());
  // Each pass fills every slot of the buffer and then swaps, so `issues` holds the newest order
  // and the buffer only moved-from strings to overwrite. Lists of zero or one issue skip the loop.
  for (size_t width = 1; width < issues.size(); width *= 2) {
    for (size_t lo = 0; lo < issues.size(); lo += 2 * width) {
      // Both bounds are clamped for a short last run. With 5 issues and width 2, the run at 4 gets
      // mid 5 and hi 5, so it has no partner and is carried over as it is.
      const size_t mid = std::min(lo + width, issues.size()), hi = std::min(lo + 2 * width, issues.size());
      // Below, the right run goes first only when its issue is strictly before the left one. Ties
      // take the left, and that keeps the sort stable.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = std::move(before(issues[j], issues[i]) ? issues[j++] : issues[i++]);
      while (i < mid) buffer[k++] = std::move(issues[i++]);
      while (j < hi) buffer[k++] = std::move(issues[j++]);
    }
    issues.swap(buffer);
  }
  // Compares neighbours only and ignores hint and line, so the first of a group of repeats stays.
  // This has to follow the sort, which brings equal titles and details together.
  auto last = std::unique(issues.begin(), issues.end(),
                          [](const Issue& a, const Issue& b) { return a.title == b.title && a.detail == b.detail; });
  issues.erase(last, issues.end());
  return issues;
}

// Adds a plain "s", so it suits only words with a regular plural, as all those passed here are.
std::string plural(std::size_t count, std::string_view word) {
  return count == 1 ? fmt::format("1 {}", word) : fmt::format("{} {}s", count, word);
}

// Prints the issues in the order given, numbered from 1. The caller sorts them and paints the
// header.
void renderSection(std::ostream& out, std::string_view header, const std::vector<Issue>& issues) {
  out << header << "\n";
  for (size_t i = 0; i < issues.size(); ++i) {
    out << "  " << i + 1 << ". " << issues[i].title << "\n";
    // An empty detail or hint gets no line, rather than a label with nothing after it. The labels
    // are padded to the same width so that their texts line up.
    if (!issues[i].detail.empty()) out << "     Where: " << issues[i].detail << "\n";
    if (!issues[i].hint.empty()) out << "     Fix:   " << issues[i].hint << "\n";
  }
  out << "\n";
}

// Errors alone decide the verdict; warnings only change its wording. Two errors and one warning
// give "✗ 2 errors, 1 warning." and the note that the gateway won't start. The closing note on
// what isn't checked is written in every case.
void renderReport(std::string_view fileName, const std::vector<Issue>& errors, const std::vector<Issue>& warnings,
                  const config::GlobalSetup* document, std::ostream& out, bool colour) {
  out << "Checking " << fileName << "\n\n";
  if (!errors.empty()) renderSection(out, paint(fmt::format("ERRORS ({})", errors.size()), "31;1", colour), errors);
  if (!warnings.empty())
    renderSection(out, paint(fmt::format("WARNINGS ({})", warnings.size()), "33;1", colour), warnings);
  // The counts are shown only for a document without errors. The parser may return a document
  // together with errors, and the pointer may be null.
  if (document != nullptr && errors.empty())
    out << fmt::format("Found {}, {} and {}.\n\n", plural(document->Servers.size(), "server"),
                       plural(document->ServerRoutes.size(), "route"),
                       plural(document->AuthMethods.size(), "auth method"));
  if (!errors.empty())
    out << paint(fmt::format("✗ {}, {}. The gateway will not start with this config.", plural(errors.size(), "error"),
                             plural(warnings.size(), "warning")),
                 "31;1", colour);
  else if (!warnings.empty())
    out << paint("✓ Config is valid", "32;1", colour)
        << fmt::format(" with {}. Warnings don't stop the gateway from starting.", plural(warnings.size(), "warning"));
  else
    out << paint("✓ Config is valid, no issues found.", "32;1", colour);
  // The verdict above is written without a line end, so this newline finishes it in all three
  // branches.
  out << "\n"
      << paint("Only the file structure is checked; key files and backend reachability are verified when the gateway "
               "starts.",
               "2", colour)
      << "\n";
}

// Turns each outcome of the lookup into a sentence for the user. runCheck prints it as the first
// line of its abort message.
base::Status checkPath(std::string_view folder, std::string_view fileName) {
  const PathLookup found = lookUpBeneath(folder, fileName);
  // There is no default case: an outcome without a case of its own would drop out of the switch
  // and count as success, so a new one has to be added here.
  switch (found.outcome) {
    case PathLookup::kFolderUnusable:
      return base::fail(fmt::format("The config folder {} can't be opened.", config::quote(folder)));
    case PathLookup::kMissing:
      return base::fail(
          fmt::format("The config file {} doesn't exist in {} (only files inside this folder are allowed).",
                      config::quote(fileName), config::quote(folder)));
    case PathLookup::kPermissionDenied:
      return base::fail(
          fmt::format("The config file {} can't be read: permission denied.", config::quote(fileName)));
    case PathLookup::kRefused:
      return base::fail(fmt::format("The config file {} can't be opened: it must be a file name inside {}.",
                                    config::quote(fileName), config::quote(folder)));
    case PathLookup::kDirectory:
      return base::fail(fmt::format("{} is a directory, pass the config file itself.", config::quote(fileName)));
    case PathLookup::kFile: break;
  }
  return {};
}

// Runs in a fixed order: name given, path usable, file parsed, findings explained, report written.
// Each of the first three can end the run early with aborted set. Errors found in the file end up
// in the result, not in an abort.
CheckResult runCheck(std::string_view folder, std::string_view fileName, std::ostream& out, bool colour) {
  CheckResult result;
  result.fileName = std::string(fileName);
  // Moves `result` out, so it has to be called as the return expression, with no use of `result`
  // afterwards. An empty second text writes no second line.
  auto abort = [&](std::string_view first, std::string_view second) {
    out << first << "\n";
    if (!second.empty()) out << second << "\n";
    result.aborted = true;
    return std::move(result);
  };
  if (fileName.empty())
    return abort("No config file was given.",
                 "Pass --gConfigPath <file name> or set the GATEWAY_CONFIG_PATH environment variable.");
  // Looked up before parsing, so that a wrong path gets its own explanation and a pointer to the
  // setting it came from.
  if (auto path = checkPath(folder, fileName); !path)
    return abort(path.error(), "Check --gConfigPath / GATEWAY_CONFIG_PATH.");

  config::ParseResult parsed = config::GatewayConfigParser::ParseFromYamlFiles(folder, fileName, true);
  // Without this stop, the empty error list would be rendered as "Config is valid".
  if (!parsed.document && parsed.errors.empty())
    return abort(
        "Something went wrong while reading the config: the parser returned nothing and no error. This is a bug in "
        "the gateway, please report it.",
        "");

  // Gathers the issues of all findings into one list before sorting, so that order and removal of
  // repeats work across findings and not just within one.
  auto explainAll = [](const config::Findings& findings) {
    std::vector<Issue> issues;
    for (const auto& finding : findings)
      for (auto& issue : explain(&finding, config::kSupportedApiVersions)) issues.push_back(std::move(issue));
    return sortIssues(std::move(issues));
  };
  result.errors = explainAll(parsed.errors);
  result.warnings = explainAll(parsed.warnings);
  // Kept even when there are errors, so having a document doesn't mean that the config is good;
  // CheckResult::sendable tests both.
  result.document = std::move(parsed.document);
  // Renders from `result`, since `parsed.document` has been moved from by now. The caller
  // therefore gets the same lists that were printed.
  renderReport(fileName, result.errors, result.warnings, result.document ? &*result.document : nullptr, out, colour);
  return result;
}

// Works in two steps: group the auth methods by key source, then fetch and report the sources one
// after another. Nothing is returned, so a failed fetch shows only in the output.
void reportKeySources(const config::GlobalSetup& document, std::ostream& out, bool colour) {
  // One fetch per source, however many methods name it.
  std::map<std::string, std::pair<auth::KeySourceSite, std::vector<std::string>>> sources;
  // Methods for which KeySourceSite::of gives nothing are passed over. They have no keys to fetch.
  for (const auto& [name, method] : document.AuthMethods)
    if (auto site = auth::KeySourceSite::of(method)) {
      // try_emplace inserts only for a new id. A second method with the same source gets the
      // existing entry and just adds its name, so the site kept is that of the first method.
      auto& entry = sources.try_emplace(site->id(), *site, std::vector<std::string>{}).first->second;
      entry.second.push_back(name);
    }
  // Returns before the heading, so that it never stands above an empty section.
  if (sources.empty()) return;
  out << "\n" << paint("IDENTITY PROVIDERS", "1", colour) << "\n";
  // The map is ordered by source id, so the sources come out in the same order on each run,
  // whatever order the methods are listed in.
  for (const auto& [id, entry] : sources) {
    const auto& [site, methods] = entry;
    std::string methodList;
    for (const auto& m : methods) methodList += (methodList.empty() ? "" : ", ") + m;
    const std::string name = auth::KeySources::label(site);
    out << "  " << name << " (auth method " << methodList << ")\n";
    // Fetched here, after the source's name has been written, so the result or the error appears
    // below the name it belongs to.
    auto fetched = auth::fetchKeysOnce(site, auth::FetchTiming{});
    if (!fetched) {
      out << "     " << paint("✗ " + fetched.error(), "31;1", colour) << "\n";
      // A source that fails is reported and the loop goes on, so one unreachable provider doesn't
      // hide the state of the others.
      continue;
    }
    // Counts keys by algorithm name, in alphabetical order. Keys for RS256, ES256 and RS256 give
    // "✓ 3 keys (1 ES256, 2 RS256)". The map holds views of the names, not copies, so it mustn't
    // be kept beyond this pass of the loop.
    std::map<std::string_view, int> byAlgorithm;
    for (const auto& key : fetched->keys.keys) ++byAlgorithm[key.algorithm];
    std::string counts;
    for (const auto& [alg, n] : byAlgorithm) counts += (counts.empty() ? "" : ", ") + fmt::format("{} {}", n, alg);
    out << "     " << paint("✓", "32;1", colour) << " " << plural(fetched->keys.keys.size(), "key")
        << (counts.empty() ? "" : " (" + counts + ")") << "\n";
    // Written only when the fetch brought an issuer.
    if (!fetched->issuer.empty()) out << "     issuer " << config::quote(fetched->issuer) << "\n";
    // Each skipped entry is listed with its reason. These entries aren't part of the key count
    // above.
    for (const auto& why : fetched->keys.skipped) out << "     skipped " << why << "\n";
  }
}

}  // namespace velquor::check
