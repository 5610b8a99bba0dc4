// Buffer memory from per-worker free lists of blocks, for the buffers connections read
// into and the relay buffers that carry body bytes, so that steady traffic does not go to
// malloc for them.

#include <vector>

#include "engine/relay_buffer.h"

namespace velquor::engine {

namespace {

constexpr std::size_t kSmallestBlock = 1024;
constexpr int kBlockClasses = 7;  // 1 KiB ... 64 KiB
constexpr std::size_t kMaxFreeBlocksPerClass = 64;

int blockClass(std::size_t bytes) {
  int c = 0;
  for (std::size_t size = kSmallestBlock; size < bytes; size <<= 1)
    if (++c == kBlockClasses) return -1;
  return c;
}

thread_local bool tFreeBlocksGone = false;
struct FreeBlocks {
  std::vector<void*> lists[kBlockClasses];
  FreeBlocks() {
    for (auto& list : lists) list.reserve(kMaxFreeBlocksPerClass);
  }
  ~FreeBlocks() {
    tFreeBlocksGone = true;
    for (auto& list : lists)
      for (void* b : list) ::operator delete(b);
  }
};
thread_local FreeBlocks tFreeBlocks;

}  // namespace

void* takeReadBlock(std::size_t bytes) {
  const int c = blockClass(bytes);
  if (c < 0) return ::operator new(bytes);
  if (!tFreeBlocksGone) {
    auto& list = tFreeBlocks.lists[c];
    if (!list.empty()) {
      void* b = list.back();
      list.pop_back();
      return b;
    }
  }
  return ::operator new(kSmallestBlock << c);
}

void giveReadBlock(void* block, std::size_t bytes) noexcept {
  const int c = blockClass(bytes);
  if (c >= 0 && !tFreeBlocksGone) {
    auto& list = tFreeBlocks.lists[c];
    if (list.size() < kMaxFreeBlocksPerClass) {
      list.push_back(block);  // within the reserved capacity: cannot throw
      return;
    }
  }
  ::operator delete(block);
}

RelayBuffer::RelayBuffer() : data_(static_cast<char*>(takeReadBlock(kRelayChunk))) {}

RelayBuffer::~RelayBuffer() { giveReadBlock(data_, kRelayChunk); }

}  // namespace velquor::engine
