// A client connection: requests read and checked, handed to the handler, answered locally
// or forwarded, one after the other while the connection stays usable.

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "engine/http2_server.h"
#include "engine/loop_failure.h"
#include "engine/server_impl.h"
#include "engine/worker_pooled.h"
#include "log/log.h"

namespace velquor::engine {
namespace {


// Read buffer of a connection waiting for its next request: a typical head fits.
constexpr std::size_t kIdleReadSize = 1024;

// Connections idle this long park (HTTP/1.1, see Session::parking) or give back their
// buffers (HTTP/2). Shorter makes idle connections lighter sooner; each wake-up from parked
// costs a coroutine start, and buffers given back are taken again with the next request.
constexpr auto kParkAfter = std::chrono::milliseconds(500);

// How long a connection answered before its request body ended reads on (see lingerClose):
// at most this long in all, and never longer than this without a byte.
constexpr auto kLingerFor = std::chrono::seconds(30);
constexpr auto kLingerSilence = std::chrono::seconds(5);

}  // namespace

void Session::drain() {
  closing = true;
  if (http2) {
    http2->shutdown();
    return;
  }
  // A parked connection has been idle for a while: it closes now. One that answered only
  // just now, or was accepted only just now, may have its client's request on the way,
  // sent before the client could learn of the shutdown: it takes that request (answered
  // with "Connection: close") until it would have parked, and closes then. Its read is cut
  // by the park; a TLS handshake by the timer.
  if (parking || lingering) {
    stream.close();  // a lingering connection has had its whole answer
  } else if (idle && !listed() && deadline > std::chrono::steady_clock::now() + kParkAfter) {
    armTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kParkAfter));
  }
}

void Session::abort() {
  if (http2) http2->abort();
  if (exchange) exchange->cutUpstream();
  stream.close();
}

void Session::becameDue() {
  if (http2) {
    stream.releaseIdleBuffers();
    return;
  }
  parking = true;
  error_code ignored;
  stream.lowest().cancel(ignored);
}

namespace {

DueList& idleSessions() {
  thread_local DueList list(kParkAfter);
  return list;
}

}  // namespace

void ServerImpl::listIdle(Session& s) { idleSessions().add(&s, s.stream.get_executor()); }
void ServerImpl::delistIdle(Session& s) { idleSessions().remove(&s); }

awaitable<void> ServerImpl::runSession(std::shared_ptr<Session> s, bool resumed) {
  try {
    if (!resumed) {
      if (auto* tls = s->stream.tls()) {
        // Accepted while draining, a connection gets as long as an idle one (see drain).
        s->armTimer(s->closing ? std::chrono::duration_cast<std::chrono::milliseconds>(kParkAfter)
                               : options_.readHeaderTimeout);
        auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
        s->disarmTimer();
        if (ec) {
          if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::ssl::error::stream_truncated)
            log::Stdlib(fmt::format("http: TLS handshake error from {}: {}", s->remoteAddress(), ec.message()));
          endSession(*s);
          co_return;
        }
      }
      error_code ec;
      s->peer = formatEndpoint(s->stream.lowest().remote_endpoint(ec));
    }
    if (!resumed && s->stream.isTls() && tlsChoseHttp2(s->stream.tls()->native_handle())) {
      co_await serveHttp2(*s);
    } else if (co_await serveRequests(*s, !resumed)) {
      waitParked(std::move(s));
      co_return;
    }
  } catch (const std::exception& e) {
    log::Stdlib(fmt::format("http: panic serving {}: {}", s->remoteAddress(), e.what()));
  }
  endSession(*s);
}

void ServerImpl::endSession(Session& s) {
  idleSessions().remove(&s);
  s.stream.close();
  s.stopTimer();
  unregisterSession(s);
}

void ServerImpl::waitParked(std::shared_ptr<Session> s) {
  auto& socket = s->stream.lowest();
  auto peek = asio::buffer(&s->peekByte, 1);  // taken before `s` moves into the handler
  socket.async_receive(peek, tcp::socket::message_peek,
                       [this, s = std::move(s)](error_code ec, std::size_t) {
                         s->parking = false;
                         // Closed by its idle timeout or a shutdown, or the client went away.
                         if (ec || s->closing || draining()) {
                           endSession(*s);
                           return;
                         }
                         try {
                           asio::co_spawn(s->stream.get_executor(), runSession(s, true), onLoopFailure("http: session"));
                         } catch (const std::exception& e) {  // never started: a shutdown must not wait for it
                           log::Stdlib(fmt::format("http: resuming {}: {}", s->peer, e.what()));
                           endSession(*s);
                         }
                       });
}

namespace {

// Writes a minimal error answer before closing the connection.
awaitable<void> writeProtocolError(AnyStream& stream, int code, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(statusLineReason(code)) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\n\r\n";
  out += text;
  co_await asio::async_write(stream, asio::buffer(out), kTuple);
}

// What one exchange needs beyond the connection; pooled per worker.
struct ExchangeState {
  http::Request request;
  EngineWriter writer;
  std::optional<RequestParser> parser;
  ForwardState forward;
  void clearForReuse() {
    parser.reset();
    forward.response.reset();
  }
};
using PooledExchangeState = WorkerPooled<ExchangeState, 256>;

}  // namespace

