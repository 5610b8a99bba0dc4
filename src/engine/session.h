// Engine-internal pieces shared by the listener and the proxy exchange.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/client_writer.h"
#include "engine/engine_internal.h"
#include "engine/message_parser.h"
#include "http/request.h"
#include "http/reverse_proxy.h"
#include "http/response_writer.h"

namespace velquor::engine {

struct UpstreamConn;

// Size of the buffers that carry body bytes from one side to the other.
inline constexpr std::size_t kRelayChunk = 32 * 1024;

// Reusable relay buffers, one free list per worker thread.
class RelayBuffer {
 public:
  RelayBuffer();
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  char* data() { return data_; }
  static constexpr std::size_t size() { return kRelayChunk; }

 private:
  char* data_;
};

// The HTTP/1.1 writer of one exchange. A local answer goes out with a Content-Length once
// the handler is done; a proxied answer's head is serialised when the final status is
// written and its body writes are queued without copying until flush().
class EngineWriter final : public ClientWriter {
 public:
  enum class Framing { ContentLength, Chunked, CloseDelimited, NoBody, Upgrade };

  EngineWriter() : ClientWriter(header_) {}
  void reset(unsigned clientVersion, bool headRequest);

  // Switches to streaming mode with the given framing (called before the final status).
  void beginStreaming(Framing framing, int64_t contentLength);
  // Queues the end of a chunked body, with `trailers` when given and not empty.
  void finishBody(const http::HeaderMap* trailers = nullptr);
  bool hasPending() const { return !pieces_.empty(); }
  awaitable<error_code> flush(AnyStream& stream);
  // What flush() would send now (for tests).
  std::string pendingBytes() const;

  bool wantsClose() const { return close_; }
  void requestClose() { close_ = true; }

 private:
  void sendInterim(int code) override;
  void sendHead(int code) override;
  void sendBody(std::string_view data) override;
  std::string& localBody() override { return body_; }
  void sendLocal(int code) override;
  void serializeHead(int code, bool informational);

  http::HeaderMap header_;
  unsigned version_ = 11;
  bool headRequest_ = false;
  bool close_ = false;
  Framing framing_ = Framing::ContentLength;
  std::string body_;                   // local mode
  // What flush() sends, in order: spans of `frames_` (heads, chunk sizes) or of caller
  // memory (body bytes, valid until the flush).
  struct Piece {
    const char* external;  // nullptr: `offset` into frames_
    std::size_t offset;
    std::size_t size;
  };
  void queueFrame(std::string_view text);
  void queueExternal(const void* data, std::size_t size) { pieces_.push_back({static_cast<const char*>(data), 0, size}); }
  std::string frames_;
  std::vector<Piece> pieces_;
  std::vector<asio::const_buffer> gather_;
};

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
  awaitable<error_code> flushResponse() override { return writer.flush(stream); }
  void finishResponse(const http::HeaderMap& trailers) override {
    writer.finishBody(trailersAsked ? &trailers : nullptr);
  }
  bool acceptsTrailers() const override { return trailersAsked; }
  void closeAfterAnswer() override {
    keepAlive = false;
    writer.requestClose();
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
class ClientWatch {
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

  // Intrusive links of the per-worker list of waiting exchanges.
  ClientWatch* prev = nullptr;
  ClientWatch* next = nullptr;
  std::chrono::steady_clock::time_point since{};
  bool listed = false;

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

// Pieces of the forward shared by the HTTP/1.1 and HTTP/2 upstream sides.
// Appends the request-target of `out`: its escaped path and query.
void appendRequestUri(const http::OutboundRequest& out, std::string& target);
// Whether the client's request asks for trailers ("TE: trailers").
bool askedForTrailers(const http::Request& in);
// Removes the trailer fields that must not be passed on; returns `trailers`.
const http::HeaderMap& forwardableTrailers(http::HeaderMap& trailers);
// Passes an interim answer such as 103 on with its own fields.
void queueInterimResponse(http::ResponseWriter& w, const http::HeaderMap& fields, int code);
// Passes the final head on: the upstream's fields (moved out of client.forward.responseHeader)
// without hop-by-hop ones, with the framing the client's protocol allows. Returns that framing.
// `complete`: the upstream's message ended with its head (an HTTP/2 client then gets one
// HEADERS frame, as gRPC's trailers-only answers need).
EngineWriter::Framing passResponseHead(ClientSide& client, http::ResponseWriter& w, int code,
                                       std::optional<uint64_t> contentLength, bool complete = false);
// A parse or framing error, as opposed to a failed connection or a peer that went away.
bool isProtocolError(const error_code& ec);

// Fills client.forward.out from the client's request through the proxy's rewrite; true
// when the request asks for a protocol switch.
bool prepareOutbound(ClientSide& client, const http::ReverseProxy& proxy);
// Relays a switched protocol (WebSocket and the like) until either side closes.
awaitable<void> tunnel(Http1Client& client, UpstreamConn& up);

// Runs one forward: request to the upstream, answer back to the client. Returns false when
// the exchange was aborted after the response had begun.
awaitable<bool> runForward(ClientSide& client, const http::ReverseProxy& proxy, http::ResponseWriter& w);

// Completes `r` from a parsed request head whose fields the parser wrote into `r.header`.
// False when the request is malformed or ambiguous (smuggling guards: one framing header
// in one plain form, one Host).
// `remoteAddr` is the client's formatEndpoint(), made once per connection.
bool buildRequest(const RequestParser& parser, bool tls, std::string_view remoteAddr, http::Request& r);

// Fills the path, raw path and query of `r` from a request-target ("*", origin or absolute
// form; the authority of an absolute one becomes the host). False when it is malformed.
bool splitTarget(std::string_view target, http::Request& r);

// "ip:port", IPv6 as "[ip]:port".
std::string formatEndpoint(const tcp::endpoint& peer);

// Reason phrase for a status line: the standard one, "Status" for a code without one.
std::string_view statusLineReason(int code);
// The current time as a Date value ("Sun, 06 Nov 1994 08:49:37 GMT"); the text is cached
// per thread for the second, and stays valid until the thread's next call.
std::string_view currentHttpDate();
// True when the comma-separated `list` holds `token` (case-insensitive).
bool headerHasToken(std::string_view list, std::string_view token);
// True for hop-by-hop header names (RFC 7230 6.1, plus Proxy-Connection and Keep-Alive).
bool isHopByHop(std::string_view canonicalName);
// Removes hop-by-hop headers and those named in Connection.
void removeHopByHop(http::HeaderMap& h);

}  // namespace velquor::engine
