// The forward's request body limit (ForwardDone::requestBodyLimit) on a chunked body, over
// an HTTP/1.1 upstream and an HTTP/2 one: a body within it goes through whole; one that
// passes it after the upstream's head went out is answered by the error handler, which
// hears bodyTooLarge, while the upstream never gets a complete request.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testing/loopback_client.h"
#include "testing/loopback_proxy.h"
#include "testing/self_signed.h"

namespace velquor::engine {
namespace {

using namespace std::chrono_literals;

using test_support::portOf;

// Takes every request body whole before it answers, and notes its size: a request whose
// body never ends is never served.
class TakesWholeBodies final : public http::Handler {
 public:
  void serve(http::Exchange& exchange) override {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(exchange.request().body.size());
    }
    http::writeLocalBody(exchange.writer(), "ok");
  }
  std::size_t bodyLimit(const http::Request&) const override { return 1 << 20; }
  std::vector<std::size_t> served() {
    std::lock_guard lock(mutex);
    return bodies;
  }

 private:
  std::mutex mutex;
  std::vector<std::size_t> bodies;
};

// Forwards every request with a body limit of 1000 bytes; a forward that fails on it is
// answered 413.
class ForwardsWithLimit final : public http::Handler, public http::ForwardDone {
 public:
  ForwardsWithLimit(int upstreamPort, const std::string& scheme)
      : proxy_(test_support::LoopbackProxy(upstreamPort, scheme,
                                           [this](http::ResponseWriter& w, const http::Request&, const http::ProxyError& e) {
                                             if (e.bodyTooLarge) ++refusedErrors;
                                             w.writeHeader(e.bodyTooLarge ? 413 : 502);
                                           })) {}
  void serve(http::Exchange& exchange) override { exchange.forward(*proxy_, exchange.writer(), *this); }
  std::optional<std::uint64_t> requestBodyLimit() const noexcept override { return 1000; }
  void bodyLimitPassed() noexcept override { ++limitPassed; }
  void forwardEnded(bool) noexcept override { ++ended; }

  std::atomic<int> refusedErrors{0};
  std::atomic<int> limitPassed{0};
  std::atomic<int> ended{0};

 private:
  std::unique_ptr<http::ReverseProxy> proxy_;
};

// One chunk of `n` bytes of chunked framing.
std::string chunk(std::size_t n) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'b') + "\r\n";
}

// Sends `pieces` one after the other (a pause between them, so that each is forwarded
// before the next comes) and reads the answer until the connection closes.
std::string exchange(int port, const std::vector<std::string>& pieces) {
  const int fd = test_support::ConnectLoopback(port);
  if (fd < 0) return "no connection";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (const auto& piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class BodyLimit : public ::testing::TestWithParam<std::string> {};

TEST_P(BodyLimit, ChunkedBodyIsCountedAsItStreams) {
  auto [certPem, keyPem] = test_support::SelfSignedPem();
  auto loaded = loadTlsCertificate(certPem, keyPem);
  ASSERT_TRUE(loaded) << loaded.error();
  auto cert = *loaded;

  Workers upstreamWorkers(1, 10);
  TakesWholeBodies upstreamHandler;
  ListenerOptions upstreamOptions;
  upstreamOptions.host = "127.0.0.1";
  upstreamOptions.port = "0";
  if (GetParam() == "https") upstreamOptions.certificate = [cert] { return cert; };  // HTTP/2 by ALPN
  auto upstream = newServer(upstreamWorkers, upstreamOptions, upstreamHandler);
  ASSERT_EQ(upstream->listen().error(), "");

  Workers frontWorkers(1);
  ForwardsWithLimit front(portOf(*upstream), GetParam());
  ListenerOptions frontOptions;
  frontOptions.host = "127.0.0.1";
  frontOptions.port = "0";
  auto server = newServer(frontWorkers, frontOptions, front);
  ASSERT_EQ(server->listen().error(), "");
  upstreamWorkers.start();
  frontWorkers.start();

  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 600 bytes go up, then 600 more pass the limit: nothing more goes up, the body never ends.
  const std::string refused = exchange(portOf(*server), {head + chunk(600), chunk(600) + "0\r\n\r\n"});
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  // Exactly the limit passes.
  const std::string passed = exchange(portOf(*server), {head + chunk(400), chunk(600) + "0\r\n\r\n"});
  EXPECT_TRUE(passed.starts_with("HTTP/1.1 200 ")) << passed;
  EXPECT_TRUE(passed.ends_with("\r\n\r\nok")) << passed;

  EXPECT_EQ(upstreamHandler.served(), std::vector<std::size_t>{1000});
  EXPECT_EQ(front.refusedErrors.load(), 1);
  EXPECT_EQ(front.limitPassed.load(), 1);
  EXPECT_EQ(front.ended.load(), 2);

  server->shutdown(std::chrono::steady_clock::now() + 1s);
  upstream->shutdown(std::chrono::steady_clock::now() + 1s);
  frontWorkers.stop();
  upstreamWorkers.stop();
}

INSTANTIATE_TEST_SUITE_P(Upstreams, BodyLimit, ::testing::Values("http", "https"),
                         [](const auto& info) { return info.param == "http" ? "Http1" : "Http2"; });

}  // namespace
}  // namespace velquor::engine
