#include "engine/message_parser.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace velquor::engine {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read: a head and a 16 KiB body usually arrive in one read.
constexpr std::size_t kReadSize = 32 * 1024;

// The unparsed bytes of a chunked body start a chunk line or the trailer section (or the
// CRLF that ends the previous chunk); none of these may hold a line feed without its
// carriage return.
bool hasBareLineFeed(const ReadBuffer& buffer) {
  const auto data = buffer.data();
  const char* p = static_cast<const char*>(data.data());
  const char* end = p + data.size();
  for (const char* lf = std::find(p, end, '\n'); lf != end; lf = std::find(lf + 1, end, '\n'))
    if (lf == p || lf[-1] != '\r') return true;
  return false;
}

// An upstream that writes its head and body in two sends without TCP_NODELAY holds the
// body until its head is acknowledged, and on a reused connection our side would delay
// that acknowledgement by up to 40 ms. Before waiting for the rest of a response that
// has begun, acknowledge at once. A response that arrives whole costs nothing here.
template <bool isRequest>
void acknowledgePromptly(AnyStream& stream, const MessageParser<isRequest>& parser) {
  if constexpr (!isRequest) {
    if (parser.got_some()) {
      int one = 1;
      ::setsockopt(stream.lowest().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
  }
}

}  // namespace

template <bool isRequest>
awaitable<error_code> readHead(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser) {
  parser.eager(false);
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return error_code{};
      if (used > 0 && !ec) continue;
    }
    acknowledgePromptly(stream, parser);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kTuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (!parser.got_some() && buffer.size() == 0) co_return error_code(bhttp::error::end_of_stream);
      co_return error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

template <bool isRequest>
awaitable<error_code> readBodySome(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser) {
  parser.eager(true);
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_buffer) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (parser.is_done() || parser.bodyBytes() > 0) co_return error_code{};
      if (parser.chunked() && hasBareLineFeed(buffer)) co_return error_code(bhttp::error::bad_chunk);
      if (used > 0 && !ec) continue;  // framing parsed; body bytes may follow in the buffer
    }
    if (buffer.size() >= parser.framingLimit()) co_return error_code(bhttp::error::header_limit);
    acknowledgePromptly(stream, parser);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kTuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      // The end of a body delimited by the connection's close; anything else is cut short.
      error_code eofEc;
      parser.put_eof(eofEc);
      co_return eofEc ? eofEc : error_code(parser.is_done() ? error_code{} : error_code(bhttp::error::partial_message));
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

template awaitable<error_code> readHead(AnyStream&, ReadBuffer&, MessageParser<true>&);
template awaitable<error_code> readHead(AnyStream&, ReadBuffer&, MessageParser<false>&);
template awaitable<error_code> readBodySome(AnyStream&, ReadBuffer&, MessageParser<true>&);
template awaitable<error_code> readBodySome(AnyStream&, ReadBuffer&, MessageParser<false>&);

}  // namespace velquor::engine
