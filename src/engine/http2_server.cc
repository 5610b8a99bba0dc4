#include "engine/http2_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "log/log.h"

namespace velquor::engine {
namespace {


// Advertised in SETTINGS. A client that opens more is refused stream by stream.
constexpr uint32_t kMaxConcurrentStreams = 128;
// Request body bytes a stream may have in flight before the exchange takes them; with
// kMaxConcurrentStreams this bounds what one connection can make the gateway hold.
constexpr int32_t kStreamWindow = 256 * 1024;
// The connection window is given back on arrival, so it only saves WINDOW_UPDATE frames.
constexpr int32_t kConnectionWindow = 4 * 1024 * 1024;
// Response bytes queued on a stream before its exchange waits for the client's window.
constexpr std::size_t kOutboxHighWater = 64 * 1024;
// RST_STREAM frames a client may send: a burst, then so many per second. A client over it
// (opening and cancelling streams in a loop) loses the connection.
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetRate = 33;
// How long a finished connection waits for the client to close before it closes itself.
constexpr auto kLingerAfterGoaway = std::chrono::milliseconds(1000);


// Feeds the answer's queued body to nghttp2, which frames it as far as the client's windows
// allow; the trailer section follows the last DATA frame.
ssize_t readResponseBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto& st = *static_cast<Http2Stream*>(source->ptr);
  const ssize_t n = st.out.take(buf, length, flags);
  if (n > 0 || (*flags & NGHTTP2_DATA_FLAG_EOF)) st.answerMoved.notify();
  if ((*flags & NGHTTP2_DATA_FLAG_EOF) && !st.trailers.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    st.connection.submitTrailers(st, st.trailers);
  }
  return n;
}

HeaderBlock& scratchBlock() {
  thread_local HeaderBlock block;
  block.clear();
  return block;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writer

void Http2Writer::submitHead(int code, bool informational, bool endStream) {
  const bool submitted = stream_.connection.submitHeaders(stream_, code, header(), informational, endStream,
                                                          !endStream && !informational, contentLength());
  // A refused head ends the stream (it was reset): nothing more is queued for it.
  if (endStream || !submitted) stream_.out.ended = true;
}

void Http2Writer::sendHead(int code) {
  if (!statusAllowsBody(code)) stream_.hasBody = false;
  submitHead(code, false, !stream_.hasBody);
}

void Http2Writer::sendBody(std::string_view data) {
  if (!data.empty() && stream_.hasBody && !stream_.out.ended) stream_.queueBody(data);
}

// Sent with the head once the handler is done.
std::string& Http2Writer::localBody() { return stream_.out.bytes; }

void Http2Writer::sendLocal(int code) {
  if (!statusAllowsBody(code) || stream_.request.method == "HEAD") stream_.out.bytes.clear();
  submitHead(code, false, stream_.out.bytes.empty());
  stream_.out.ended = true;
}

// ---------------------------------------------------------------------------------------
// Stream

void Http2ExchangeState::clearForReuse() {
  // Cleared, not destroyed: the next stream keeps the capacity.
  request.clear();
  forward.response.reset();
  forward.responseHeader.clear();
  forward.responseTrailers.clear();
  answerHeader.clear();
  out.bytes.clear();
  out.taken = 0;
  out.ended = false;
  inbox.clear();
  cookie.clear();
  authority.clear();
  trailers.clear();
}

namespace {
using StreamMemory = WorkerMemory<sizeof(Http2Stream), 1024>;
}  // namespace

void* Http2Stream::operator new(std::size_t size) {
  return size == sizeof(Http2Stream) ? StreamMemory::take() : ::operator new(size);
}

void Http2Stream::operator delete(void* p, std::size_t size) noexcept {
  if (size == sizeof(Http2Stream)) StreamMemory::give(p);
  else ::operator delete(p);
}

Http2Stream::Http2Stream(Http2Connection& c, int32_t streamId)
    : ClientSide(pooled().request, pooled().forward),
      connection(c),
      id(streamId),
      bodyArrived(c.executor()),
      answerMoved(c.executor()) {}

asio::any_io_executor Http2Stream::executor() { return connection.executor(); }

std::chrono::steady_clock::duration Http2Stream::stallLimit() const {
  if (stallTimeout.count() > 0) return stallTimeout;
  return connection.options().idleTimeout;
}

void Http2Stream::reset(uint32_t errorCode) {
  if (closed) return;
  connection.check(nghttp2_submit_rst_stream(connection.session(), NGHTTP2_FLAG_NONE, id, errorCode));
  connection.kick();
}

// Resuming a stream whose data is not deferred is refused harmlessly: its next read of the
// queue finds the bytes.
void Http2Stream::queueBody(std::string_view data) {
  out.bytes.append(data);
  connection.check(nghttp2_session_resume_data(connection.session(), id));
  connection.kick();
}

void Http2Stream::endBody(const http::HeaderMap* trailerFields) {
  if (out.ended) return;
  if (trailerFields && !trailerFields->empty()) trailers = *trailerFields;
  out.ended = true;
  connection.check(nghttp2_session_resume_data(connection.session(), id));
  connection.kick();
}

void Http2Stream::cancel() {
  cutUpstream();
  wakeUp();
}

awaitable<error_code> Http2Stream::readBody(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (inboxRead == inbox.size() && !endStream) {
    if (closed) co_return error_code(asio::error::connection_reset);
    if (bodyReadStopped) co_return error_code(asio::error::operation_aborted);
    if (!co_await bodyArrived.wait(stallLimit())) {
      reset(NGHTTP2_CANCEL);
      co_return error_code(asio::error::timed_out);
    }
  }
  if (closed) co_return error_code(asio::error::connection_reset);
  const std::size_t n = std::min(size, inbox.size() - inboxRead);
  std::memcpy(data, inbox.data() + inboxRead, n);
  inboxRead += n;
  if (inboxRead == inbox.size()) {
    inbox.clear();
    inboxRead = 0;
  }
  // The client may send as much again.
  connection.check(nghttp2_session_consume_stream(connection.session(), id, n));
  connection.kick();
  got = n;
  co_return error_code{};
}

awaitable<error_code> Http2Stream::sendContinue() {
  const bool submitted = connection.submitHeaders(*this, 100, http::HeaderMap(), true, false, false, -1);
  error_code ec;
  if (closed || !submitted) ec = asio::error::connection_reset;
  co_return ec;
}

void Http2Stream::beginResponse(EngineWriter::Framing framing, int64_t contentLength) {
  hasBody = framing != EngineWriter::Framing::NoBody && request.method != "HEAD" &&
            !(framing == EngineWriter::Framing::ContentLength && contentLength == 0);
  writer.beginStreaming(framing == EngineWriter::Framing::ContentLength ? contentLength : -1);
}

awaitable<error_code> Http2Stream::flushResponse() {
  connection.kick();
  while (out.pending() >= kOutboxHighWater && !closed) {
    if (!co_await answerMoved.wait(stallLimit())) {
      // The client's window stayed shut for the idle timeout.
      reset(NGHTTP2_CANCEL);
      co_return error_code(asio::error::timed_out);
    }
  }
  error_code ec;
  if (closed) ec = asio::error::connection_reset;
  co_return ec;
}

// ---------------------------------------------------------------------------------------
// Connection

Http2Connection::Http2Connection(ServerImpl& server, Session& session, http::Handler& handler, std::string peer)
    : server_(server),
      s_(session),
      handler_(handler),
      peer_(std::move(peer)),
      writeSignal_(session.stream.get_executor()),
      streamsDone_(session.stream.get_executor()) {}

Http2Connection::~Http2Connection() {
  if (session_) nghttp2_session_del(session_);
}

void Http2Connection::check(int result) {
  if (!nghttp2Fatal(result)) return;
  log::Stdlib(fmt::format("http2: closing the connection from {}: {}", peer_, nghttp2_strerror(result)));
  dead_ = true;
  s_.stream.close();
}

bool Http2Connection::submitHeaders(Http2Stream& stream, int code, const http::HeaderMap& fields, bool informational,
                                    bool endStream, bool withBody, int64_t contentLength) {
  if (stream.closed) return false;
  HeaderBlock& list = scratchBlock();
  char status[4];
  auto [end, ec] = std::to_chars(status, status + sizeof status, code);
  list.add(":status", std::string_view(status, static_cast<std::size_t>(end - status)));
  for (const auto& f : fields.fields())
    if (!replacedByHttp2Framing(f.name)) list.add(f.name, f.value, true);
  if (!informational) {
    if (!fields.has("Date")) list.add("date", currentHttpDate());
    if (contentLength >= 0 && code != 204 && code != 304) {
      char length[24];
      auto [lengthEnd, lengthError] = std::to_chars(length, length + sizeof length, contentLength);
      list.add("content-length", std::string_view(length, static_cast<std::size_t>(lengthEnd - length)));
    }
  }
  auto& nv = list.build();
  int result = 0;
  if (informational) {
    result = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, nv.data(), nv.size(), nullptr);
  } else if (withBody) {
    nghttp2_data_provider body{};
    body.source.ptr = &stream;
    body.read_callback = readResponseBody;
    result = nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(), &body);
  } else {
    result = nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(), nullptr);
  }
  check(result);
  const bool submitted = result >= 0;
  if (!submitted) stream.reset(NGHTTP2_INTERNAL_ERROR);
  kick();
  return submitted;
}

