// Findings: the errors and warnings reported about a configuration document.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquor::config {

// A fixed kind of problem: one process-wide value per kind, recognised by its address.
// The message of every finding that wraps a kind begins with the kind's text.
struct ProblemKind {
  // Keeps only a view of the text, so the characters must outlive the kind; the string literals in
  // the catalogue last for the whole run. Being constexpr, the kinds are constants that exist
  // before any code runs, so static initialisers may use them too.
  constexpr explicit ProblemKind(std::string_view text) : text(text) {}
  // A copy would carry the same text at another address, and Finding::Is compares addresses, so it
  // would match nothing. The catalogue entries are inline for the same reason: each has one
  // address across all translation units, where a plain constexpr constant would get one per unit.
  ProblemKind(const ProblemKind&) = delete;
  ProblemKind& operator=(const ProblemKind&) = delete;

  std::string_view text;
};

// The catalogue. Errors make a document unusable; warnings (Warn...) do not.

// Header rules.
inline constexpr ProblemKind ErrInvalidHeaderMode{"invalid header collection mode. Allowed values are: All, Custom"};
inline constexpr ProblemKind ErrInvalidHeaderName{
    "HeaderRule: invalid header name (empty, or contains underscore/invalid chars)"};
// Set apart from ErrInvalidHeaderName: here the name may be well formed, but the gateway claims it
// for itself.
inline constexpr ProblemKind ErrReservedHeader{"HeaderRule: header is reserved for the gateway and cannot be used here"};
// A reference to a missing rule has one kind for each place that can hold it: server, route or
// global config. Code that gets the finding can thus tell the place by address, without reading
// the message. The client id, usage control, access log and auth groups below repeat this split.
inline constexpr ProblemKind ErrServerHeaderRuleMissing{"server points to non existing header rule"};
inline constexpr ProblemKind ErrRouteHeaderRuleMissing{"route points to non existing header rule"};
inline constexpr ProblemKind ErrGlobalHeaderRuleMissing{"global config points to non existing header rule"};
// A warning, while a custom client id mode without its value is an error
// (ErrCustomHeaderValueMissing, ErrCustomQueryValueMissing).
inline constexpr ProblemKind WarnCustomHeaderListEmpty{
    "HeaderRule: using custom mode with empty custom list will collect 0 headers from users request"};
// The opposite outcome to WarnCustomHeaderListEmpty: without rules all headers are forwarded, with
// an empty custom list none are collected.
inline constexpr ProblemKind WarnNoHeaderRules{"no header rules defined. It will forward all headers from users request"};

// Client identification rules.
inline constexpr ProblemKind ErrUnknownClientIDMode{"unknown client id collection mode"};
inline constexpr ProblemKind ErrCustomHeaderValueMissing{"ClientIDRule: custom header mode without custom value set"};
inline constexpr ProblemKind ErrCustomQueryValueMissing{
    "ClientIDRule: custom query string mode without custom value set"};
inline constexpr ProblemKind ErrServerClientIDRuleMissing{"server points to non existing client id rule"};
inline constexpr ProblemKind ErrRouteClientIDRuleMissing{"route points to non existing client id rule"};
inline constexpr ProblemKind ErrGlobalClientIDRuleMissing{"global config points to non existing client id rule"};
inline constexpr ProblemKind WarnNoClientIDRules{"no client rules defined. It will default to IP"};

// Usage control rules.
inline constexpr ProblemKind ErrInvalidRequestCount{
    "invalid request count on usage control rule, it must be greater than zero"};
// This text is also the beginning of the next kind's text, "invalid time window format". A search
// for the message prefix would take one for the other, so tell them apart with Finding::Is.
inline constexpr ProblemKind ErrInvalidTimeWindow{"invalid time window"};
inline constexpr ProblemKind ErrInvalidTimeWindowFormat{"invalid time window format"};
inline constexpr ProblemKind ErrServerUsageRuleMissing{"server points to non existing usage control rule"};
inline constexpr ProblemKind ErrRouteUsageRuleMissing{"route points to non existing usage control rule"};
inline constexpr ProblemKind ErrGlobalUsageRuleMissing{"global config points to non existing usage control rule"};
inline constexpr ProblemKind WarnNoUsageControlRules{
    "UsageControlRule: empty. The gateway will have zero restrictions of usage"};
