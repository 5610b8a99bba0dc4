// HTTP/1.1 listener: accept loops, connection sessions, local replies and graceful shutdown.

#include <fmt/format.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <optional>
#include <span>
#include <utility>
#include <mutex>

#include "engine/engine_internal.h"
#include "engine/session.h"
#include "engine/tls.h"
#include "engine/upstream_pool.h"
#include "http/reverse_proxy.h"
#include "http/url.h"
#include "log/log.h"

namespace velquor::engine {
namespace {

using namespace std::chrono_literals;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Read buffer of a connection waiting for its next request: a typical head fits.
constexpr std::size_t kIdleReadSize = 1024;

// How much of an unread request body is drained after a local reply before giving up on
// keep-alive and closing instead.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;

class ServerImpl;

// One client connection. Lives on one worker; every member is touched only there.
struct Session : std::enable_shared_from_this<Session> {
  Session(ServerImpl& s, AnyStream st, unsigned w) : server(s), stream(std::move(st)), timer(stream.get_executor()), worker(w) {}

  ServerImpl& server;
  AnyStream stream;
  asio::steady_timer timer;
  unsigned worker;
  bool idle = true;          // waiting for a request (may be closed at once on shutdown)
  bool closing = false;      // finish the running exchange, then close
  std::list<Session*>::iterator self;
  ClientSide* exchange = nullptr;  // the exchange running on this connection, if any

  // Closes the connection, and the upstream connection of a running forward with it.
  void abort() {
    if (exchange && exchange->upstream) {
      exchange->request.canceled = true;
      exchange->upstream->stream.close();
    }
    stream.close();
  }

  // The connection closes when `deadline` passes. Moving the deadline costs no timer
  // operation: the timer wakes at its old expiry and waits again for the rest, and is only
  // re-armed when the deadline comes closer.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timerExpiry = std::chrono::steady_clock::time_point::max();
  bool timerWaiting = false;

  void armTimer(std::chrono::milliseconds d) {
    deadline = std::chrono::steady_clock::now() + d;
    if (!timerWaiting || deadline < timerExpiry) waitTimer();
  }
  void disarmTimer() { deadline = std::chrono::steady_clock::time_point::max(); }
  // "host:port" of the client, for diagnostics.
  std::string remoteAddress() {
    error_code ec;
    auto peer = stream.lowest().remote_endpoint(ec);
    if (ec) return "unknown";
    const auto& a = peer.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(peer.port());
  }
  void stopTimer() {
    deadline = std::chrono::steady_clock::time_point::max();
    if (timerWaiting) timer.cancel();
  }
  void waitTimer() {
    timerWaiting = true;
    timerExpiry = deadline;
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this(), expiry = deadline](error_code ec) {
      auto s = weak.lock();
      if (!s || ec || s->timerExpiry != expiry) return;  // superseded by a closer deadline
      s->timerWaiting = false;
      if (s->deadline == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= s->deadline) {
        s->stream.close();
        return;
      }
      s->waitTimer();
    });
  }
};

// Exchange handed to the handler for one request.
class ExchangeImpl final : public http::Exchange {
 public:
  ExchangeImpl(http::Request& r, EngineWriter& w) : request_(r), writer_(w) {}
  http::Request& request() override { return request_; }
  http::ResponseWriter& writer() override { return writer_; }
  void forward(const http::ReverseProxy& proxy, http::ResponseWriter& w, http::ForwardDone& done) override {
    proxy_ = &proxy;
    forwardWriter_ = &w;
    done_ = &done;
  }
  const http::ReverseProxy* proxy() const { return proxy_; }
  http::ResponseWriter* forwardWriter() const { return forwardWriter_; }
  http::ForwardDone* done() const { return done_; }

 private:
  http::Request& request_;
  EngineWriter& writer_;
  const http::ReverseProxy* proxy_ = nullptr;
  http::ResponseWriter* forwardWriter_ = nullptr;
  http::ForwardDone* done_ = nullptr;
};

struct WorkerSessions {
  std::list<Session*> sessions;
};

class ServerImpl final : public http::Server {
 public:
  ServerImpl(http::Workers& workers, http::ListenerOptions options, http::Handler& handler)
      : workers_(workers), options_(std::move(options)), handler_(handler), perWorker_(workers.size()) {
    if (options_.certificate) tlsContext_ = makeServerTlsContext(options_.certificate);
  }

