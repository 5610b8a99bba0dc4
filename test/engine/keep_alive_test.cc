// HTTP/1.1 keep-alive connections that stay idle for a while give up their buffers and their
// serving coroutine (they park) and wait for the next request on the socket alone. A parked
// connection, plain or TLS, must serve its next requests, pipelined ones included, still
// close at the idle timeout, and leave at once when the server shuts down or the client goes
// away. A TLS client's key update in mid-connection is answered and the connection goes on.

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "http/server.h"
#include "testing/loopback_listener.h"

namespace velquor::engine {
namespace {

using namespace std::chrono_literals;

// Longer than the delay after which an idle connection parks.
constexpr auto kPastThePark = 1200ms;

class Ok final : public http::Handler {
 public:
  void serve(http::Exchange& exchange) override { http::writeLocalBody(exchange.writer(), std::string("ok")); }
};

class RawClient {
 public:
  RawClient(int port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_ || !tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  SSL* ssl() const { return ssl_; }
  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }
  void send(const std::string& bytes) {
    const auto sent = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                           : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_EQ(sent, ssize_t(bytes.size()));
  }
  // Reads until `count` complete "ok" answers have arrived or `wait` passes.
  int answers(int count, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (seen() < count && std::chrono::steady_clock::now() < deadline)
      if (!readSome(50ms)) break;
    return seen();
  }
  bool saw(std::string_view text) const { return received_.find(text) != std::string::npos; }
  // Whether the server closes the connection within `wait`.
  bool closesWithin(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline)
      if (!readSome(50ms)) return true;
    return false;
  }

 private:
  int seen() const {
    int n = 0;
    for (auto at = received_.find("\r\n\r\nok"); at != std::string::npos; at = received_.find("\r\n\r\nok", at + 1)) ++n;
    return n;
  }
  // False once the server has closed the connection.
  bool readSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if ((!ssl_ || SSL_pending(ssl_) == 0) && ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char chunk[4096];
    const ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string received_;
};

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

class KeepAlive : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  void start(std::chrono::milliseconds idleTimeout) {
    ListenerOptions options;
    options.readHeaderTimeout = 5s;
    options.idleTimeout = idleTimeout;
    ASSERT_EQ(listener_.start(options, handler_, tls()), "");
  }
  int port() const { return listener_.port(); }
  // A connection that has had one request answered.
  static void oneRequest(RawClient& client) {
    ASSERT_TRUE(client.connected());
    client.send(kRequest);
    ASSERT_EQ(client.answers(1, 2s), 1);
  }

  Ok handler_;
  test_support::LoopbackListener listener_;
};

TEST_P(KeepAlive, ParkedConnectionServesItsNextRequestsPipelinedOrNot) {
  start(30s);
  RawClient client(port(), tls());
  ASSERT_NO_FATAL_FAILURE(oneRequest(client));
  std::this_thread::sleep_for(kPastThePark);
  client.send(kRequest);
  ASSERT_EQ(client.answers(2, 2s), 2);
  std::this_thread::sleep_for(kPastThePark);
  client.send(kRequest + kRequest + kRequest);  // three at once wake it
  EXPECT_EQ(client.answers(5, 2s), 5);
}

TEST_P(KeepAlive, ParkedConnectionStillClosesAtTheIdleTimeout) {
  start(1500ms);
  RawClient client(port(), tls());
  ASSERT_NO_FATAL_FAILURE(oneRequest(client));
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closesWithin(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 1300ms);
}

TEST_P(KeepAlive, ShutdownDoesNotWaitForParkedOrAbandonedConnections) {
  start(30s);
  RawClient parked(port(), tls()), left(port(), tls());
  ASSERT_NO_FATAL_FAILURE(oneRequest(parked));
  ASSERT_NO_FATAL_FAILURE(oneRequest(left));
  std::this_thread::sleep_for(kPastThePark);
  left.close();  // gone while parked: its session must end, not hold up the shutdown
  std::this_thread::sleep_for(100ms);
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener_.server().shutdown(since + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - since, 1s);
  EXPECT_TRUE(parked.closesWithin(1s));
}

// A connection answered just before the shutdown (without "Connection: close") may have its
// client's next request on the way: that request is answered, saying close, and the
// connection then closes; one that sends nothing closes within the park delay.
TEST_P(KeepAlive, ShutdownAnswersTheRequestAClientSentAfterAKeepAliveAnswer) {
  start(30s);
  RawClient busy(port(), tls()), quiet(port(), tls());
  ASSERT_NO_FATAL_FAILURE(oneRequest(busy));
  ASSERT_NO_FATAL_FAILURE(oneRequest(quiet));
  const auto since = std::chrono::steady_clock::now();
  std::thread stopper([&] { EXPECT_TRUE(listener_.server().shutdown(since + 5s)); });
  std::this_thread::sleep_for(50ms);  // the drain pass has run
  busy.send(kRequest);
  EXPECT_EQ(busy.answers(2, 2s), 2);
  EXPECT_TRUE(busy.saw("Connection: close\r\n"));
  EXPECT_TRUE(busy.closesWithin(1s));
  EXPECT_TRUE(quiet.closesWithin(2s));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - since, 1500ms);
}

// A TLS 1.3 client may ask for new keys at any time; the connection goes on.
TEST_P(KeepAlive, ClientKeyUpdateMidConnection) {
  if (!tls()) GTEST_SKIP() << "TLS only";
  start(30s);
  RawClient client(port(), tls());
  ASSERT_NO_FATAL_FAILURE(oneRequest(client));
  ASSERT_EQ(SSL_version(client.ssl()), TLS1_3_VERSION);
  ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  client.send(kRequest);  // the key update goes out with it
  ASSERT_EQ(client.answers(2, 2s), 2);
  client.send(kRequest);
  EXPECT_EQ(client.answers(3, 2s), 3);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeepAlive, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velquor::engine
