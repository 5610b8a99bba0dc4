// The server and route validators.

#include <boost/url/parse.hpp>
#include <set>

#include "config/format.h"
#include "base/text.h"
#include "config/parser.h"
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
    if (!parseServerURL(server.URL, scheme)) {
      errors.push_back(Finding::Wrap(ErrInvalidURL, ": server " + name + ", url " + server.URL));
      continue;
    }
    if (!server.TLS) continue;
    if (scheme != "https" && collectWarnings) warnings.push_back(Finding::Wrap(WarnTLSWithoutHTTPS, ": server " + name));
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
    if (pattern.empty()) errors.push_back(Finding::Wrap(ErrMissingPathPattern, ": route " + name));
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
    routeByPattern[pattern] = name;
  }
  if (!collectWarnings) return;
  for (const auto& [name, server] : document.Servers)
    if (!targeted.count(name)) warnings.push_back(Finding::Wrap(WarnUnreachableServer, ": server " + name));
}

}  // namespace velquor::config