  ~ServerImpl() override {
    // Acceptors belong to the workers' event loops; the owner stops the workers (or shuts
    // the server down) before destroying it.
  }

  std::string listen() override;
  bool shutdown(std::chrono::steady_clock::time_point deadline) override;
  std::string boundAddress() const override { return bound_; }

  awaitable<void> acceptLoop(tcp::acceptor& acceptor, unsigned worker);
  awaitable<void> runSession(std::shared_ptr<Session> s);
  awaitable<void> serveRequests(Session& s);
  awaitable<bool> serveOne(Session& s, ReadBuffer& buffer, const tcp::endpoint& peer);

  void registerSession(Session& s) {
    auto& list = perWorker_[s.worker].sessions;
    s.self = list.insert(list.end(), &s);
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  void unregisterSession(Session& s) {
    perWorker_[s.worker].sessions.erase(s.self);
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(drainMutex_);
      drainCv_.notify_all();
    }
  }
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  const http::ListenerOptions& options() const { return options_; }

 private:
  http::Workers& workers_;
  http::ListenerOptions options_;
  http::Handler& handler_;
  std::shared_ptr<ssl::context> tlsContext_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<unsigned> acceptorWorker_;
  std::vector<WorkerSessions> perWorker_;
  std::string bound_;
  std::atomic<long> live_{0};
  std::atomic<bool> draining_{false};
  std::mutex drainMutex_;
  std::condition_variable drainCv_;
};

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

std::string ServerImpl::listen() {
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
    if (ec || results.empty()) return "listen tcp " + options_.host + ":" + options_.port + ": " + (ec ? ec.message() : "no address");
    addr = results.begin()->endpoint().address();
  }
  unsigned long portNumber = 0;
  try {
    portNumber = std::stoul(options_.port);
  } catch (...) {
    return "listen tcp " + options_.host + ":" + options_.port + ": invalid port";
  }
  if (portNumber > 65535) return "listen tcp " + options_.host + ":" + options_.port + ": invalid port";
  tcp::endpoint ep(addr, static_cast<unsigned short>(portNumber));
  const std::string where = "listen tcp " + options_.host + ":" + options_.port + ": ";

  unsigned count = options_.acceptOnAllWorkers ? workers_.size() : 1;
  if (count > 1) {
    // A port shared through SO_REUSEPORT would also admit another process bound the same
    // way; binding once without it first makes a port in use an error, as it should be.
    asio::io_context tmp;
    tcp::acceptor probe(tmp);
    if (auto err = openAcceptor(probe, ep, false); !err.empty()) return where + err;
    ep.port(probe.local_endpoint().port());
    probe.close();
  }
  for (unsigned i = 0; i < count; ++i) {
    auto a = std::make_unique<tcp::acceptor>(impl.slots[i]->ioc);
    if (auto err = openAcceptor(*a, ep, count > 1); !err.empty()) {
      acceptors_.clear();
      return where + err;
    }
    if (i == 0) ep.port(a->local_endpoint().port());
    acceptors_.push_back(std::move(a));
    acceptorWorker_.push_back(i);
  }
  auto local = acceptors_.front()->local_endpoint();
  bound_ = (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string()) + ":" +
           std::to_string(local.port());
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::co_spawn(impl.slots[acceptorWorker_[i]]->ioc, acceptLoop(*acceptors_[i], acceptorWorker_[i]), asio::detached);
  }
  return {};
}

awaitable<void> ServerImpl::acceptLoop(tcp::acceptor& acceptor, unsigned worker) {
  auto& ioc = workers_.impl().slots[worker]->ioc;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(ioc, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of file descriptors: back off instead of spinning.
        asio::steady_timer t(ioc, 50ms);
        co_await t.async_wait(kTuple);
      }
      continue;
    }
    if (draining()) continue;
    socket.set_option(tcp::no_delay(true), ec);
    AnyStream stream = tlsContext_ ? AnyStream(std::move(socket), *tlsContext_) : AnyStream(std::move(socket));
    auto s = std::make_shared<Session>(*this, std::move(stream), worker);
    registerSession(*s);
    asio::co_spawn(ioc, runSession(s), asio::detached);
  }
}

