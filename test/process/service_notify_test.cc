#include "process/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velquor::process {
namespace {

// A datagram socket standing in for the service manager: NOTIFY_SOCKET names it while the
// object lives.
class FakeManager {
 public:
  explicit FakeManager(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "velquor-notify-test-" + std::to_string(::getpid());
    socklen_t length;
    if (abstract) {
      // Abstract namespace: a leading NUL byte in the address, "@" in NOTIFY_SOCKET.
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      length = offsetof(sockaddr_un, sun_path) + 1 + name.size();
      env_ = "@" + name;
    } else {
      char dir[] = "/tmp/velquor-notify-XXXXXX";
      dir_ = ::mkdtemp(dir);
      path_ = dir_ + "/notify";
      std::memcpy(addr.sun_path, path_.data(), path_.size());
      length = sizeof(addr);
      env_ = path_;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", env_.c_str(), 1);
  }
  ~FakeManager() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  // The next datagram, or nothing within `waitMs`.
  std::optional<std::string> next(int waitMs = 1000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string dir_, path_, env_;
};

// "A=1\nB=2" as its lines.
std::vector<std::string> lines(const std::string& datagram) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= datagram.size()) {
    std::size_t end = datagram.find('\n', start);
    if (end == std::string::npos) end = datagram.size();
    out.push_back(datagram.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class ServiceNotifyTest : public testing::TestWithParam<bool> {};

TEST_P(ServiceNotifyTest, TellsTheLifecycleInOrder) {
  FakeManager manager(GetParam());
  ServiceNotifier notifier;
  notifier.ready("Serving on 127.0.0.1:1");
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Serving on 127.0.0.1:1");

  for (bool successful : {true, false}) {
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    {
      bool outcome = true;
      ReloadNotice notice(notifier, outcome);
      outcome = successful;  // read when the notice goes, not when it is made
    }
    auto reloading = manager.next();
    ASSERT_TRUE(reloading);
    auto fields = lines(*reloading);
    ASSERT_EQ(fields.size(), 3u) << *reloading;
    EXPECT_EQ(fields[0], "RELOADING=1");
    ASSERT_EQ(fields[1].rfind("MONOTONIC_USEC=", 0), 0u) << fields[1];
    unsigned long long usec = std::stoull(fields[1].substr(std::strlen("MONOTONIC_USEC=")));
    EXPECT_GE(usec, static_cast<unsigned long long>(before.tv_sec) * 1000000ULL + before.tv_nsec / 1000);
    EXPECT_EQ(fields[2], "STATUS=Reloading the configuration");
    EXPECT_EQ(manager.next(), successful ? "READY=1\nSTATUS=Serving on 127.0.0.1:1"
                                         : "READY=1\nSTATUS=Serving on 127.0.0.1:1; the last reload failed, the "
                                           "running configuration stays");
  }

  notifier.stopping();
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=Shutting down");
  EXPECT_EQ(manager.next(100), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ServiceNotifyTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

TEST(ServiceNotify, WithoutAManagerOrWithAGoneOneNothingFails) {
  for (const char* socket : {static_cast<const char*>(nullptr), "/nonexistent/velquor-notify", "relative"}) {
    if (socket)
      ::setenv("NOTIFY_SOCKET", socket, 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
    ServiceNotifier notifier;
    notifier.ready("Serving");
    bool successful = true;
    { ReloadNotice notice(notifier, successful); }
    notifier.stopping();
    ::unsetenv("NOTIFY_SOCKET");
  }
}

}  // namespace
}  // namespace velquor::process