void Http2Connection::submitTrailers(Http2Stream& stream, const http::HeaderMap& fields) {
  HeaderBlock& list = scratchBlock();
  for (const auto& f : fields.fields()) list.add(f.name, f.value, true);
  auto& nv = list.build();
  // Without its trailer section the stream would never end: reset it instead.
  const int result = nghttp2_submit_trailer(session_, stream.id, nv.data(), nv.size());
  check(result);
  if (result < 0) stream.reset(NGHTTP2_INTERNAL_ERROR);
}

int Http2Connection::onBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_unique<Http2Stream>(*this, frame->hd.stream_id);
  // The stream was just opened by this frame, so nghttp2 knows it.
  if (nghttp2_session_set_stream_user_data(session_, frame->hd.stream_id, stream.get()) != 0)
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  streams_.push_back(std::move(stream));
  // CONTINUATION frames must follow without a break: a head that trickles in holds the
  // whole connection, so it is bounded by the read-header timeout.
  headerBlockOpen_ = true;
  updateIdleTimer();
  return 0;
}

int Http2Connection::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, frame->hd.stream_id));
  if (!st) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts; past the limit fields are only counted.
  st->headerBytes += name.size() + value.size() + 32;
  if (st->headerBytes > options().maxHeaderBytes) {
    st->headerTooLarge = true;
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // request trailers are bounded, then dropped
  http::Request& r = st->request;
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") r.method.assign(value);
    else if (name == ":path") r.target.assign(value);
    else if (name == ":authority") st->authority.assign(value);
    return 0;
  }
  if (name == "cookie") {
    // Split for compression; joined again for HTTP/1.1 upstreams and the handler.
    if (!st->cookie.empty()) st->cookie += "; ";
    st->cookie += value;
    return 0;
  }
  if (name == "host") {
    if (st->authority.empty()) st->authority.assign(value);
    return 0;
  }
  if (name == "content-length") st->sawContentLength = true;
  r.header.add(name, value);
  return 0;
}

