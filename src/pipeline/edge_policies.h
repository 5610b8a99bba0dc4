// The edge policies of one route: IP access, CORS, the request body limit and compression,
// each resolved route → server → GlobalConfig when the gate is built. A route with none of
// them has no EdgePolicies at all, so that requests on it pay nothing for them.
#pragma once

#include <cstdint>
#include <optional>

#include "config/model.h"
#include "pipeline/cors.h"
#include "pipeline/ip_access.h"

namespace velquor::pipeline {

struct EdgePolicies {
  const config::IPAccessRule* ipAccess = nullptr;
  const config::CORSRule* cors = nullptr;
  const config::CompressionRule* compression = nullptr;
  std::optional<std::int64_t> maxRequestBodyBytes;
  // Compiled when resolved: ipAccess's prefixes, cors's origins and answers.
  IpAccessList ipAccessList;
  CorsPolicy corsPolicy;

  bool empty() const { return !ipAccess && !cors && !compression && !maxRequestBodyBytes; }
};

// The first level that names each policy: the route, then its server, then GlobalConfig.
// A name the rules lack resolves to nothing (validation refuses such documents).
EdgePolicies resolveEdgePolicies(const config::GlobalSetup& cfg, const config::RouteSetup& route,
                                 const config::ServerSetup* server);

}  // namespace velquor::pipeline
