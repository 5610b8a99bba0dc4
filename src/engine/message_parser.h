// HTTP/1 message parsing on Beast's basic_parser, with our own storage: the head goes
// straight into a HeaderMap (no per-field size ceiling, nothing that throws on hostile
// sizes), body bytes go into caller memory, trailers are counted against a limit and kept
// only when asked for.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "engine/engine_internal.h"
#include "http/header_map.h"

namespace velquor::engine {

// The canonical name (as http::canonicalHeaderKey writes it) of a field Beast knows.
std::string_view canonicalFieldName(bhttp::field field);

template <bool isRequest>
class MessageParser final : public bhttp::basic_parser<isRequest> {
 public:
  // `header` receives the head's fields in arrival order (names canonicalised);
  // `framingLimit` bounds the head and the trailer section, each on its own. Bodies are
  // streamed, so their size is not limited here.
  MessageParser(http::HeaderMap& header, std::size_t framingLimit) : header_(header), framingLimit_(framingLimit) {
    header_.clear();
    this->header_limit(static_cast<std::uint32_t>(framingLimit));
    this->body_limit(boost::none);
  }

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  int status() const { return status_; }
  std::size_t framingLimit() const { return framingLimit_; }

  // Body bytes parsed from here on go to [data, data + size); bodyBytes() says how many came.
  void setBodyBuffer(char* data, std::size_t size) {
    sink_ = data;
    room_ = size;
    got_ = 0;
  }
  std::size_t bodyBytes() const { return got_; }
  // Trailer fields go to `trailers` (cleared here); without it they are dropped.
  void keepTrailers(http::HeaderMap& trailers) {
    trailers.clear();
    trailers_ = &trailers;
  }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(bhttp::verb, string_view method, string_view target, int version, error_code&) override {
    sectionBytes_ = method.size() + target.size() + 11;
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    sectionBytes_ = reason.size() + 15;
    status_ = code;
    version_ = static_cast<unsigned>(version);
  }
  // A field Beast knows by name takes its canonical name from a table: no per-character work.
  static void addField(http::HeaderMap& map, bhttp::field field, string_view name, string_view value) {
    const std::string_view v(value.data(), value.size());
    if (field != bhttp::field::unknown) map.addCanonical(canonicalFieldName(field), v);
    else map.add(std::string_view(name.data(), name.size()), v);
  }

  void on_field_impl(bhttp::field field, string_view name, string_view value, error_code& ec) override {
    // Beast hands over fields as soon as their lines are complete, so a head that arrives
    // in pieces is only held to its limit by counting here.
    sectionBytes_ += name.size() + value.size() + 4;
    if (sectionBytes_ > framingLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (!this->is_header_done())
      addField(header_, field, name, value);
    else if (trailers_)
      addField(*trailers_, field, name, value);
  }
  void on_header_impl(error_code&) override { sectionBytes_ = 0; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  // Copies what fits; asks for a new buffer when the bytes do not all fit.
  std::size_t take(string_view body, error_code& ec) {
    std::size_t n = body.size() < room_ ? body.size() : room_;
    if (n) std::memcpy(sink_ + got_, body.data(), n);
    got_ += n;
    room_ -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  http::HeaderMap& header_;
  http::HeaderMap* trailers_ = nullptr;
  std::size_t framingLimit_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  int status_ = 0;
  std::size_t sectionBytes_ = 0;  // of the head's fields, then of the trailer's
  char* sink_ = nullptr;
  std::size_t room_ = 0;
  std::size_t got_ = 0;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// What a read of a message part does next.
enum class ReadStep { done, read };

// Parses what `buffer` holds towards the end of the head: `done` (with `ec` set on failure)
// or `read` when more bytes are needed.
template <bool isRequest>
ReadStep headStep(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser, error_code& ec);
// The same towards body bytes in the parser's body buffer (bodyBytes() > 0), a full buffer
// or the end of the message.
template <bool isRequest>
ReadStep bodyStep(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser, error_code& ec);
// The outcome of a read that failed with `readError`: the error the message read ends with.
template <bool isRequest>
error_code endOfReads(const ReadBuffer& buffer, MessageParser<isRequest>& parser, error_code readError, bool inBody);

// Bytes asked of the socket per read: a head and a 16 KiB body usually arrive in one read.
inline constexpr std::size_t kMessageReadSize = 32 * 1024;

// A message read as one composed operation: no coroutine frame of its own. It parses what
// is buffered first and reads only when that is not enough.
template <bool isRequest, bool inBody>
struct MessageReadOp {
  AnyStream& stream;
  ReadBuffer& buffer;
  MessageParser<isRequest>& parser;
  // readFirst: the caller has just stepped through what is buffered (and was told to read).
  enum class State { start, readFirst, reading, posted } state = State::start;

  template <class Self>
  void operator()(Self& self, error_code result = {}, std::size_t n = 0) {
    if (state == State::posted) return self.complete(result);
    if (state == State::readFirst) {
      state = State::reading;
      return stream.async_read_some(buffer.prepare(kMessageReadSize), std::move(self));
    }
    if (state == State::reading) {
      if (result) return self.complete(endOfReads(buffer, parser, result, inBody));
      buffer.commit(n);
    }
    const bool first = state == State::start;
    error_code ec;
    const ReadStep next = inBody ? bodyStep(stream, buffer, parser, ec) : headStep(stream, buffer, parser, ec);
    if (next == ReadStep::done) {
      if (!first) return self.complete(ec);
      // Completing inside the initiation would resume the caller there: post instead.
      state = State::posted;
      return asio::post(stream.get_executor(), asio::append(std::move(self), ec, std::size_t{0}));
    }
    state = State::reading;
    stream.async_read_some(buffer.prepare(kMessageReadSize), std::move(self));
  }
};

// Reads and parses until the head is complete. A stream that ends before any byte of a
// head gives end_of_stream; one that ends inside a head gives partial_message.
template <bool isRequest, class Token>
auto asyncReadHead(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser, Token&& token) {
  return asio::async_compose<Token, void(error_code)>(MessageReadOp<isRequest, false>{stream, buffer, parser}, token,
                                                      stream);
}

// Reads and parses until body bytes arrived in the parser's body buffer (bodyBytes() > 0),
// the buffer is full, or the message is complete. Bytes of the chunked framing (chunk
// lines, trailers) are held to the parser's framing limit, and a bare LF in them is
// refused instead of waited on.
template <bool isRequest, class Token>
auto asyncReadBodySome(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser, Token&& token) {
  return asio::async_compose<Token, void(error_code)>(MessageReadOp<isRequest, true>{stream, buffer, parser}, token,
                                                      stream);
}

// asyncReadBodySome after a bodyStep of the caller's that said `read`: reads first.
template <bool isRequest, class Token>
auto asyncReadMoreBody(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser, Token&& token) {
  using Op = MessageReadOp<isRequest, true>;
  return asio::async_compose<Token, void(error_code)>(Op{stream, buffer, parser, Op::State::readFirst}, token, stream);
}

}  // namespace velquor::engine
