#include "process/gateway_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "accesslog/access_log.h"
#include "accesslog/control_plane_sink.h"
#include "accesslog/request_event.h"
#include "accesslog/stdout_sink.h"
#include "auth/key_source.h"
#include "config/decode_yaml.h"
#include "config/format.h"
#include "config/parser.h"
#include "config/read_file_in_root.h"
#include "controlplane/client.h"
#include "controlplane/config_loader.h"
#include "engine/engine.h"
#include "engine/upstream_control.h"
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
#include "process/config_watch.h"
#include "process/service_notify.h"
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
  base::Status Post(accesslog::Deadline deadline, const std::string& jsonBody) override {
    return client_.PostJSON(deadline, path_, controlplane::EscapeHtmlInJson(jsonBody));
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

// Runs its function when it goes: the undo of a process-wide setting, declared right after
// the member the setting points to, so that the setting goes first.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() { run(); }
  void set(std::function<void()> undo) {
    run();
    undo_ = std::move(undo);
  }

 private:
  void run() {
    if (auto undo = std::exchange(undo_, nullptr)) undo();
  }
  std::function<void()> undo_;
};

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGHUP: return "hangup";
    default: return "unknown";
  }
}

}  // namespace

base::Status initGatewayLog(const GatewayCmdArgs& args) {
  auto level = log::ParseLevel(args.LogLevel);
  if (!level) return base::fail("invalid log level " + config::quote(args.LogLevel));
  auto format = log::ParseLogFormat(args.LogFormat);
  if (!format) return format.status();
  log::InitLog(*level, *format, nullptr, "gateway", kVersion);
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

base::Status validateGatewayTLSConfig(const GatewayCmdArgs& args) {
  if (!args.GatewayTLSEnabled) return {};
  if (args.GatewayTLSCertFile.empty() || args.GatewayTLSKeyFile.empty())
    return base::fail("gTLSEnabled requires both --gTLSCert and --gTLSKey to be set");
  if (auto pair = LoadX509KeyPairInRoot(config::kCertFolder, args.GatewayTLSCertFile, args.GatewayTLSKeyFile); !pair)
    return base::fail("failed to load TLS cert/key: " + pair.error());
  return {};
}

namespace {

// The running gateway: it owns everything `velquor gateway` starts, built in start-up order
// and torn down in the reverse order (members are declared in that order). Request threads
// reach the recorder, the access log, the usage store and the current gate through their
// process-wide holders; each holder is set by the member's Undo and cleared before the
// member goes.
class Gateway {
 public:
  explicit Gateway(const GatewayCmdArgs& args) : args_(args) {}
  // Stops the event loops first: nothing runs while the members go.
  ~Gateway() { stopLoops(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts, serves until a termination signal in `signals` (SIGHUP reloads) or a listener
  // failure, and shuts down gracefully. Fails with the start-up or listener error.
  base::Status run(const sigset_t& signals);

 private:
  base::Status start();
  base::Status startUsageStore();
  base::Status loadFirstConfig();
  // Both listeners; a failure is kept in listenFailure_ (the gateway then shuts down at once).
  void listen();
  // Waits for signals and, with --gConfigWatch, for changes of the configuration file.
  void serveUntilSignalled(const sigset_t& signals);
  // SIGHUP reloads, the user signals are ignored; false for a termination signal.
  bool onSignal(int received);
  // With --gConfigWatch: watches the configuration file; a failure to watch is logged and
  // leaves SIGHUP as the way to reload.
  void startConfigWatch();
  void onConfigFileEvent();
  // SIGHUP or a changed file: the configuration is read again from where it came from (the
  // file, else the control plane) and swapped in like a swap through the support API; the
  // listener's certificate and key are read again too. A document with errors, or a
  // certificate that does not load, leaves the running one in place. Each failure is logged
  // at error and shows in the reload metrics.
  void reload(std::string_view trigger, bool seenByWatch = false);
  void shutdown();
  void stopLoops();

  const GatewayCmdArgs& args_;
  log::Logger log_ = log::GetLog("Initializer");
  std::unique_ptr<controlplane::ControlPlaneClient> controlPlane_;  // outlives its sink
  std::vector<std::string> sinks_;
  std::unique_ptr<accesslog::AccessLog> accessLog_;
  Undo accessLogHeld_;  // request threads must never reach an access log that is gone
  std::vector<std::string> families_;
  std::unique_ptr<metrics::Recorder> recorder_;
  Undo recorderHeld_;
  // The event loops exist from here on (their threads start later): the usage store's
  // connections and the gates' upstream pools live on them, so both go before the loops.
  // Health checks and DNS refreshes of the endpoint pools; makes the gates' transports.
  std::unique_ptr<engine::UpstreamControl> upstreams_;
  std::unique_ptr<engine::Workers> workers_;
  std::unique_ptr<usage::SharedUsageStore> usageStore_;
  Undo usageStoreHeld_;
  Undo gatesHeld_;
  Store tls_;  // the listener's certificate, swapped on SIGHUP
  pipeline::GatewayHandler handler_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<engine::Workers> supportWorkers_;
  std::unique_ptr<support::SupportHandler> supportHandler_;
  std::unique_ptr<http::Server> supportServer_;
  std::unique_ptr<ConfigFileWatch> configWatch_;
  std::optional<std::string> firstConfigDigest_;
  bool serverListening_ = false;
  bool supportListening_ = false;
  std::string listenFailure_;
  ServiceNotifier notifier_;  // READY=1, RELOADING=1 and STOPPING=1 for systemd
};

base::Status Gateway::startUsageStore() {
  auto parsed = usage::ParseUsageStoreUrl(args_.UsageStore, args_.UsageStorePassword);
  if (!parsed) return parsed.status();
  usage::SetSharedStoreFailOpen(args_.UsageStoreFailOpen);
  std::optional<usage::RedisStoreOptions>& options = *parsed;
  if (!options) return {};
  if (args_.UsageStoreTimeout <= std::chrono::nanoseconds::zero())
    return base::fail("invalid usage store timeout: it must be positive");
  options->timeout = std::max(std::chrono::milliseconds(1),
                              std::chrono::duration_cast<std::chrono::milliseconds>(args_.UsageStoreTimeout));
  if (!args_.UsageStoreCAFile.empty()) {
    if (!options->tls) return base::fail("invalid usage store: a CA file needs rediss://");
    auto read = config::ReadFileInRoot(config::kCertFolder, args_.UsageStoreCAFile);
    if (!read.ok()) return base::fail("invalid usage store CA file: " + read.error().message);
    if (http::countPemCertificates(*read) == 0)
      return base::fail("invalid usage store CA file: no valid certs found in " + args_.UsageStoreCAFile);
    options->caPem = std::move(*read);
  }
  // Checks the store (logging how it went) and starts up either way: the fail policy
  // covers a store that is not there yet.
  usageStore_ = engine::newRedisUsageStore(std::move(*options), *workers_);
  usage::SetSharedUsageStore(usageStore_.get());
  usageStoreHeld_.set([] { usage::SetSharedUsageStore(nullptr); });
  return {};
}

base::Status Gateway::loadFirstConfig() {
  gatesHeld_.set([] {
    pipeline::ClearCurrentGateForExit();
    // Fetching threads let go of their keys before the process's exit handlers run.
    auth::KeySources::process().stopAndWait(std::chrono::seconds(2));
  });
  auto& transports = *upstreams_;
  // The first configuration starts without waiting for identity providers; every later one
  // waits for the keys of a source it brings and is refused without them.
  auth::KeySources::process().setAwaitNewSources(false);
  struct AwaitAfter {
    ~AwaitAfter() { auth::KeySources::process().setAwaitNewSources(true); }
  } awaitAfter;
  if (!args_.GatewayConfigPath.empty()) {
    if (args_.ConfigWatch) {
      // The digest of the bytes about to be loaded, read first: a change after it is one
      // the watch sees.
      configWatch_ = std::make_unique<ConfigFileWatch>(std::string(config::kConfigFolder), args_.GatewayConfigPath);
      firstConfigDigest_ = configWatch_->currentDigest();
    }
    auto setup = loadGatewayConfig(args_.GatewayConfigPath);
    if (!setup) return setup.status();
    if (auto set = pipeline::SetNewGate(std::move(*setup), transports); !set)
      return base::fail("error loading gateway config: " + set.error());
    return {};
  }
  if (controlPlane_) {
    // Each request of the download is held to the client's own limit.
    auto setup = controlplane::ConfigLoader(*controlPlane_).LoadFromDashboard(std::chrono::steady_clock::time_point::max());
    if (!setup) return base::fail("error loading config from the control plane: " + setup.error());
    if (auto set = pipeline::SetNewGate(std::move(*setup), transports); !set)
      return base::fail("error loading gateway config: " + set.error());
    return {};
  }
  return base::fail("gateway config path not set, nor control plane URL and credentials provided. can't start server");
}

base::Status Gateway::start() {
  if (auto logging = initGatewayLog(args_); !logging) return logging;
  log_ = log::GetLog("Initializer");
  log_.info("Starting services os PID: " + std::to_string(::getpid()));
  accesslog::SetGatewayVersion(kVersion);

  if (args_.Workers >= engine::kMaxWorkerIndices)
    return base::fail("invalid workers: at most " + std::to_string(engine::kMaxWorkerIndices - 1) + " gateway workers");
  if (auto trusted = pipeline::SetTrustedProxies(args_.TrustedProxies); !trusted)
    return base::fail("invalid trusted proxies configuration: " + trusted.error());
  if (args_.TrustedProxies.empty()) log_.info("No trusted proxies set: X-Forwarded-For from clients is ignored");

  const bool controlPlaneAvailable = !args_.ControlPlaneURL.empty() && !args_.GatewayID.empty() &&
                                     !args_.GatewayClientSecret.empty() && !args_.GatewayClientID.empty();
  auto sinks = args_.ResolveAccessLogSinks(controlPlaneAvailable);
  if (!sinks) return base::fail("invalid access log configuration: " + sinks.error());
  sinks_ = std::move(*sinks);
  if (controlPlaneAvailable) {
    if (auto checked = controlplane::CheckControlPlaneURL(args_.ControlPlaneURL); !checked)
      return base::fail("error authenticating with the control plane: " + checked.error());
    controlPlane_ = std::make_unique<controlplane::ControlPlaneClient>(args_.ControlPlaneURL, args_.GatewayID,
                                                                       args_.GatewayClientID, args_.GatewayClientSecret);
    if (auto login = controlPlane_->Login(std::chrono::steady_clock::now() + kControlPlaneLoginLimit); !login)
      return base::fail("error authenticating with the control plane: " + login.error());
    controlPlane_->StartRefresher();  // stopped when the client goes
  }
  if (sinks_.empty()) {
    log_.warn("Access log disabled: no sinks");
  } else {
    accessLog_ = std::make_unique<accesslog::AccessLog>(buildAccessLogSinks(sinks_, controlPlane_.get()), 0,
                                                        std::chrono::nanoseconds(0), 0);
    accessLog_->Start();
    accesslog::SetEventForwarder(accessLog_.get());
    metrics::SetAccessLogSnapshotter(accessLog_.get());
    accessLogHeld_.set([] {
      accesslog::SetEventForwarder(nullptr);
      metrics::SetAccessLogSnapshotter(nullptr);
    });
  }

  auto families = args_.ResolvePrometheusMetrics(metrics::AllFamilyNames());
  if (!families) return base::fail("invalid prometheus metrics configuration: " + families.error());
  families_ = std::move(*families);
  // Made even with Prometheus off (it then records nothing).
  recorder_ = std::make_unique<metrics::Recorder>(args_.PrometheusEnabled, families_, args_.PrometheusMaxSeries,
                                                  kVersion, kToolchainVersion);
  pipeline::SetRecorder(recorder_.get());
  recorderHeld_.set([] { pipeline::SetRecorder(nullptr); });

  workers_ = std::make_unique<engine::Workers>(args_.Workers);
  upstreams_ = std::make_unique<engine::UpstreamControl>();
  if (auto started = startUsageStore(); !started) return started;
  if (auto loaded = loadFirstConfig(); !loaded) return loaded;
  if (auto tls = validateGatewayTLSConfig(args_); !tls)
    return base::fail("invalid Gateway TLS configuration: " + tls.error());
  logStartup(args_, sinks_, families_, log_);
  return {};
}

void Gateway::listen() {
  engine::ListenerOptions options;
  options.host = args_.GatewayHost;
  options.port = args_.GatewayPort;
  options.readHeaderTimeout = kGatewayReadHeaderTimeout;
  options.idleTimeout = kIdleTimeout;
  options.maxHeaderBytes = kMaxHeaderBytes;
  auto gatewayLog = log::GetLog("RunGatewayServer");
  gatewayLog.info("Starting Gateway server on addr: " + args_.GetGatewayAddress());
  if (args_.GatewayTLSEnabled) {
    gatewayLog.info("Gateway starting with TLS enabled");
    if (auto loaded = tls_.LoadFromRoot(config::kCertFolder, args_.GatewayTLSCertFile, args_.GatewayTLSKeyFile);
        !loaded) {
      gatewayLog.error("Failed to load TLS cert/key", {{"error", loaded.error()}});
      listenFailure_ = "failed to load TLS cert/key: " + loaded.error();
    }
    options.certificate = [this] { return tls_.GetCertificate(); };
  } else {
    gatewayLog.warn("Gateway starting with TLS disabled");
  }
  server_ = engine::newServer(*workers_, options, handler_);
  if (listenFailure_.empty()) {
    if (auto listening = server_->listen(); !listening) {
      gatewayLog.error("Error starting server", {{"error", listening.error()}});
      listenFailure_ = listening.error();
    } else {
      serverListening_ = true;
    }
  }

  // The support listener, on a worker of its own: probes and the live-config API need no
  // more, and a scrape of a large /metrics page never holds up a request.
  supportWorkers_ = std::make_unique<engine::Workers>(1, workers_->size());
  auto supportLog = log::GetLog("RunSupportServer");
  supportLog.info("Starting Support server on addr: " + args_.GetSupportAddress());
  std::function<void(http::Exchange&)> serveMetrics;
  if (recorder_->Enabled()) serveMetrics = [this](http::Exchange& e) { recorder_->ServeMetrics(e); };
  supportHandler_ = std::make_unique<support::SupportHandler>(args_.SupportToken, std::move(serveMetrics),
                                                              *upstreams_);
  engine::ListenerOptions supportOptions;
  supportOptions.host = args_.SupportHost;
  supportOptions.port = args_.SupportPort;
  supportOptions.readHeaderTimeout = kSupportReadHeaderTimeout;
  supportOptions.idleTimeout = kIdleTimeout;
  supportOptions.maxHeaderBytes = kMaxHeaderBytes;
  supportOptions.acceptOnAllWorkers = false;
  supportServer_ = engine::newServer(*supportWorkers_, supportOptions, *supportHandler_);
  if (serverListening_) {
    if (auto listening = supportServer_->listen(); !listening) {
      supportLog.error("Support server failed.", {{"error", listening.error()}});
      listenFailure_ = listening.error();
    } else {
      supportListening_ = true;
    }
  }
  workers_->start();
  supportWorkers_->start();
  if (listenFailure_.empty())
    notifier_.ready("Serving on " + args_.GetGatewayAddress() + ", support server on " + args_.GetSupportAddress());
}

void Gateway::serveUntilSignalled(const sigset_t& signals) {
  // The signals stay blocked in every thread and are read from a descriptor, so that one
  // wait covers them and the configuration file's watch.
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    log_.error(std::string("signalfd failed, waiting for signals alone: ") + std::strerror(errno));
    for (;;) {
      int received = 0;
      sigwait(&signals, &received);
      if (!onSignal(received)) return;
    }
  }
  struct CloseAfter {
    int fd;
    ~CloseAfter() { ::close(fd); }
  } closeAfter{signalFd};
  for (;;) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {configWatch_ ? configWatch_->fd() : -1, POLLIN, 0}};
    int timeoutMs = -1;
    if (configWatch_) {
      if (auto wake = configWatch_->nextWake()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - ConfigFileWatch::Clock::now());
        timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      }
    }
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      log_.error(std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (!onSignal(static_cast<int>(info.ssi_signo))) return;
      }
    }
    if (configWatch_) {
      auto now = ConfigFileWatch::Clock::now();
      if (fds[1].revents & POLLIN) configWatch_->readEvents(now);
      if (configWatch_->due(now)) onConfigFileEvent();
    }
  }
}

