// HTTP/2 timeouts of the TLS listener, with short timeouts and frames written by hand:
// a client that never opens its window loses the stream, a head that never completes and
// an idle connection lose the connection. A forwarded stream takes its route's IdleTimeout
// instead of the listener's, also when the route's is the longer one.

#include <arpa/inet.h>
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
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/forward_policy.h"
#include "engine/engine.h"
#include "testing/loopback_listener.h"
#include "testing/loopback_proxy.h"

namespace velquor::engine {
namespace {

using namespace std::chrono_literals;

// Answers "/" with 200 KiB, more than any initial window; any other path with "ok".
class Answers final : public http::Handler {
 public:
  void serve(http::Exchange& exchange) override {
    http::writeLocalBody(exchange.writer(), exchange.request().path == "/" ? std::string(200 * 1024, 'x') : std::string("ok"));
  }
};

// A TLS client that chose "h2", writing and reading raw frames.
class RawHttp2 {
 public:
  explicit RawHttp2(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl_, kH2, sizeof kH2);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    ready_ = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  }
  ~RawHttp2() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }

  // Reads frames until stream `id` ends; false when the connection ends or stays quiet
  // for `wait`.
  bool streamEnds(uint32_t id, std::chrono::milliseconds wait) {
    constexpr uint8_t kEndStreamFlag = 1;
    for (;;) {
      auto f = next(wait);
      if (!f) return false;
      if (f->stream == id && (f->flags & kEndStreamFlag)) return true;
    }
  }

  void send(const std::string& bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }

  static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    const auto n = static_cast<uint32_t>(payload.size());
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
    return f + payload;
  }
  // Preface and SETTINGS, with INITIAL_WINDOW_SIZE set to `window`.
  void start(uint32_t window) {
    std::string settings = {0, 4};  // SETTINGS_INITIAL_WINDOW_SIZE
    for (int shift = 24; shift >= 0; shift -= 8) settings.push_back(static_cast<char>(window >> shift));
    send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings));
  }
  // A GET head as HPACK literals without indexing.
  static std::string getHead(const std::string& path = "/") {
    std::string block;
    for (auto [n, v] : {std::pair<std::string, std::string>{":method", "GET"}, {":scheme", "https"},
                        {":authority", "localhost"}, {":path", path}}) {
      block.push_back(0);
      block.push_back(static_cast<char>(n.size()));
      block += n;
      block.push_back(static_cast<char>(v.size()));
      block += v;
    }
    return block;
  }

  struct Frame {
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
  };
  // The next frame, or nullopt when the connection ends or nothing comes within `wait`.
  std::optional<Frame> next(std::chrono::milliseconds wait, bool* closed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (buffer_.size() < 9 || buffer_.size() < 9 + length()) {
      if (SSL_pending(ssl_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      char chunk[16384];
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        if (closed) *closed = true;
        ERR_clear_error();
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    Frame f{static_cast<uint8_t>(buffer_[3]), static_cast<uint8_t>(buffer_[4]),
            (static_cast<uint32_t>(static_cast<uint8_t>(buffer_[5]) & 0x7f) << 24) |
                (static_cast<uint32_t>(static_cast<uint8_t>(buffer_[6])) << 16) |
                (static_cast<uint32_t>(static_cast<uint8_t>(buffer_[7])) << 8) | static_cast<uint8_t>(buffer_[8]),
            buffer_.substr(9, length())};
    buffer_.erase(0, 9 + length());
    return f;
  }
  // Reads until the connection ends; true when it does within `wait`.
  bool closesWithin(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) next(50ms, &closed);
    return closed;
  }

 private:
  std::size_t length() const {
    return (static_cast<std::size_t>(static_cast<uint8_t>(buffer_[0])) << 16) |
           (static_cast<std::size_t>(static_cast<uint8_t>(buffer_[1])) << 8) | static_cast<uint8_t>(buffer_[2]);
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  std::string buffer_;
};

constexpr uint8_t kHeaders = 1, kRstStream = 3, kEndStream = 1, kEndHeaders = 4;

// Forwards every request to a plain HTTP upstream under a route policy with an IdleTimeout.
class ForwardsWithIdleTimeout final : public http::Handler, public http::ForwardDone {
 public:
  ForwardsWithIdleTimeout(int upstreamPort, std::chrono::milliseconds idleTimeout)
      : proxy_(test_support::LoopbackProxy(upstreamPort, "http")) {
    policy_.idleTimeout = idleTimeout;
  }
  void serve(http::Exchange& exchange) override { exchange.forward(*proxy_, exchange.writer(), *this); }
  void forwardEnded(bool) noexcept override {}
  const config::ForwardPolicy* forwardPolicy() const noexcept override { return &policy_; }
  std::chrono::steady_clock::time_point arrival() const noexcept override { return std::chrono::steady_clock::now(); }

 private:
  std::unique_ptr<http::ReverseProxy> proxy_;
  config::ForwardPolicy policy_;
};

class Http2Timeouts : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds readHeaderTimeout, std::chrono::milliseconds idleTimeout,
             http::Handler* handler = nullptr) {
    ListenerOptions options;
    options.readHeaderTimeout = readHeaderTimeout;
    options.idleTimeout = idleTimeout;
    ASSERT_EQ(listener_.start(options, handler ? *handler : handler_, /*tls=*/true), "");
    port_ = listener_.port();
  }

  Answers handler_;
  test_support::LoopbackListener listener_;
  int port_ = 0;
};

