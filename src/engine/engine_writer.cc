// The engine's response writer: local replies collected and sent with a length, proxied
// answers streamed with the framing the client's protocol version allows.

#include <cstdio>
#include <ctime>
#include <span>

#include "engine/engine_writer.h"
#include "engine/http_head.h"
#include "http/status_text.h"

namespace velquor::engine {
namespace {
}  // namespace

void EngineWriter::reset(unsigned clientVersion, bool headRequest) {
  resetAnswer();
  header_.clear();
  version_ = clientVersion;
  headRequest_ = headRequest;
  close_ = false;
  framing_ = Framing::ContentLength;
  body_.clear();
  frames_.clear();
  pieces_.clear();
}

// Records an offset, not a pointer, because frames_ may reallocate as later frames are appended.
// The null first field marks the piece as living in frames_.
void EngineWriter::queueFrame(std::string_view text) {
  pieces_.push_back({nullptr, frames_.size(), text.size()});
  frames_ += text;
}

void EngineWriter::beginStreaming(Framing framing, int64_t contentLength) {
  ClientWriter::beginStreaming(contentLength);
  framing_ = framing;
  // With no length and no chunks, only the end of the connection tells the client that the body is
  // over.
  if (framing == Framing::CloseDelimited) close_ = true;
}

void EngineWriter::serializeHead(int code, bool informational) {
  // Written straight into the frame storage, which keeps its capacity between exchanges.
  const std::size_t start = frames_.size();
  std::string& out = frames_;
  out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(code);
  out.push_back(' ');
  out += statusLineReason(code);
  out += "\r\n";
  for (const auto& f : header_.fields()) {
    // Framing fields are written below from framing_, so copies set in the header are dropped lest
    // the head carry two that disagree.
    if (!informational && (f.name == "Content-Length" || f.name == "Transfer-Encoding")) continue;
    if (!informational && f.name == "Connection" && framing_ != Framing::Upgrade) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (!informational) {
    // Read while the final head is built, so an answer whose head is already queued keeps its
    // connection promise.
    if (closeWhen_ && closeWhen_->load(std::memory_order_relaxed)) close_ = true;
    if (!header_.has("Date")) {
      out += "Date: ";
      out += currentHttpDate();
      out += "\r\n";
    }
    const bool bodyless = code == 204 || code == 304 || (code >= 100 && code < 200);
    switch (framing_) {
      case Framing::ContentLength:
        // A negative length means unknown and adds no field. A HEAD answer still states the
        // length, though sendBody and sendLocal queue no body for it.
        if (!bodyless && contentLength() >= 0) {
          out += "Content-Length: ";
          out += std::to_string(contentLength());
          out += "\r\n";
        }
        break;
      case Framing::Chunked:
        if (headRequest_ || bodyless) break;
        out += "Transfer-Encoding: chunked\r\n";
        break;
      default:
        break;
    }
    if (framing_ != Framing::Upgrade) {
      // HTTP/1.1 connections persist by default, so only closing needs a field; an HTTP/1.0 client
      // must be told that the connection stays open.
      if (close_) out += "Connection: close\r\n";
      else if (version_ == 10) out += "Connection: keep-alive\r\n";
    }
  }
  out += "\r\n";
  pieces_.push_back({nullptr, start, frames_.size() - start});
}

void EngineWriter::sendInterim(int code) {
  // HTTP/1.0 defines no 1xx answers, so such a client would take one for the final head.
  if (version_ >= 11) serializeHead(code, true);
}

void EngineWriter::sendHead(int code) {
  // Must precede serializeHead, which picks the framing fields from framing_; sendBody then drops
  // any bytes too.
  if (!statusAllowsBody(code)) framing_ = Framing::NoBody;
  serializeHead(code, false);
}

void EngineWriter::sendBody(std::string_view data) {
  if (data.empty() || headRequest_ || framing_ == Framing::NoBody) return;
  if (framing_ == Framing::Chunked) {
    char line[24];
    // The chunk size is in hexadecimal: 26 bytes give "1a\r\n". Sixteen digits, CRLF and the
    // terminator need 19 characters, so a 64-bit size fits.
    int len = std::snprintf(line, sizeof line, "%zx\r\n", data.size());
    queueFrame(std::string_view(line, static_cast<std::size_t>(len)));
    queueExternal(data.data(), data.size());
    queueExternal("\r\n", 2);
  } else {
    queueExternal(data.data(), data.size());
  }
}

void EngineWriter::sendLocal(int code) {
  framing_ = Framing::ContentLength;
  serializeHead(code, false);
  if (!headRequest_ && !body_.empty() && statusAllowsBody(code)) queueExternal(body_.data(), body_.size());
}

void EngineWriter::finishBody(const http::HeaderMap* trailers) {
  // A HEAD answer has sent no chunks, so a closing "0" chunk would be read as the start of the
  // next response.
  if (framing_ != Framing::Chunked || headRequest_) return;
  if (!trailers || trailers->empty()) {
    queueExternal("0\r\n\r\n", 5);
    return;
  }
  std::string section = "0\r\n";
  for (const auto& f : trailers->fields()) {
    section += f.name;
    section += ": ";
    section += f.value;
    section += "\r\n";
  }
  section += "\r\n";
  queueFrame(section);
}

std::string EngineWriter::pendingBytes() const {
  std::string out;
  for (const auto& p : pieces_) out.append(p.external ? p.external : frames_.data() + p.offset, p.size);
  return out;
}

// Resolves offsets into addresses once frames_ has stopped growing. External pieces still point at
// their owner's bytes, which must stay valid until the write ends.
void EngineWriter::gatherPieces() {
  gather_.clear();
  for (const auto& p : pieces_)
    gather_.push_back(asio::buffer(p.external ? p.external : frames_.data() + p.offset, p.size));
  gathered_ = true;
}

// Returns true when nothing is left to send, including after an error, which is left in `ec`.
// False means that flush must send the rest, with nothing queued in between, since gather_ is not
// rebuilt.
bool EngineWriter::flushNow(AnyStream& stream, error_code& ec) {
  if (pieces_.empty()) return true;
  if (!gathered_) gatherPieces();
  std::size_t written = stream.writeNow(std::span<const asio::const_buffer>(gather_), ec);
  auto first = gather_.begin();
  // Skips the buffers written in full. With buffers of 100, 50 and 30 bytes and 120 written, it
  // stops at the second with 20 left over; that buffer is then advanced to its last 30 bytes.
  for (; first != gather_.end() && written >= first->size(); ++first) written -= first->size();
  if (ec || first == gather_.end()) {
    clearPending();
    return true;
  }
  *first += written;
  gather_.erase(gather_.begin(), first);
  return false;
}

awaitable<error_code> EngineWriter::flush(AnyStream& stream) {
  if (pieces_.empty()) co_return error_code{};
  // After a partial flushNow, gather_ already holds just the unsent rest; gathering again would
  // repeat bytes the client has.
  if (!gathered_) gatherPieces();
  // A view, so that the write operation does not copy the vector.
  auto [ec, n] = co_await asio::async_write(stream, std::span<const asio::const_buffer>(gather_), kTuple);
  clearPending();
  co_return ec;
}

std::string_view statusLineReason(int code) {
  const std::string_view text = http::reasonPhrase(code);
  return text.empty() ? "Status" : text;
}

// Formats at most once per second on each thread. The view points into the thread's own buffer,
// which a later call may overwrite, so callers copy it at once.
std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char cached[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond || length == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {cached, length};
}

}  // namespace velquor::engine