bool Gateway::onSignal(int received) {
  if (received == SIGHUP) {
    reload("hangup signal");
    return true;
  }
  if (received == SIGUSR1 || received == SIGUSR2) {
    log_.info(std::string("Ignored signal: ") + signalName(received));
    return true;
  }
  log_.debug(std::string("Received shutdown signal: ") + signalName(received));
  return false;
}

void Gateway::startConfigWatch() {
  if (!args_.ConfigWatch) return;
  auto log = log::GetLog("ConfigWatch");
  if (args_.GatewayConfigPath.empty()) {
    log.warn("--gConfigWatch needs a configuration file (--gConfigPath): not watching");
    return;
  }
  // Made before the first load, which it read the file's digest for.
  auto watch = std::move(configWatch_);
  if (!watch) return;
  if (auto started = watch->start(firstConfigDigest_); !started) {
    log.error("Can't watch the configuration file; reload it with SIGHUP", {{"error", started.error()}});
    return;
  }
  log.info("Watching the configuration file for changes", {{"file", args_.GatewayConfigPath}});
  configWatch_ = std::move(watch);
}

void Gateway::onConfigFileEvent() {
  auto log = log::GetLog("ConfigWatch");
  auto outcome = configWatch_->check();
  switch (outcome.change) {
    case ConfigFileWatch::Change::Unchanged: return;
    case ConfigFileWatch::Change::Missing:
      log.warn("The configuration file can't be read; the running configuration stays",
               {{"file", args_.GatewayConfigPath}, {"error", outcome.why}});
      return;
    case ConfigFileWatch::Change::Changed: reload("configuration file change", /*seenByWatch=*/true); return;
  }
}

