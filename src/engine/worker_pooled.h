// What one exchange needs beyond its connection, taken from a per-worker free list and
// given back when the exchange ends: an idle connection holds none of it, and a busy one
// reuses its strings' and maps' capacity instead of allocating it anew for every request.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace velquor::engine {

// `T::clearForReuse()` empties a state given back (keeping its capacity). Taken and given
// back on the same worker thread; at most `kMaxKept` states wait per thread.
template <class T, std::size_t kMaxKept>
class WorkerPooled {
 public:
  WorkerPooled() {
    auto& list = freeList();
    if (list.empty()) {
      state_ = std::make_unique<T>();
      return;
    }
    state_ = std::move(list.back());
    list.pop_back();
  }
  ~WorkerPooled() {
    state_->clearForReuse();
    auto& list = freeList();
    if (list.size() < kMaxKept) list.push_back(std::move(state_));
  }
  WorkerPooled(const WorkerPooled&) = delete;
  WorkerPooled& operator=(const WorkerPooled&) = delete;

  T* operator->() const { return state_.get(); }
  T& pooled() const { return *state_; }

 private:
  static std::vector<std::unique_ptr<T>>& freeList() {
    thread_local std::vector<std::unique_ptr<T>> list;
    return list;
  }
  std::unique_ptr<T> state_;
};

// Blocks of memory of one size for objects that come and go with requests (class-level
// operator new and delete): kept on a per-worker-thread list instead of going back to
// malloc. Taken and given back on the same thread; at most `kMaxKept` blocks wait per thread.
template <std::size_t kSize, std::size_t kMaxKept>
class WorkerMemory {
 public:
  static void* take() {
    if (auto& list = blocks(); !gone() && !list.free.empty()) {
      void* block = list.free.back();
      list.free.pop_back();
      return block;
    }
    return ::operator new(kSize);
  }
  static void give(void* block) noexcept {
    if (auto& list = blocks(); !gone() && list.free.size() < kMaxKept) {
      list.free.push_back(block);  // within the reserved capacity: cannot throw
      return;
    }
    ::operator delete(block);
  }

 private:
  struct Blocks {
    std::vector<void*> free;
    Blocks() { free.reserve(kMaxKept); }
    ~Blocks() {
      gone() = true;
      for (void* block : free) ::operator delete(block);
    }
  };
  // Set once the thread's list is destroyed: later blocks go straight back to the heap.
  static bool& gone() {
    thread_local bool flag = false;
    return flag;
  }
  static Blocks& blocks() {
    thread_local Blocks list;
    return list;
  }
};

}  // namespace velquor::engine
