/*
 * Runs requests as streams of one nghttp2 session per upstream connection. An exchange submits its
 * head, queues body bytes on its stream object and wakes the writer loop, where nghttp2 frames
 * them. The reader loop drives the callbacks, which store heads, body bytes and trailers in that
 * same object and wake the waiting forward. State is set before the wake-up, so a woken waiter
 * rechecks its conditions and finds the change. Nothing moves until start has spawned both loops,
 * and the end of either loop fails the connection along with its open streams.
 */
#include "engine/http2_client.h"
#include "engine/forward.h"
#include "engine/loop_failure.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velquor::engine {
namespace {

// What the upstream may send on one stream before the client has taken it.
constexpr int32_t kStreamWindow = 256 * 1024;
// Sixteen times the stream window: 16 streams could each have 256 KiB unread before their sum
// reached 4 MiB.
constexpr int32_t kConnectionWindow = 4 * 1024 * 1024;
// Request body bytes queued towards the upstream before the forward waits for its window.
constexpr std::size_t kOutboxHighWater = 64 * 1024;
// The upstream's response head is held to the same bound as a client's request head.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr int kMaxInterimResponses = 16;

// Null once the stream has been detached, or for an id nghttp2 no longer knows; the callbacks then
// have nowhere to deliver to.
Http2UpstreamStream* streamOf(nghttp2_session* session, int32_t id) {
  return static_cast<Http2UpstreamStream*>(nghttp2_session_get_stream_user_data(session, id));
}

// Called by nghttp2 when it can frame body bytes for the stream. Bytes taken here shrink the
// queue, so a sendBody held at the high-water mark is woken to look again; a deferral or a bare
// end of body frees no room and wakes nobody.
ssize_t readRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
  auto& st = *static_cast<Http2UpstreamStream*>(source->ptr);
  const ssize_t n = st.body.take(buf, length, flags);
  if (n > 0) st.bodyMoved.notify();
  return n;
}

// Besides the framing fields: Host becomes :authority, and TE is added only as "trailers".
bool leftOutOfRequestHead(std::string_view n) { return replacedByHttp2Framing(n) || n == "Host" || n == "Te"; }

}  // namespace

// ---------------------------------------------------------------------------------------

Http2UpstreamStream::Http2UpstreamStream(Http2Upstream& c, const asio::any_io_executor& executor,
                                         http::HeaderMap& responseHeader, http::HeaderMap& t)
    : connection(c), answerArrived(executor), bodyMoved(executor), header(responseHeader), trailers(t) {}

// The connection keeps raw pointers to this object, in its list and as nghttp2's user data, so it
// must detach before the memory goes.
Http2UpstreamStream::~Http2UpstreamStream() { connection.detach(*this); }

// Marks the stream closed at once instead of waiting for nghttp2 to report it, so pending waits
// end and a later detach does not submit a second reset.
void Http2UpstreamStream::cancel() {
  if (!closed && id > 0) {
    connection.check(nghttp2_submit_rst_stream(connection.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL));
    connection.kick();
  }
  closed = true;
  wakeUp();
}

// ---------------------------------------------------------------------------------------

Http2Upstream::Http2Upstream(std::unique_ptr<UpstreamConn> conn, std::chrono::seconds idleTimeout)
    : conn_(std::move(conn)),
      idleTimeout_(idleTimeout),
      writeSignal_(conn_->stream.get_executor()),
      idleTimer_(conn_->stream.get_executor()) {
  session_ = newSession(*this, false);
  // Only the stream window is a setting in HTTP/2. The connection's window is enlarged separately,
  // by the call on stream id 0 below.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeadBytes)},
  };
  // Refused only when out of memory: the connection is then marked failed and never used.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0)
    dead_ = true;
}

Http2Upstream::~Http2Upstream() {
  if (session_) nghttp2_session_del(session_);
}

void Http2Upstream::start() {
  auto ex = conn_->stream.get_executor();
  // Each loop holds the connection; one that throws fails the connection, which ends the other.
  asio::co_spawn(ex, run(shared_from_this(), false),
                 onLoopFailure("http2 upstream reader", [self = shared_from_this()] { self->close(); }));
  asio::co_spawn(ex, run(shared_from_this(), true),
                 onLoopFailure("http2 upstream writer", [self = shared_from_this()] { self->close(); }));
  updateIdle();
}

