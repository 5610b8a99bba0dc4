// The engine: worker threads with their event loops, listeners (HTTP/1.1 plain or over TLS,
// HTTP/2 over TLS) and upstream connection pools (HTTP/1.1, and HTTP/2 where the upstream
// offers it). Everything else reaches it through the interfaces of http/ (Server,
// Transport, Handler, Exchange) and builds it with the factories here.
//
//   engine::Workers workers(0);                 // one event loop per core
//   auto server = engine::newServer(workers, options, handler);
//   if (auto listening = server->listen(); !listening) fail(listening.error());
//   workers.start();
//   ...
//   server->shutdown(deadline);                 // graceful: stop accepting, finish requests
//   workers.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "http/exchange.h"
#include "http/reverse_proxy.h"
#include "http/server.h"
#include "usage/shared_store.h"
#include "usage/store_url.h"

namespace velquor::engine {

// A fixed set of worker threads, each running its own event loop. Connections stay on
// the worker that accepted them, and so does everything their requests do.
// Worker indices are below this, over every set of workers of the process.
inline constexpr unsigned kMaxWorkerIndices = 256;

class Workers {
 public:
  // 0: one per core, at most kMaxWorkerIndices - 1 (one index is left for the support
  // listener's worker). Worker indices start at `firstIndex`: two sets that serve the same
  // upstream pools at once (the gateway's and the support listener's) must not overlap.
  // Throws std::invalid_argument when an index would reach kMaxWorkerIndices: per-worker
  // tables have one entry per index, each with one owner.
  explicit Workers(unsigned count = 0, unsigned firstIndex = 0);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned size() const;
  void start();
  // Stops the event loops and joins the threads.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A TLS certificate chain with its private key, parsed once (opaque outside the engine).
class TlsCertificate {
 public:
  virtual ~TlsCertificate() = default;
};
// Loads a PEM certificate chain and its key.
base::Result<std::shared_ptr<const TlsCertificate>> loadTlsCertificate(std::string_view certPem,
                                                                       std::string_view keyPem);

struct ListenerOptions {
  std::string host = "0.0.0.0";
  std::string port = "8080";
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds idleTimeout{120'000};
  std::size_t maxHeaderBytes = 65'536;
  // When set, the listener speaks TLS (1.2 and above) and asks this for the certificate on
  // every handshake.
  std::function<std::shared_ptr<const TlsCertificate>()> certificate;
  // With TLS: offer HTTP/2 through ALPN beside HTTP/1.1.
  bool http2 = true;
  // Accept on every worker (SO_REUSEPORT); false accepts on the first worker only.
  bool acceptOnAllWorkers = true;
};

// A listener whose connections run on `workers`, each request handed to `handler`.
std::unique_ptr<http::Server> newServer(Workers& workers, ListenerOptions options, http::Handler& handler);

// The usage store on Redis (standalone or cluster). Its connections live on the workers'
// event loops: one pipelined connection per worker per node, opened as each loop starts
// and reopened with back-off whenever dropped. ask() and forget() must be called on a
// worker thread. Before it returns, one connection to each configured node is set up on
// the calling thread as the workers' are (TLS, AUTH, SELECT, SCRIPT LOAD; at most 2 s) and
// the outcome logged: info when the store took it, else error with the reason. The store
// is made either way (its fail policy then applies until it answers).
std::unique_ptr<usage::SharedUsageStore> newRedisUsageStore(usage::RedisStoreOptions options, Workers& workers);

// Makes the connection pools of upstreams (UpstreamTransport).
http::TransportFactory& transportFactory();

}  // namespace velquor::engine
