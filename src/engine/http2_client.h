// HTTP/2 towards an upstream that chose "h2" in ALPN. One connection per worker and
// upstream carries the exchanges of that worker side by side; a second one is opened only
// when the upstream's stream limit is reached. The request body streams to the upstream
// while the answer streams back, so bidirectional streams (gRPC) work.
#pragma once

#include <nghttp2/nghttp2.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/http2_io.h"
#include "engine/client_side.h"
#include "engine/signal.h"
#include "engine/upstream_exchange.h"
#include "engine/upstream_pool.h"

namespace velquor::engine {

class Http2Upstream;

// One request on an upstream HTTP/2 connection; lives in the frame of the forward.
class Http2UpstreamStream {
 public:
  Http2UpstreamStream(Http2Upstream& connection, const asio::any_io_executor& executor, http::HeaderMap& responseHeader,
                      http::HeaderMap& trailers);
  ~Http2UpstreamStream();
  Http2UpstreamStream(const Http2UpstreamStream&) = delete;
  Http2UpstreamStream& operator=(const Http2UpstreamStream&) = delete;

  Http2Upstream& connection;
  int32_t id = -1;
  Signal answerArrived;  // the forward waits on it for heads, body bytes and the end
  Signal bodyMoved;      // the body relay waits on it for the upstream's window

  // Request body: queued by the forward, framed by nghttp2 as the upstream's windows allow.
  DataQueue body;
  // Answer: interim heads, the final head (into `header`), body bytes, trailers.
  struct Interim {
    int status;
    http::HeaderMap fields;
  };
  std::vector<Interim> interims;
  http::HeaderMap block;      // fields of the header block being received
  int blockStatus = 0;
  std::size_t blockBytes = 0;
  bool headTooLarge = false;
  http::HeaderMap& header;
  http::HeaderMap& trailers;
  int status = 0;             // of the final head, once it came
  std::string inbox;
  std::size_t inboxRead = 0;
  bool endStream = false;
  bool closed = false;
  uint32_t closeError = 0;
  bool refused = false;       // the upstream did not process it (safe to replay)

  void wakeUp() {
    answerArrived.notify();
    bodyMoved.notify();
  }
  // Resets the stream towards the upstream (the client went away or the forward gave up).
  void cancel();
};

class Http2Upstream : public std::enable_shared_from_this<Http2Upstream> {
 public:
  Http2Upstream(std::unique_ptr<UpstreamConn> conn, std::chrono::seconds idleTimeout);
  ~Http2Upstream();

  // Starts the connection's reader and writer; call once, on its worker.
  void start();
  // Takes one more stream now.
  bool usable() const;
  const std::string& key() const { return conn_->key; }
  // Its endpoint is still listed by a pool (a retired one takes no new streams).
  bool endpointListed() const {
    return !conn_->endpoint || !conn_->endpoint->retired.load(std::memory_order_relaxed);
  }
  bool dead() const { return dead_; }
  // Closes the connection; its streams fail.
  void close() { fail(); }
  // Checks the result of an nghttp2 call: a fatal failure fails the connection; any other
  // refusal only says that the stream or state named is gone.
  void check(int result);

  // Submits the request head; with `withBody` the body follows from stream.body.
  // False when the connection cannot take it (the request was not sent).
  bool submit(Http2UpstreamStream& stream, const std::vector<nghttp2_nv>& head, bool withBody);
  void resume(Http2UpstreamStream& stream);
  // Body bytes taken by the client: the upstream may send as much again.
  void consumed(Http2UpstreamStream& stream, std::size_t n);
  void detach(Http2UpstreamStream& stream);
  asio::any_io_executor executor() { return conn_->stream.get_executor(); }
  void kick() { writeSignal_.notify(); }
  nghttp2_session* session() const { return session_; }

  // nghttp2 callbacks.
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame* frame);
  int onDataChunk(int32_t streamId, const uint8_t* data, std::size_t len);
  int onStreamClose(int32_t streamId, uint32_t errorCode);

 private:
  awaitable<void> run(std::shared_ptr<Http2Upstream> self, bool writer);
  void updateIdle();
  void fail();

  std::unique_ptr<UpstreamConn> conn_;
  std::chrono::seconds idleTimeout_;
  nghttp2_session* session_ = nullptr;
  Signal writeSignal_;
  asio::steady_timer idleTimer_;
  std::size_t active_ = 0;
  std::vector<Http2UpstreamStream*> streams_;  // submitted and not yet detached
  bool dead_ = false;
  bool goaway_ = false;
};

// A forward's attempt as a stream of an upstream HTTP/2 connection: the head is submitted,
// the body queued as the upstream's windows allow, the answer taken from what the
// connection's reader delivers.
class Http2UpstreamExchange final : public UpstreamExchange {
 public:
  Http2UpstreamExchange(ClientSide& client, std::shared_ptr<Http2Upstream> upstream);

  awaitable<base::Status> start(bool withBody) override;
  awaitable<error_code> sendBody(std::string_view data) override;
  awaitable<error_code> endBody() override;
  void stopBody() override {
    bodyStopped_ = true;
    stream_.wakeUp();
  }
  awaitable<base::Result<UpstreamHead>> readHead() override;
  awaitable<error_code> readBody(char* data, std::size_t size, std::size_t& got) override;
  bool bodyDone() const override { return stream_.endStream && stream_.inboxRead == stream_.inbox.size(); }
  // The head goes out at once: a stream's body comes frame by frame.
  bool bodyWaiting() const override { return false; }
  void bodyTaken(std::size_t n) override { upstream_->consumed(stream_, n); }
  void abort() override { stream_.cancel(); }
  bool unprocessed() const override { return submitFailed_ || (stream_.status == 0 && stream_.refused); }
  void finish(bool) override {}

 private:
  ClientSide& client_;
  std::shared_ptr<Http2Upstream> upstream_;  // outlives the stream, which detaches from it
  Http2UpstreamStream stream_;
  std::size_t interimsRead_ = 0;
  bool submitFailed_ = false;
  bool bodyStopped_ = false;
};

}  // namespace velquor::engine
