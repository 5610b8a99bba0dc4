/*
 * Parses the command line and runs the gateway from start-up to shutdown. Execute fills the
 * settings from the environment, lets flags override them and hands them to Run. Run installs the
 * configuration, checks the TLS files, opens both listeners on one set of workers and waits for a
 * termination signal. Errors travel up as text, where empty means success, and Execute turns them
 * into exit code 1.
 */
#include "process/gateway_command.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "accesslog/request_event.h"
#include "config/decode_yaml.h"
#include "config/format.h"
#include "config/read_file_in_root.h"
#include "http/server.h"
#include "log/log.h"
#include "pipeline/gate.h"
#include "pipeline/gate_holder.h"
#include "pipeline/gateway_handler.h"
#include "process/tls_store.h"
#include "support/support_server.h"

namespace velquor::process {
namespace {

constexpr std::string_view kVersion = "v0.2.0-beta";

// Parses the file, logs every finding and makes the document the current gate. Warnings do not
// stop the start; a single error does, and then no gate is set.
std::string loadAndInstallConfig(const std::string& path) {
  auto log = log::GetLog("LoadGatewayConfig");
  if (path.empty()) return "gateway config path is not set: pass --gConfigPath or set GATEWAY_CONFIG_PATH";
  auto result = config::ParseConfigFromYamlFilesInRoot(config::kConfigFolder, path, true);
  for (const auto& w : result.warnings) log.warn("Gateway config warning", {{"error", w.message}});
  for (const auto& e : result.errors) log.error("Gateway config error", {{"error", e.message}});
  if (!result.errors.empty()) {
    std::string joined;
    for (const auto& e : result.errors) {
      if (!joined.empty()) joined.push_back('\n');
      joined += e.message;
    }
    return "gateway config " + config::quote(path) + " failed validation with " + std::to_string(result.errors.size()) +
           " error(s): " + joined;
  }
  // A result without errors may still carry no document, so this is checked before the dereference
  // below.
  if (!result.document) return "gateway config " + config::quote(path) + " produced a nil config";
  if (auto err = pipeline::SetNewGate(std::make_shared<const config::GlobalSetup>(std::move(*result.document)));
      !err.empty())
    return "error loading gateway config: " + err;
  return {};
}

// Loads the pair only to learn whether it is usable and keeps nothing; Run reads the files again
// into the store. With TLS off, the file names are not looked at.
std::string validateGatewayTLSConfig(const GatewayCmdArgs& args) {
  if (!args.GatewayTLSEnabled) return {};
  if (args.GatewayTLSCertFile.empty() || args.GatewayTLSKeyFile.empty())
    return "gTLSEnabled requires both --gTLSCert and --gTLSKey to be set";
  std::string error;
  if (!LoadX509KeyPairInRoot(config::kCertFolder, args.GatewayTLSCertFile, args.GatewayTLSKeyFile, error))
    return "failed to load TLS cert/key: " + error;
  return {};
}

}  // namespace

// Start-up order matters here: everything that can be refused from settings alone is checked
// before a listener opens. Once the gate is installed, the later error returns clear it
// themselves.
std::string Run(const GatewayCmdArgs& args) {
  log::Level level;
  if (!log::parseLevel(args.LogLevel, level)) return "invalid log level " + config::quote(args.LogLevel);
  log::setMinimumLevel(level);
  auto log = log::GetLog("Initializer");
  log.info("Starting services os PID: " + std::to_string(::getpid()));
  accesslog::SetGatewayVersion(kVersion);

  if (auto err = loadAndInstallConfig(args.GatewayConfigPath); !err.empty()) return err;
  if (auto err = validateGatewayTLSConfig(args); !err.empty()) return "invalid Gateway TLS configuration: " + err;

  // Signals are taken synchronously by this thread; the workers never see them.
  sigset_t signals;
  // sigwait needs these signals blocked, and threads inherit the mask of the thread that starts
  // them, so this comes before the workers are built.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Declared before both servers and therefore destroyed after them.
  http::Workers workers(args.Workers);
  pipeline::GatewayHandler handler;
  http::ListenerOptions options;
  options.host = args.GatewayHost;
  options.port = args.GatewayPort;
  auto gatewayLog = log::GetLog("RunGatewayServer");
  gatewayLog.info("Starting Gateway server on addr: " + args.GetGatewayAddress());
  if (args.GatewayTLSEnabled) {
    gatewayLog.info("Gateway starting with TLS enabled");
    auto& store = GetTLSStore();
    if (auto err = store.LoadFromRoot(config::kCertFolder, args.GatewayTLSCertFile, args.GatewayTLSKeyFile); !err.empty()) {
      gatewayLog.error("Failed to load TLS cert/key", {{"error", err}});
      pipeline::ClearCurrentGateForExit();
      return "failed to load TLS cert/key: " + err;
    }
    // Asks the store at each call instead of holding on to one certificate.
    options.certificate = [&store] { return store.GetCertificate(); };
  } else {
    gatewayLog.warn("Gateway starting with TLS disabled");
  }
  auto server = http::newServer(workers, options, handler);
  // Listening comes before workers.start(), so a port that can't be bound ends the run before the
  // loops are started.
  if (auto err = server->listen(); !err.empty()) {
    gatewayLog.error("Error starting server", {{"error", err}});
    pipeline::ClearCurrentGateForExit();
    return err;
  }

  auto supportLog = log::GetLog("RunSupportServer");
  supportLog.info("Starting Support server on addr: " + args.GetSupportAddress());
  support::SupportHandler supportHandler(args.SupportToken, false);
  http::ListenerOptions supportOptions;
  supportOptions.host = args.SupportHost;
  supportOptions.port = args.SupportPort;
  supportOptions.readHeaderTimeout = std::chrono::seconds(2);
  supportOptions.acceptOnAllWorkers = false;
  auto supportServer = http::newServer(workers, supportOptions, supportHandler);
  std::string result;
  bool supportFailed = false;
  // Unlike a gateway listener failure, this does not return here: the gateway is already
  // listening, so the error is kept and the run goes through the normal shutdown below.
  if (auto err = supportServer->listen(); !err.empty()) {
    supportLog.error("Support server failed.", {{"error", err}});
    result = err;
    supportFailed = true;
  }
  workers.start();

  if (!supportFailed) {
    int received = 0;
    // A signal that arrived after the mask was set stays pending and is taken here at once, so a
    // stop request during listener start-up is not lost.
    sigwait(&signals, &received);
    log.debug(std::string("Received shutdown signal: ") + (received == SIGINT ? "interrupt" : "terminated"));
  } else {
    log.debug("Server error: " + result);
  }
  log.info("Server is shutting down...");
  // Zero or negative means 10 seconds, not "no wait": --gShutdownTimeout 0 gives 10 s, 0.5 gives
  // 500 ms.
  auto limit = args.ShutdownTimeout < std::chrono::nanoseconds(1) ? std::chrono::nanoseconds(std::chrono::seconds(10))
                                                                   : args.ShutdownTimeout;
  // One deadline for both servers: if the gateway takes 7 of 10 seconds to drain, the support
  // server has 3 left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  auto shutdownLog = log::GetLog("InitializerShutdown");
  pipeline::MarkShuttingDown();
  if (!server->shutdown(deadline)) shutdownLog.error("Error shutting down server", {{"error", "context deadline exceeded"}});
  // Runs after the gateway server's shutdown has returned, even when that ran out of time.
  if (auto gate = pipeline::GetGate()) gate->Shutdown();
  if (!supportFailed && !supportServer->shutdown(deadline))
    shutdownLog.error("Error shutting down support server", {{"error", "context deadline exceeded"}});
  workers.stop();
  // The gate's upstream pools live on the workers' event loops: let the gate go first.
  pipeline::ClearCurrentGateForExit();
  log.info("Server exited properly");
  // Empty after a signal, the support listener's error otherwise, which makes the process exit
  // with 1.
  return result;
}

namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

int Execute(int argc, char** argv) {
  CLI::App app{"Velquor API Gateway Bundle", "velquor"};
  app.set_version_flag("--version", std::string("velquor version ") + std::string(kVersion));
  // Zero is allowed so that a bare `velquor` parses and reaches the help text at the end.
  app.require_subcommand(0, 1);

  GatewayCmdArgs args;
  // Environment values go in before parsing, and the parser writes only the options it is given.
  // So a flag beats its variable, and the variable beats the built-in default.
  args.GatewayConfigPath = envOr("GATEWAY_CONFIG_PATH", "");
  args.GatewayHost = envOr("GATEWAY_HOST", "0.0.0.0");
  args.GatewayPort = envOr("GATEWAY_PORT", "8080");
  args.LogLevel = envOr("GATEWAY_LOG_LEVEL", "info");
  args.SupportHost = envOr("SUPPORT_HOST", "127.0.0.1");
  args.SupportPort = envOr("SUPPORT_PORT", "8081");
  args.SupportToken = envOr("SUPPORT_TOKEN", "");
  args.GatewayTLSCertFile = envOr("GATEWAY_TLS_CERT", "");
  args.GatewayTLSKeyFile = envOr("GATEWAY_TLS_KEY", "");
  double shutdownSeconds = 10;
  std::string sinks;

  auto* gateway = app.add_subcommand("gateway", "Run the API gateway and its support server");
  gateway->add_option("--gConfigPath", args.GatewayConfigPath, "name of the gateway YAML config file inside /etc/velquor-beta/gateway/ (defaults to $GATEWAY_CONFIG_PATH)");
  gateway->add_option("--gHost", args.GatewayHost, "host to bind the Gateway to (defaults to $GATEWAY_HOST)");
  gateway->add_option("--gPort", args.GatewayPort, "port to bind the Gateway to (defaults to $GATEWAY_PORT)");
  gateway->add_option("--gLogLevel", args.LogLevel, "gateway log level: trace, debug, info, warn, error (defaults to $GATEWAY_LOG_LEVEL)");
  gateway->add_option("--gShutdownTimeout", shutdownSeconds, "max time to wait for a graceful shutdown, in seconds");
  gateway->add_option("--gAccessLogSinks", sinks, "comma separated access log sinks: stdout, none");
  gateway->add_option("--sHost", args.SupportHost, "bind host of the internal support server (defaults to $SUPPORT_HOST)");
  gateway->add_option("--sPort", args.SupportPort, "bind port of the internal support server (defaults to $SUPPORT_PORT)");
  gateway->add_flag("--gTLSEnabled", args.GatewayTLSEnabled, "enable TLS termination on the Gateway listener (defaults to $GATEWAY_TLS_ENABLED)");
  gateway->add_option("--gTLSCert", args.GatewayTLSCertFile, "name of the TLS certificate file inside /etc/velquor-beta/gateway/certs/ (defaults to $GATEWAY_TLS_CERT)");
  gateway->add_option("--gTLSKey", args.GatewayTLSKeyFile, "name of the TLS private key file inside /etc/velquor-beta/gateway/certs/ (defaults to $GATEWAY_TLS_KEY)");
  gateway->add_option("--sToken", args.SupportToken, "bearer token required by the live config routes. never logged (defaults to $SUPPORT_TOKEN)");
  gateway->add_option("--gWorkers", args.Workers, "worker threads serving the listeners; 0 means one per core");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as exceptions too; exit() prints their text and returns 0
    // for them, and a non-zero code for real parse errors.
    return app.exit(e);
  }
  if (gateway->parsed()) {
    // Also refuses a path of only spaces or tabs, which the empty check in loadAndInstallConfig
    // would let through.
    if (args.GatewayConfigPath.find_first_not_of(" \t") == std::string::npos) {
      std::fprintf(stderr, "Error: no gateway config path specified\n");
      return 1;
    }
    // The flag is in seconds and may have a fraction: 2.5 becomes 2,500,000,000 ns.
    args.ShutdownTimeout = std::chrono::nanoseconds(static_cast<int64_t>(shutdownSeconds * 1e9));
    if (auto err = Run(args); !err.empty()) {
      std::fprintf(stderr, "Error: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  // Reached only when no subcommand was named; this counts as success.
  std::printf("%s", app.help().c_str());
  return 0;
}

}  // namespace velquor::process
