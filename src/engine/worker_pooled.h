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

}  // namespace velquor::engine
