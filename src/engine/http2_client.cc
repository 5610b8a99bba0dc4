#include "engine/http2_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velquor::engine {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What the upstream may send on one stream before the client has taken it.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 4 * 1024 * 1024;
// Request body bytes queued towards the upstream before the forward waits for its window.
constexpr std::size_t kOutboxHighWater = 64 * 1024;
// The upstream's response head is held to the same bound as a client's request head.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr int kMaxInterimResponses = 16;

Http2UpstreamStream* streamOf(nghttp2_session* session, int32_t id) {
  return static_cast<Http2UpstreamStream*>(nghttp2_session_get_stream_user_data(session, id));
}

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

Http2UpstreamStream::~Http2UpstreamStream() { connection.detach(*this); }

void Http2UpstreamStream::cancel() {
  if (!closed && id > 0) {
    nghttp2_submit_rst_stream(connection.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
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
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeadBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Http2Upstream::~Http2Upstream() {
  if (session_) nghttp2_session_del(session_);
}

void Http2Upstream::start() {
  auto ex = conn_->stream.get_executor();
  asio::co_spawn(ex, run(shared_from_this(), false), asio::detached);
  asio::co_spawn(ex, run(shared_from_this(), true), asio::detached);
  updateIdle();
}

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
  int32_t id = nghttp2_submit_request(session_, nullptr, head.data(), head.size(), withBody ? &body : nullptr, &stream);
  if (id < 0) return false;
  stream.id = id;
  streams_.push_back(&stream);
  ++active_;
  updateIdle();
  kick();
  return true;
}

void Http2Upstream::resume(Http2UpstreamStream& stream) {
  if (stream.closed) return;
  nghttp2_session_resume_data(session_, stream.id);
  kick();
}

void Http2Upstream::consumed(Http2UpstreamStream& stream, std::size_t n) {
  if (stream.closed || dead_) return;
  nghttp2_session_consume_stream(session_, stream.id, n);
  kick();
}

void Http2Upstream::detach(Http2UpstreamStream& stream) {
  if (stream.id <= 0) return;
  std::erase(streams_, &stream);
  if (!stream.closed) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
    kick();
  }
  nghttp2_session_set_stream_user_data(session_, stream.id, nullptr);
  stream.id = -1;
}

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
  st->blockBytes += name.size() + value.size() + 32;
  if (st->blockBytes > kMaxHeadBytes) {
    st->headTooLarge = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  if (name == ":status") {
    std::from_chars(value.data(), value.data() + value.size(), st->blockStatus);
    return 0;
  }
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
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->endStream = true;
  st->wakeUp();
  return 0;
}

int Http2Upstream::onDataChunk(int32_t streamId, const uint8_t* data, std::size_t len) {
  nghttp2_session_consume_connection(session_, len);
  auto* st = streamOf(session_, streamId);
  if (!st) {
    nghttp2_session_consume_stream(session_, streamId, len);
    return 0;
  }
  st->inbox.append(reinterpret_cast<const char*>(data), len);
  st->wakeUp();
  return 0;
}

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

void Http2Upstream::updateIdle() {
  if (active_ > 0 || dead_) {
    idleTimer_.cancel();
    return;
  }
  idleTimer_.expires_after(idleTimeout_);
  idleTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->active_ > 0 || self->dead_) return;
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->goaway_ = true;
    self->kick();
  });
}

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
  if (writer) (void)co_await writeFrames(session_, conn_->stream, writeSignal_, dead_);
  else co_await readFrames(session_, conn_->stream, dead_, [this] {
    kick();
    return active_ == 0;
  });
  fail();
}

// ---------------------------------------------------------------------------------------
// The forward

namespace {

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
  if (in.contentLength >= 0 && (in.contentLength > 0 || in.header.has("Content-Length")))
    head.add("content-length", std::to_string(in.contentLength));
}

// What the forward and its body relay share.
struct Relay {
  bool bodySent = false;
  bool done = false;
  bool stop = false;  // the forward needs no more of the body
  error_code clientError;
};

// Streams the client's request body to the upstream stream until it ends, the stream
// closes or the forward stops it.
awaitable<void> relayBody(ClientSide& client, Http2UpstreamStream& st, Relay& relay) {
  struct Done {
    Relay& relay;
    Http2UpstreamStream& st;
    ~Done() {
      relay.done = true;
      st.answerArrived.notify();  // a forward waiting for the head learns of the body's end
    }
  } done{relay, st};
  RelayBuffer chunk;
  while (!client.bodyDone() && !st.closed && !relay.stop) {
    std::size_t got = 0;
    if (auto ec = co_await client.readBody(chunk.data(), chunk.size(), got)) {
      if (!relay.stop) relay.clientError = ec;
      co_return;
    }
    if (got == 0 || relay.stop) continue;
    relay.bodySent = true;
    st.body.bytes.append(chunk.data(), got);
    st.connection.resume(st);
    while (st.body.pending() >= kOutboxHighWater && !st.closed && !relay.stop) co_await st.bodyMoved.wait();
  }
  if (!relay.stop) {
    st.body.ended = true;
    st.connection.resume(st);
  }
}

// How the answer side of a forward ended.
enum class Answer {
  relayed,  // head and body passed on
  cut,      // broken off after the head had gone out: the client can only be cut off
  none,     // no final head arrived
};

