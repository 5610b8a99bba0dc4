// One attempt of a forward on one upstream: an HTTP/1.1 connection or an HTTP/2 stream.
// The forward (runForward) sends the request through it while it reads the answer back,
// both at once, so that a bidirectional stream works and an upstream that answers before
// the request body ends is heard. Everything that is not about the protocol (interim
// heads, the client's watch, the answer's framing, retries, failures) is the forward's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "engine/engine_internal.h"
#include "http/header_map.h"

namespace velquor::engine {

struct UpstreamHead {
  int status = 0;
  // Interim heads: their fields. A final head's fields are in the forward's responseHeader.
  const http::HeaderMap* fields = nullptr;
  std::optional<uint64_t> contentLength;  // final head: its Content-Length, when it has one
  bool complete = false;                  // final head: the message ended with it
};

class UpstreamExchange {
 public:
  virtual ~UpstreamExchange() = default;

  // Sends the request head (with `withBody` the body follows); fails when the upstream did
  // not take it.
  virtual awaitable<base::Status> start(bool withBody) = 0;
  // Request body bytes, then its end. An error when the upstream takes no more; its answer
  // may still come.
  virtual awaitable<error_code> sendBody(std::string_view data) = 0;
  virtual awaitable<error_code> endBody() = 0;
  // The body will not be sent whole (the forward has its answer, or the client failed):
  // a running sendBody returns.
  virtual void stopBody() = 0;

  // The next head, interim or final; fails when none came.
  virtual awaitable<base::Result<UpstreamHead>> readHead() = 0;
  // Body bytes of the final answer into [data, data + size); `got` may be 0 while framing
  // is read. An error when the answer broke off.
  virtual awaitable<error_code> readBody(char* data, std::size_t size, std::size_t& got) = 0;
  virtual bool bodyDone() const = 0;
  // Body bytes are already here: the head can go out with them.
  virtual bool bodyWaiting() const = 0;
  // `n` body bytes reached the client: the upstream may send as much again.
  virtual void bodyTaken(std::size_t) {}

  // Ends the attempt's running reads and writes (the client went away, or its body failed).
  virtual void abort() = 0;
  // The attempt failed without the upstream processing the request: it may be made again.
  virtual bool unprocessed() const = 0;
  // The exchange is over; with `clean` its connection may serve the next request.
  virtual void finish(bool clean) = 0;
};

}  // namespace velquor::engine
