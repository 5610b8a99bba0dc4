// A listener on 127.0.0.1 with its own workers (one unless told), for engine tests: the system picks the port;
// shut down and its worker stopped when the test is done with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "http/server.h"
#include "testing/self_signed.h"

namespace velquor::test_support {

class LoopbackListener {
 public:
  explicit LoopbackListener(unsigned workers = 1) : workers_(workers) {}
  ~LoopbackListener() { stop(); }

  // Empty when listening, else why not. `options` gets its host and port here, and with
  // `tls` a self-signed certificate.
  std::string start(engine::ListenerOptions options, http::Handler& handler, bool tls = false) {
    if (tls) {
      auto [certPem, keyPem] = SelfSignedPem();
      auto loaded = engine::loadTlsCertificate(certPem, keyPem);
      if (!loaded) return loaded.error();
      options.certificate = [cert = *loaded] { return cert; };
    }
    options.host = "127.0.0.1";
    options.port = "0";
    server_ = engine::newServer(workers_, options, handler);
    if (std::string error = server_->listen().error(); !error.empty()) return error;
    workers_.start();
    const std::string bound = server_->boundAddress();
    port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
    return "";
  }
  // The worker stops before the server goes: what the shutdown posted to it (closing the
  // acceptor) may still be waiting to run.
  void stop() {
    if (server_) server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    workers_.stop();
    server_.reset();
  }
  int port() const { return port_; }
  http::Server& server() { return *server_; }

 private:
  engine::Workers workers_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

}  // namespace velquor::test_support
