#include "process/gateway_run.h"

#include <signal.h>
#include <unistd.h>

#include "accesslog/access_log.h"
#include "accesslog/control_plane_sink.h"
#include "accesslog/request_event.h"
#include "accesslog/stdout_sink.h"
#include "config/decode_yaml.h"
#include "config/format.h"
#include "config/parser.h"
#include "config/read_file_in_root.h"
#include "controlplane/client.h"
#include "controlplane/config_loader.h"
#include "engine/engine.h"
#include "http/pem.h"
#include "log/log.h"
#include "metrics/collectors.h"
#include "metrics/families.h"
#include "metrics/recorder.h"
#include "pipeline/client_ip.h"
#include "pipeline/gate.h"
#include "pipeline/gate_holder.h"
#include "pipeline/gateway_handler.h"
#include "process/build_info.h"
#include "process/tls_store.h"
#include "support/support_server.h"

namespace velquor::process {
namespace {

constexpr auto kGatewayReadHeaderTimeout = std::chrono::seconds(10);
constexpr auto kSupportReadHeaderTimeout = std::chrono::seconds(2);
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr std::size_t kMaxHeaderBytes = 65536;

constexpr auto kControlPlaneLoginLimit = std::chrono::seconds(10);
constexpr auto kControlPlaneSinkJitter = std::chrono::milliseconds(500);
// A reload from the control plane holds up the main thread's signal loop: bounded.
constexpr auto kControlPlaneReloadLimit = std::chrono::seconds(30);

// The control plane sink's way to the control plane: the batch goes to the gateway's
// metric path through the authenticated client.
class ControlPlanePoster final : public accesslog::ControlPlaneSink::Poster {
 public:
  explicit ControlPlanePoster(controlplane::ControlPlaneClient& client)
      : client_(client), path_("/internal/v1/metric/" + client.GatewayID()) {}
  std::string Post(accesslog::Deadline deadline, const std::string& jsonBody) override {
    return client_.PostJSON(deadline, path_, controlplane::EscapeHtmlInJson(jsonBody)).error();
  }

 private:
  controlplane::ControlPlaneClient& client_;
  std::string path_;
};

// The sinks named by the resolved list; "controlplane" is only resolved when the control
// plane client exists.
std::vector<std::unique_ptr<accesslog::EventSink>> buildAccessLogSinks(const std::vector<std::string>& names,
                                                                       controlplane::ControlPlaneClient* client) {
  std::vector<std::unique_ptr<accesslog::EventSink>> sinks;
  for (const auto& name : names) {
    if (name == "stdout") sinks.push_back(std::make_unique<accesslog::StdoutSink>());
    if (name == "controlplane" && client)
      sinks.push_back(std::make_unique<accesslog::ControlPlaneSink>(std::make_shared<ControlPlanePoster>(*client),
                                                                    kControlPlaneSinkJitter));
  }
  return sinks;
}

void logStartup(const GatewayCmdArgs& args, const std::vector<std::string>& sinks,
                const std::vector<std::string>& families, const log::Logger& logger) {
  auto* store = usage::GetSharedUsageStore();
  logger.info("gateway starting", {{"version", kVersion},
                                   {"usage_store", store ? store->describe() : "memory"},
                                   {"gateway_id", args.GatewayID},
                                   log::JsonField("access_log_sinks", log::JsonList(sinks)),
                                   {"support_address", args.GetSupportAddress()},
                                   log::JsonField("prometheus_enabled", args.PrometheusEnabled ? "true" : "false"),
                                   log::JsonField("prometheus_metrics", log::JsonList(families)),
                                   {"support_token", args.SupportToken.empty() ? "unset" : "set"}});
}

// Blocks the signals the main thread takes synchronously with sigwait, in the calling thread
// and so in every thread started from here on: the termination signals, SIGHUP (reload) and
// the two user signals, which a service manager or an operator's habit may send and which
// must never end the process. Called before any thread starts, so that no thread is left to
// take one of them with its default action (termination).
sigset_t blockProcessSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return signals;
}

// SIGHUP: the configuration is read again from where it came from (the file, else the control
// plane) and swapped in like a swap through the support API; the listener's certificate and
// key are read again too. A document with errors, or a certificate that does not load, leaves
// the running one in place. Each failure is logged at error and shows in the reload metrics.
void reloadOnHangup(const GatewayCmdArgs& args, controlplane::ControlPlaneClient* controlPlane) {
  auto log = log::GetLog("ReloadConfig");
  log.info("Received hangup signal: reloading the configuration");
  auto* recorder = pipeline::GetRecorder();
  bool successful = true;
  std::shared_ptr<const config::GlobalSetup> setup;
  std::string err;
  if (!args.GatewayConfigPath.empty()) {
    auto loaded = loadGatewayConfig(args.GatewayConfigPath);
    if (loaded) setup = *loaded;
    err = loaded.error();
  } else if (controlPlane) {
    auto loaded = controlplane::ConfigLoader(*controlPlane).LoadFromDashboard(
        std::chrono::steady_clock::now() + kControlPlaneReloadLimit);
    if (loaded) setup = *loaded;
    err = loaded.error();
  }
  if (!err.empty()) {
    // Refused before a gate was built: counted here, as the swap counts its own failures.
    if (recorder) recorder->IncConfigReload("error");
    log.error("Configuration reload failed; the running configuration stays", {{"error", err}});
    successful = false;
  } else if (setup) {
    // The hash gw_config_info shows, so that a log line and a scrape tell the same document.
    auto fingerprint = metrics::configHash(*setup);
    if (err = pipeline::SetNewGate(std::move(setup)); !err.empty()) {
      log.error("Configuration reload failed; the running configuration stays", {{"error", err}});
      successful = false;
    } else {
      log.info("Configuration reloaded", {{"fingerprint", fingerprint}});
    }
  }
  if (args.GatewayTLSEnabled) {
    if (auto certErr = GetTLSStore().LoadFromRoot(config::kCertFolder, args.GatewayTLSCertFile, args.GatewayTLSKeyFile);
        !certErr.empty()) {
      log.error("Certificate reload failed; the running certificate stays", {{"error", certErr}});
      successful = false;
    } else {
      log.info("Certificate reloaded");
    }
  }
  if (recorder && !successful) recorder->SetLastReloadOutcome(false);
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "unknown";
  }
}

}  // namespace