awaitable<void> ServerImpl::runSession(std::shared_ptr<Session> s) {
  try {
    if (auto* tls = s->stream.tls()) {
      s->armTimer(options_.readHeaderTimeout);
      auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
      s->disarmTimer();
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::ssl::error::stream_truncated)
          log::Stdlib(fmt::format("http: TLS handshake error from {}: {}", s->remoteAddress(), ec.message()));
        s->stream.close();
        unregisterSession(*s);
        co_return;
      }
    }
    co_await serveRequests(*s);
  } catch (const std::exception& e) {
    log::Stdlib(fmt::format("http: panic serving {}: {}", s->remoteAddress(), e.what()));
  }
  s->stream.close();
  s->stopTimer();
  unregisterSession(*s);
}

// Writes a minimal error answer before closing the connection.
awaitable<void> writeProtocolError(AnyStream& stream, int code, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reasonPhrase(code)) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\n\r\n";
  out += text;
  co_await asio::async_write(stream, asio::buffer(out), kTuple);
}

// Reads the rest of the request body, appending it to `out` (or discarding it when `out` is
// null). False when more than `limit` bytes come, the framing is malformed or the
// connection fails.
awaitable<bool> readBody(AnyStream& stream, ReadBuffer& buffer, RequestParser& parser, std::size_t limit,
                         std::string* out) {
  std::size_t total = 0;
  RelayBuffer chunk;
  while (!parser.is_done()) {
    parser.setBodyBuffer(chunk.data(), chunk.size());
    if (auto ec = co_await readBodySome(stream, buffer, parser)) co_return false;
    std::size_t got = parser.bodyBytes();
    total += got;
    if (total > limit) co_return false;
    if (out) out->append(chunk.data(), got);
  }
  co_return true;
}

// What one exchange needs beyond the connection. Pooled per worker, so that an idle
// connection holds none of it and a busy one reuses its buffers' capacity.
struct ExchangeState {
  http::Request request;
  EngineWriter writer;
  std::optional<RequestParser> parser;
  ForwardState forward;
};

class PooledExchangeState {
 public:
  PooledExchangeState() {
    auto& pool = freeList();
    if (!pool.empty()) {
      state_ = std::move(pool.back());
      pool.pop_back();
    } else {
      state_ = std::make_unique<ExchangeState>();
    }
  }
  ~PooledExchangeState() {
    state_->parser.reset();
    state_->forward.response.reset();
    auto& pool = freeList();
    if (pool.size() < kMaxPooled) pool.push_back(std::move(state_));
  }
  PooledExchangeState(const PooledExchangeState&) = delete;
  PooledExchangeState& operator=(const PooledExchangeState&) = delete;
  ExchangeState* operator->() { return state_.get(); }

 private:
  static constexpr std::size_t kMaxPooled = 256;
  static std::vector<std::unique_ptr<ExchangeState>>& freeList() {
    thread_local std::vector<std::unique_ptr<ExchangeState>> list;
    return list;
  }
  std::unique_ptr<ExchangeState> state_;
};

