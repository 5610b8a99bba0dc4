// HTTP/2 on a TLS connection that chose "h2". nghttp2 keeps the protocol state (framing,
// HPACK, flow control, stream states and its flood guards); every stream runs as one
// exchange through the same handler and forward as an HTTP/1.1 request.
//
// Flow control: the connection window is given back as soon as DATA arrives, a stream's
// window only when the exchange has taken the bytes, so a request body is buffered up to
// one stream window and a slow upstream throttles only its own stream. Response bytes are
// queued per stream up to a high-water mark; above it the exchange waits for the client's
// window, so a slow reader holds back its own stream and nothing else.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/server_impl.h"
#include "engine/http2_io.h"
#include "engine/client_side.h"
#include "engine/engine_writer.h"
#include "engine/signal.h"
#include "engine/worker_pooled.h"

namespace velquor::engine {

class Http2Connection;
class Http2Stream;

// The engine's response writer for one stream: a local reply is collected and sent with a
// length when the handler is done; a proxied answer is streamed.
class Http2Writer final : public ClientWriter {
 public:
  Http2Writer(Http2Stream& stream, http::HeaderMap& header) : ClientWriter(header), stream_(stream) {}

 private:
  void sendInterim(int code) override { submitHead(code, true, false); }
  void sendHead(int code) override;
  void sendBody(std::string_view data) override;
  std::string& localBody() override;
  void sendLocal(int code) override;
  void submitHead(int code, bool informational, bool endStream);

  Http2Stream& stream_;
};

// What a stream's exchange needs beyond the protocol state; pooled per worker.
struct Http2ExchangeState {
  http::Request request;
  ForwardState forward;
  http::HeaderMap answerHeader;
  DataQueue out;
  std::string inbox;
  std::string cookie;
  std::string authority;
  http::HeaderMap trailers;
  void clearForReuse();
};
using PooledHttp2State = WorkerPooled<Http2ExchangeState, 1024>;

// A base of Http2Stream so that the state exists before the ClientSide that refers to it.
class Http2Stream final : private PooledHttp2State, public ClientSide {
 public:
  Http2Stream(Http2Connection& connection, int32_t id);
  // How long the stream may stall: the route's IdleTimeout, else the server's idle timeout.
  std::chrono::steady_clock::duration stallLimit() const;
  // A stream per request: its memory stays with the worker.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  Http2Connection& connection;
  const int32_t id;
  Http2Writer writer{*this, pooled().answerHeader};
  Signal bodyArrived;   // the body reader waits on it for bytes from the client
  Signal answerMoved;   // the answer's writer waits on it for the client's window

  // Request head as it arrives.
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  std::string& cookie = pooled().cookie;        // cookie fields joined with "; "
  std::string& authority = pooled().authority;
  bool sawContentLength = false;
  // Request body: received, not yet taken by the exchange.
  std::string& inbox = pooled().inbox;
  std::size_t inboxRead = 0;
  bool endStream = false;     // the client finished its side
  bool discardBody = false;   // the exchange is over: drop further body bytes
  bool bodyReadStopped = false;
  // Response body: queued, not yet framed by nghttp2 (a local reply collects here too).
  DataQueue& out = pooled().out;
  bool hasBody = true;
  http::HeaderMap& trailers = pooled().trailers;
  // Lifetime: freed once nghttp2 closed the stream and the exchange coroutine is done.
  bool started = false;   // the head is complete and the exchange was started
  bool closed = false;
  bool running = false;

  void wakeUp() {
    bodyArrived.notify();
    answerMoved.notify();
  }
  // Resets the stream (the exchange cannot go on).
  void reset(uint32_t errorCode);
  // Queues body bytes of the answer and tells nghttp2 there is more to send.
  void queueBody(std::string_view data);
  // Ends the answer's body; `trailerFields` go out as a trailing HEADERS frame.
  void endBody(const http::HeaderMap* trailerFields);
  // Called when the client's side or the stream ends: the exchange stops waiting and a
  // running forward loses its upstream.
  void cancel();

  // ClientSide
  asio::any_io_executor executor() override;
  bool bodyDone() const override { return endStream && inboxRead == inbox.size(); }
  awaitable<error_code> readBody(char* data, std::size_t size, std::size_t& got) override;
  void stopBodyRead() override {
    bodyReadStopped = true;
    bodyArrived.notify();
  }
  void resumeBodyRead() override { bodyReadStopped = false; }
  awaitable<error_code> sendContinue() override;
  awaitable<void> refuse(int code, std::string_view text) override;
  void beginResponse(EngineWriter::Framing framing, int64_t contentLength) override;
  awaitable<error_code> flushResponse() override;
  void finishResponse(const http::HeaderMap& trailerFields) override { endBody(&trailerFields); }
  bool acceptsTrailers() const override { return true; }
};

class Http2Connection {
 public:
  Http2Connection(ServerImpl& server, Session& session, http::Handler& handler, std::string peer);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves the connection until it closes; returns once every stream's exchange ended.
  awaitable<void> run();
  // Graceful: GOAWAY, no new streams, running ones finish.
  void shutdown();
  // Cuts every running exchange (the server's shutdown deadline passed).
  void abort();

  nghttp2_session* session() const { return session_; }
  asio::any_io_executor executor() { return s_.stream.get_executor(); }
  const ListenerOptions& options() const { return server_.options(); }
  // Wakes the writer: nghttp2 has frames to send.
  void kick() { writeSignal_.notify(); }
  // False when nghttp2 refused the head; the stream is then reset, so that the client is
  // never left waiting for an answer that will not come.
  [[nodiscard]] bool submitHeaders(Http2Stream& stream, int code, const http::HeaderMap& fields, bool informational,
                                   bool endStream, bool withBody, int64_t contentLength);
  void submitTrailers(Http2Stream& stream, const http::HeaderMap& fields);
  // Checks the result of an nghttp2 call: a fatal failure ends the connection; any other
  // refusal only says that the stream or state named is gone.
  void check(int result);

  // nghttp2 callbacks.
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame* frame);
  int onDataChunk(int32_t streamId, const uint8_t* data, std::size_t len);
  int onStreamClose(int32_t streamId, uint32_t errorCode);

 private:
  awaitable<void> readLoop();
  awaitable<void> writeLoop();
  void startPending();
  awaitable<void> serveStream(Http2Stream& stream);
  // Answers the stream (locally or through the forward); false when it was reset instead.
  awaitable<bool> answerStream(Http2Stream& stream);
  void startStream(Http2Stream& stream);
  void release(Http2Stream& stream);
  void updateIdleTimer();
  bool buildStreamRequest(Http2Stream& stream);

  ServerImpl& server_;
  Session& s_;
  http::Handler& handler_;
  std::string peer_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Http2Stream>> streams_;  // few: searched in order
  std::size_t openExchanges_ = 0;  // streams whose head is complete and not yet closed
  std::size_t runningStreams_ = 0;
  std::vector<Http2Stream*> pendingStarts_;  // heads completed during the last read
  Signal writeSignal_;
  asio::steady_timer streamsDone_;
  bool writerDone_ = false;
  bool dead_ = false;
  bool headerBlockOpen_ = false;
  bool sawRequest_ = false;
  bool goawaySent_ = false;
};

}  // namespace velquor::engine
