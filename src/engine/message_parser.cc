#include "engine/message_parser.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>

namespace velquor::engine {
namespace {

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

std::string_view canonicalFieldName(bhttp::field field) {
  static const auto names = [] {
    constexpr auto count = static_cast<std::size_t>(bhttp::field::xref) + 1;
    std::array<std::string, count> table;
    for (std::size_t i = 1; i < count; ++i)
      table[i] = http::canonicalHeaderKey(bhttp::to_string(static_cast<bhttp::field>(i)));
    return table;
  }();
  const auto i = static_cast<std::size_t>(field);
  return i < names.size() ? std::string_view(names[i]) : std::string_view();
}

template <bool isRequest>
ReadStep headStep(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser, error_code& ec) {
  parser.eager(false);
  while (buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    const bool needMore = ec == bhttp::error::need_more;
    if (needMore) ec = {};
    if (ec || parser.is_header_done()) return ReadStep::done;
    if (used == 0 || needMore) break;
  }
  acknowledgePromptly(stream, parser);
  return ReadStep::read;
}

template <bool isRequest>
ReadStep bodyStep(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser, error_code& ec) {
  parser.eager(true);
  while (buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_buffer) {
      ec = {};
      return ReadStep::done;
    }
    const bool needMore = ec == bhttp::error::need_more;
    if (needMore) ec = {};
    if (ec || parser.is_done() || parser.bodyBytes() > 0) return ReadStep::done;
    if (parser.chunked() && hasBareLineFeed(buffer)) {
      ec = bhttp::error::bad_chunk;
      return ReadStep::done;
    }
    if (used == 0 || needMore) break;  // framing parsed so far; body bytes may follow in the buffer
  }
  if (buffer.size() >= parser.framingLimit()) {
    ec = bhttp::error::header_limit;
    return ReadStep::done;
  }
  acknowledgePromptly(stream, parser);
  return ReadStep::read;
}

template <bool isRequest>
error_code endOfReads(const ReadBuffer& buffer, MessageParser<isRequest>& parser, error_code readError, bool inBody) {
  if (readError != asio::error::eof && readError != asio::ssl::error::stream_truncated) return readError;
  if (!inBody) {
    if (!parser.got_some() && buffer.size() == 0) return bhttp::error::end_of_stream;
    return bhttp::error::partial_message;
  }
  // The end of a body delimited by the connection's close; anything else is cut short.
  error_code eofEc;
  parser.put_eof(eofEc);
  if (eofEc) return eofEc;
  return parser.is_done() ? error_code{} : error_code(bhttp::error::partial_message);
}

template ReadStep headStep(AnyStream&, ReadBuffer&, MessageParser<true>&, error_code&);
template ReadStep headStep(AnyStream&, ReadBuffer&, MessageParser<false>&, error_code&);
template ReadStep bodyStep(AnyStream&, ReadBuffer&, MessageParser<true>&, error_code&);
template ReadStep bodyStep(AnyStream&, ReadBuffer&, MessageParser<false>&, error_code&);
template error_code endOfReads(const ReadBuffer&, MessageParser<true>&, error_code, bool);
template error_code endOfReads(const ReadBuffer&, MessageParser<false>&, error_code, bool);

}  // namespace velquor::engine
