/*
 * Supplies what an nghttp2 session needs around it: memory, header arrays, body bytes and the loop
 * that writes its frames. Session memory comes from free lists kept per thread, so blocks of
 * common sizes are reused without a lock or a malloc. The body queue and the writer work together:
 * an empty queue defers its stream, and the writer sleeps on its signal until more has been
 * queued.
 */
#include "engine/http2_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace velquor::engine {
namespace {

// Each block starts with a header that says which list it belongs to (or none) and how
// much it holds; the header's size keeps what nghttp2 gets aligned as malloc's memory is.
struct BlockHeader {
  int sizeClass;      // index into kBlockSizes, or -1 for a block of its own size
  std::size_t bytes;  // what the block can hold
};
// Where max_align_t is aligned to 16 and the header takes 16 bytes, the first choice fails its
// strict comparison and the header gets 32.
constexpr std::size_t kHeaderSize = alignof(std::max_align_t) > sizeof(BlockHeader) ? alignof(std::max_align_t)
                                                                                    : 2 * alignof(std::max_align_t);
static_assert(kHeaderSize >= sizeof(BlockHeader));
constexpr std::array<std::size_t, 5> kBlockSizes = {64, 128, 256, 512, 1024};
// Bounds what an idle thread retains: 256 blocks of each size come to 256 * 1984 bytes, or 496
// KiB, besides their headers.
constexpr std::size_t kMaxFreePerSize = 256;

// A plain bool needs no destructor and stays readable while the thread's other objects are
// destroyed. Blocks given back after the lists are gone then go straight to free.
thread_local bool tSessionBlocksGone = false;
struct SessionBlocks {
  std::array<std::vector<void*>, kBlockSizes.size()> free;
  SessionBlocks() {
    for (auto& list : free) list.reserve(kMaxFreePerSize);
  }
  ~SessionBlocks() {
    tSessionBlocksGone = true;
    for (auto& list : free)
      for (void* block : list) std::free(block);
  }
};
thread_local SessionBlocks tSessionBlocks;

// Picks the smallest size that fits: 65 bytes go to the 128 class at index 1, while 1025 gives -1
// and is never kept for reuse.
int sizeClassOf(std::size_t bytes) {
  for (std::size_t i = 0; i < kBlockSizes.size(); ++i)
    if (bytes <= kBlockSizes[i]) return static_cast<int>(i);
  return -1;
}

void* payloadOf(void* block) { return static_cast<char*>(block) + kHeaderSize; }
BlockHeader* headerOf(void* payload) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(payload) - kHeaderSize); }

void* takeBlock(std::size_t bytes, void*) {
  const int c = sizeClassOf(bytes);
  if (c >= 0 && !tSessionBlocksGone) {
    auto& list = tSessionBlocks.free[static_cast<std::size_t>(c)];
    if (!list.empty()) {
      void* block = list.back();
      list.pop_back();
      // The header written at the first allocation still holds, as a block only ever returns to
      // the list of its own class.
      return payloadOf(block);
    }
  }
  const std::size_t holds = c >= 0 ? kBlockSizes[static_cast<std::size_t>(c)] : bytes;
  if (holds > std::numeric_limits<std::size_t>::max() - kHeaderSize) return nullptr;
  void* block = std::malloc(kHeaderSize + holds);
  if (block == nullptr) return nullptr;
  *static_cast<BlockHeader*>(block) = {c, holds};
  return payloadOf(block);
}

// The block joins the list of the thread that frees it, which need not be the one that took it; a
// full list sends it to free.
void giveBlock(void* payload, void*) {
  if (payload == nullptr) return;
  BlockHeader* header = headerOf(payload);
  if (header->sizeClass >= 0 && !tSessionBlocksGone) {
    auto& list = tSessionBlocks.free[static_cast<std::size_t>(header->sizeClass)];
    if (list.size() < kMaxFreePerSize) {
      list.push_back(header);  // within the reserved capacity: cannot throw
      return;
    }
  }
  std::free(header);
}

void* takeZeroedBlock(std::size_t count, std::size_t size, void* user) {
  // Dividing avoids the overflow that count * size could hide, and the test for zero protects the
  // division.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* payload = takeBlock(count * size, user);
  // A reused block still holds its previous contents, so the zeroing cannot be skipped.
  if (payload != nullptr) std::memset(payload, 0, count * size);
  return payload;
}

void* resizeBlock(void* payload, std::size_t bytes, void* user) {
  if (payload == nullptr) return takeBlock(bytes, user);
  BlockHeader* header = headerOf(payload);
  // Compares with the capacity, not the size last asked for: a 70-byte request holds 128, so
  // growing it to 120 keeps the pointer. Shrinking never moves a block.
  if (bytes <= header->bytes) return payload;
  void* larger = takeBlock(bytes, user);
  if (larger == nullptr) return nullptr;  // the old block stays valid, as with realloc
  std::memcpy(larger, payload, header->bytes);
  giveBlock(payload, user);
  return larger;
}

}  // namespace

const nghttp2_mem* sessionMemory() {
  static const nghttp2_mem memory{nullptr, takeBlock, giveBlock, takeZeroedBlock, resizeBlock};
  return &memory;
}

void HeaderBlock::add(std::string_view name, std::string_view value, bool lowerCase) {
  const std::size_t at = text_.size();
  text_.append(name);
  if (lowerCase)
    for (std::size_t i = at; i < text_.size(); ++i)
      text_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text_[i])));
  const std::size_t valueAt = text_.size();
  text_.append(value);
  // Stores offsets, because appending may move text_. Adding "te" and "trailers" to an empty block
  // records 0, 2, 2 and 8.
  entries_.push_back({at, name.size(), valueAt, value.size()});
}

// Turns the offsets into pointers into text_, so the result is valid only until the next add.
std::vector<nghttp2_nv>& HeaderBlock::build() {
  nv_.clear();
  auto* base = reinterpret_cast<uint8_t*>(text_.data());
  for (const auto& e : entries_)
    nv_.push_back({base + e.name, base + e.value, e.nameLength, e.valueLength, NGHTTP2_NV_FLAG_NONE});
  return nv_;
}

// With 100 bytes queued and room for 60, the first call gives 60 and the second 40. The end flag
// goes out with the last bytes if the body has already ended. An open but empty queue defers the
// stream, which then needs a resume before nghttp2 asks again.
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
    // Gathers small frames into one write. The size is checked before each piece, so a batch can
    // pass 64 KiB by the last one. The copy is needed because nghttp2's pointer is valid only
    // until the next send call.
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
      // With nothing left to read or write the session is finished, for example after its GOAWAY
      // went out, and true tells that from a failure or a stop.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) co_return true;
      // A sleeping connection does not hold on to its batch buffer.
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