// Besides the upstream's stream limit this bounds the ids, which are never reused on a connection.
// Client ids are odd and must stay below 2^31; stopping at 2^30 still allows about 536 million
// requests before a new connection is needed.
bool Http2Upstream::usable() const {
  if (dead_ || goaway_) return false;
  const uint32_t limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return active_ < limit && nghttp2_session_get_next_stream_id(session_) < (1u << 30);
}

bool Http2Upstream::submit(Http2UpstreamStream& stream, const std::vector<nghttp2_nv>& head, bool withBody) {
  if (!usable()) return false;
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = readRequestBody;
  // The stream pointer is passed twice: as the body's source, and as the user data by which the
  // callbacks find it. The call only queues the head; the kick below lets the writer send it.
  int32_t id = nghttp2_submit_request(session_, nullptr, head.data(), head.size(), withBody ? &body : nullptr, &stream);
  if (id < 0) return false;
  stream.id = id;
  streams_.push_back(&stream);
  // Counts down in onStreamClose, not in detach, so a cancelled stream occupies its slot until
  // nghttp2 has closed it.
  ++active_;
  updateIdle();
  kick();
  return true;
}

void Http2Upstream::resume(Http2UpstreamStream& stream) {
  if (stream.closed) return;
  // Refused harmlessly when the data is not deferred: the next read of the queue finds it.
  check(nghttp2_session_resume_data(session_, stream.id));
  kick();
}

// Returns credit for the stream's own window only, since onDataChunk has already returned the
// connection's. A client that takes nothing thus stops its upstream stream after 256 KiB.
void Http2Upstream::consumed(Http2UpstreamStream& stream, std::size_t n) {
  if (stream.closed || dead_) return;
  check(nghttp2_session_consume_stream(session_, stream.id, n));
  kick();
}

// Cuts the links between connection and stream. An id that is not positive means never submitted
// or already detached, so a repeated call does nothing.
void Http2Upstream::detach(Http2UpstreamStream& stream) {
  if (stream.id <= 0) return;
  std::erase(streams_, &stream);
  if (!stream.closed) {
    check(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL));
    kick();
  }
  // Refused only for a stream nghttp2 has already forgotten, which points nowhere then.
  (void)nghttp2_session_set_stream_user_data(session_, stream.id, nullptr);
  stream.id = -1;
}

// Interim heads, the final head and trailers each arrive as their own header block, so the fields,
// status and size start afresh for each one.
int Http2Upstream::onBeginHeaders(const nghttp2_frame* frame) {
  if (auto* st = streamOf(session_, frame->hd.stream_id)) {
    st->block.clear();
    st->blockStatus = 0;
    st->blockBytes = 0;
  }
  return 0;
}

int Http2Upstream::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  auto* st = streamOf(session_, frame->hd.stream_id);
  if (!st) return 0;
  // Each field counts 32 bytes beyond its text, as HTTP/2 measures header lists: ":status" with
  // "200" makes 7 + 3 + 32 = 42. Many tiny fields therefore reach the bound too.
  st->blockBytes += name.size() + value.size() + 32;
  if (st->blockBytes > kMaxHeadBytes) {
    st->headTooLarge = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (name == ":status") {
    std::from_chars(value.data(), value.data() + value.size(), st->blockStatus);
    return 0;
  }
  // Other pseudo-header fields are dropped after being counted, so none of them reaches the client
  // as an ordinary header.
  if (!name.empty() && name.front() == ':') return 0;
  st->block.add(name, value);
  return 0;
}

int Http2Upstream::onFrameRecv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    goaway_ = true;  // no new streams; running ones up to its last id finish
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* st = streamOf(session_, frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    // The first status outside 1xx is the final head, and a header block after it holds the
    // trailers. With 103, 200 and then a block without a status, the three go to interims, header
    // and trailers in turn.
    if (st->status == 0) {
      if (st->blockStatus >= 100 && st->blockStatus < 200) {
        if (st->interims.size() <= static_cast<std::size_t>(kMaxInterimResponses))
          st->interims.push_back({st->blockStatus, std::move(st->block)});
      } else {
        st->status = st->blockStatus;
        st->header = std::move(st->block);
      }
    } else {
      st->trailers = std::move(st->block);
    }
    st->block.clear();
  }
  // Set after the block is stored, so whoever sees the end of the stream also finds its head or
  // trailers in place.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->endStream = true;
  st->wakeUp();
  return 0;
}

