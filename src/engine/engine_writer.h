// The HTTP/1.1 answer writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client_writer.h"
#include "engine/engine_internal.h"
#include "http/header_map.h"

namespace velquor::engine {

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
  // Writes what the socket takes at once; true when nothing is left for flush() (all
  // written, or `ec` set).
  bool flushNow(AnyStream& stream, error_code& ec);
  awaitable<error_code> flush(AnyStream& stream);
  // What flush() would send now (for tests).
  std::string pendingBytes() const;

  bool wantsClose() const { return close_; }
  void requestClose() { close_ = true; }
  // A final head serialised once `flag` is set says "Connection: close" (the server's
  // shutdown: no client may send another request into a closing connection).
  void closeWhen(const std::atomic<bool>* flag) { closeWhen_ = flag; }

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
  const std::atomic<bool>* closeWhen_ = nullptr;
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
  void gatherPieces();
  void clearPending() {
    pieces_.clear();
    frames_.clear();
    gathered_ = false;
  }
  std::vector<asio::const_buffer> gather_;
  bool gathered_ = false;  // gather_ holds what is left after flushNow
};

}  // namespace velquor::engine