int Http2Connection::onFrameRecv(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, frame->hd.stream_id));
  if (!st) return 0;
  const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    headerBlockOpen_ = false;
    st->endStream = endStream;
    startStream(*st);
    return 0;
  }
  if (endStream) {
    st->endStream = true;
    st->wakeUp();
  }
  return 0;
}

int Http2Connection::onDataChunk(int32_t streamId, const uint8_t* data, std::size_t len) {
  if (nghttp2Fatal(nghttp2_session_consume_connection(session_, len))) return NGHTTP2_ERR_CALLBACK_FAILURE;
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, streamId));
  if (!st || st->discardBody) {
    if (nghttp2Fatal(nghttp2_session_consume_stream(session_, streamId, len))) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  st->inbox.append(reinterpret_cast<const char*>(data), len);
  st->bodyArrived.notify();
  return 0;
}

int Http2Connection::onStreamClose(int32_t streamId, uint32_t errorCode) {
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, streamId));
  if (!st) return 0;
  st->closed = true;
  if (st->started) {
    --openExchanges_;
  } else {
    headerBlockOpen_ = false;  // refused or reset inside its head
  }
  updateIdleTimer();
  // Closed before the answer was complete: the client reset it or the connection broke.
  if (st->running && (errorCode != NGHTTP2_NO_ERROR || !st->out.ended)) st->cancel();
  else st->wakeUp();
  if (!st->running) release(*st);
  return 0;
}

