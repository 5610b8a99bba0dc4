/*
 * Routes an answer's status and body either straight to the protocol writer or into a buffer.
 * While streaming, the final head and body bytes pass through at once; otherwise writeHeader only
 * records the status until finishLocal sends it with the body. A write before any final status
 * implies 200.
 */
#include "engine/client_writer.h"

namespace velquor::engine {

void ClientWriter::writeHeader(int code) {
  if (code < 100 || code > 999) code = 500;
  // 101 counts as final, because no further HTTP head follows a protocol switch.
  if (code >= 100 && code < 200 && code != 101) {
    if (!finalWritten_) sendInterim(code);
    return;
  }
  if (finalWritten_) return;  // a second final status is ignored: the client keeps the first
  finalWritten_ = true;
  status_ = code;
  if (streaming_) {
    headSent_ = true;
    sendHead(code);
  }
}

base::Status ClientWriter::write(std::string_view data) {
  if (!finalWritten_) writeHeader(200);
  if (!data.empty() && !statusAllowsBody(status_))
    return base::fail("http: request method or response status code does not allow body");
  if (!streaming_) localBody().append(data);
  else sendBody(data);
  return {};
}

void ClientWriter::finishLocal() {
  if (headSent_) return;
  headSent_ = true;
  streaming_ = true;  // from here on the writer only sends
  const std::string& body = localBody();
  contentLength_ = static_cast<int64_t>(body.size());
  if (!body.empty() && !header_->has("Content-Type")) header_->set("Content-Type", "text/plain; charset=utf-8");
  sendLocal(status_);
}

}  // namespace velquor::engine
