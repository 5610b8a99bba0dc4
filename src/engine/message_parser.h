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
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) override {
    // Beast hands over fields as soon as their lines are complete, so a head that arrives
    // in pieces is only held to its limit by counting here.
    sectionBytes_ += name.size() + value.size() + 4;
    if (sectionBytes_ > framingLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (!this->is_header_done())
      header_.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    else if (trailers_)
      trailers_->add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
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

// Reads and parses until the head is complete. A stream that ends before any byte of a
// head gives end_of_stream; one that ends inside a head gives partial_message.
template <bool isRequest>
awaitable<error_code> readHead(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser);

// Reads and parses until body bytes arrived in the parser's body buffer (bodyBytes() > 0),
// the buffer is full, or the message is complete. Bytes of the chunked framing (chunk
// lines, trailers) are held to the parser's framing limit, and a bare LF in them is
// refused instead of waited on.
template <bool isRequest>
awaitable<error_code> readBodySome(AnyStream& stream, ReadBuffer& buffer, MessageParser<isRequest>& parser);

}  // namespace velquor::engine
