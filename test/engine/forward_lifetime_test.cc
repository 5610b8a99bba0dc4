// A forward that throws while the request body is still on its way: the body relay it
// started ends with it (cancelled, never resuming into the forward's freed frame), the
// handler is told once that the forward ended, and the listener goes on serving. Under
// AddressSanitizer a relay that outlived its forward is a use after free.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testing/loopback_client.h"
#include "testing/loopback_proxy.h"
#include "testing/self_signed.h"

namespace velquor::engine {
namespace {

using namespace std::chrono_literals;

using test_support::portOf;

// Answers at once, whatever is left of the request body.
class AnswersAtOnce final : public http::Handler {
 public:
  void serve(http::Exchange& exchange) override { http::writeLocalBody(exchange.writer(), "early"); }
};

// Passes everything through, except that the final head throws.
class ThrowingWriter final : public http::ResponseWriter {
 public:
  http::ResponseWriter* inner = nullptr;
  http::HeaderMap& header() override { return inner->header(); }
  void writeHeader(int code) override {
    if (code >= 200) throw std::runtime_error("injected failure at the response head");
    inner->writeHeader(code);
  }
  base::Status write(std::string_view data) override { return inner->write(data); }
  http::ResponseWriter* unwrap() override { return inner; }
};

// Forwards every request to the upstream through a writer that throws at the head.
class ForwardsAndThrows final : public http::Handler, public http::ForwardDone {
 public:
  explicit ForwardsAndThrows(int upstreamPort) : proxy_(test_support::LoopbackProxy(upstreamPort, "https")) {}
  void serve(http::Exchange& exchange) override {
    writer_.inner = &exchange.writer();
    exchange.forward(*proxy_, writer_, *this);
  }
  void forwardEnded(bool returned) noexcept override {
    ++ended;
    if (returned) ++returnedNormally;
  }
  std::atomic<int> ended{0};
  std::atomic<int> returnedNormally{0};

 private:
  std::unique_ptr<http::ReverseProxy> proxy_;
  ThrowingWriter writer_;
};

TEST(ForwardLifetime, ThrowAtTheHeadEndsTheBodyRelayWithTheForward) {
  auto [certPem, keyPem] = test_support::SelfSignedPem();
  auto loaded = loadTlsCertificate(certPem, keyPem);
  ASSERT_TRUE(loaded) << loaded.error();
  auto cert = *loaded;

  Workers upstreamWorkers(1, 10);
  AnswersAtOnce upstreamHandler;
  ListenerOptions upstreamOptions;
  upstreamOptions.host = "127.0.0.1";
  upstreamOptions.port = "0";
  upstreamOptions.certificate = [cert] { return cert; };
  auto upstream = newServer(upstreamWorkers, upstreamOptions, upstreamHandler);
  ASSERT_EQ(upstream->listen().error(), "");

  Workers frontWorkers(1);
  ForwardsAndThrows frontHandler(portOf(*upstream));
  ListenerOptions frontOptions;
  frontOptions.host = "127.0.0.1";
  frontOptions.port = "0";
  auto front = newServer(frontWorkers, frontOptions, frontHandler);
  ASSERT_EQ(front->listen().error(), "");
  upstreamWorkers.start();
  frontWorkers.start();

  // The body's first chunk goes up over HTTP/2; the rest never comes while the upstream's
  // answer arrives and the head throws. The connection then ends.
  const int fd = test_support::ConnectLoopback(portOf(*front));
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
  char buffer[512];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (frontHandler.ended == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(frontHandler.ended.load(), 1);
  EXPECT_EQ(frontHandler.returnedNormally.load(), 0);

  // The listener still serves: the next forward fails the same way, and ends once.
  const int again = test_support::ConnectLoopback(portOf(*front));
  ASSERT_GE(again, 0);
  ::setsockopt(again, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(again, get.data(), get.size(), MSG_NOSIGNAL), 0);
  while (::recv(again, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(again);
  while (frontHandler.ended < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(frontHandler.ended.load(), 2);

  front->shutdown(std::chrono::steady_clock::now() + 1s);
  upstream->shutdown(std::chrono::steady_clock::now() + 1s);
  frontWorkers.stop();
  upstreamWorkers.stop();
}

}  // namespace
}  // namespace velquor::engine
