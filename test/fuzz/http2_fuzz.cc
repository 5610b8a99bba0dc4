// HTTP/2 frames from a client, through the real TLS listener: the input is what the client
// sends after the connection preface (frames, well-formed or not). A listener on a worker
// thread serves it; requests are answered by the handler itself, and paths starting with
// /read have their body read first, so that request bodies and flow control are driven.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "fuzz/loopback.h"
#include "log/log.h"
#include "testing/self_signed.h"

using namespace velquor;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::shared_ptr<const engine::TlsCertificate> selfSigned() {
  auto [certPem, keyPem] = velquor::test_support::SelfSignedPem();
  auto loaded = engine::loadTlsCertificate(certPem, keyPem);
  if (!loaded) std::abort();
  return *loaded;
}

class LocalHandler final : public http::Handler {
 public:
  void serve(http::Exchange& exchange) override {
    auto& w = exchange.writer();
    w.header().set("X-Body-Bytes", std::to_string(exchange.request().body.size()));
    if (exchange.request().path.starts_with("/early")) w.writeHeader(103);
    w.writeHeader(200);
    w.write("ok");
  }
  std::size_t bodyLimit(const http::Request& r) const override { return r.path.starts_with("/read") ? 4096 : 0; }
};

struct Rig {
  Rig() {
    log::InitLog(log::Level::Disabled, log::LogFormat::Json, [](std::string_view) {}, "", "");
    workers = std::make_unique<engine::Workers>(1);
    engine::ListenerOptions options;
    options.host = "127.0.0.1";
    options.port = "0";
    options.readHeaderTimeout = std::chrono::milliseconds(1000);
    options.idleTimeout = std::chrono::milliseconds(1000);
    options.certificate = [cert = selfSigned()] { return cert; };
    server = engine::newServer(*workers, options, handler);
    if (!server->listen()) std::abort();
    serverPort = std::stoi(server->boundAddress().substr(server->boundAddress().rfind(':') + 1));
    workers->start();
    client = SSL_CTX_new(TLS_client_method());
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(client, kH2, sizeof kH2);
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT);
  }
  LocalHandler handler;
  std::unique_ptr<engine::Workers> workers;
  std::unique_ptr<http::Server> server;
  int serverPort = 0;
  SSL_CTX* client = nullptr;
  SSL_SESSION* session = nullptr;  // resumed from one run to the next: a full handshake per run is slow
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;  // lives for the whole run; the worker keeps serving it
  int fd = fuzz::connectLoopback(rig->serverPort);
  SSL* ssl = SSL_new(rig->client);
  SSL_set_fd(ssl, fd);
  if (rig->session) SSL_set_session(ssl, rig->session);
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return 0;
  }
  if (!SSL_session_reused(ssl)) {
    if (rig->session) SSL_SESSION_free(rig->session);
    rig->session = SSL_get1_session(ssl);
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out(kPreface);
  out.append(reinterpret_cast<const char*>(data), size);
  std::string_view left = out;
  char sink[16384];
  // Quiet turns: the gateway has said what it will; the run ends after a few of them.
  int quiet = 0;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done && quiet < 3 && std::chrono::steady_clock::now() < deadline) {
    bool moved = false;
    while (!left.empty()) {
      int n = SSL_write(ssl, left.data(), static_cast<int>(left.size()));
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
      moved = true;
    }
    for (;;) {
      int n = SSL_read(ssl, sink, sizeof sink);
      if (n > 0) {
        moved = true;
        continue;
      }
      int err = SSL_get_error(ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) done = true;
      break;
    }
    ERR_clear_error();
    if (moved) {
      quiet = 0;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) ++quiet;
  }
  SSL_free(ssl);
  ::close(fd);
  return 0;
}
