// The server and route validators.

#include <boost/url/parse.hpp>
#include <set>

#include "config/format.h"
#include "base/text.h"
#include "config/parser.h"
#include "config/forward_policy.h"
#include "config/pool_settings.h"
#include "config/read_file_in_root.h"
#include "http/pem.h"

namespace velquor::config {
namespace {

// An absolute URI with a scheme and a host (no fragment); the scheme in lower case.
bool parseServerURL(std::string_view text, std::string& scheme) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->scheme().empty() || url->encoded_host().empty()) return false;
  scheme = url->scheme();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

// The pool keys of one server: every finding, not only the first.
void validatePool(const std::string& name, const ServerSetup& server, Findings& errors, Findings& warnings,
                  bool collectWarnings) {
  const std::string where = ": server " + name;
  std::set<std::string> seen;
  // Read only when Discovery is set, and there an empty endpoint list replaces this first value
  // with one derived from the URL.
  bool anyName = server.Endpoints.empty();  // the URL's host decides; see below
  for (const auto& e : server.Endpoints) {
    auto address = ParseEndpointAddress(e.Address);
    if (!address) {
      errors.push_back(Finding::Wrap(ErrInvalidEndpointAddress, where + ", address " + quote(e.Address) + ": " +
                                                                     address.error()));
    } else {
      anyName = anyName || address->isName;
      // The parsed form is compared, so two spellings that parse to the same text are duplicates.
      // An address that fails to parse never enters the set.
      if (!seen.insert(address->text()).second)
        errors.push_back(Finding::Wrap(ErrDuplicateEndpoint, where + ", address " + quote(e.Address)));
    }
    if (e.Weight && (*e.Weight < 1 || *e.Weight > kMaxEndpointWeight))
      errors.push_back(Finding::Wrap(ErrEndpointWeightOutOfRange,
                                     where + ", address " + quote(e.Address) + ", weight " + std::to_string(*e.Weight)));
  }
  // Records a finding for a text that is refused and returns 0, which the timeout comparison below
  // takes as nothing to compare. For Refresh and Ejection only the finding matters.
  auto duration = [&](const std::optional<std::string>& text, std::string_view key) {
    auto parsed = PoolDuration(text, std::chrono::nanoseconds(1), key);
    if (!parsed) errors.push_back(Finding::Wrap(ErrInvalidPoolDuration, where + ": " + parsed.error()));
    return parsed.ok() ? *parsed : std::chrono::nanoseconds(0);
  };
  if (server.Discovery) {
    duration(server.Discovery->Refresh, "Discovery.Refresh");
    // Without endpoints the address comes from the URL, so a setup holding only the URL is enough
    // to learn whether its host is a name. If that fails, anyName becomes false.
    if (server.Endpoints.empty()) {
      auto pool = poolSettingsOf(ServerSetup{.URL = server.URL});
      anyName = pool.ok() && pool->endpoints.front().address.isName;
    }
    if (!anyName && collectWarnings) warnings.push_back(Finding::Wrap(WarnDiscoveryWithoutNames, where));
  }
  auto balancing = ParseBalancing(server.LoadBalancing);
  if (!balancing) {
    errors.push_back(Finding::Wrap(ErrUnknownLoadBalancing, where + ": " + balancing.error()));
  } else if (*balancing == Balancing::Hash) {
    // HashOn is parsed only for hash balancing. With another known method a non-empty HashOn gives
    // at most a warning, and with an unknown method nothing is said about it.
    if (auto source = ParseHashOn(server.HashOn); !source)
      errors.push_back(Finding::Wrap(ErrInvalidHashOn, where + ": " + source.error()));
  } else if (!server.HashOn.empty() && collectWarnings) {
    warnings.push_back(Finding::Wrap(WarnHashOnIgnored, where));
  }
  if (const auto& h = server.HealthCheck) {
    if (!IsProbePath(h->Path))
      errors.push_back(Finding::Wrap(ErrInvalidHealthCheckPath, where + ", path " + quote(h->Path)));
    auto interval = duration(h->Interval, "HealthCheck.Interval");
    auto timeout = duration(h->Timeout, "HealthCheck.Timeout");
    HealthCheckSettings defaults;
    // An unset key is compared by its default, so a Timeout given alone is still measured against
    // the default interval.
    if (!h->Interval) interval = defaults.interval;
    if (!h->Timeout) timeout = defaults.timeout;
    // A 0 stands for a duration already reported, and comparing it could add a misleading warning.
    // Equal values warn too: interval 2s with timeout 2s does, timeout 1s does not.
    if (interval.count() > 0 && timeout.count() > 0 && timeout >= interval && collectWarnings)
      warnings.push_back(Finding::Wrap(WarnHealthTimeoutNotBelowInterval, where));
    for (auto [value, key] : {std::pair{&h->HealthyThreshold, "HealthCheck.HealthyThreshold"},
                              std::pair{&h->UnhealthyThreshold, "HealthCheck.UnhealthyThreshold"}})
      if (auto count = PoolCount(*value, 1, 1, kMaxHealthThreshold, key); !count)
        errors.push_back(Finding::Wrap(ErrInvalidHealthCheck, where + ": " + count.error()));
    if (h->ExpectStatus)
      if (auto ranges = ParseStatusRanges(*h->ExpectStatus); !ranges)
        errors.push_back(Finding::Wrap(ErrInvalidHealthCheck, where + ": ExpectStatus " + ranges.error()));
  }
  if (const auto& o = server.Outlier) {
    if (auto count = PoolCount(o->ConsecutiveFailures, 1, 1, kMaxConsecutiveFailures, "Outlier.ConsecutiveFailures");
        !count)
      errors.push_back(Finding::Wrap(ErrInvalidOutlier, where + ": " + count.error()));
    duration(o->Ejection, "Outlier.Ejection");
    // Accepts 0 to 99: 99 passes, 100 gets the finding for ejecting all, and -1 gets the general
    // outlier finding.
    if (o->MaxEjectedPercent && *o->MaxEjectedPercent >= 100)
      errors.push_back(Finding::Wrap(ErrOutlierEjectsAll,
                                     where + ", MaxEjectedPercent " + std::to_string(*o->MaxEjectedPercent)));
    else if (o->MaxEjectedPercent && *o->MaxEjectedPercent < 0)
      errors.push_back(Finding::Wrap(ErrInvalidOutlier,
                                     where + ": Outlier.MaxEjectedPercent " + std::to_string(*o->MaxEjectedPercent) +
                                         " is outside 0-99"));
  }
}

}  // namespace