awaitable<void> ServerImpl::serveRequests(Session& s) {
  ReadBuffer buffer;
  tcp::endpoint peer;
  {
    error_code ec;
    peer = s.stream.lowest().remote_endpoint(ec);
  }
  bool first = true;
  for (;;) {
    // Between requests the connection is idle: a shutdown may close it right away.
    s.idle = true;
    if (s.closing || draining()) co_return;
    if (buffer.size() == 0) {
      s.armTimer(first ? options_.readHeaderTimeout : options_.idleTimeout);
      // An idle connection holds a small buffer only; the read tries the socket first, which
      // on a busy connection finds the next request already there. (Waiting for readability
      // without a buffer made Asio re-arm the descriptor with epoll_ctl on every request:
      // less memory per idle connection, more CPU per request.)
      buffer.shrink_to_fit();
      auto [ec, n] = co_await s.stream.async_read_some(buffer.prepare(kIdleReadSize), kTuple);
      s.disarmTimer();
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;
    s.idle = false;
    if (!co_await serveOne(s, buffer, peer)) co_return;
  }
}

awaitable<bool> ServerImpl::serveOne(Session& s, ReadBuffer& buffer, const tcp::endpoint& peer) {
  PooledExchangeState state;
  http::Request& request = state->request;
  request.clear();
  RequestParser& parser = state->parser.emplace(request.header, options_.maxHeaderBytes);
  EngineWriter& writer = state->writer;

  parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
  parser.body_limit(boost::none);
  // Most heads arrive whole in one read: parse what is here before arming the read-header
  // timer and reading more.
  error_code ec;
  parser.eager(false);
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == bhttp::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) {
    s.armTimer(options_.readHeaderTimeout);
    ec = co_await readHead(s.stream, buffer, parser);
    s.disarmTimer();
  }
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await writeProtocolError(s.stream, 431, "431 Request Header Fields Too Large");
    } else if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
               ec != bhttp::error::end_of_stream && ec != asio::ssl::error::stream_truncated) {
      co_await writeProtocolError(s.stream, 400, "400 Bad Request");
    }
    co_return false;
  }
  if (!buildRequest(parser, s.stream.isTls(), peer, request)) {
    co_await writeProtocolError(s.stream, 400, "400 Bad Request");
    co_return false;
  }

  const bool headRequest = request.method == "HEAD";
  writer.reset(request.version, headRequest);
  ClientSide client{s.stream, buffer, parser, request, writer, state->forward};
  s.exchange = &client;
  struct Unlink {
    Session& s;
    ~Unlink() { s.exchange = nullptr; }
  } unlink{s};
  client.keepAlive = parser.keep_alive();
  client.expectContinue = request.version >= 11 && beast::iequals(request.header.get("Expect"), "100-continue");
  // Decided before any head is written, so that the head can say so.
  if (!client.keepAlive || s.closing || draining()) writer.requestClose();

  if (std::size_t limit = handler_.bodyLimit(request); limit > 0 && !parser.is_done()) {
    if (request.contentLength > static_cast<int64_t>(limit)) {
      co_await writeProtocolError(s.stream, 413, "413 Request Entity Too Large");
      co_return false;
    }
    if (client.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(s.stream, asio::buffer(kContinue), kTuple);
      if (cec) co_return false;
      client.expectContinue = false;
    }
    if (!co_await readBody(s.stream, buffer, parser, limit, &request.body)) {
      co_await writeProtocolError(s.stream, 413, "413 Request Entity Too Large");
      co_return false;
    }
  }

  ExchangeImpl exchange(request, writer);
  handler_.serve(exchange);

  if (exchange.proxy()) {
    // The handler is told exactly once that the forward ended, also when this coroutine is
    // destroyed mid-forward (its worker stopped at the shutdown deadline).
    struct EndOnce {
      http::ForwardDone* done;
      void operator()(bool returned) { std::exchange(done, nullptr)->forwardEnded(returned); }
      ~EndOnce() {
        if (done) done->forwardEnded(false);
      }
    } endForward{exchange.done()};
    bool returned = false;
    try {
      returned = co_await runForward(client, *exchange.proxy(), *exchange.forwardWriter());
    } catch (const std::exception& e) {
      log::Stdlib(fmt::format("http: panic serving {}: {}", s.remoteAddress(), e.what()));
      returned = false;
    }
    endForward(returned);
    if (!returned) co_return false;  // aborted mid-response: end the connection without more
  }

  if (!writer.finalWritten()) writer.writeHeader(200);
  writer.finishLocal();
  bool keepAlive = client.keepAlive && !writer.wantsClose() && !s.closing && !draining();
  // A client waiting for "100 Continue" never sends the body the handler did not ask for.
  if (keepAlive && !parser.is_done() && client.expectContinue) keepAlive = false;
  if (!keepAlive) writer.requestClose();
  if (writer.hasPending()) {
    if (auto wec = co_await writer.flush(s.stream)) co_return false;
  }
  if (!keepAlive) {
    error_code ignored;
    s.stream.lowest().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  // An unread body is drained when small, so that the connection can serve the next request.
  if (!parser.is_done() && !co_await readBody(s.stream, buffer, parser, kMaxDrainBytes, nullptr)) co_return false;
  co_return true;
}

constexpr auto kAbortUnwind = std::chrono::milliseconds(250);