inline constexpr ProblemKind WarnInfiniteTimeWindow{"UsageControlRule: infinite time window"};

// Access log rules.
inline constexpr ProblemKind ErrInvalidAccessLogValue{"AccessLogRule: invalid value"};
inline constexpr ProblemKind ErrServerAccessLogRuleMissing{"server points to non existing access log rule"};
inline constexpr ProblemKind ErrRouteAccessLogRuleMissing{"route points to non existing access log rule"};
inline constexpr ProblemKind ErrGlobalAccessLogRuleMissing{"global config points to non existing access log rule"};

// Auth methods.
inline constexpr ProblemKind ErrUnknownAuthMode{"unknown auth method mode"};
inline constexpr ProblemKind ErrUnsupportedSigningMethod{"auths: unsupported SigningMethod"};
inline constexpr ProblemKind ErrMissingKeyRef{"AuthMethod: missing KeyRef"};
inline constexpr ProblemKind ErrMissingHeaderName{"AuthMethod: missing HeaderName"};
inline constexpr ProblemKind ErrInvalidKeySourceURL{"AuthMethod: KeyRef names an identity provider with an unusable URL"};
// The three methods named are public-key signatures, which can be checked with the public keys a
// provider publishes. A shared-secret method such as HS256 has no key that could be published.
inline constexpr ProblemKind ErrKeySourceSigningMethod{
    "AuthMethod: keys from an identity provider need SigningMethod RS256, ES256 or EdDSA"};
inline constexpr ProblemKind ErrKeySourceIssuerMismatch{
    "AuthMethod: Issuer differs from the issuer its oidc: KeyRef names"};
inline constexpr ProblemKind ErrInvalidAuthCACertFile{"AuthMethod: CACertFile is invalid or could not be read"};
inline constexpr ProblemKind WarnAuthCACertFileUnused{
    "AuthMethod: CACertFile is only used with jwks: and oidc: KeyRefs"};
inline constexpr ProblemKind ErrServerAuthMethodMissing{"server points to non existing auth method"};
inline constexpr ProblemKind ErrRouteAuthMethodMissing{"route points to non existing auth method"};
inline constexpr ProblemKind ErrGlobalAuthMethodMissing{"global config points to non existing auth method"};
inline constexpr ProblemKind WarnNoAuthMethods{"no auth method defined. All routes will be for public access"};
inline constexpr ProblemKind WarnRefuseOnMissingOff{
    "AuthMethod: RefuseOnMissing is false, requests with a missing token/header will be let through"};
inline constexpr ProblemKind WarnRefuseOnExpiredOff{
    "AuthMethod: RefuseOnExpired is false, requests with an expired token will be let through"};

// Servers and routes.
inline constexpr ProblemKind ErrNoServers{"no servers specified"};
inline constexpr ProblemKind ErrMissingURL{"ServerConfig: missing URL"};
inline constexpr ProblemKind ErrInvalidURL{"ServerConfig: invalid URL"};
// The server's counterpart of ErrInvalidAuthCACertFile; the prefix of the text shows which block
// holds the bad CACertFile.
inline constexpr ProblemKind ErrInvalidCACertFile{"ServerConfig: TLS.CACertFile is invalid or could not be read"};
inline constexpr ProblemKind ErrNoServerRoutes{"no server routes specified"};
inline constexpr ProblemKind ErrMissingPathPattern{"ServerRoute: missing PathPattern"};
inline constexpr ProblemKind ErrRouteServerMissing{"route points to non existing server"};
inline constexpr ProblemKind ErrDuplicatePathPattern{"ServerRoute: more than one route uses the same PathPattern"};
inline constexpr ProblemKind WarnUnreachableServer{"ServerConfig: no route targets this server, it is unreachable"};
inline constexpr ProblemKind WarnTLSWithoutHTTPS{
    "ServerConfig: TLS block configured but URL does not use https, it will have no effect"};