int Http2Upstream::onDataChunk(int32_t streamId, const uint8_t* data, std::size_t len) {
  // Connection credit goes back on arrival, whether or not the client has read the bytes;
  // otherwise one slow client would use up the window shared by the other streams.
  if (nghttp2Fatal(nghttp2_session_consume_connection(session_, len))) return NGHTTP2_ERR_CALLBACK_FAILURE;
  auto* st = streamOf(session_, streamId);
  if (!st) {
    // With no reader left, nobody will call consumed for these bytes, so their stream credit is
    // returned here.
    if (nghttp2Fatal(nghttp2_session_consume_stream(session_, streamId, len))) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  st->inbox.append(reinterpret_cast<const char*>(data), len);
  st->wakeUp();
  return 0;
}

// The count and the idle timer are updated before the lookup, because a detached stream still held
// a slot.
int Http2Upstream::onStreamClose(int32_t streamId, uint32_t errorCode) {
  if (active_ > 0) --active_;
  updateIdle();
  auto* st = streamOf(session_, streamId);
  if (!st) return 0;
  st->closed = true;
  st->closeError = errorCode;
  // Refused, or beyond the last stream a GOAWAY let through: the upstream did nothing.
  st->refused = errorCode == NGHTTP2_REFUSED_STREAM;
  st->wakeUp();
  return 0;
}

// Called whenever the stream count changes. Setting a new expiry cancels the earlier wait, whose
// handler then gets an error and returns.
void Http2Upstream::updateIdle() {
  if (active_ > 0 || dead_) {
    idleTimer_.cancel();
    return;
  }
  idleTimer_.expires_after(idleTimeout_);
  // A weak pointer, so that a pending idle timer does not keep the connection alive.
  idleTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->active_ > 0 || self->dead_) return;
    // Set before the GOAWAY is queued, so no request is placed on a connection that is about to
    // end.
    self->goaway_ = true;
    // Without its GOAWAY the idle connection is simply closed.
    if (nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR) != 0) self->fail();
    self->kick();
  });
}

void Http2Upstream::check(int result) {
  if (nghttp2Fatal(result)) fail();
}

// May be reached from both loops, from check and from close. Setting dead_ first makes later calls
// return at once, and the kick lets a sleeping writer notice the flag.
void Http2Upstream::fail() {
  if (dead_) return;
  dead_ = true;
  conn_->stream.close();
  kick();
  idleTimer_.cancel();
  // Every stream still open fails; none of them gets more from this connection.
  for (auto* st : streams_) {
    if (st->closed) continue;
    st->closed = true;
    st->closeError = NGHTTP2_INTERNAL_ERROR;
    st->wakeUp();
  }
}

awaitable<void> Http2Upstream::run(std::shared_ptr<Http2Upstream> self, bool writer) {
  // Either way the loops end, the connection is done: a session that finished (GOAWAY sent
  // after the idle time) and a broken one alike.
  if (writer) (void)co_await writeFrames(session_, conn_->stream, writeSignal_, dead_);
  else co_await readFrames(session_, conn_->stream, dead_, [this] { kick(); });
  fail();
}

// ---------------------------------------------------------------------------------------
// The forward

namespace {

// The block copies each text, so the local path and the temporary length string may go away before
// build is called. Ordinary names are lowered, as HTTP/2 requires.
void buildRequestHead(const ClientSide& client, HeaderBlock& head) {
  const http::Request& in = client.request;
  const http::OutboundRequest& out = client.forward.out;
  std::string path;
  appendRequestUri(out, path);
  head.add(":method", in.method);
  head.add(":scheme", out.scheme.empty() ? std::string_view("https") : std::string_view(out.scheme));
  head.add(":authority", out.hostHeader.empty() ? out.host : out.hostHeader);
  head.add(":path", path);
  for (const auto& f : out.header.fields())
    if (!leftOutOfRequestHead(f.name)) head.add(f.name, f.value, true);
  if (client.trailersAsked) head.add("te", "trailers");
  // A length of 0 is sent only if the client stated it: "Content-Length: 0" is passed on, while a
  // request without the field gets none. A negative length is left out.
  if (in.contentLength >= 0 && (in.contentLength > 0 || in.header.has("Content-Length")))
    head.add("content-length", std::to_string(in.contentLength));
}

}  // namespace

