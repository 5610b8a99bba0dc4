// A handler that pauses: the exchange waits without blocking its worker, resumes on wake(),
// and a paused exchange torn down with its worker tells the handler once (abandon), never
// resuming it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "testing/loopback_client.h"

namespace velquor::engine {
namespace {

using namespace std::chrono_literals;

// "/later" pauses and is woken 50 ms later from the worker's own loop; "/never" pauses for
// good; anything else answers at once. Several requests may be paused at a time.
class Pausing final : public http::Handler {
 public:
  struct Waiting final : http::Pause {
    Pausing* owner = nullptr;
    std::unique_ptr<asio::steady_timer> timer;
    void resume(http::Exchange& exchange) override {
      ++owner->resumed;
      http::writeLocalBody(exchange.writer(), "resumed");
      delete this;
    }
    void abandon() noexcept override {
      ++owner->abandoned;
      delete this;  // the timer goes with it: nothing will call wake()
    }
  };

  void serve(http::Exchange& exchange) override {
    const std::string& path = exchange.request().path;
    if (path != "/later" && path != "/never") {
      http::writeLocalBody(exchange.writer(), "at once");
      return;
    }
    auto* waiting = new Waiting;
    waiting->owner = this;
    exchange.pause(*waiting);
    ++paused;
    if (path == "/later") {
      waiting->timer = std::make_unique<asio::steady_timer>(*currentWorkerContext(), 50ms);
      waiting->timer->async_wait([&exchange](boost::system::error_code ec) {
        if (!ec) exchange.wake();
      });
    }
  }

  std::atomic<int> paused{0};
  std::atomic<int> resumed{0};
  std::atomic<int> abandoned{0};
};

int connectTo(int port) {
  const int fd = test_support::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string exchangeOnce(int fd, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string got;
  char buffer[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 7) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.ends_with("at once")) break;
  }
  return got;
}

class PausedExchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ListenerOptions options;
    options.host = "127.0.0.1";
    options.port = "0";
    server_ = newServer(*workers_, options, handler_);
    ASSERT_EQ(server_->listen().error(), "");
    workers_->start();
    const std::string bound = server_->boundAddress();
    port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
  }
  // As the gateway process does: shut down, stop the workers (which ends what they still
  // hold), drop the server, and last the workers' event loops.
  void TearDown() override {
    if (server_) server_->shutdown(std::chrono::steady_clock::now() + 200ms);
    if (workers_) workers_->stop();
    server_.reset();
    workers_.reset();
  }

  Pausing handler_;
  std::unique_ptr<Workers> workers_ = std::make_unique<Workers>(1);
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

TEST_F(PausedExchanges, ResumeOnWakeWhileOtherConnectionsAreServed) {
  const int paused = connectTo(port_);
  ASSERT_GE(paused, 0);
  std::string later;
  std::thread waiter([&] { later = exchangeOnce(paused, "/later"); });
  // The one worker serves another connection while the first request waits.
  const int other = connectTo(port_);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(exchangeOnce(other, "/").ends_with("at once"));
  waiter.join();
  EXPECT_TRUE(later.starts_with("HTTP/1.1 200")) << later;
  EXPECT_TRUE(later.ends_with("resumed")) << later;
  // The connection goes on after a resumed exchange.
  EXPECT_TRUE(exchangeOnce(paused, "/").ends_with("at once"));
  EXPECT_EQ(handler_.resumed.load(), 1);
  EXPECT_EQ(handler_.abandoned.load(), 0);
  ::close(paused);
  ::close(other);
}

TEST_F(PausedExchanges, TornDownWhilePausedIsAbandonedOnceAndNeverResumed) {
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /never HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handler_.paused == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(handler_.paused.load(), 1) << "the request never paused";
  // The shutdown deadline passes with the exchange still paused; the worker goes.
  EXPECT_FALSE(server_->shutdown(std::chrono::steady_clock::now() + 100ms));
  // Abandoned when its worker stops, on that worker (nothing else runs it afterwards).
  workers_->stop();
  EXPECT_EQ(handler_.abandoned.load(), 1);
  server_.reset();
  workers_.reset();
  EXPECT_EQ(handler_.abandoned.load(), 1);
  EXPECT_EQ(handler_.resumed.load(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace velquor::engine
