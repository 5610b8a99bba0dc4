// Buffers that outlive a single read: relay buffers carrying body bytes, and the blocks
// connections read into. Both come from per-worker free lists, so that steady traffic
// does not go to malloc for them.

#include <vector>

#include "engine/session.h"

namespace velquor::engine {

namespace {
// Relay buffers freed on a worker go back to that worker's list; a handful is plenty.
constexpr std::size_t kMaxFreeRelayBuffers = 64;
struct RelayFreeList {
  std::vector<char*> buffers;
  ~RelayFreeList() {
    for (char* b : buffers) delete[] b;
  }
};
std::vector<char*>& relayFreeList() {
  thread_local RelayFreeList list;
  return list.buffers;
}
}  // namespace

RelayBuffer::RelayBuffer() {
  auto& freeList = relayFreeList();
  if (!freeList.empty()) {
    data_ = freeList.back();
    freeList.pop_back();
  } else {
    data_ = new char[kRelayChunk];
  }
}

RelayBuffer::~RelayBuffer() {
  auto& freeList = relayFreeList();
  if (freeList.size() < kMaxFreeRelayBuffers) freeList.push_back(data_);
  else delete[] data_;
}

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

}  // namespace velquor::engine