// Passes the upstream's answer on: interim heads as they come, then the final head and the
// body. Whichever way it ends, the body relay is told to stop, so that the two end together.
awaitable<Answer> relayAnswer(ClientSide& client, Http2Upstream& upstream, Http2UpstreamStream& st,
                              http::ResponseWriter& w, Relay& relay) {
  struct StopRelay {
    ClientSide& client;
    Http2UpstreamStream& st;
    Relay& relay;
    ~StopRelay() {
      if (relay.done || relay.stop) return;
      relay.stop = true;
      client.stopBodyRead();
      st.wakeUp();
    }
  } stopRelay{client, st, relay};
  http::Request& in = client.request;
  const error_code& clientError = relay.clientError;

  // An HTTP/1.1 client whose request is all sent is watched for going away.
  std::optional<ClientWatch> watch;
  std::size_t interimsSent = 0;
  while (st.status == 0 && !st.closed && !clientError) {
    if (auto* h1 = client.http1(); h1 && relay.done && !watch) {
      watch.emplace(*h1);
      watch->enlist();
    }
    while (interimsSent < st.interims.size()) {
      auto& interim = st.interims[interimsSent++];
      if (interim.status == 100) continue;
      queueInterimResponse(w, interim.fields, interim.status);
      if (auto fec = co_await client.flushResponse()) in.canceled = true;
    }
    if (st.status == 0 && !st.closed && !clientError && !in.canceled) co_await st.answerArrived.wait();
    if (in.canceled) break;
  }
  if (watch) {
    co_await watch->stop();
    if (watch->clientGone()) in.canceled = true;
  }
  if (st.status == 0) co_return Answer::none;

  std::optional<uint64_t> length;
  if (auto cl = st.header.get("Content-Length"); !cl.empty()) {
    uint64_t v = 0;
    if (std::from_chars(cl.data(), cl.data() + cl.size(), v).ec == std::errc()) length = v;
  }
  passResponseHead(client, w, st.status, length, st.endStream && st.inbox.empty() && st.trailers.empty());
  if (auto fec = co_await client.flushResponse()) co_return Answer::cut;

  RelayBuffer chunk;
  for (;;) {
    if (st.inboxRead < st.inbox.size()) {
      const std::size_t n = std::min(chunk.size(), st.inbox.size() - st.inboxRead);
      std::memcpy(chunk.data(), st.inbox.data() + st.inboxRead, n);
      st.inboxRead += n;
      if (st.inboxRead == st.inbox.size()) {
        st.inbox.clear();
        st.inboxRead = 0;
      }
      w.write(std::string_view(chunk.data(), n));
      if (auto fec = co_await client.flushResponse()) co_return Answer::cut;
      upstream.consumed(st, n);
      continue;
    }
    if (st.endStream) break;
    // The upstream broke off mid-body: the client cannot be told, only cut off.
    if (st.closed || in.canceled) co_return Answer::cut;
    co_await st.answerArrived.wait();
  }
  client.finishResponse(forwardableTrailers(st.trailers));
  co_return Answer::relayed;
}

}  // namespace

awaitable<bool> forwardOverHttp2(ClientSide& client, Http2Upstream& upstream, http::ResponseWriter& w,
                                 Http2ForwardFailure& failure) {
  http::Request& in = client.request;
  Http2UpstreamStream st(upstream, client.executor(), client.forward.responseHeader, client.forward.responseTrailers);
  HeaderBlock head;
  buildRequestHead(client, head);
  const bool withBody = !client.bodyDone();
  if (withBody) client.resumeBodyRead();  // a retried attempt reads again what is left
  if (!upstream.submit(st, head.build(), withBody)) {
    failure = {"http2: connection to the upstream is closing", true};
    co_return true;
  }
  client.upstreamStream = &st;
  struct Unlink {
    ClientSide& c;
    ~Unlink() { c.upstreamStream = nullptr; }
  } unlink{client};

  // The body goes up while the answer comes down; both have ended when this returns, also
  // when one of them throws (the other is then cancelled).
  Relay relay;
  relay.done = !withBody;
  Answer answer;
  if (withBody) {
    if (client.expectContinue) {
      client.expectContinue = false;
      co_await client.sendContinue();
    }
    using namespace asio::experimental::awaitable_operators;
    answer = co_await (relayAnswer(client, upstream, st, w, relay) && relayBody(client, st, relay));
  } else {
    answer = co_await relayAnswer(client, upstream, st, w, relay);
  }
  if (answer == Answer::relayed) co_return true;
  if (answer == Answer::cut) co_return false;

  if (relay.clientError) {
    failure.clientError = true;
    failure.malformedRequest = isProtocolError(relay.clientError);
    if (!failure.malformedRequest) in.canceled = true;
    failure.message = "reading request body: " + relay.clientError.message();
  } else if (in.canceled) {
    failure.message = "context canceled";
  } else if (st.headTooLarge) {
    failure.message = "http2: response header list too large";
  } else if (st.interims.size() > static_cast<std::size_t>(kMaxInterimResponses)) {
    failure.message = "read response: too many interim responses";
  } else {
    failure.message = "http2: stream closed before the response: error " + std::to_string(st.closeError);
    failure.retryable = st.refused && !relay.bodySent;
  }
  co_return true;
}

}  // namespace velquor::engine
