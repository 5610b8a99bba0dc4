// HTTP listeners and the worker threads that run them.
//
//   http::Workers workers(0);                 // one event loop per core
//   auto server = http::newServer(workers, options, handler);
//   if (auto err = server->listen(); !err.empty()) fail(err);
//   workers.start();
//   ...
//   server->shutdown(deadline);               // graceful: stop accepting, finish requests
//   workers.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/exchange.h"

namespace velquor::http {

// A fixed set of worker threads, each running its own event loop. Connections stay on
// the worker that accepted them, and so does everything their requests do.
class Workers {
 public:
  explicit Workers(unsigned count = 0);  // 0: one per core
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
// Loads a PEM certificate chain and key; nullptr with `error` set on failure.
std::shared_ptr<const TlsCertificate> loadTlsCertificate(std::string_view certPem, std::string_view keyPem,
                                                         std::string& error);

struct ListenerOptions {
  std::string host = "0.0.0.0";
  std::string port = "8080";
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds idleTimeout{120'000};
  std::size_t maxHeaderBytes = 65'536;
  // When set, the listener speaks TLS (1.2 and above) and asks this for the certificate on
  // every handshake.
  std::function<std::shared_ptr<const TlsCertificate>()> certificate;
  // Accept on every worker (SO_REUSEPORT); false accepts on the first worker only.
  bool acceptOnAllWorkers = true;
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds and listens; returns an error text, empty on success.
  virtual std::string listen() = 0;
  // Stops accepting, closes idle connections, lets running exchanges finish and closes
  // their connections afterwards; at the deadline everything still open is closed.
  // Returns false when the deadline passed first.
  virtual bool shutdown(std::chrono::steady_clock::time_point deadline) = 0;
  // Address the listener is bound to ("host:port"), for port 0.
  virtual std::string boundAddress() const = 0;
};

std::unique_ptr<Server> newServer(Workers& workers, ListenerOptions options, Handler& handler);

}  // namespace velquor::http
