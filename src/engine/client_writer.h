// The rules of a client's answer that both protocols share: informational heads pass until
// the final one, the first final status wins, a handler's own answer is collected and sent
// whole with its length once the handler is done, and a proxied answer streams. The
// protocol writers (HTTP/1.1 bytes, HTTP/2 frames) only say how a head or body goes out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace velquor::engine {

class ClientWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& header() final { return *header_; }
  void writeHeader(int code) final;
  // Body bytes; an answer whose status allows no body (204, 304) takes none and says so.
  base::Status write(std::string_view data) final;

  // Switches to streaming (a proxied answer); called before the final status.
  void beginStreaming(int64_t contentLength) {
    streaming_ = true;
    contentLength_ = contentLength;
  }
  // Sends a collected local answer (status 200 when none was written); nothing once the
  // final head went out.
  void finishLocal();

  bool finalWritten() const { return finalWritten_; }
  int status() const { return status_; }
  static bool statusAllowsBody(int code) { return code != 204 && code != 304; }

 protected:
  explicit ClientWriter(http::HeaderMap& header) : header_(&header) {}
  void resetAnswer() {
    streaming_ = false;
    finalWritten_ = false;
    headSent_ = false;
    status_ = 200;
    contentLength_ = -1;
  }

  // An informational head (1xx other than 101), before the final one.
  virtual void sendInterim(int code) = 0;
  // The final head of a streamed answer.
  virtual void sendHead(int code) = 0;
  // Bytes of a streamed answer's body.
  virtual void sendBody(std::string_view data) = 0;
  // Where a local answer's body collects.
  virtual std::string& localBody() = 0;
  // The whole local answer: head and the collected body, of `contentLength()` bytes.
  virtual void sendLocal(int code) = 0;

  bool streaming() const { return streaming_; }
  int64_t contentLength() const { return contentLength_; }

 private:
  http::HeaderMap* header_;
  bool streaming_ = false;
  bool finalWritten_ = false;
  bool headSent_ = false;
  int status_ = 200;
  int64_t contentLength_ = -1;
};

}  // namespace velquor::engine