std::string initGatewayLog(const GatewayCmdArgs& args) {
  log::Level level;
  if (!log::ParseLevel(args.LogLevel, level)) return "invalid log level " + config::quote(args.LogLevel);
  log::LogFormat format;
  if (auto err = log::ParseLogFormat(args.LogFormat, format); !err.empty()) return err;
  log::InitLog(level, format, nullptr, "gateway", kVersion);
  return {};
}

base::Result<std::shared_ptr<const config::GlobalSetup>> loadGatewayConfig(const std::string& path) {
  auto log = log::GetLog("LoadGatewayConfig");
  if (path.empty()) return base::fail("gateway config path is not set: pass --gConfigPath or set GATEWAY_CONFIG_PATH");
  auto result = config::ParseConfigFromYamlFilesInRoot(config::kConfigFolder, path, true);
  for (const auto& w : result.warnings) log.warn("Gateway config warning", {{"error", w.message}});
  for (const auto& e : result.errors) log.error("Gateway config error", {{"error", e.message}});
  const std::size_t errors = result.errors.size();
  auto document = config::TakeUsableDocument(std::move(result));
  if (!document)
    return base::fail("gateway config " + config::quote(path) +
                      (errors == 0 ? " " + document.error()
                                   : " failed validation with " + std::to_string(errors) + " error(s): " + document.error()));
  return document;
}

std::string validateGatewayTLSConfig(const GatewayCmdArgs& args) {
  if (!args.GatewayTLSEnabled) return {};
  if (args.GatewayTLSCertFile.empty() || args.GatewayTLSKeyFile.empty())
    return "gTLSEnabled requires both --gTLSCert and --gTLSKey to be set";
  std::string error;
  if (!LoadX509KeyPairInRoot(config::kCertFolder, args.GatewayTLSCertFile, args.GatewayTLSKeyFile, error))
    return "failed to load TLS cert/key: " + error;
  return {};
}

std::string startUsageStore(const GatewayCmdArgs& args) {
  auto parsed = usage::ParseUsageStoreUrl(args.UsageStore, args.UsageStorePassword);
  if (!parsed) return parsed.error();
  std::optional<usage::RedisStoreOptions>& options = *parsed;
  usage::SetSharedStoreFailOpen(args.UsageStoreFailOpen);
  if (!options) {
    usage::SetSharedUsageStore(nullptr);
    return {};
  }
  if (args.UsageStoreTimeout <= std::chrono::nanoseconds::zero())
    return "invalid usage store timeout: it must be positive";
  options->timeout = std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(args.UsageStoreTimeout));
  if (!args.UsageStoreCAFile.empty()) {
    if (!options->tls) return "invalid usage store: a CA file needs rediss://";
    auto read = config::ReadFileInRoot(config::kCertFolder, args.UsageStoreCAFile);
    if (!read.ok()) return "invalid usage store CA file: " + read.error;
    if (http::countPemCertificates(read.bytes) == 0)
      return "invalid usage store CA file: no valid certs found in " + args.UsageStoreCAFile;
    options->caPem = std::move(read.bytes);
  }
  // Kept for the whole process: its connections live on the workers' event loops, which
  // may outlast this run.
  usage::SetSharedUsageStore(engine::newRedisUsageStore(std::move(*options)).release());
  return {};
}

