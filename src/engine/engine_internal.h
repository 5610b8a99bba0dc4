// Engine internals shared by the engine's .cc files. Includes Asio/Beast: never include
// this outside src/engine.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/io_basics.h"
#include "engine/tls_stream.h"

namespace velquor::engine {

// A plain or TLS byte stream, so that the session and proxy code is written once.
// Models Asio's AsyncReadStream and AsyncWriteStream.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(tcp::socket socket) : plain_(std::move(socket)) {}
  AnyStream(tcp::socket socket, ssl::context& ctx)
      : plain_(socket.get_executor()), tls_(std::make_unique<TlsStream>(std::move(socket), ctx)) {}

  executor_type get_executor() { return lowest().get_executor(); }
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : plain_; }
  TlsStream* tls() { return tls_.get(); }
  bool isTls() const { return tls_ != nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) tls_->async_read_some(b, std::move(handler));
          else plain_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) tls_->async_write_some(b, std::move(handler));
          else plain_.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // Writes what the socket takes at once, without an asynchronous operation: returns the
  // bytes written (0 when the socket is full, and always on TLS, which writes through its
  // operations only). The rest is for async_write.
  template <class ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, error_code& ec) {
    if (tls_) return 0;
    if (!plain_.non_blocking()) plain_.non_blocking(true, ec);
    std::size_t n = ec ? 0 : plain_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
  }

  // Gives the TLS buffers back while the connection waits with nothing in them; they are
  // taken again with the next record.
  void releaseIdleBuffers() {
    if (tls_) tls_->releaseIdleBuffers();
  }

  void close() {
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

 private:
  tcp::socket plain_;
  std::unique_ptr<TlsStream> tls_;
};

// Upper bound on worker threads; per-worker tables are sized by it.
inline constexpr unsigned kMaxWorkers = kMaxWorkerIndices;

// Index of the worker running the calling thread, or -1 off the workers.
int currentWorkerIndex();
// The event loop of the worker running the calling thread, or null off the workers.
asio::io_context* currentWorkerContext();

// A worker's event loop. What is still pending when it stops (coroutine frames, handlers) is
// destroyed on the worker's own thread: their destructors use the worker's thread-local
// state, which the thread that destroys the loop later does not have.
class WorkerLoop : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys every pending handler and coroutine frame now, on the calling thread; the
  // loop runs nothing afterwards. I/O objects may still be destroyed until the loop is.
  void destroyPendingWork() { shutdown(); }
};

struct WorkerSlot {
  // Sockets and timers never leave the worker that made them (other threads only post to
  // it), so the reactor needs no lock around their I/O; posting stays thread-safe.
  WorkerLoop ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  unsigned index = 0;
};

struct Workers::Impl {
  std::vector<std::unique_ptr<WorkerSlot>> slots;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  bool running = false;
};

}  // namespace velquor::engine