Http2UpstreamExchange::Http2UpstreamExchange(ClientSide& client, std::shared_ptr<Http2Upstream> upstream)
    : client_(client),
      upstream_(std::move(upstream)),
      stream_(*upstream_, client.executor(), client.forward.responseHeader, client.forward.responseTrailers) {}

awaitable<base::Status> Http2UpstreamExchange::start(bool withBody) {
  HeaderBlock head;
  buildRequestHead(client_, head);
  if (!upstream_->submit(stream_, head.build(), withBody)) {
    // Makes unprocessed() true: nothing was sent for this request.
    submitFailed_ = true;
    co_return base::fail("http2: connection to the upstream is closing");
  }
  co_return base::Status();
}

// Queues first and waits afterwards, so the queue may exceed the mark by one piece: 60 KiB pending
// plus 10 KiB gives 70, and the call returns once less than 64 KiB is left, the stream closes or
// the body is stopped.
awaitable<error_code> Http2UpstreamExchange::sendBody(std::string_view data) {
  if (stream_.closed) co_return asio::error::connection_reset;
  stream_.body.bytes.append(data);
  upstream_->resume(stream_);
  while (stream_.body.pending() >= kOutboxHighWater && !stream_.closed && !bodyStopped_)
    co_await stream_.bodyMoved.wait();
  co_return stream_.closed ? error_code(asio::error::connection_reset) : error_code{};
}

awaitable<error_code> Http2UpstreamExchange::endBody() {
  if (stream_.closed) co_return asio::error::connection_reset;
  stream_.body.ended = true;
  upstream_->resume(stream_);
  co_return error_code{};
}

// Looks at what has arrived before looking at closed, so a head received just before the stream
// ended is still delivered. Interim heads come out first, one per call.
awaitable<base::Result<UpstreamHead>> Http2UpstreamExchange::readHead() {
  for (;;) {
    if (interimsRead_ < stream_.interims.size()) {
      const auto& interim = stream_.interims[interimsRead_++];
      co_return UpstreamHead{interim.status, &interim.fields, std::nullopt, false};
    }
    if (stream_.status != 0) {
      UpstreamHead head;
      head.status = stream_.status;
      if (auto cl = stream_.header.get("Content-Length"); !cl.empty()) {
        uint64_t v = 0;
        if (std::from_chars(cl.data(), cl.data() + cl.size(), v).ec == std::errc()) head.contentLength = v;
      }
      // True only if nothing follows the head: no body bytes waiting and no trailers to pass on.
      head.complete = stream_.endStream && stream_.inbox.empty() && stream_.trailers.empty();
      co_return head;
    }
    if (stream_.closed) {
      if (stream_.headTooLarge) co_return base::fail("http2: response header list too large");
      co_return base::fail("http2: stream closed before the response: error " + std::to_string(stream_.closeError));
    }
    co_await stream_.answerArrived.wait();
  }
}

// Buffered bytes come first, then the end, then a broken stream, so data that arrived before a
// reset is not lost. Success with got at 0 means the body has ended.
awaitable<error_code> Http2UpstreamExchange::readBody(char* data, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    if (stream_.inboxRead < stream_.inbox.size()) {
      const std::size_t n = std::min(size, stream_.inbox.size() - stream_.inboxRead);
      std::memcpy(data, stream_.inbox.data() + stream_.inboxRead, n);
      stream_.inboxRead += n;
      // The buffer is reset only when fully read; until then inboxRead moves forward and no bytes
      // are shifted.
      if (stream_.inboxRead == stream_.inbox.size()) {
        stream_.inbox.clear();
        stream_.inboxRead = 0;
      }
      got = n;
      co_return error_code{};
    }
    if (stream_.endStream) co_return error_code{};
    // The upstream broke off mid-body.
    if (stream_.closed) co_return error_code(asio::error::connection_reset);
    co_await stream_.answerArrived.wait();
  }
}

}  // namespace velquor::engine
