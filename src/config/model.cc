#include "config/model.h"

#include <fmt/format.h>

#include <string_view>

#include "config/format.h"
#include "log/log.h"

namespace velquor::config {
namespace {

template <class Rule>
const Rule* findRule(const std::map<RuleName, Rule>& table, const RuleName& name, std::string_view kind) {
  if (name.empty()) return nullptr;
  auto it = table.find(name);
  if (it == table.end()) {
    log::processLog().warn(fmt::format("gateway_config: unknown {} name {}", kind, quote(name)));
    return nullptr;
  }
  // Points into the map node: it survives inserting other rules, but not erasing this one or
  // destroying the registry.
  return &it->second;
}

}  // namespace

bool HeaderCollectionMode::IsValid() const { return *this == "All" || *this == "Custom"; }

bool UsageLimitType::IsValid() const { return *this == "RateLimit"; }

bool UsageControlMode::IsValid() const { return *this == "Strict" || *this == "Cascade"; }

bool ClientIDCollectionMode::IsKnown() const {
  static constexpr std::string_view kModes[] = {
      "IP", "BearerToken", "CustomHeader", "HeaderXApiKey", "HeaderXAuthToken", "CustomQueryString", "QueryStringApiKey",
  };
  for (auto mode : kModes)
    if (*this == mode) return true;
  return false;
}

// The comparison is exact, so "HS256" comes back unchanged while "hs256" fails with the quoted
// value appended to the error.
base::Result<std::string, Finding> SigningMethod::JwtName() const {
  static constexpr std::string_view kMethods[] = {"HS256", "HS384", "HS512", "RS256", "ES256", "EdDSA"};
  for (auto method : kMethods)
    if (*this == method) return std::string(*this);
  return base::failWith(Finding::Wrap(ErrUnsupportedSigningMethod, ": " + quote(*this)));
}

const HeaderRule* RulesRegistry::FindHeaderRule(const RuleName& name) const {
  return findRule(HeaderRules, name, "HeaderRule");
}

const ClientIDRule* RulesRegistry::FindClientIDRule(const RuleName& name) const {
  return findRule(ClientIDRules, name, "ClientIDRule");
}

const AccessLogRule* RulesRegistry::FindAccessLogRule(const RuleName& name) const {
  return findRule(AccessLogRules, name, "AccessLogRule");
}

const CORSRule* RulesRegistry::FindCORSRule(const RuleName& name) const { return findRule(CORSRules, name, "CORSRule"); }

const IPAccessRule* RulesRegistry::FindIPAccessRule(const RuleName& name) const {
  return findRule(IPAccessRules, name, "IPAccessRule");
}

const CompressionRule* RulesRegistry::FindCompressionRule(const RuleName& name) const {
  return findRule(CompressionRules, name, "CompressionRule");
}

const HeaderRule& defaultHeaderRule() {
  // Built once, on the first call, even when several threads arrive together; later calls return
  // the same object.
  static const HeaderRule rule = [] {
    HeaderRule r;
    r.Mode = "All";
    return r;
  }();
  return rule;
}

const ClientIDRule& defaultClientIDRule() {
  static const ClientIDRule rule = [] {
    ClientIDRule r;
    r.Modes = {"IP"};
    return r;
  }();
  return rule;
}

}  // namespace velquor::config