void GatewayConfigParser::ValidateServersConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                                bool collectWarnings) {
  for (auto& [name, server] : document.Servers) {
    if (document.isEmptyEntry<ServerSetup>(name)) {
      errors.push_back(Finding::Wrap(ErrEmptyDefinition, ": server " + name));
      continue;
    }
    // Checked trimmed and stored trimmed: the gate parses the stored value.
    server.URL = std::string(base::trimUnicodeSpace(server.URL));
    if (server.URL.empty()) {
      errors.push_back(Finding::Wrap(ErrMissingURL, ": server " + name));
      continue;
    }
    std::string scheme;
    // A server with an unusable URL gets this one finding. Its pool, limit and TLS checks are
    // skipped, since the pool check may derive an address from the URL.
    if (!parseServerURL(server.URL, scheme)) {
      errors.push_back(Finding::Wrap(ErrInvalidURL, ": server " + name + ", url " + server.URL));
      continue;
    }
    validatePool(name, server, errors, warnings, collectWarnings);
    validateOverloadLimits(name, server, errors);
    if (!server.TLS) continue;
    if (scheme != "https" && collectWarnings) warnings.push_back(Finding::Wrap(WarnTLSWithoutHTTPS, ": server " + name));
    // The file is read during validation. One that reads but holds no PEM certificate gives the
    // same finding as one that cannot be read; an empty name counts as unset.
    if (server.TLS->CACertFile && !server.TLS->CACertFile->empty()) {
      auto read = ReadFileInRoot(kCertFolder, *server.TLS->CACertFile);
      if (!read.ok() || http::countPemCertificates(*read) == 0)
        errors.push_back(
            Finding::Wrap(ErrInvalidCACertFile, ": server " + name + ", file " + *server.TLS->CACertFile));
    }
    if (server.TLS->InsecureSkipVerify) warnings.push_back(Finding::Wrap(WarnInsecureSkipVerify, ": server " + name));
  }
}

void GatewayConfigParser::ValidateServerRoutesConfig(GlobalSetup& document, Findings& errors, Findings& warnings,
                                                     bool collectWarnings) {
  // Returning here gives one finding instead of an unreachable-server warning for every server.
  if (document.ServerRoutes.empty()) {
    errors.push_back(Finding::Of(ErrNoServerRoutes));
    return;
  }
  std::set<ServerName> targeted;
  std::map<std::string, RouteName> routeByPattern;
  for (auto& [name, route] : document.ServerRoutes) {
    if (document.isEmptyEntry<RouteSetup>(name)) {
      errors.push_back(Finding::Wrap(ErrEmptyDefinition, ": route " + name));
      continue;
    }
    // Checked trimmed and stored trimmed: requests are matched against the stored value.
    route.PathPattern = std::string(base::trimUnicodeSpace(route.PathPattern));
    const std::string& pattern = route.PathPattern;
    // An empty pattern does not end the checks: the policy and the target are still examined, and
    // an existing target still counts as reachable.
    if (pattern.empty()) errors.push_back(Finding::Wrap(ErrMissingPathPattern, ": route " + name));
    validateForwardPolicy(name, route, errors, warnings, collectWarnings);
    // Only the name has to exist, so a server that failed its own checks causes no second finding
    // here. A route without its server takes no part in the duplicate check below.
    if (!document.Servers.count(route.TargetServer)) {
      errors.push_back(Finding::Wrap(ErrRouteServerMissing, ": route " + name + ", server " + route.TargetServer));
      continue;
    }
    targeted.insert(route.TargetServer);
    if (!pattern.empty()) {
      if (auto it = routeByPattern.find(pattern); it != routeByPattern.end())
        errors.push_back(Finding::Wrap(ErrDuplicatePathPattern,
                                       ": routes " + it->second + " and " + name + ", path " + pattern));
    }
    // The latest route replaces the earlier one, so each duplicate is paired with the one just
    // before it. If a, b and c are visited in that order with "/x", the findings name "a and b",
    // then "b and c". An empty pattern is stored as well but never looked up.
    routeByPattern[pattern] = name;
  }
  if (!collectWarnings) return;
  for (const auto& [name, server] : document.Servers)
    if (!targeted.count(name)) warnings.push_back(Finding::Wrap(WarnUnreachableServer, ": server " + name));
}

}  // namespace velquor::config