// Endpoint pools.
inline constexpr ProblemKind ErrInvalidEndpointAddress{"ServerConfig: invalid endpoint address"};
inline constexpr ProblemKind ErrEndpointWeightOutOfRange{"ServerConfig: endpoint Weight must be from 1 to 100"};
inline constexpr ProblemKind ErrDuplicateEndpoint{"ServerConfig: endpoint listed more than once"};
// Durations of a server's pool settings; those of a route have their own kind,
// ErrInvalidRouteDuration.
inline constexpr ProblemKind ErrInvalidPoolDuration{"ServerConfig: invalid duration"};
inline constexpr ProblemKind ErrUnknownLoadBalancing{"ServerConfig: unknown LoadBalancing"};
// Hash without a usable HashOn is an error, while the reverse case, HashOn without Hash, is only
// the warning WarnHashOnIgnored.
inline constexpr ProblemKind ErrInvalidHashOn{"ServerConfig: LoadBalancing Hash needs a valid HashOn"};
inline constexpr ProblemKind ErrInvalidHealthCheckPath{
    "ServerConfig: HealthCheck.Path must start with \"/\" and hold no spaces or control characters"};
inline constexpr ProblemKind ErrInvalidHealthCheck{"ServerConfig: invalid HealthCheck setting"};
inline constexpr ProblemKind ErrInvalidOutlier{"ServerConfig: invalid Outlier setting"};
inline constexpr ProblemKind ErrOutlierEjectsAll{"ServerConfig: Outlier could eject every endpoint"};
inline constexpr ProblemKind WarnHashOnIgnored{
    "ServerConfig: HashOn is set but LoadBalancing is not Hash, it will have no effect"};
inline constexpr ProblemKind WarnHealthTimeoutNotBelowInterval{
    "ServerConfig: HealthCheck.Timeout is not shorter than its Interval"};
inline constexpr ProblemKind WarnDiscoveryWithoutNames{
    "ServerConfig: Discovery is set but no endpoint has a DNS name, it will have no effect"};
// Timeouts, retries and overload limits.
inline constexpr ProblemKind ErrInvalidRouteDuration{"ServerRoute: invalid duration"};
// The 5 in this text repeats kMaxRetryAttempts, which validateForwardPolicy tests, so the two must
// change together.
inline constexpr ProblemKind ErrRetryAttemptsOutOfRange{"ServerRoute: Retries.Attempts must be from 0 to 5"};
// Wrapped once per unknown entry of Retries.On, so one route can give several findings of this
// kind.
inline constexpr ProblemKind ErrUnknownRetryCondition{"ServerRoute: unknown Retries.On condition"};
inline constexpr ProblemKind ErrInvalidRetryMethod{"ServerRoute: Retries.Methods holds a text that is not a method"};
// Raised for a Base that is written in the document. If Max is left out, the Base is measured
// against the default Max of RetryPolicy.
inline constexpr ProblemKind ErrBackoffBaseAboveMax{"ServerRoute: Retries.Backoff.Base is longer than its Max"};
// Equal durations count as well: a PerTryTimeout of 5s under a Timeout of 5s gives this warning,
// 4s does not. Without a route Timeout there is nothing to compare and no warning.
inline constexpr ProblemKind WarnPerTryTimeoutNotBelowTimeout{
    "ServerRoute: Retries.PerTryTimeout is not shorter than the route's Timeout, it will have no effect"};
// validateForwardPolicy raises this for exactly "POST" and "PATCH".
inline constexpr ProblemKind WarnRetryNotIdempotent{
    "ServerRoute: Retries.Methods lists a method that is not idempotent, a retry may repeat its effect"};
// Shared by Percent and MinConcurrent, so one server can have two findings of this kind; the
// detail after the text tells them apart.
inline constexpr ProblemKind ErrInvalidRetryBudget{"ServerConfig: invalid RetryBudget setting"};
// One kind for three keys, with the key and its value in the detail, as in ": server a,
// MaxRequests 0". A key that is left out is not checked.
inline constexpr ProblemKind ErrInvalidOverloadLimit{
    "ServerConfig: MaxConnections, MaxPendingRequests and MaxRequests must be at least 1"};
inline constexpr ProblemKind WarnInsecureSkipVerify{
    "ServerConfig: TLS.InsecureSkipVerify is true, certificate verification is disabled"};

// Edge policies: CORS, IP access, compression, request body limits, burst.
inline constexpr ProblemKind ErrInvalidCORSValue{"CORSRule: invalid value"};
inline constexpr ProblemKind ErrCORSWildcardWithCredentials{
    "CORSRule: AllowOrigins \"*\" can't be combined with AllowCredentials: true"};
