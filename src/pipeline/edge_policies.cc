#include "pipeline/edge_policies.h"

namespace velquor::pipeline {

EdgePolicies resolveEdgePolicies(const config::GlobalSetup& cfg, const config::RouteSetup& route,
                                 const config::ServerSetup* server) {
  const config::RuleBinding* levels[] = {&route.binding, server ? &server->binding : nullptr,
                                         cfg.Global ? &*cfg.Global : nullptr};
  EdgePolicies out;
  for (const auto* level : levels) {
    if (!level) continue;
    if (cfg.Rules) {
      const auto& rules = *cfg.Rules;
      if (!out.ipAccess && !level->IPAccessRule.empty()) out.ipAccess = rules.FindIPAccessRule(level->IPAccessRule);
      if (!out.cors && !level->CORSRule.empty()) out.cors = rules.FindCORSRule(level->CORSRule);
      if (!out.compression && !level->CompressionRule.empty())
        out.compression = rules.FindCompressionRule(level->CompressionRule);
    }
    if (!out.maxRequestBodyBytes) out.maxRequestBodyBytes = level->MaxRequestBodyBytes;
  }
  if (out.ipAccess) out.ipAccessList = IpAccessList::compile(*out.ipAccess);
  if (out.cors) out.corsPolicy = CorsPolicy::compile(*out.cors);
  return out;
}

}  // namespace velquor::pipeline
