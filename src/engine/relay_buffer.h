// The buffers that carry body bytes from one side of a forward to the other.
#pragma once

#include <cstddef>

namespace velquor::engine {

// Size of the buffers that carry body bytes from one side to the other.
inline constexpr std::size_t kRelayChunk = 32 * 1024;

// Reusable relay buffers, one free list per worker thread.
class RelayBuffer {
 public:
  RelayBuffer();
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  char* data() { return data_; }
  static constexpr std::size_t size() { return kRelayChunk; }

 private:
  char* data_;
};

}  // namespace velquor::engine