void Gateway::reload(std::string_view trigger, bool seenByWatch) {
  auto log = log::GetLog("ReloadConfig");
  log.info("Received " + std::string(trigger) + ": reloading the configuration");
  bool successful = true;
  ReloadNotice notice(notifier_, successful);  // READY=1 again however the reload ends
  std::optional<base::Result<std::shared_ptr<const config::GlobalSetup>>> loaded;
  if (!args_.GatewayConfigPath.empty()) {
    // The watch then knows these bytes: a later event on the same content reloads nothing.
    if (configWatch_ && !seenByWatch) configWatch_->markSeen(configWatch_->currentDigest());
    loaded = loadGatewayConfig(args_.GatewayConfigPath);
  } else if (controlPlane_) {
    loaded = controlplane::ConfigLoader(*controlPlane_).LoadFromDashboard(std::chrono::steady_clock::now() +
                                                                          kControlPlaneReloadLimit);
  }
  if (loaded && !*loaded) {
    // Refused before a gate was built: counted here, as the swap counts its own failures.
    recorder_->IncConfigReload("error");
    log.error("Configuration reload failed; the running configuration stays", {{"error", loaded->error()}});
    successful = false;
  } else if (loaded) {
    std::shared_ptr<const config::GlobalSetup> setup = **loaded;
    // The hash gw_config_info shows, so that a log line and a scrape tell the same document.
    auto fingerprint = metrics::configHash(*setup);
    if (auto set = pipeline::SetNewGate(std::move(setup), *upstreams_); !set) {
      log.error("Configuration reload failed; the running configuration stays", {{"error", set.error()}});
      successful = false;
    } else {
      log.info("Configuration reloaded", {{"fingerprint", fingerprint}});
    }
  }
  if (args_.GatewayTLSEnabled) {
    if (auto loaded = tls_.LoadFromRoot(config::kCertFolder, args_.GatewayTLSCertFile, args_.GatewayTLSKeyFile);
        !loaded) {
      log.error("Certificate reload failed; the running certificate stays", {{"error", loaded.error()}});
      successful = false;
    } else {
      log.info("Certificate reloaded");
    }
  }
  if (!successful) recorder_->SetLastReloadOutcome(false);
}