TEST_F(Http2Timeouts, StreamWhoseWindowStaysShutIsResetAfterTheIdleTimeout) {
  start(300ms, 400ms);
  RawHttp2 client(port_);
  ASSERT_TRUE(client.ready());
  client.start(0);  // no stream may receive a byte until the client says so; it never does
  client.send(RawHttp2::frame(kHeaders, kEndHeaders | kEndStream, 1, RawHttp2::getHead()));
  const auto start = std::chrono::steady_clock::now();
  std::optional<RawHttp2::Frame> reset;
  while (!reset && std::chrono::steady_clock::now() - start < 5s) {
    auto f = client.next(100ms);
    if (f && f->type == kRstStream && f->stream == 1) reset = f;
  }
  ASSERT_TRUE(reset) << "the stalled stream was kept";
  EXPECT_EQ(reset->payload, std::string("\0\0\0\x08", 4));  // CANCEL
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // With no stream left, the connection is idle and closes in turn.
  EXPECT_TRUE(client.closesWithin(5s));
}

TEST_F(Http2Timeouts, HeadThatNeverCompletesCostsTheConnectionBeforeTheIdleTimeout) {
  start(300ms, 30s);
  RawHttp2 client(port_);
  ASSERT_TRUE(client.ready());
  client.start(65535);
  client.send(RawHttp2::frame(kHeaders, kEndHeaders | kEndStream, 1, RawHttp2::getHead("/small")));
  ASSERT_TRUE(client.streamEnds(1, 2s));
  // HEADERS without END_HEADERS: the CONTINUATION that must follow never comes. The
  // connection is past its first request, so only the read-header timeout can end it soon.
  client.send(RawHttp2::frame(kHeaders, kEndStream, 3, RawHttp2::getHead()));
  EXPECT_TRUE(client.closesWithin(5s));
}

TEST_F(Http2Timeouts, ConnectionIdleAfterItsRequestsIsClosed) {
  // A read-header timeout far beyond the wait below: only the idle timeout can end the
  // connection once its one request is answered.
  start(60s, 400ms);
  RawHttp2 client(port_);
  ASSERT_TRUE(client.ready());
  client.start(65535);
  client.send(RawHttp2::frame(kHeaders, kEndHeaders | kEndStream, 1, RawHttp2::getHead("/small")));
  ASSERT_TRUE(client.streamEnds(1, 2s));
  EXPECT_TRUE(client.closesWithin(5s));
}

TEST_F(Http2Timeouts, ForwardedStreamKeepsItsRouteIdleTimeoutWhenLongerThanTheListeners) {
  // The upstream answers 200 KiB at once; the client's window stays shut, so the stream
  // stalls. The listener's idle timeout is 300 ms, the route's 1.5 s: only the route's
  // may end the stream.
  Workers upstreamWorkers(1, 10);
  ListenerOptions upstreamOptions;
  upstreamOptions.host = "127.0.0.1";
  upstreamOptions.port = "0";
  auto upstream = newServer(upstreamWorkers, upstreamOptions, handler_);
  ASSERT_EQ(upstream->listen().error(), "");
  upstreamWorkers.start();
  const std::string bound = upstream->boundAddress();
  ForwardsWithIdleTimeout forwards(std::stoi(bound.substr(bound.rfind(':') + 1)), 1500ms);
  start(300ms, 300ms, &forwards);

  RawHttp2 client(port_);
  ASSERT_TRUE(client.ready());
  client.start(0);
  client.send(RawHttp2::frame(kHeaders, kEndHeaders | kEndStream, 1, RawHttp2::getHead()));
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> resetAfter;
  while (!resetAfter && std::chrono::steady_clock::now() - start < 6s) {
    auto f = client.next(50ms);
    if (f && f->type == kRstStream && f->stream == 1) resetAfter = std::chrono::steady_clock::now() - start;
  }
  ASSERT_TRUE(resetAfter) << "the stalled stream was kept past its route's IdleTimeout";
  EXPECT_GE(*resetAfter, 1400ms) << "the listener's idle timeout cut a stream whose route allows longer";
  listener_.stop();
  upstream->shutdown(std::chrono::steady_clock::now() + 2s);
  upstreamWorkers.stop();
}

}  // namespace
}  // namespace velquor::engine
