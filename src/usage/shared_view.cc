#include "usage/shared_view.h"

#include <algorithm>
#include <atomic>

#include "usage/shared_store.h"

namespace velquor::usage {

namespace {
std::atomic<SharedUsageStore*> gStore{nullptr};
std::atomic<bool> gFailOpen{true};
}  // namespace

SharedUsageStore* GetSharedUsageStore() { return gStore.load(std::memory_order_acquire); }
void SetSharedUsageStore(SharedUsageStore* store) { gStore.store(store, std::memory_order_release); }
bool SharedStoreFailOpen() { return gFailOpen.load(std::memory_order_relaxed); }
void SetSharedStoreFailOpen(bool failOpen) { gFailOpen.store(failOpen, std::memory_order_relaxed); }

void SharedLimiterView::record(std::string_view key, int64_t value, Clock::time_point now) {
  auto& s = shards_[ShardIndex(key)];
  std::lock_guard lock(s.mu);
  auto it = s.items.find(key);
  if (it == s.items.end()) {
    if (s.items.size() >= kMaxKeysPerShard) trim(s, now);
    it = s.items.emplace(std::string(key), Entry{}).first;
  }
  it->second = Entry{value, now};
}

void SharedLimiterView::trim(viewShard& s, Clock::time_point now) const {
  // GCRA keys whose arrival time has passed go first; then, and for quotas, arbitrary
  // ones: the view is an approximation, its memory must stay bounded.
  if (!quota_) {
    for (auto it = s.items.begin(); it != s.items.end();) {
      const int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second.at).count();
      it = it->second.value - elapsedUs <= 0 ? s.items.erase(it) : std::next(it);
    }
  }
  while (s.items.size() > kMaxKeysPerShard * 3 / 4) s.items.erase(s.items.begin());
}

void SharedLimiterView::ForEachUtilization(const std::function<void(double)>& fn) const {
  ForEachUtilization(fn, Clock::now());
}

void SharedLimiterView::ForEachUtilization(const std::function<void(double)>& fn, Clock::time_point now) const {
  for (const auto& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.items.begin(); it != s.items.end();) {
      const Entry& e = it->second;
      if (quota_) {
        fn(static_cast<double>(e.value) / scale_);
        ++it;
        continue;
      }
      // The arrival time moves closer as time passes; once reached the key is as new,
      // and the view forgets it as the store does.
      const int64_t elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(now - e.at).count();
      const int64_t ahead = e.value - elapsedUs;
      if (ahead <= 0) {
        it = s.items.erase(it);
        continue;
      }
      fn(static_cast<double>(ahead) / scale_);
      ++it;
    }
  }
}

}  // namespace velquor::usage
