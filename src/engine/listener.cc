// The listener: binding (one socket per worker through SO_REUSEPORT), accepting, and the
// graceful shutdown of every session.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/server_impl.h"
#include "engine/loop_failure.h"
#include "engine/tls.h"
#include "log/log.h"

namespace velquor::engine {
namespace {
using namespace std::chrono_literals;

// Binds an acceptor; `reusePort` lets every worker own a listening socket on one port.
std::string openAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool reusePort) {
  error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) return ec.message();
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (reusePort) {
    int one = 1;
    if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      return std::string("setsockopt SO_REUSEPORT: ") + std::strerror(errno);
  }
  a.bind(ep, ec);
  if (ec) return ec.message();
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  return {};
}

}  // namespace

base::Status ServerImpl::listen() {
  auto& impl = workers_.impl();
  error_code ec;
  std::string host = options_.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    // A host name: resolve it once, take the first address.
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    auto results = resolver.resolve(host, options_.port, ec);
    if (ec || results.empty())
      return base::fail("listen tcp " + options_.host + ":" + options_.port + ": " + (ec ? ec.message() : "no address"));
    addr = results.begin()->endpoint().address();
  }
  unsigned long portNumber = 0;
  try {
    portNumber = std::stoul(options_.port);
  } catch (...) {
    return base::fail("listen tcp " + options_.host + ":" + options_.port + ": invalid port");
  }
  if (portNumber > 65535) return base::fail("listen tcp " + options_.host + ":" + options_.port + ": invalid port");
  tcp::endpoint ep(addr, static_cast<unsigned short>(portNumber));
  protocol_ = ep.protocol();
  const std::string where = "listen tcp " + options_.host + ":" + options_.port + ": ";

  unsigned count = options_.acceptOnAllWorkers ? workers_.size() : 1;
  if (count > 1) {
    // A port shared through SO_REUSEPORT would also admit another process bound the same
    // way; binding once without it first makes a port in use an error, as it should be.
    asio::io_context tmp;
    tcp::acceptor probe(tmp);
    if (auto err = openAcceptor(probe, ep, false); !err.empty()) return base::fail(where + err);
    ep.port(probe.local_endpoint().port());
    probe.close();
  }
  for (unsigned i = 0; i < count; ++i) {
    auto a = std::make_unique<tcp::acceptor>(impl.slots[i]->ioc);
    if (auto err = openAcceptor(*a, ep, count > 1); !err.empty()) {
      acceptors_.clear();
      return base::fail(where + err);
    }
    if (i == 0) ep.port(a->local_endpoint().port());
    acceptors_.push_back(std::move(a));
    acceptorWorker_.push_back(i);
  }
  auto local = acceptors_.front()->local_endpoint();
  bound_ = (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string()) + ":" +
           std::to_string(local.port());
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::co_spawn(impl.slots[acceptorWorker_[i]]->ioc, acceptLoop(*acceptors_[i], acceptorWorker_[i]),
                   onLoopFailure("http: accept loop"));
  }
  return {};
}

awaitable<void> ServerImpl::acceptLoop(tcp::acceptor& acceptor, unsigned worker) {
  auto& ioc = workers_.impl().slots[worker]->ioc;
  for (;;) {
    // A failure that throws (memory, a socket option) costs one connection, never the loop:
    // the worker's socket keeps taking its share of the port's connections, which only this
    // loop accepts.
    bool backOff = false;
    try {
      auto [ec, socket] = co_await acceptor.async_accept(ioc, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of file descriptors: back off instead of spinning.
        backOff = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space;
      } else {
        placeSession(std::move(socket), worker);  // served even when draining (see shutdown)
      }
    } catch (const std::exception& e) {
      log::Stdlib(fmt::format("http: accept error on worker {}: {}", worker, e.what()));
      backOff = true;
    }
    if (backOff) {
      asio::steady_timer t(ioc, 50ms);
      co_await t.async_wait(kTuple);
    }
  }
}