void Http2Connection::release(Http2Stream& stream) {
  if (!stream.closed) return;
  // Refused only for a stream nghttp2 has already forgotten, which points nowhere then.
  (void)nghttp2_session_set_stream_user_data(session_, stream.id, nullptr);
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.get() == &stream; });
  if (it == streams_.end()) return;
  std::swap(*it, streams_.back());
  streams_.pop_back();
}

void Http2Connection::updateIdleTimer() {
  // Without streams for a while, the connection gives back what it holds for traffic (see
  // Session::becameDue); a stream that starts meanwhile keeps it.
  if (openExchanges_ == 0 && !s_.idle) server_.listIdle(s_);
  else if (openExchanges_ > 0) server_.delistIdle(s_);
  s_.idle = openExchanges_ == 0;
  if (headerBlockOpen_) s_.armTimer(options().readHeaderTimeout);
  else if (openExchanges_ == 0) s_.armTimer(sawRequest_ ? options().idleTimeout : options().readHeaderTimeout);
  else s_.disarmTimer();
}

void Http2Connection::startStream(Http2Stream& stream) {
  sawRequest_ = true;
  stream.started = true;
  ++openExchanges_;
  updateIdleTimer();
  // Run once nghttp2 has returned from the read: the exchange submits frames of its own.
  stream.running = true;
  ++runningStreams_;
  pendingStarts_.push_back(&stream);
}

void Http2Connection::startPending() {
  for (Http2Stream* stream : pendingStarts_) {
    asio::co_spawn(executor(), serveStream(*stream), [this, stream](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::Stdlib(fmt::format("http2: panic serving {}: {}", peer_, ex.what()));
        }
        stream->reset(NGHTTP2_INTERNAL_ERROR);
      }
      stream->running = false;
      --runningStreams_;
      release(*stream);
      if (runningStreams_ == 0) streamsDone_.cancel();
    });
  }
  pendingStarts_.clear();
}

bool Http2Connection::buildStreamRequest(Http2Stream& st) {
  http::Request& r = st.request;
  r.version = 20;
  r.tls = true;
  r.remoteAddr = peer_;
  r.host = st.authority;
  if (!st.cookie.empty()) r.header.add("Cookie", st.cookie);
  // CONNECT (no :path) is not proxied.
  if (r.method.empty() || r.target.empty() || r.method == "CONNECT") return false;
  if (!splitTarget(r.target, r)) return false;
  if (st.sawContentLength) {
    // nghttp2 has checked the value and holds the DATA frames to it.
    auto v = r.header.get("Content-Length");
    int64_t length = -1;
    if (std::from_chars(v.data(), v.data() + v.size(), length).ec != std::errc()) return false;
    r.contentLength = length;
  } else {
    r.contentLength = st.endStream ? 0 : -1;
  }
  return true;
}

awaitable<void> Http2Connection::serveStream(Http2Stream& st) {
  if (st.closed) co_return;
  // Whatever the client still sends once the exchange is over is not wanted: its window is
  // given back as the bytes come.
  struct DropBody {
    Http2Stream& st;
    ~DropBody() {
      if (st.closed || st.bodyDone()) return;
      st.discardBody = true;
      st.connection.check(
          nghttp2_session_consume_stream(st.connection.session(), st.id, st.inbox.size() - st.inboxRead));
      st.inbox.clear();
      st.inboxRead = 0;
      st.connection.kick();
    }
  } dropBody{st};
  if (!co_await answerStream(st)) co_return;  // reset: nothing more to send
  // The exchange lasts until the answer is out: a client that stops taking it (a window
  // left shut) loses the stream after the idle timeout. Most answers are out once the
  // writer has had its turn, which costs no timer.
  co_await asio::post(executor(), asio::use_awaitable);
  while (!st.closed) {
    if (nghttp2_session_get_stream_local_close(session_, st.id) == 1 && !st.endStream) {
      // Answered while the client is still sending: it is told to stop.
      st.reset(NGHTTP2_NO_ERROR);
      break;
    }
    if (!co_await st.answerMoved.wait(st.stallLimit())) {
      st.reset(NGHTTP2_CANCEL);
      break;
    }
  }
}

