// The body of the `gateway` command: start-up in a fixed order, the two listeners, and
// the graceful shutdown under one deadline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "config/model.h"
#include "process/gateway_args.h"

namespace velquor::process {

// Runs the gateway until SIGINT or SIGTERM or a listener failure; SIGHUP reloads the
// configuration and the listener certificate, SIGUSR1 and SIGUSR2 are ignored. Fails with the
// start-up or listener error; succeeds on a clean exit.
base::Status Run(const GatewayCmdArgs& args);

// Sets up the operational log from the level and format settings.
base::Status initGatewayLog(const GatewayCmdArgs& args);
// Reads and validates the configuration file; every finding is also logged.
base::Result<std::shared_ptr<const config::GlobalSetup>> loadGatewayConfig(const std::string& path);
base::Status validateGatewayTLSConfig(const GatewayCmdArgs& args);

}  // namespace velquor::process
