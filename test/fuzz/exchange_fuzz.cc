// Whole exchanges through the real listener and proxy code: the input is what a client
// sends and what the upstream answers, split at the first "|UPSTREAM|\n" (no marker: the
// upstream answers a plain 200). A real listener on a worker thread serves the client
// over loopback and forwards to an upstream played by this thread; paths starting with
// /local are answered by the handler itself, so the drain after a local reply is driven
// as well.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "config/pool_settings.h"
#include "http/reverse_proxy.h"
#include "engine/engine.h"
#include "fuzz/loopback.h"
#include "log/log.h"

using namespace velquor;

namespace {

constexpr std::string_view kMarker = "|UPSTREAM|\n";
constexpr std::string_view kDefaultAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

class FuzzHandler final : public http::Handler, public http::ForwardDone {
 public:
  explicit FuzzHandler(int upstreamPort) {
    http::TransportOptions options;
    options.connectTimeout = std::chrono::milliseconds(1000);
    const std::string host = "127.0.0.1:" + std::to_string(upstreamPort);
    auto transport = engine::transportFactory().newTransport(options);
    config::ServerSetup server;
    server.URL = "http://" + host;
    auto pool = engine::transportFactory().newPool("test", server.URL, *config::poolSettingsOf(server), transport);
    proxy_ = std::make_unique<http::ReverseProxy>(
        transport, pool,
        [host](http::ProxyRequest& pr) {
          pr.out.scheme = "http";
          pr.out.host = host;
        },
        [](http::ResponseWriter& w, const http::Request&, const http::ProxyError& e) {
          w.writeHeader(e.malformedRequest ? 400 : 502);
        });
  }
  void serve(http::Exchange& exchange) override {
    if (exchange.request().path.starts_with("/local")) {
      exchange.writer().writeHeader(200);
      exchange.writer().write("local");
      return;
    }
    exchange.forward(*proxy_, exchange.writer(), *this);
  }
  std::size_t bodyLimit(const http::Request& r) const override { return r.path.starts_with("/local/read") ? 1024 : 0; }
  void forwardEnded(bool) noexcept override {}

 private:
  std::unique_ptr<http::ReverseProxy> proxy_;
};

struct Rig {
  Rig() {
    log::InitLog(log::Level::Disabled, log::LogFormat::Json, [](std::string_view) {}, "", "");
    upstreamListener = listenLoopback(upstreamPort);
    handler = std::make_unique<FuzzHandler>(upstreamPort);
    workers = std::make_unique<engine::Workers>(1);
    engine::ListenerOptions options;
    options.host = "127.0.0.1";
    options.port = "0";
    options.readHeaderTimeout = std::chrono::milliseconds(2000);
    options.idleTimeout = std::chrono::milliseconds(2000);
    server = engine::newServer(*workers, options, *handler);
    if (!server->listen()) std::abort();
    serverPort = std::stoi(server->boundAddress().substr(server->boundAddress().rfind(':') + 1));
    workers->start();
  }
  int upstreamListener = -1;
  int upstreamPort = 0;
  int serverPort = 0;
  std::unique_ptr<FuzzHandler> handler;
  std::unique_ptr<engine::Workers> workers;
  std::unique_ptr<http::Server> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;  // lives for the whole run; the workers keep serving it
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view clientBytes = input, upstreamBytes = kDefaultAnswer;
  if (auto at = input.find(kMarker); at != std::string_view::npos) {
    clientBytes = input.substr(0, at);
    upstreamBytes = input.substr(at + kMarker.size());
  }

  int client = fuzz::connectLoopback(rig->serverPort);
  int upstream = -1;
  bool clientWriteShut = false, upstreamWriteShut = false, clientDone = false;
  std::string_view clientLeft = clientBytes, upstreamLeft = upstreamBytes;
  clientLeft = fuzz::sendSome(client, clientLeft);
  char sink[16384];
  // Quiet turns: every exchange either ends the client connection or waits for more input;
  // when nothing moves, the client ends its side, then the run ends.
  int quiet = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!clientDone && quiet < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{client, POLLIN, 0}, {rig->upstreamListener, POLLIN, 0}, {upstream, POLLIN, 0}};
    int ready = ::poll(fds, upstream >= 0 ? 3 : 2, 5);
    if (ready <= 0) {
      ++quiet;
      if (!clientLeft.empty()) clientLeft = fuzz::sendSome(client, clientLeft);
      if (upstream >= 0 && !upstreamLeft.empty()) upstreamLeft = fuzz::sendSome(upstream, upstreamLeft);
      if (quiet == 2 && !clientWriteShut) {
        ::shutdown(client, SHUT_WR);
        clientWriteShut = true;
      }
      continue;
    }
    quiet = 0;
    if (fds[0].revents) {
      ssize_t n = ::recv(client, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) clientDone = true;
    }
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(rig->upstreamListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (upstream >= 0) ::close(upstream);  // a retry: the new connection gets the same answer
        upstream = fd;
        upstreamLeft = upstreamBytes;
        upstreamWriteShut = false;
      }
    }
    if (upstream >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(upstream, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ::close(upstream);
        upstream = -1;
      } else {
        upstreamLeft = fuzz::sendSome(upstream, upstreamLeft);
        if (upstreamLeft.empty() && !upstreamWriteShut) {
          ::shutdown(upstream, SHUT_WR);
          upstreamWriteShut = true;
        }
      }
    }
    if (!clientLeft.empty()) clientLeft = fuzz::sendSome(client, clientLeft);
  }
  ::close(client);
  if (upstream >= 0) ::close(upstream);
  return 0;
}