void Gateway::shutdown() {
  notifier_.stopping();
  log_.info("Server is shutting down...");
  auto limit = args_.ShutdownTimeout < std::chrono::nanoseconds(1) ? std::chrono::nanoseconds(std::chrono::seconds(10))
                                                                    : args_.ShutdownTimeout;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  auto shutdownLog = log::GetLog("InitializerShutdown");
  pipeline::MarkShuttingDown();
  if (serverListening_) {
    if (!server_->shutdown(deadline))
      shutdownLog.error("Error shutting down server", {{"error", "context deadline exceeded"}});
    if (auto gate = pipeline::GetGate()) gate->Shutdown(deadline);
  }
  // After the last request has ended, so that its event is drained too.
  if (accessLog_) accessLog_->Shutdown(deadline);
  if (supportListening_ && !supportServer_->shutdown(deadline))
    shutdownLog.error("Error shutting down support server", {{"error", "context deadline exceeded"}});
  stopLoops();
}

void Gateway::stopLoops() {
  if (workers_) workers_->stop();
  if (supportWorkers_) supportWorkers_->stop();
  if (upstreams_) upstreams_->stop();
}

base::Status Gateway::run(const sigset_t& signals) {
  if (auto started = start(); !started) return started;
  listen();
  if (listenFailure_.empty()) {
    startConfigWatch();
    serveUntilSignalled(signals);
  }
  else log_.debug("Server error: " + listenFailure_);
  shutdown();
  log_.info("Server exited properly");
  if (!listenFailure_.empty()) return base::fail(listenFailure_);
  return {};
}

}  // namespace

base::Status Run(const GatewayCmdArgs& args) {
  sigset_t signals = blockProcessSignals();
  Gateway gateway(args);
  return gateway.run(signals);
}

}  // namespace velquor::process
