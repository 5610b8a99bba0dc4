// Pieces both HTTP/2 sides share: header blocks in nghttp2's form, the per-stream queue
// of DATA bytes, and the loops that move frames between nghttp2 and the connection.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/signal.h"

namespace velquor::engine {

// Fields HTTP/2 does not carry (RFC 9113 8.2.2), and Content-Length, which the sender sets
// from the framing it chose; names in canonical form.
inline bool replacedByHttp2Framing(std::string_view n) {
  return n == "Connection" || n == "Keep-Alive" || n == "Proxy-Connection" || n == "Transfer-Encoding" ||
         n == "Upgrade" || n == "Content-Length";
}

// nghttp2's refusals are of two kinds: fatal ones (out of memory, a flood), after which the
// session is unusable and its connection must close, and the rest, which only say that the
// stream or state named is already gone. Every call that can fail is checked with this.
inline bool nghttp2Fatal(int result) { return result < 0 && nghttp2_is_fatal(result) != 0; }

// A header block for nghttp2_submit_*: names (lower-cased on request) and values copied
// into one arena.
class HeaderBlock {
 public:
  void add(std::string_view name, std::string_view value, bool lowerCase = false);
  // Valid until the next add; nghttp2 copies what it is given.
  std::vector<nghttp2_nv>& build();
  void clear() {
    text_.clear();
    entries_.clear();
  }

 private:
  struct Entry {
    std::size_t name, nameLength, value, valueLength;
  };
  std::string text_;
  std::vector<Entry> entries_;
  std::vector<nghttp2_nv> nv_;
};

// Bytes a stream has queued for nghttp2 to frame as DATA, as its peer's windows allow.
struct DataQueue {
  std::string bytes;
  std::size_t taken = 0;
  bool ended = false;  // nothing is queued after what is there

  std::size_t pending() const { return bytes.size() - taken; }
  // The data source read of nghttp2: copies what fits, sets EOF once ended and drained,
  // defers the stream while the queue is empty.
  ssize_t take(uint8_t* buf, std::size_t length, uint32_t* flags);
};

// The memory functions nghttp2 sessions allocate with: its frames, header blocks and
// streams (several allocations per stream) come from per-worker free lists of a few sizes,
// so that steady traffic does not go to malloc for them.
const nghttp2_mem* sessionMemory();

// A session whose callbacks go to `owner`: onBeginHeaders, onHeader, onFrameRecv, onDataChunk
// and onStreamClose. Windows are given back by the owner (nghttp2_session_consume*), never
// by nghttp2 on its own. A server session limits the RST_STREAM frames its client may send
// to `resetBurst`, then `resetRate` per second.
template <class Owner>
nghttp2_session* newSession(Owner& owner, bool server, uint64_t resetBurst = 0, uint64_t resetRate = 0) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* f, void* u) { return static_cast<Owner*>(u)->onBeginHeaders(f); });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
                    size_t valuelen, uint8_t, void* u) {
        return static_cast<Owner*>(u)->onHeader(f, {reinterpret_cast<const char*>(name), namelen},
                                                {reinterpret_cast<const char*>(value), valuelen});
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* f, void* u) { return static_cast<Owner*>(u)->onFrameRecv(f); });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
        return static_cast<Owner*>(u)->onDataChunk(id, data, len);
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks,
      [](nghttp2_session*, int32_t id, uint32_t code, void* u) { return static_cast<Owner*>(u)->onStreamClose(id, code); });
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  if (resetBurst) nghttp2_option_set_stream_reset_rate_limit(option, resetBurst, resetRate);
  nghttp2_session* session = nullptr;
  // nghttp2 takes a copy of the memory functions.
  nghttp2_mem* memory = const_cast<nghttp2_mem*>(sessionMemory());
  if (server) nghttp2_session_server_new3(&session, callbacks, &owner, option, memory);
  else nghttp2_session_client_new3(&session, callbacks, &owner, option, memory);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  return session;
}

// Writes what nghttp2 has to send, in batches, until it wants neither to read nor to write,
// the stream fails or `stop` is set; waits on `more` while there is nothing to send.
// True when it ended because the session was done (everything sent).
awaitable<bool> writeFrames(nghttp2_session* session, AnyStream& stream, Signal& more, const bool& stop);

// Reads from the stream into nghttp2 until the stream fails, nghttp2 refuses the input or
// `stop` is set; `afterRead` runs after every read nghttp2 took.
template <class AfterRead>
awaitable<void> readFrames(nghttp2_session* session, AnyStream& stream, const bool& stop, AfterRead afterRead) {
  // Reads are small (a batch of requests' frames fits) until one fills its buffer: then a
  // body is coming and reads are large until one is not. A connection that waits holds the
  // small buffer only.
  constexpr std::size_t kReadSize = 16 * 1024;
  constexpr std::size_t kSmallReadSize = 1024;
  ReadBuffer in;
  std::size_t readSize = kSmallReadSize;
  while (!stop) {
    auto [ec, n] = co_await stream.async_read_some(in.prepare(readSize), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    in.commit(n);
    auto data = in.data();
    ssize_t rv = nghttp2_session_mem_recv(session, static_cast<const uint8_t*>(data.data()), data.size());
    in.consume(in.size());
    // Not HTTP/2, a flood, or a failed callback: nothing more is read.
    if (rv < 0) break;
    afterRead();
    readSize = n == readSize ? kReadSize : kSmallReadSize;
    if (readSize == kSmallReadSize) in.shrink_to_fit();
  }
}

}  // namespace velquor::engine
