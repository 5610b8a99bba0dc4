/*
 * Walks a route's binding levels from most specific to least and returns the first setting that
 * applies. The header and client-id lookups pass over a name the registry does not know, while the
 * auth lookup stops at the first level that names a method. Nothing is cached, and the server and
 * auth-method pointers returned point into the given document, so they last only as long as it
 * does.
 */
#include "pipeline/live_cfg_service.h"

namespace velquor::pipeline {
namespace {

// The three binding levels of a route, most specific first (missing ones are nullptr).
struct Levels {
  const config::RuleBinding* levels[3];
};

Levels levelsOf(const config::GlobalSetup& cfg, const config::RouteSetup& route, const config::ServerSetup* server) {
  return Levels{{&route.binding, server ? &server->binding : nullptr, cfg.Global ? &*cfg.Global : nullptr}};
}

const config::RulesRegistry& registryOf(const config::GlobalSetup& cfg) {
  // Static because a reference to it is returned; it lets callers search without a separate case
  // for a document that has no rules.
  static const config::RulesRegistry kEmpty;
  return cfg.Rules ? *cfg.Rules : kEmpty;
}

}  // namespace

LiveCfgService& GetLiveCfgService() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static LiveCfgService* service = new LiveCfgService;
  return *service;
}

const config::ServerSetup* LiveCfgService::GetServerSetupByRoute(const config::GlobalSetup& cfg,
                                                                 const config::RouteSetup& route) const {
  for (const auto& [name, server] : cfg.Servers)
    if (name == route.TargetServer) return &server;
  return nullptr;
}

const config::HeaderRule& LiveCfgService::GetHeadersRule(const config::GlobalSetup& cfg, const config::RouteSetup& route) const {
  const auto& registry = registryOf(cfg);
  for (const auto* level : levelsOf(cfg, route, GetServerSetupByRoute(cfg, route)).levels) {
    if (!level) continue;
    // When the route names an unknown rule and its server a known one, the server's rule is
    // returned.
    if (const auto* rule = registry.FindHeaderRule(level->HeaderRule)) return *rule;
  }
  return config::defaultHeaderRule();
}

const config::ClientIDRule& LiveCfgService::GetClientIdRules(const config::GlobalSetup& cfg,
                                                             const config::RouteSetup& route) const {
  const auto& registry = registryOf(cfg);
  for (const auto* level : levelsOf(cfg, route, GetServerSetupByRoute(cfg, route)).levels) {
    if (!level) continue;
    if (const auto* rule = registry.FindClientIDRule(level->ClientIDRule)) return *rule;
  }
  return config::defaultClientIDRule();
}

const config::AuthMethod* LiveCfgService::GetAuthMethod(const config::GlobalSetup& cfg, const config::RouteSetup& route) const {
  if (cfg.AuthMethods.empty()) return nullptr;
  for (const auto* level : levelsOf(cfg, route, GetServerSetupByRoute(cfg, route)).levels) {
    // An empty name defers to the next level; the first non-empty one decides alone.
    if (!level || level->AuthMethod.empty()) continue;
    auto it = cfg.AuthMethods.find(level->AuthMethod);
    return it == cfg.AuthMethods.end() ? nullptr : &it->second;
  }
  return nullptr;
}

}  // namespace velquor::pipeline
