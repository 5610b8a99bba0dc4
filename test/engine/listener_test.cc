// The listener gives every accepted connection to the worker with the fewest: the port's
// hash spread alone leaves one worker with many more than the other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "http/server.h"
#include "testing/loopback_listener.h"

namespace velquor::engine {
namespace {

// Answers with the index of the worker thread that served the request, in order of first sight.
class WorkerTagHandler final : public http::Handler {
 public:
  void serve(http::Exchange& exchange) override {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = threads_.emplace(std::this_thread::get_id(), threads_.size()).first->second;
    }
    http::writeLocalBody(exchange.writer(), "worker " + std::to_string(index));
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::size_t> threads_;
};

struct Served {
  int fd;
  int worker;  // -1 when unanswered
};

// Opens a connection, sends one request and reads which worker answered; the connection
// stays open.
Served serveOne(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {fd, -1};
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  for (;;) {
    if (auto at = answer.find("\r\n\r\nworker "); at != std::string::npos && answer.size() > at + 11)
      return {fd, answer[at + 11] - '0'};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {fd, -1};
    answer.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(Listener, GivesEachConnectionToTheWorkerWithFewest) {
  WorkerTagHandler handler;
  test_support::LoopbackListener listener(2);
  ASSERT_EQ(listener.start(ListenerOptions{}, handler), "");
  // By the port's hash alone, an even split of 16 comes one time in five.
  std::vector<Served> open;
  int perWorker[2] = {0, 0};
  for (int i = 0; i < 16; ++i) {
    open.push_back(serveOne(listener.port()));
    ASSERT_GE(open.back().worker, 0);
    ++perWorker[open.back().worker];
  }
  EXPECT_EQ(perWorker[0], 8);
  EXPECT_EQ(perWorker[1], 8);

  // Six of worker 0's connections end; the next six connections all go there.
  int closed = 0;
  for (auto& c : open) {
    if (c.worker == 0 && closed < 6) {
      ::close(c.fd);
      c.fd = -1;
      ++closed;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server sees them end
  for (int i = 0; i < 6; ++i) {
    open.push_back(serveOne(listener.port()));
    EXPECT_EQ(open.back().worker, 0) << "connection " << i;
  }
  for (auto& c : open)
    if (c.fd >= 0) ::close(c.fd);
}

}  // namespace
}  // namespace velquor::engine
