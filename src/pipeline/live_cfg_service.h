// Resolves which rules apply to a route: the route's own binding, then its server's, then
// the document's global binding.
#pragma once

#include "config/model.h"
#include "log/log.h"

namespace velquor::pipeline {

class LiveCfgService {
 public:
  // The first level whose HeaderRule names an existing rule; the built-in default otherwise.
  const config::HeaderRule& GetHeadersRule(const config::GlobalSetup& cfg, const config::RouteSetup& route) const;
  // The same for the client-id rule.
  const config::ClientIDRule& GetClientIdRules(const config::GlobalSetup& cfg, const config::RouteSetup& route) const;
  // The auth method of the first level that names one (nullptr when that name is unknown,
  // when no level names one, or when the document defines no auth method).
  const config::AuthMethod* GetAuthMethod(const config::GlobalSetup& cfg, const config::RouteSetup& route) const;
  const config::ServerSetup* GetServerSetupByRoute(const config::GlobalSetup& cfg, const config::RouteSetup& route) const;

 private:
  friend LiveCfgService& GetLiveCfgService();
  LiveCfgService() = default;
  log::Logger log_{"LiveCfgService"};
};

LiveCfgService& GetLiveCfgService();

}  // namespace velquor::pipeline
