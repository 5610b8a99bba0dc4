#include "accesslog/stdout_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "accesslog/event_line.h"

namespace velquor::accesslog {

using namespace std::chrono;

namespace {

constexpr std::size_t kInitialBufferCap = 256 * 1024;

// Line buffers keep the capacity they grew to, so steady traffic allocates nothing.
class BufferPool {
 public:
  std::unique_ptr<std::string> get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        b->clear();
        return b;
      }
    }
    auto b = std::make_unique<std::string>();
    b->reserve(kInitialBufferCap);
    return b;
  }
  void put(std::unique_ptr<std::string> b) {
    std::lock_guard lk(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

BufferPool& pool() {
  static BufferPool* p = new BufferPool;  // never destroyed: sinks may write during exit
  return *p;
}

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

// A blocking write to a pipe or socket waits until the whole chunk is taken, which a
// stalled reader may never allow. So the shared descriptor stays blocking and partial
// writes are made non-blocking per call instead: a pipe is reopened through /proc as a
// description of our own with O_NONBLOCK, a socket uses MSG_DONTWAIT. Should the reopen
// fail, a pipe gets PIPE_BUF chunks, which fit whenever poll reports it writable. Files
// and terminals take the buffer in one blocking call.
StdoutSink::StdoutSink(int fd) : fd_(fd), writeFd_(fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
  } else if (S_ISFIFO(st.st_mode)) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      writeFd_ = own;
      mode_ = Mode::PrivateNonblocking;
    } else {
      mode_ = Mode::Chunked;
    }
  }
}

StdoutSink::~StdoutSink() {
  if (writeFd_ != fd_) ::close(writeFd_);
}

base::Status StdoutSink::Close(Deadline) { return {}; }

std::string StdoutSink::Name() const { return "stdout"; }

base::Status StdoutSink::Write(Deadline deadline, const EventBatch& batch) {
  auto buf = pool().get();
  for (const auto& e : batch.events()) AppendEventLine(*buf, e);
  base::Status written;
  {
    std::lock_guard lk(mu_);
    written = writeAll(deadline, *buf);
  }
  pool().put(std::move(buf));
  return written;
}

base::Status StdoutSink::writeAll(Deadline deadline, const std::string& buf) {
  const char* p = buf.data();
  std::size_t left = buf.size();
  // A blocking pipe is only written once poll reports room; the others try at once, so an
  // output with room takes the batch in one call.
  bool wait = mode_ == Mode::Chunked;
  while (left > 0) {
    if (wait) {
      auto now = steady_clock::now();
      if (now >= deadline) {
        return base::fail("write to output: deadline exceeded with " + std::to_string(left) + " of " +
                          std::to_string(buf.size()) + " bytes unwritten");
      }
      // Rounded up so that a sub-millisecond rest does not spin.
      auto ms = duration_cast<milliseconds>(deadline - now + milliseconds(1) - nanoseconds(1)).count();
      pollfd pfd{writeFd_, POLLOUT, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      if (r < 0 && errno != EINTR) return base::fail(errnoText("poll output", errno));
      if (r <= 0) continue;
      if (pfd.revents & POLLNVAL) return base::fail("write to output: invalid descriptor");
    }
    ssize_t n;
    switch (mode_) {
      case Mode::Socket:
        n = ::send(writeFd_, p, left, MSG_DONTWAIT);
        break;
      case Mode::Chunked:
        n = ::write(writeFd_, p, std::min<std::size_t>(left, PIPE_BUF));
        break;
      default:
        n = ::write(writeFd_, p, left);
        break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      return base::fail(errnoText("write to output", errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    wait = mode_ != Mode::Direct;
  }
  return {};
}

}  // namespace velquor::accesslog