std::string Run(const GatewayCmdArgs& args) {
  sigset_t signals = blockProcessSignals();
  if (auto err = initGatewayLog(args); !err.empty()) return err;
  auto log = log::GetLog("Initializer");
  log.info("Starting services os PID: " + std::to_string(::getpid()));
  accesslog::SetGatewayVersion(kVersion);

  if (args.Workers >= engine::kMaxWorkerIndices)
    return "invalid workers: at most " + std::to_string(engine::kMaxWorkerIndices - 1) + " gateway workers";
  if (auto err = pipeline::SetTrustedProxies(args.TrustedProxies); !err.empty())
    return "invalid trusted proxies configuration: " + err;
  if (args.TrustedProxies.empty()) log.info("No trusted proxies set: X-Forwarded-For from clients is ignored");

  bool controlPlaneAvailable = !args.ControlPlaneURL.empty() && !args.GatewayID.empty() &&
                               !args.GatewayClientSecret.empty() && !args.GatewayClientID.empty();
  std::vector<std::string> sinks;
  if (auto err = args.ResolveAccessLogSinks(controlPlaneAvailable, sinks); !err.empty())
    return "invalid access log configuration: " + err;
  // Declared before the access log, so that the sink's client outlives it.
  std::unique_ptr<controlplane::ControlPlaneClient> controlPlane;
  if (controlPlaneAvailable) {
    if (auto checked = controlplane::CheckControlPlaneURL(args.ControlPlaneURL); !checked)
      return "error authenticating with the control plane: " + checked.error();
    controlPlane = std::make_unique<controlplane::ControlPlaneClient>(args.ControlPlaneURL, args.GatewayID,
                                                                      args.GatewayClientID, args.GatewayClientSecret);
    if (auto login = controlPlane->Login(std::chrono::steady_clock::now() + kControlPlaneLoginLimit); !login)
      return "error authenticating with the control plane: " + login.error();
    controlPlane->StartRefresher();  // stopped when Run returns
  }
  std::unique_ptr<accesslog::AccessLog> accessLog;
  // Request threads must never reach an access log that is gone, whichever way Run ends.
  struct ForwarderReset {
    ~ForwarderReset() {
      accesslog::SetEventForwarder(nullptr);
      metrics::SetAccessLogSnapshotter(nullptr);
    }
  } forwarderReset;
  if (sinks.empty()) {
    log.warn("Access log disabled: no sinks");
  } else {
    accessLog = std::make_unique<accesslog::AccessLog>(buildAccessLogSinks(sinks, controlPlane.get()), 0, std::chrono::nanoseconds(0), 0);
    accessLog->Start();
    accesslog::SetEventForwarder(accessLog.get());
    metrics::SetAccessLogSnapshotter(accessLog.get());
  }

  std::vector<std::string> families;
  if (auto err = args.ResolvePrometheusMetrics(metrics::AllFamilyNames(), families); !err.empty())
    return "invalid prometheus metrics configuration: " + err;
  // Made even with Prometheus off (it then records nothing); requests and swaps reach it
  // through the process-wide holder until Run ends.
  auto recorder = std::make_unique<metrics::Recorder>(args.PrometheusEnabled, families, args.PrometheusMaxSeries,
                                                      kVersion, kToolchainVersion);
  pipeline::SetRecorder(recorder.get());
  struct RecorderReset {
    ~RecorderReset() { pipeline::SetRecorder(nullptr); }
  } recorderReset;

  if (auto err = startUsageStore(args); !err.empty()) return err;

  if (!args.GatewayConfigPath.empty()) {
    auto setup = loadGatewayConfig(args.GatewayConfigPath);
    if (!setup) return setup.error();
    if (auto err = pipeline::SetNewGate(std::move(*setup)); !err.empty()) return "error loading gateway config: " + err;
  } else if (controlPlane) {
    // Each request of the download is held to the client's own limit.
    auto setup = controlplane::ConfigLoader(*controlPlane).LoadFromDashboard(std::chrono::steady_clock::time_point::max());
    if (!setup) return "error loading config from the control plane: " + setup.error();
    if (auto err = pipeline::SetNewGate(std::move(*setup)); !err.empty()) return "error loading gateway config: " + err;
  } else {
    return "gateway config path not set, nor control plane URL and credentials provided. can't start server";
  }
  if (auto err = validateGatewayTLSConfig(args); !err.empty()) {
    pipeline::ClearCurrentGateForExit();
    return "invalid Gateway TLS configuration: " + err;
  }
  logStartup(args, sinks, families, log);

  engine::Workers workers(args.Workers);

  // The gateway listener.
  pipeline::GatewayHandler handler;
  engine::ListenerOptions options;
  options.host = args.GatewayHost;
  options.port = args.GatewayPort;
  options.readHeaderTimeout = kGatewayReadHeaderTimeout;
  options.idleTimeout = kIdleTimeout;
  options.maxHeaderBytes = kMaxHeaderBytes;
  auto gatewayLog = log::GetLog("RunGatewayServer");
  gatewayLog.info("Starting Gateway server on addr: " + args.GetGatewayAddress());
  std::string result;
  bool gatewayFailed = false;
  if (args.GatewayTLSEnabled) {
    gatewayLog.info("Gateway starting with TLS enabled");
    auto& store = GetTLSStore();
    if (auto err = store.LoadFromRoot(config::kCertFolder, args.GatewayTLSCertFile, args.GatewayTLSKeyFile);
        !err.empty()) {
      gatewayLog.error("Failed to load TLS cert/key", {{"error", err}});
      result = "failed to load TLS cert/key: " + err;
      gatewayFailed = true;
    }
    options.certificate = [&store] { return store.GetCertificate(); };
  } else {
    gatewayLog.warn("Gateway starting with TLS disabled");
  }
  auto server = engine::newServer(workers, options, handler);
  if (!gatewayFailed) {
    if (auto err = server->listen(); !err.empty()) {
      gatewayLog.error("Error starting server", {{"error", err}});
      result = err;
      gatewayFailed = true;
    }
  }

  // The support listener, on a worker of its own: probes and the live-config API need no
  // more, and a scrape of a large /metrics page never holds up a request.
  engine::Workers supportWorkers(1, workers.size());
  auto supportLog = log::GetLog("RunSupportServer");
  supportLog.info("Starting Support server on addr: " + args.GetSupportAddress());
  std::function<void(http::Exchange&)> serveMetrics;
  if (recorder->Enabled()) serveMetrics = [&recorder](http::Exchange& e) { recorder->ServeMetrics(e); };
  support::SupportHandler supportHandler(args.SupportToken, std::move(serveMetrics));
  engine::ListenerOptions supportOptions;
  supportOptions.host = args.SupportHost;
  supportOptions.port = args.SupportPort;
  supportOptions.readHeaderTimeout = kSupportReadHeaderTimeout;
  supportOptions.idleTimeout = kIdleTimeout;
  supportOptions.maxHeaderBytes = kMaxHeaderBytes;
  supportOptions.acceptOnAllWorkers = false;
  auto supportServer = engine::newServer(supportWorkers, supportOptions, supportHandler);
  bool supportFailed = false;
  if (!gatewayFailed) {
    if (auto err = supportServer->listen(); !err.empty()) {
      supportLog.error("Support server failed.", {{"error", err}});
      result = err;
      supportFailed = true;
    }
  }
  workers.start();
  supportWorkers.start();

  if (result.empty()) {
    for (;;) {
      int received = 0;
      sigwait(&signals, &received);
      if (received == SIGHUP) {
        reloadOnHangup(args, controlPlane.get());
        continue;
      }
      if (received == SIGUSR1 || received == SIGUSR2) {
        log.info(std::string("Ignored signal: ") + signalName(received));
        continue;
      }
      log.debug(std::string("Received shutdown signal: ") + signalName(received));
      break;
    }
  } else {
    log.debug("Server error: " + result);
  }
  log.info("Server is shutting down...");

  auto limit = args.ShutdownTimeout < std::chrono::nanoseconds(1) ? std::chrono::nanoseconds(std::chrono::seconds(10))
                                                                   : args.ShutdownTimeout;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  auto shutdownLog = log::GetLog("InitializerShutdown");
  pipeline::MarkShuttingDown();
  if (!gatewayFailed) {
    if (!server->shutdown(deadline))
      shutdownLog.error("Error shutting down server", {{"error", "context deadline exceeded"}});
    if (auto gate = pipeline::GetGate()) gate->Shutdown(deadline);
  }
  // After the last request has ended, so that its event is drained too.
  if (accessLog) accessLog->Shutdown(deadline);
  if (!gatewayFailed && !supportFailed && !supportServer->shutdown(deadline))
    shutdownLog.error("Error shutting down support server", {{"error", "context deadline exceeded"}});
  workers.stop();
  supportWorkers.stop();
  // The gate's upstream pools live on the workers' event loops: let the gate go first.
  pipeline::ClearCurrentGateForExit();
  log.info("Server exited properly");
  return result;
}

}  // namespace velquor::process