bool ServerImpl::shutdown(std::chrono::steady_clock::time_point deadline) {
  draining_.store(true, std::memory_order_release);
  auto& impl = workers_.impl();
  // Stop accepting and close idle connections, each on its own worker.
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::post(impl.slots[acceptorWorker_[i]]->ioc, [a = acceptors_[i].get()] {
      error_code ec;
      a->close(ec);
    });
  }
  for (unsigned w = 0; w < perWorker_.size(); ++w) {
    asio::post(impl.slots[w]->ioc, [this, w] {
      for (Session* s : perWorker_[w].sessions) {
        s->closing = true;
        if (s->idle) s->stream.close();
      }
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

}  // namespace

// ---- EngineWriter ----

void EngineWriter::reset(unsigned clientVersion, bool headRequest) {
  header_.clear();
  version_ = clientVersion;
  headRequest_ = headRequest;
  streaming_ = false;
  finalWritten_ = false;
  close_ = false;
  status_ = 200;
  framing_ = Framing::ContentLength;
  contentLength_ = -1;
  body_.clear();
  frames_.clear();
  pieces_.clear();
}

void EngineWriter::queueFrame(std::string_view text) {
  pieces_.push_back({nullptr, frames_.size(), text.size()});
  frames_ += text;
}

void EngineWriter::beginStreaming(Framing framing, int64_t contentLength) {
  streaming_ = true;
  framing_ = framing;
  contentLength_ = contentLength;
  if (framing == Framing::CloseDelimited) close_ = true;
}

void EngineWriter::serializeHead(int code, bool informational) {
  // Written straight into the frame storage, which keeps its capacity between exchanges.
  const std::size_t start = frames_.size();
  std::string& out = frames_;
  out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(code);
  out.push_back(' ');
  out += reasonPhrase(code);
  out += "\r\n";
  for (const auto& f : header_.fields()) {
    if (!informational && (f.name == "Content-Length" || f.name == "Transfer-Encoding")) continue;
    if (!informational && f.name == "Connection" && framing_ != Framing::Upgrade) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (!informational) {
    if (!header_.has("Date")) appendDateHeader(out);
    const bool bodyless = code == 204 || code == 304 || (code >= 100 && code < 200);
    switch (framing_) {
      case Framing::ContentLength:
        if (!bodyless && contentLength_ >= 0) {
          out += "Content-Length: ";
          out += std::to_string(contentLength_);
          out += "\r\n";
        }
        break;
      case Framing::Chunked:
        if (headRequest_ || bodyless) break;
        out += "Transfer-Encoding: chunked\r\n";
        break;
      default:
        break;
    }
    if (framing_ != Framing::Upgrade) {
      if (close_) out += "Connection: close\r\n";
      else if (version_ == 10) out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
  pieces_.push_back({nullptr, start, frames_.size() - start});
}

void EngineWriter::writeHeader(int code) {
  if (code < 100 || code > 999) code = 500;
  if (code >= 100 && code < 200 && code != 101) {
    if (finalWritten_) return;
    if (version_ >= 11) serializeHead(code, true);
    return;
  }
  if (finalWritten_) return;  // a second final status is ignored: the client keeps the first
  finalWritten_ = true;
  status_ = code;
  if (streaming_) {
    if (code == 204 || code == 304) framing_ = Framing::NoBody;
    serializeHead(code, false);
  }
}

http::WriteResult EngineWriter::write(std::string_view data) {
  if (!finalWritten_) writeHeader(200);
  if (!streaming_) {
    body_.append(data);
    return {data.size(), {}};
  }
  if (data.empty() || headRequest_ || framing_ == Framing::NoBody) return {data.size(), {}};
  if (framing_ == Framing::Chunked) {
    char line[24];
    int len = std::snprintf(line, sizeof line, "%zx\r\n", data.size());
    queueFrame(std::string_view(line, static_cast<std::size_t>(len)));
    queueExternal(data.data(), data.size());
    queueExternal("\r\n", 2);
  } else {
    queueExternal(data.data(), data.size());
  }
  return {data.size(), {}};
}

void EngineWriter::finishLocal() {
  if (streaming_) return;
  streaming_ = true;  // from here on the writer only sends
  contentLength_ = static_cast<int64_t>(body_.size());
  framing_ = Framing::ContentLength;
  if (!body_.empty() && !header_.has("Content-Type")) header_.set("Content-Type", "text/plain; charset=utf-8");
  serializeHead(status_, false);
  if (!headRequest_ && !body_.empty() && status_ != 204 && status_ != 304) queueExternal(body_.data(), body_.size());
}

void EngineWriter::finishBody() {
  if (framing_ == Framing::Chunked && !headRequest_) queueExternal("0\r\n\r\n", 5);
}

awaitable<error_code> EngineWriter::flush(AnyStream& stream) {
  if (pieces_.empty()) co_return error_code{};
  gather_.clear();
  for (const auto& p : pieces_)
    gather_.push_back(asio::buffer(p.external ? p.external : frames_.data() + p.offset, p.size));
  // A view, so that the write operation does not copy the vector.
  auto [ec, n] = co_await asio::async_write(stream, std::span<const asio::const_buffer>(gather_), kTuple);
  pieces_.clear();
  frames_.clear();
  co_return ec;
}

// ---- helpers ----

bool buildRequest(const RequestParser& parser, bool tls, const tcp::endpoint& peer, http::Request& r) {
  r.method = std::string(parser.method());
  r.target = std::string(parser.target());
  r.version = parser.version();
  r.tls = tls;
  const auto& a = peer.address();
  r.remoteAddr = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(peer.port());

  int hostCount = 0, contentLengthCount = 0, transferEncodingCount = 0;
  for (const auto& f : r.header.fields()) {
    if (f.name == "Host") {
      if (++hostCount == 1) r.host = f.value;
    } else if (f.name == "Content-Length") {
      ++contentLengthCount;
    } else if (f.name == "Transfer-Encoding") {
      ++transferEncodingCount;
    }
  }
  if (hostCount) r.header.eraseExact("Host");
  // Request smuggling guards: one framing header, in one plain form.
  if (contentLengthCount > 1 || (contentLengthCount && transferEncodingCount)) return false;
  if (transferEncodingCount && (transferEncodingCount > 1 || !beast::iequals(r.header.get("Transfer-Encoding"), "chunked")))
    return false;
  if (contentLengthCount) {
    auto v = r.header.get("Content-Length");
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  if (hostCount > 1 || (hostCount == 0 && r.version >= 11)) return false;

  std::string_view target = parser.target();
  if (target.empty()) return false;
  if (target == "*") {
    if (r.method != "OPTIONS") return false;
    r.path = "*";
  } else {
    if (target.front() != '/') {
      // absolute-form: scheme://authority/path?query
      auto u = http::Url::parse(target);
      if (!u || u->scheme.empty() || u->host.empty()) return false;
      r.host = u->host;
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    if (auto hash = r.rawQuery.find('#'); hash != std::string::npos) r.rawQuery.resize(hash);
    if (!http::unescapePath(rawPath, r.path)) return false;
    if (http::escapePath(r.path) != rawPath) r.rawPath = std::string(rawPath);
  }
  if (parser.chunked()) r.contentLength = -1;
  else if (auto len = parser.content_length()) r.contentLength = static_cast<int64_t>(*len);
  else r.contentLength = 0;
  return true;
}


bool headerHasToken(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}


std::string_view reasonPhrase(int code) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (text.empty() || text == "<unknown-status>") return "Status";
  return {text.data(), text.size()};
}

void appendDateHeader(std::string& out) {
  thread_local std::time_t cachedSecond = 0;
  thread_local char cached[64];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cachedSecond = now;
  }
  out += cached;
}

bool isHopByHop(std::string_view n) {
  return n == "Connection" || n == "Proxy-Connection" || n == "Keep-Alive" || n == "Proxy-Authenticate" ||
         n == "Proxy-Authorization" || n == "Te" || n == "Trailer" || n == "Transfer-Encoding" || n == "Upgrade";
}

void removeHopByHop(http::HeaderMap& h) {
  const bool listsNames = h.has("Connection");
  // Removal keeps every field in place until the end, so the Connection values can still
  // be consulted while fields are judged.
  h.eraseIf([&](const http::HeaderField& f) {
    if (isHopByHop(f.name)) return true;
    if (!listsNames) return false;
    for (const auto& c : h.fields())
      if (c.name == "Connection" && headerHasToken(c.value, f.name)) return true;
    return false;
  });
}

namespace {
// Relay buffers freed on a worker go back to that worker's list; a handful is plenty.
constexpr std::size_t kMaxFreeRelayBuffers = 64;
struct RelayFreeList {
  std::vector<char*> buffers;
  ~RelayFreeList() {
    for (char* b : buffers) delete[] b;
  }
};
std::vector<char*>& relayFreeList() {
  thread_local RelayFreeList list;
  return list.buffers;
}
}  // namespace

RelayBuffer::RelayBuffer() {
  auto& freeList = relayFreeList();
  if (!freeList.empty()) {
    data_ = freeList.back();
    freeList.pop_back();
  } else {
    data_ = new char[kRelayChunk];
  }
}

RelayBuffer::~RelayBuffer() {
  auto& freeList = relayFreeList();
  if (freeList.size() < kMaxFreeRelayBuffers) freeList.push_back(data_);
  else delete[] data_;
}

}  // namespace velquor::engine

namespace velquor::http {
std::unique_ptr<Server> newServer(Workers& workers, ListenerOptions options, Handler& handler) {
  return std::make_unique<engine::ServerImpl>(workers, std::move(options), handler);
}
}  // namespace velquor::http