inline constexpr ProblemKind WarnCORSExposeAllWithCredentials{
    "CORSRule: ExposeHeaders \"*\" with AllowCredentials: true exposes nothing, browsers read it as a name"};
inline constexpr ProblemKind ErrServerCORSRuleMissing{"server points to non existing CORS rule"};
inline constexpr ProblemKind ErrRouteCORSRuleMissing{"route points to non existing CORS rule"};
inline constexpr ProblemKind ErrGlobalCORSRuleMissing{"global config points to non existing CORS rule"};
inline constexpr ProblemKind ErrInvalidIPAccessEntry{"IPAccessRule: entry is not an IP or a CIDR"};
inline constexpr ProblemKind WarnIPAccessRuleEmpty{"IPAccessRule: no Allow or Deny entries, every address passes"};
inline constexpr ProblemKind ErrServerIPAccessRuleMissing{"server points to non existing IP access rule"};
inline constexpr ProblemKind ErrRouteIPAccessRuleMissing{"route points to non existing IP access rule"};
inline constexpr ProblemKind ErrGlobalIPAccessRuleMissing{"global config points to non existing IP access rule"};
inline constexpr ProblemKind ErrInvalidCompressionValue{"CompressionRule: invalid value"};
inline constexpr ProblemKind ErrServerCompressionRuleMissing{"server points to non existing compression rule"};
inline constexpr ProblemKind ErrRouteCompressionRuleMissing{"route points to non existing compression rule"};
inline constexpr ProblemKind ErrGlobalCompressionRuleMissing{"global config points to non existing compression rule"};
inline constexpr ProblemKind ErrInvalidBodyLimit{"MaxRequestBodyBytes: invalid value, it must be zero or more"};
inline constexpr ProblemKind ErrInvalidBurst{
    "UsageControlRule: invalid Burst, it must be at least 1 and at most RequestCount"};
inline constexpr ProblemKind WarnBurstOnQuota{"UsageControlRule: Burst has no effect on a quota (no WindowTime)"};

// A named entry written without a value (a rule, server, route or auth method).
inline constexpr ProblemKind ErrEmptyDefinition{"empty definition, the entry has no value"};

// One problem reported by the YAML decoder: the 1-based line of the file (0 when the
// problem has none) and the decoder's message.
struct YamlProblem {
  // Test for 0 before showing it as a position, since real lines start at 1.
  int line = 0;
  std::string message;

  // Compares both line and message, so the same message on two lines makes two different problems.
  // A field added here joins the comparison by itself.
  bool operator==(const YamlProblem&) const = default;
};

// An error or a warning. `kind` is the problem kind the finding wraps, if any;
// `yamlProblems` holds the decoder's entries when the finding comes from decoding
// (one entry for a syntax error, one per problem otherwise), and is empty elsewhere.
struct Finding {
  std::string message;
  // Not owned. The catalogue kinds have static storage, so the pointer stays valid however long
  // the finding is kept; a kind built on the stack would leave it dangling.
  const ProblemKind* kind = nullptr;
  std::vector<YamlProblem> yamlProblems;

  Finding() = default;
  // Explicit, because the two defaults would otherwise let a plain string turn into a Finding
  // unnoticed. The parameters share the members' names: inside each initialiser's parentheses the
  // name means the parameter, which is moved from, so a body added here should read the members
  // through this.
  explicit Finding(std::string message, const ProblemKind* kind = nullptr, std::vector<YamlProblem> yamlProblems = {})
      : message(std::move(message)), kind(kind), yamlProblems(std::move(yamlProblems)) {}

  // A finding that is the kind's text alone.
  static Finding Of(const ProblemKind& k) { return Finding(std::string(k.text), &k); }
  // The kind's text followed by `detail` ("%w" + detail), wrapping the kind.
  static Finding Wrap(const ProblemKind& k, std::string_view detail) {
    // Nothing is put between text and detail, so the detail must bring its own separator. Wrapping
    // ErrNoServers with ": x" gives "no servers specified: x". Both parts are copied, so the
    // detail may be a temporary.
    return Finding(std::string(k.text).append(detail), &k);
  }
  // False for a finding without a kind, since its null pointer equals no kind's address.
  bool Is(const ProblemKind& k) const { return kind == &k; }
};

using Findings = std::vector<Finding>;

}  // namespace velquor::config
