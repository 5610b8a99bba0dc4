// The `gateway` command: settings, start-up, serving and shutdown.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velquor::process {

struct GatewayCmdArgs {
  std::string GatewayHost = "0.0.0.0";
  std::string GatewayPort = "8080";
  bool GatewayTLSEnabled = false;
  std::string GatewayTLSCertFile;
  std::string GatewayTLSKeyFile;
  std::string GatewayConfigPath;
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(10);
  std::string LogLevel = "info";
  std::string LogFormat = "json";
  std::vector<std::string> AccessLogSinks;
  std::string SupportHost = "127.0.0.1";
  std::string SupportPort = "8081";
  std::string SupportToken;  // never logged
  // Worker threads of the listeners; 0 means one per core.
  unsigned Workers = 0;

  std::string GetGatewayAddress() const { return GatewayHost + ":" + GatewayPort; }
  std::string GetSupportAddress() const { return SupportHost + ":" + SupportPort; }
};

// Runs the gateway until SIGINT or SIGTERM; returns an error text, empty on a clean exit.
std::string Run(const GatewayCmdArgs& args);

// Entry point of the command line; returns the process exit code.
int Execute(int argc, char** argv);

}  // namespace velquor::process
