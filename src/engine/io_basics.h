// Asio names and buffer memory shared by the engine's files. Includes Asio/Beast: never
// include this outside src/engine.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velquor::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
template <class T>
using awaitable = asio::awaitable<T>;

// The completion token of the engine's awaited operations: the results as a tuple, the
// operation awaited in place by the coroutine (use_awaitable would run a coroutine frame
// of its own for every operation).
inline constexpr auto kTuple = asio::as_tuple(asio::deferred);

// Read and relay buffers draw their memory from per-thread free lists of power-of-two
// blocks (1 KiB to 64 KiB): a connection that takes a buffer for each exchange and gives
// it back when idle costs no trip to malloc. Larger sizes go to the heap as usual.
void* takeReadBlock(std::size_t bytes);
void giveReadBlock(void* block, std::size_t bytes) noexcept;

template <class T>
struct ReadBlockAllocator {
  using value_type = T;
  ReadBlockAllocator() = default;
  template <class U>
  ReadBlockAllocator(const ReadBlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(takeReadBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { giveReadBlock(p, n * sizeof(T)); }
  friend bool operator==(const ReadBlockAllocator&, const ReadBlockAllocator&) { return true; }
};

// The buffer every connection reads into, client or upstream.
using ReadBuffer = beast::basic_flat_buffer<ReadBlockAllocator<char>>;

}  // namespace velquor::engine
