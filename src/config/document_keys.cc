#include "config/document_keys.h"

#include <algorithm>

namespace velquor::config {
namespace {

constexpr std::string_view kGlobalSetupKeys[] = {"ApiVersion", "Rules", "GlobalConfig", "ServerConfigs", "ServerRoutes",
                                                 "AuthMethods"};
constexpr std::string_view kRulesRegistryKeys[] = {"HeaderRules",    "ClientIDRules", "UsageControlRules",
                                                   "AccessLogRules", "CORSRules",     "IPAccessRules",
                                                   "CompressionRules"};
constexpr std::string_view kRuleBindingKeys[] = {"HeaderRule", "ClientIDRule", "AccessLogRule",
                                                 "UsageControlRules", "AuthMethod", "CORSRule",
                                                 "IPAccessRule", "CompressionRule", "MaxRequestBodyBytes"};
constexpr std::string_view kServerSetupKeys[] = {
    "ApiVersion",        "URL",       "TLS",       "UsageControlMode", "HeaderRule",    "ClientIDRule", "AccessLogRule",
    "UsageControlRules", "AuthMethod", "Endpoints", "Discovery",        "LoadBalancing", "HashOn",       "HealthCheck",
    "Outlier",           "MaxConnections", "MaxPendingRequests", "MaxRequests",   "RetryBudget", "CORSRule",
    "IPAccessRule",      "CompressionRule", "MaxRequestBodyBytes"};
constexpr std::string_view kServerRetryBudgetKeys[] = {"Percent", "MinConcurrent"};
constexpr std::string_view kServerEndpointKeys[] = {"Address", "Weight"};
constexpr std::string_view kServerDiscoveryKeys[] = {"Refresh"};
constexpr std::string_view kServerHealthCheckKeys[] = {"Path",           "Interval",           "Timeout",
                                                       "HealthyThreshold", "UnhealthyThreshold", "ExpectStatus"};
constexpr std::string_view kServerOutlierKeys[] = {"ConsecutiveFailures", "Ejection", "MaxEjectedPercent"};
constexpr std::string_view kServerTLSKeys[] = {"InsecureSkipVerify", "CACertFile"};
constexpr std::string_view kRouteSetupKeys[] = {"TargetServer",     "PathPattern",     "RemovePathPatternFromFinalRoute",
                                                "AddPrefixToFinalRoute", "UsageControlMode", "HeaderRule",
                                                "ClientIDRule",     "AccessLogRule",   "UsageControlRules",
                                                "AuthMethod",       "Timeout",         "IdleTimeout",
                                                "Retries",          "CORSRule",        "IPAccessRule",
                                                "CompressionRule",  "MaxRequestBodyBytes"};
constexpr std::string_view kRouteRetriesKeys[] = {"Attempts", "PerTryTimeout", "On", "Methods", "Backoff"};
constexpr std::string_view kRouteBackoffKeys[] = {"Base", "Max"};
constexpr std::string_view kHeaderRuleKeys[] = {"Mode", "CustomHeadersList", "Remove", "Set", "ForwardAuthorization",
                                                "ForwardCookies", "PreserveHost"};
constexpr std::string_view kClientIDRuleKeys[] = {"Modes", "CookieCustomValue", "HeaderCustomValue",
                                                  "QueryStringCustomValue"};
constexpr std::string_view kUsageControlRuleKeys[] = {"LimitType", "RequestCount", "WindowTime", "ReportHeaders",
                                                      "Burst"};
constexpr std::string_view kCORSRuleKeys[] = {"AllowOrigins",  "AllowMethods",     "AllowHeaders",
                                              "ExposeHeaders", "AllowCredentials", "MaxAge"};
constexpr std::string_view kIPAccessRuleKeys[] = {"Allow", "Deny"};
constexpr std::string_view kCompressionRuleKeys[] = {"Encodings", "MinBytes", "ContentTypes"};
constexpr std::string_view kAccessLogRuleKeys[] = {"Enabled",   "Methods",      "ExcludePathPatterns", "StatusCodes",
                                                   "MinStatus", "MinLatencyMs", "SampleRate"};
constexpr std::string_view kAuthMethodKeys[] = {"Mode",     "SigningMethod", "HeaderName",      "KeyRef",         "Issuer",
                                                "Audience", "IdClaimName",   "RefuseOnMissing", "RefuseOnExpired",
                                                "CACertFile"};

constexpr RecordKeys kAllRecords[] = {
    {"GlobalSetup", kGlobalSetupKeys},
    {"RulesRegistry", kRulesRegistryKeys},
    {"HeaderRule", kHeaderRuleKeys},
    {"ClientIDRule", kClientIDRuleKeys},
    {"UsageControlRule", kUsageControlRuleKeys},
    {"AccessLogRule", kAccessLogRuleKeys},
    {"RuleBinding", kRuleBindingKeys},
    {"ServerSetup", kServerSetupKeys},
    {"ServerTLS", kServerTLSKeys},
    {"ServerEndpoint", kServerEndpointKeys},
    {"ServerDiscovery", kServerDiscoveryKeys},
    {"ServerHealthCheck", kServerHealthCheckKeys},
    {"ServerOutlier", kServerOutlierKeys},
    {"ServerRetryBudget", kServerRetryBudgetKeys},
    {"RouteSetup", kRouteSetupKeys},
    {"RouteRetries", kRouteRetriesKeys},
    {"RouteBackoff", kRouteBackoffKeys},
    {"AuthMethod", kAuthMethodKeys},
    {"CORSRule", kCORSRuleKeys},
    {"IPAccessRule", kIPAccessRuleKeys},
    {"CompressionRule", kCompressionRuleKeys},
};

}  // namespace

std::span<const std::string_view> KeysOf(const GlobalSetup&) { return kGlobalSetupKeys; }
std::span<const std::string_view> KeysOf(const RulesRegistry&) { return kRulesRegistryKeys; }
std::span<const std::string_view> KeysOf(const RuleBinding&) { return kRuleBindingKeys; }
std::span<const std::string_view> KeysOf(const ServerSetup&) { return kServerSetupKeys; }
std::span<const std::string_view> KeysOf(const ServerTLS&) { return kServerTLSKeys; }
std::span<const std::string_view> KeysOf(const ServerEndpoint&) { return kServerEndpointKeys; }
std::span<const std::string_view> KeysOf(const ServerDiscovery&) { return kServerDiscoveryKeys; }
std::span<const std::string_view> KeysOf(const ServerHealthCheck&) { return kServerHealthCheckKeys; }
std::span<const std::string_view> KeysOf(const ServerOutlier&) { return kServerOutlierKeys; }
std::span<const std::string_view> KeysOf(const ServerRetryBudget&) { return kServerRetryBudgetKeys; }
std::span<const std::string_view> KeysOf(const RouteSetup&) { return kRouteSetupKeys; }
std::span<const std::string_view> KeysOf(const RouteRetries&) { return kRouteRetriesKeys; }
std::span<const std::string_view> KeysOf(const RouteBackoff&) { return kRouteBackoffKeys; }
std::span<const std::string_view> KeysOf(const HeaderRule&) { return kHeaderRuleKeys; }
std::span<const std::string_view> KeysOf(const ClientIDRule&) { return kClientIDRuleKeys; }
std::span<const std::string_view> KeysOf(const UsageControlRule&) { return kUsageControlRuleKeys; }
std::span<const std::string_view> KeysOf(const AccessLogRule&) { return kAccessLogRuleKeys; }
std::span<const std::string_view> KeysOf(const AuthMethod&) { return kAuthMethodKeys; }
std::span<const std::string_view> KeysOf(const CORSRule&) { return kCORSRuleKeys; }
std::span<const std::string_view> KeysOf(const IPAccessRule&) { return kIPAccessRuleKeys; }
std::span<const std::string_view> KeysOf(const CompressionRule&) { return kCompressionRuleKeys; }

bool IsKeyOf(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::span<const RecordKeys> AllRecordKeys() { return kAllRecords; }

}  // namespace velquor::config