namespace {
// A descriptor between two workers, closed unless taken.
struct HandedSocket {
  explicit HandedSocket(int fd) : fd(fd) {}
  HandedSocket(HandedSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  HandedSocket& operator=(HandedSocket&&) = delete;
  ~HandedSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};
}  // namespace

void ServerImpl::placeSession(tcp::socket socket, unsigned worker) {
  // SO_REUSEPORT spreads connections by a hash of their addresses, which often leaves one
  // worker a third more of them than the other, and that worker's queue sets the tail
  // latency. A connection goes to the worker with the fewest instead; moving one costs a
  // post and an epoll registration, once per connection.
  unsigned target = worker;
  if (acceptors_.size() > 1) {
    int fewest = perWorker_[worker].assigned.load(std::memory_order_relaxed);
    for (unsigned w = 0; w < perWorker_.size(); ++w) {
      const int n = perWorker_[w].assigned.load(std::memory_order_relaxed);
      if (n < fewest) {
        fewest = n;
        target = w;
      }
    }
  }
  // Counted now, not when the target starts it, so that a burst of accepts sees the
  // connections already on their way.
  perWorker_[target].assigned.fetch_add(1, std::memory_order_relaxed);
  if (target == worker) {
    startSession(std::move(socket), worker);
    return;
  }
  error_code ec;
  HandedSocket handed(socket.release(ec));
  if (ec) {
    perWorker_[target].assigned.fetch_sub(1, std::memory_order_relaxed);
    return;  // the socket still owns the descriptor and closes it
  }
  auto& ioc = workers_.impl().slots[target]->ioc;
  asio::post(ioc, [this, &ioc, target, handed = std::move(handed)]() mutable {
    tcp::socket socket(ioc);
    error_code ec;
    socket.assign(protocol_, handed.fd, ec);
    if (ec) {
      perWorker_[target].assigned.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    handed.fd = -1;
    try {
      startSession(std::move(socket), target);
    } catch (const std::exception& e) {
      log::Stdlib(fmt::format("http: accept error on worker {}: {}", target, e.what()));
    }
  });
}

void ServerImpl::startSession(tcp::socket socket, unsigned worker) {
  std::shared_ptr<Session> s;
  try {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    AnyStream stream = tlsContext_ ? AnyStream(std::move(socket), *tlsContext_) : AnyStream(std::move(socket));
    s = std::make_shared<Session>(*this, std::move(stream), worker);
  } catch (...) {
    perWorker_[worker].assigned.fetch_sub(1, std::memory_order_relaxed);  // placed, never served
    throw;
  }
  registerSession(*s);
  // Accepted after the shutdown's drain pass: drained like the others.
  if (draining()) s->drain();
  try {
    asio::co_spawn(workers_.impl().slots[worker]->ioc, runSession(s), onLoopFailure("http: session"));
  } catch (...) {
    unregisterSession(*s);  // never started: a shutdown must not wait for it
    throw;
  }
}

constexpr auto kAbortUnwind = std::chrono::milliseconds(250);

bool ServerImpl::shutdown(std::chrono::steady_clock::time_point deadline) {
  draining_.store(true, std::memory_order_release);
  auto& impl = workers_.impl();
  // Stop accepting and drain the connections, each on its own worker. Connections the
  // kernel has already completed are taken first: closing the socket would reset them
  // under a client that may have sent its request. Each is served once, with "Connection:
  // close".
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    const unsigned worker = acceptorWorker_[i];
    asio::post(impl.slots[worker]->ioc, [this, a = acceptors_[i].get(), worker, &ioc = impl.slots[worker]->ioc] {
      error_code ec;
      a->non_blocking(true, ec);
      while (!ec) {
        tcp::socket socket(ioc);
        a->accept(socket, ec);
        if (!ec) {
          try {
            placeSession(std::move(socket), worker);
          } catch (const std::exception& e) {
            log::Stdlib(fmt::format("http: accept error on worker {}: {}", worker, e.what()));
          }
        }
      }
      a->close(ec);
    });
  }
  for (unsigned w = 0; w < perWorker_.size(); ++w) {
    asio::post(impl.slots[w]->ioc, [this, w] {
      for (Session* s : perWorker_[w].sessions) s->drain();
    });
  }
  std::unique_lock lock(drainMutex_);
  bool done = drainCv_.wait_until(lock, deadline, [this] { return live_.load(std::memory_order_acquire) == 0; });
  if (!done) {
    for (unsigned w = 0; w < perWorker_.size(); ++w) {
      asio::post(impl.slots[w]->ioc, [this, w] {
        for (Session* s : perWorker_[w].sessions) s->abort();
      });
    }
    // Cut exchanges unwind within a few loop turns; their requests still finish (and are
    // accounted for) before the workers stop.
    drainCv_.wait_for(lock, kAbortUnwind, [this] { return live_.load(std::memory_order_acquire) == 0; });
  }
  return done;
}

std::unique_ptr<http::Server> newServer(Workers& workers, ListenerOptions options, http::Handler& handler) {
  return std::make_unique<engine::ServerImpl>(workers, std::move(options), handler);
}
}  // namespace velquor::engine

