// The client's side of an exchange, over HTTP/1.1 or HTTP/2, as the forward sees it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/due_list.h"
#include "engine/engine_internal.h"
#include "engine/engine_writer.h"
#include "engine/message_parser.h"
#include "http/request.h"
#include "http/reverse_proxy.h"

namespace velquor::engine {

// The upstream side of a forward; kept with the exchange state so that its buffers keep
// their capacity from one request to the next.
struct ForwardState {
  http::OutboundRequest out;
  std::string head;
  http::HeaderMap responseHeader;    // filled by `response`
  http::HeaderMap responseTrailers;  // the trailer section of a chunked answer
  std::optional<ResponseParser> response;
};

class Http1Client;
class UpstreamExchange;

// How much of an unread request body is drained after a local reply before giving up on
// keep-alive and closing instead.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

// The client's side of one forward: an HTTP/1.1 connection or an HTTP/2 stream. The forward
// reads the request body and streams the answer through it.
class ClientSide {
 public:
  ClientSide(http::Request& r, ForwardState& f) : request(r), forward(f) {}
  virtual ~ClientSide() = default;

  http::Request& request;
  ForwardState& forward;
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  bool keepAlive = true;        // cleared when the connection cannot be reused
  // The forward's attempt in progress, so that a shutdown past its deadline or a client
  // that goes away can cut it.
  UpstreamExchange* attempt = nullptr;
  bool trailersAsked = false;  // the request said "TE: trailers"; set by the forward
  // How long an HTTP/2 stream may stall (a window left shut, a body that does not come)
  // before it is reset; zero: the server's idle timeout. The route's IdleTimeout sets it.
  std::chrono::steady_clock::duration stallTimeout{};
  // Marks the request cancelled and cuts the upstream exchange.
  void cutUpstream();

  virtual asio::any_io_executor executor() = 0;
  // The whole request body has been read.
  virtual bool bodyDone() const = 0;
  // Reads request body bytes into [data, data + size). `got` may be 0 while framing is read.
  virtual awaitable<error_code> readBody(char* data, std::size_t size, std::size_t& got) = 0;
  // Makes a running readBody return (the upstream answered and needs no more of the body).
  virtual void stopBodyRead() = 0;
  // Undoes stopBodyRead for a new attempt of the forward.
  virtual void resumeBodyRead() {}
  virtual awaitable<error_code> sendContinue() = 0;
  // Answers a request the engine does not take (413, 400) with `text`; the connection
  // (HTTP/1.1) or the stream (HTTP/2) ends after it.
  virtual awaitable<void> refuse(int code, std::string_view text) = 0;
  // Switches the answer to streaming with this framing; called before the final status.
  virtual void beginResponse(EngineWriter::Framing framing, int64_t contentLength) = 0;
  // Sends what the answer has queued; returns once the client can take more.
  virtual awaitable<error_code> flushResponse() = 0;
  // Ends the body; the trailer fields go to clients that accept them.
  virtual void finishResponse(const http::HeaderMap& trailers) = 0;
  // The answer goes out before the request body was all read: the connection cannot serve
  // another request after it (HTTP/1.1 says so in the head).
  virtual void closeAfterAnswer() {}
  // A local answer leaves (some of) the request body unread.
  virtual void answerLeavesBody() {}
  // Whether the client takes trailer fields at the end of a streamed answer.
  virtual bool acceptsTrailers() const = 0;
  // The HTTP/1.1 connection (waiting-client watch, protocol switches); nullptr on HTTP/2.
  virtual Http1Client* http1() { return nullptr; }
};

// An exchange on an HTTP/1.1 connection.
class Http1Client final : public ClientSide {
 public:
  Http1Client(AnyStream& s, ReadBuffer& b, RequestParser& p, http::Request& r, EngineWriter& w, ForwardState& f)
      : ClientSide(r, f), stream(s), buffer(b), parser(p), writer(w) {}

  AnyStream& stream;
  ReadBuffer& buffer;
  RequestParser& parser;
  EngineWriter& writer;

  asio::any_io_executor executor() override { return stream.get_executor(); }
  bool bodyDone() const override { return parser.is_done(); }
  awaitable<error_code> readBody(char* data, std::size_t size, std::size_t& got) override;
  void stopBodyRead() override {
    keepAlive = false;  // the rest of the body stays unread
    error_code ignored;
    stream.lowest().cancel(ignored);
  }
  awaitable<error_code> sendContinue() override;
  awaitable<void> refuse(int code, std::string_view text) override;
  void beginResponse(EngineWriter::Framing framing, int64_t contentLength) override {
    writer.beginStreaming(framing, contentLength);
  }
  awaitable<error_code> flushResponse() override {
    error_code ec;
    if (writer.flushNow(stream, ec)) co_return ec;
    co_return co_await writer.flush(stream);
  }
  void finishResponse(const http::HeaderMap& trailers) override {
    writer.finishBody(trailersAsked ? &trailers : nullptr);
  }
  bool acceptsTrailers() const override { return trailersAsked; }
  void closeAfterAnswer() override {
    keepAlive = false;
    writer.requestClose();
  }
  // A short rest is drained after the answer so that the connection serves the next
  // request. A client waiting for "100 Continue" never sends its body, and a declared body
  // longer than a drain takes is not kept for: the connection closes, and the head says so
  // (what still comes is dropped, see ServerImpl::lingerClose).
  void answerLeavesBody() override {
    if (expectContinue || request.contentLength > static_cast<int64_t>(kMaxDrainBytes)) closeAfterAnswer();
  }
  Http1Client* http1() override { return this; }
};

// Watches an HTTP/1.1 client while the upstream works on its request, so that a client
// that goes away cancels the upstream exchange. Bytes the client sends meanwhile (a
// pipelined request) stay in the socket for the next request.
//
// Watching costs a system call, so an exchange is only watched once it has waited for its
// upstream for a while: a quick answer finds out by itself whether the client is still
// there when it is written.
class ClientWatch final : public DueListEntry {
 public:
  explicit ClientWatch(Http1Client& client) : client_(client), signal_(client.stream.get_executor()) {}
  // A watch still running (its owner unwound without stop()) is disowned: its wait ends
  // without touching it.
  ~ClientWatch() {
    if (alive_) *alive_ = false;
    delist();
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching after the grace period.
  void enlist();
  // Stops watching; waits until a running watch has ended. Call before destruction.
  awaitable<void> stop() {
    delist();
    if (!active_) co_return;
    error_code ignored;
    client_.stream.lowest().cancel(ignored);
    while (active_) co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool clientGone() const { return gone_; }
  // Waits for the client's socket now (the grace period is over).
  void start();
  void becameDue() override { start(); }

 private:
  void delist();
  // Readable with nothing to read (end of stream) or in error: the client went away. Bytes
  // waiting (a pipelined request) mean it is still there.
  bool peerClosed();

  Http1Client& client_;
  asio::steady_timer signal_;
  std::shared_ptr<bool> alive_;  // made when the watch first starts
  bool active_ = false;
  bool gone_ = false;
};

}  // namespace velquor::engine
