#include "engine/http2_io.h"

#include <algorithm>
#include <cctype>

namespace velquor::engine {

void HeaderBlock::add(std::string_view name, std::string_view value, bool lowerCase) {
  const std::size_t at = text_.size();
  text_.append(name);
  if (lowerCase)
    for (std::size_t i = at; i < text_.size(); ++i)
      text_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text_[i])));
  const std::size_t valueAt = text_.size();
  text_.append(value);
  entries_.push_back({at, name.size(), valueAt, value.size()});
}

std::vector<nghttp2_nv>& HeaderBlock::build() {
  nv_.clear();
  auto* base = reinterpret_cast<uint8_t*>(text_.data());
  for (const auto& e : entries_)
    nv_.push_back({base + e.name, base + e.value, e.nameLength, e.valueLength, NGHTTP2_NV_FLAG_NONE});
  return nv_;
}

ssize_t DataQueue::take(uint8_t* buf, std::size_t length, uint32_t* flags) {
  const std::size_t n = std::min(pending(), length);
  if (n) {
    std::memcpy(buf, bytes.data() + taken, n);
    taken += n;
    if (taken == bytes.size()) {
      bytes.clear();
      taken = 0;
    }
  }
  if (pending() == 0) {
    if (ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0) return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

awaitable<bool> writeFrames(nghttp2_session* session, AnyStream& stream, Signal& more, const bool& stop) {
  constexpr std::size_t kWriteBatch = 64 * 1024;
  ReadBuffer out;
  while (!stop) {
    bool failed = false;
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) failed = true;
      if (n <= 0) break;
      auto room = out.prepare(static_cast<std::size_t>(n));
      std::memcpy(room.data(), data, static_cast<std::size_t>(n));
      out.commit(static_cast<std::size_t>(n));
    }
    if (failed || stop) break;
    if (out.size() == 0) {
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) co_return true;
      out.shrink_to_fit();
      co_await more.wait();
      continue;
    }
    auto [ec, n] = co_await asio::async_write(stream, out.data(), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    out.consume(n);
  }
  co_return false;
}

}  // namespace velquor::engine