awaitable<void> Http2Stream::refuse(int code, std::string_view text) {
  writer.header().set("Content-Type", "text/plain; charset=utf-8");
  writer.writeHeader(code);
  http::writeLocalBody(writer, text);
  writer.finishLocal();
  co_return;
}

awaitable<bool> Http2Connection::answerStream(Http2Stream& st) {
  if (st.headerTooLarge) {
    co_await st.refuse(431, "431 Request Header Fields Too Large");
    co_return true;
  }
  if (!buildStreamRequest(st)) {
    co_await st.refuse(400, "400 Bad Request");
    co_return true;
  }
  st.expectContinue = beast::iequals(st.request.header.get("Expect"), "100-continue");
  const Served served = co_await serveExchange(st, st.writer, handler_, peer_);
  switch (served) {
    case Served::answered:
    case Served::refused: co_return true;
    case Served::clientFailed: co_return false;
    case Served::cut:
      st.reset(NGHTTP2_INTERNAL_ERROR);  // aborted mid-answer: the client can only be cut off
      co_return false;
  }
  co_return false;
}

awaitable<void> Http2Connection::writeLoop() {
  const bool finished = co_await writeFrames(session_, s_.stream, writeSignal_, dead_);
  dead_ = true;
  writerDone_ = true;
  if (finished) {
    // Everything is sent (the GOAWAY last): the client may still have frames in flight, and
    // closing on unread bytes would reset the connection under the last answer. The
    // sending side ends now; the reader ends at the client's close or the linger limit.
    error_code ignored;
    s_.stream.lowest().shutdown(tcp::socket::shutdown_send, ignored);
    s_.armTimer(kLingerAfterGoaway);
  } else {
    s_.stream.close();  // ends the reader
  }
}

void Http2Connection::shutdown() {
  if (goawaySent_ || !session_) return;
  goawaySent_ = true;
  check(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                      NGHTTP2_NO_ERROR, nullptr, 0));
  kick();
}

void Http2Connection::abort() {
  for (auto& stream : streams_)
    if (stream->running) stream->cancel();
}

awaitable<void> Http2Connection::run() {
  session_ = newSession(*this, true, kResetBurst, kResetRate);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options().maxHeaderBytes)},
  };
  // Refused only when out of memory.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    s_.stream.close();
    co_return;
  }

  s_.http2 = this;
  if (s_.closing || server_.draining()) shutdown();
  updateIdleTimer();
  // The reader and the writer end together (each ends the other); the streams, which point
  // into this connection, are waited for below whichever way the two ended.
  std::exception_ptr failure;
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (readLoop() && writeLoop());
  } catch (...) {
    failure = std::current_exception();
    s_.stream.close();
    dead_ = true;
  }
  for (Http2Stream* stream : pendingStarts_) {  // never started
    stream->running = false;
    --runningStreams_;
  }
  pendingStarts_.clear();
  for (auto& stream : streams_) {
    stream->closed = true;
    if (stream->running) stream->cancel();
  }
  while (runningStreams_ > 0) {
    streamsDone_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await streamsDone_.async_wait(kTuple);
  }
  s_.http2 = nullptr;
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> Http2Connection::readLoop() {
  co_await readFrames(session_, s_.stream, dead_, [this] {
    startPending();
    kick();
  });
  // A writer blocked on a client that reads nothing (what the flood guards stop) ends too.
  if (!writerDone_) s_.stream.close();
  dead_ = true;
  kick();
}

awaitable<void> ServerImpl::serveHttp2(Session& s) {
  Http2Connection connection(*this, s, handler_, s.peer);
  co_await connection.run();
}

}  // namespace velquor::engine
