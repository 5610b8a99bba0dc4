// Settings of one gateway process, as the `gateway` command fills them from flags and
// environment variables, and the checks that turn the user's lists into usable ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace velquor::process {

struct GatewayCmdArgs {
  std::string GatewayHost = "0.0.0.0";
  std::string GatewayPort = "8080";
  std::string ControlPlaneURL;
  std::string GatewayID;
  std::string GatewayClientID;
  std::string GatewayClientSecret;  // never logged
  bool GatewayTLSEnabled = false;
  std::string GatewayTLSCertFile;
  std::string GatewayTLSKeyFile;
  std::string GatewayConfigPath;
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(10);
  std::string LogLevel = "info";
  std::string LogFormat = "json";
  std::vector<std::string> AccessLogSinks;
  std::vector<std::string> TrustedProxies;
  std::string SupportHost = "127.0.0.1";
  std::string SupportPort = "8081";
  std::string SupportToken;  // never logged
  bool PrometheusEnabled = false;
  std::vector<std::string> PrometheusMetrics;
  int64_t PrometheusMaxSeries = 20000;
  // Worker threads serving both listeners; 0 means one per core.
  unsigned Workers = 0;
  // Where usage limits live: empty or "memory", or a Redis URL (may hold a password: never
  // logged).
  std::string UsageStore;
  std::string UsageStorePassword;  // from the environment only; never logged
  std::chrono::nanoseconds UsageStoreTimeout = std::chrono::milliseconds(20);
  bool UsageStoreFailOpen = true;
  // For rediss://: a CA bundle inside the certificate folder instead of the system roots.
  std::string UsageStoreCAFile;
  // Reload when the configuration file changes (as SIGHUP does).
  bool ConfigWatch = false;

  // Joined as given: an IPv6 literal host carries its own brackets.
  std::string GetGatewayAddress() const { return GatewayHost + ":" + GatewayPort; }
  std::string GetSupportAddress() const { return SupportHost + ":" + SupportPort; }

  // Checked, lower-cased sink names in input order; empty means the access log is off.
  base::Result<std::vector<std::string>> ResolveAccessLogSinks(bool controlPlaneAvailable) const;
  // Checked, lower-cased family names in input order, or every name of `known` for "all".
  base::Result<std::vector<std::string>> ResolvePrometheusMetrics(const std::vector<std::string>& known) const;
};

}  // namespace velquor::process
