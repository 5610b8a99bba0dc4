// A forward's attempt on an HTTP/1.1 upstream connection: the request head and body are
// written (the body chunked again when it came chunked), the answer parsed back.
#pragma once

#include <memory>
#include <optional>

#include "engine/client_side.h"
#include "engine/upstream_exchange.h"
#include "engine/upstream_pool.h"

namespace velquor::engine {

class Http1UpstreamExchange final : public UpstreamExchange {
 public:
  Http1UpstreamExchange(ClientSide& client, UpstreamTransport& transport, std::unique_ptr<UpstreamConn> conn);
  ~Http1UpstreamExchange() override;

  awaitable<base::Status> start(bool withBody) override;
  awaitable<error_code> sendBody(std::string_view data) override;
  awaitable<error_code> endBody() override;
  void stopBody() override;
  awaitable<base::Result<UpstreamHead>> readHead() override;
  awaitable<error_code> readBody(char* data, std::size_t size, std::size_t& got) override;
  bool bodyDone() const override { return response().is_done(); }
  bool bodyWaiting() const override { return response().is_done() || conn_->buffer.size() > 0; }
  void abort() override {
    if (conn_) conn_->stream.close();
  }
  bool unprocessed() const override { return reused_ && !received_; }
  void finish(bool clean) override;

  // The connection, for a protocol switch that takes it over.
  UpstreamConn& connection() { return *conn_; }

 private:
  const ResponseParser& response() const { return *client_.forward.response; }

  ClientSide& client_;
  UpstreamTransport& transport_;
  std::unique_ptr<UpstreamConn> conn_;
  const bool reused_;          // the connection served a request before
  bool chunked_ = false;       // the body goes chunked
  bool bodyPending_ = false;   // a body was announced and has not ended yet
  bool writing_ = false;
  bool bodyStopped_ = false;
  bool received_ = false;      // a head came back
};

}  // namespace velquor::engine