awaitable<error_code> Http1Client::readBody(char* data, std::size_t size, std::size_t& got) {
  parser.setBodyBuffer(data, size);
  // A body that came with the head is taken without an operation.
  error_code ec;
  if (bodyStep(stream, buffer, parser, ec) == ReadStep::read) {
    auto [readEc] = co_await asyncReadMoreBody(stream, buffer, parser, kTuple);
    ec = readEc;
  }
  got = parser.bodyBytes();
  co_return ec;
}

awaitable<void> Http1Client::refuse(int code, std::string_view text) {
  keepAlive = false;
  co_await writeProtocolError(stream, code, text);
}

awaitable<error_code> Http1Client::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
  co_return ec;
}

awaitable<bool> ServerImpl::serveRequests(Session& s, bool first) {
  ReadBuffer buffer;
  for (;;) {
    // Between requests the connection is idle. Draining, it still reads: its last answer
    // did not say "Connection: close", so the client may send another request (see drain).
    s.idle = true;
    if (buffer.size() == 0) {
      s.armTimer(first ? options_.readHeaderTimeout : options_.idleTimeout);
      // The read tries the socket first, which on a busy connection finds the next request
      // already there, and otherwise waits with a small buffer. (Waiting for readability
      // without a buffer makes Asio re-arm the descriptor with epoll_ctl on every request.)
      // A connection that stays idle parks: the buffers and this coroutine go.
      buffer.shrink_to_fit();
      idleSessions().add(&s, s.stream.get_executor());
      auto [ec, n] = co_await s.stream.async_read_some(buffer.prepare(kIdleReadSize), kTuple);
      idleSessions().remove(&s);
      // Cut by the park, not closed: the connection waits on without this coroutine, its
      // idle deadline still set.
      if (ec == asio::error::operation_aborted && s.parking && s.stream.lowest().is_open() && !s.closing &&
          !draining()) {
        s.stream.releaseIdleBuffers();
        co_return true;
      }
      s.parking = false;  // a park that came too late: the read had finished
      s.disarmTimer();
      if (ec) co_return false;
      buffer.commit(n);
    }
    first = false;
    s.idle = false;
    if (!co_await serveOne(s, buffer)) co_return false;
  }
}

awaitable<bool> ServerImpl::serveOne(Session& s, ReadBuffer& buffer) {
  const std::string_view peer = s.peer;
  PooledExchangeState state;
  http::Request& request = state->request;
  request.clear();
  RequestParser& parser = state->parser.emplace(request.header, options_.maxHeaderBytes);
  EngineWriter& writer = state->writer;

  // Most heads arrive whole in one read: parse what is here before arming the read-header
  // timer and reading more.
  error_code ec;
  parser.eager(false);
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == bhttp::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) {
    s.armTimer(options_.readHeaderTimeout);
    auto [readEc] = co_await asyncReadHead(s.stream, buffer, parser, kTuple);
    ec = readEc;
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
  writer.closeWhen(&draining_);
  Http1Client client(s.stream, buffer, parser, request, writer, state->forward);
  s.exchange = &client;
  struct Unlink {
    Session& s;
    ~Unlink() { s.exchange = nullptr; }
  } unlink{s};
  client.keepAlive = parser.keep_alive();
  client.expectContinue = request.version >= 11 && beast::iequals(request.header.get("Expect"), "100-continue");
  // Decided before any head is written, so that the head can say so.
  if (!client.keepAlive || s.closing || draining()) writer.requestClose();

  const Served served = co_await serveExchange(client, writer, handler_, peer);
  if (served == Served::refused && !parser.is_done()) co_await lingerClose(s);
  if (served != Served::answered) co_return false;
  // A head that did not say "Connection: close" (written before a shutdown began) let the
  // client send another request: the connection stays to take it (see Session::drain).
  bool keepAlive = client.keepAlive && !writer.wantsClose();
  if (!keepAlive) writer.requestClose();
  if (error_code wec; !writer.flushNow(s.stream, wec) || wec) {
    if (!wec) wec = co_await writer.flush(s.stream);
    if (wec) co_return false;
  }
  if (!keepAlive) {
    if (!parser.is_done()) {
      co_await lingerClose(s);
    } else {
      error_code ignored;
      s.stream.lowest().shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return false;
  }
  // An unread body is drained when small, so that the connection can serve the next request.
  if (!parser.is_done()) {
    const BodyRead drained = co_await readWholeBody(client, kMaxDrainBytes, nullptr);
    if (drained == BodyRead::tooLarge) co_await lingerClose(s);
    if (drained != BodyRead::complete) co_return false;
  }
  co_return true;
}

// Closing a socket with received bytes unread makes the kernel reset the connection, and
// a reset can take the answer with it: a client that sends its whole body before reading
// (most do) sees only a broken pipe. So our side ends after the answer (the client reads it
// to the end) and what still comes is read and dropped until the client closes, goes quiet,
// the time is up, or the gateway shuts down.
awaitable<void> ServerImpl::lingerClose(Session& s) {
  auto& socket = s.stream.lowest();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || s.closing || draining()) co_return;
  // The bytes are dropped unread, so every lingering connection of a worker shares one buffer.
  thread_local std::array<char, 16384> dropped;
  const auto until = std::chrono::steady_clock::now() + kLingerFor;
  s.lingering = true;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) break;
    const auto wait = std::min<std::chrono::nanoseconds>(left, kLingerSilence);
    s.armTimer(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    auto [readEc, n] = co_await socket.async_read_some(asio::buffer(dropped), kTuple);
    if (readEc) break;  // the client's close, or the timer's or a shutdown's
  }
  s.lingering = false;
  s.disarmTimer();
}

}  // namespace velquor::engine
