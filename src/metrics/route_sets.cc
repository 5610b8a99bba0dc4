#include "metrics/route_sets.h"

namespace velquor::metrics {

int methodIndex(std::string_view method) {
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (int i = 0; i < 9; ++i)
    if (kMethods[i] == method) return i;
  return 9;
}

int sourceIndex(std::string_view source) {
  if (source == "upstream") return 1;
  if (source == "client") return 2;
  return 0;
}

int reasonIndex(std::string_view reason) {
  // Every reason the gateway records has its own index (at most 31: five bits of the key),
  // or two label sets would share one series.
  static constexpr std::string_view kReasons[] = {"none",          "rate_limited",         "quota_exceeded",
                                                  "unauthorized",  "route_not_found",      "bad_request",
                                                  "upstream_unavailable", "upstream_error", "client_canceled",
                                                  "usage_store_unavailable", "internal_error", "upstream_timeout",
                                                  "upstream_overloaded", "auth_keys_unavailable", "ip_denied",
                                                  "cors_denied",   "cors_preflight",       "body_too_large"};
  static_assert(std::size(kReasons) <= 32);
  for (int i = 0; i < static_cast<int>(std::size(kReasons)); ++i)
    if (kReasons[i] == reason) return i;
  return 0;
}

uint64_t seriesKey(const pipeline::RequestOutcome& o) {
  return (static_cast<uint64_t>(methodIndex(o.Method)) << 40) | (static_cast<uint64_t>(static_cast<uint32_t>(o.Code)) << 8) |
         (static_cast<uint64_t>(sourceIndex(o.Source)) << 5) | static_cast<uint64_t>(reasonIndex(o.Reason));
}

uint64_t routePtrKey(std::string_view name, std::string_view upstream, std::string_view authMethod) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    // The end mark keeps ("ab", "c") and ("a", "bc") from feeding the hash the same bytes.
    h ^= 0xFF;
    h *= 0x100000001b3ULL;
  };
  mix(name);
  mix(upstream);
  mix(authMethod);
  return h;
}

bool exemplarDue(std::atomic<int64_t>& last, int64_t now) {
  int64_t previous = last.load(std::memory_order_relaxed);
  // Threads that read the same previous value race on the swap and one wins. The strong form
  // cannot fail spuriously, which would skip an exemplar that was due.
  return now - previous > 10'000'000'000LL && last.compare_exchange_strong(previous, now, std::memory_order_relaxed);
}

bool SeriesCap::admit(uint64_t key) {
  std::lock_guard lock(mutex_);
  // A known key passes even at the cap; only new keys are refused.
  if (seen_.count(key)) return true;
  if (count_.load(std::memory_order_relaxed) >= max_) return false;
  seen_.insert(key);
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SeriesCap::forget(uint64_t key) {
  std::lock_guard lock(mutex_);
  // Forgetting a key twice frees only one place, because the count follows the erase.
  if (seen_.erase(key)) count_.fetch_sub(1, std::memory_order_relaxed);
}

Counter* SeriesTable::find(uint64_t key) const {
  const uint64_t tag = key + 1;
  // The top eight bits of the product pick one of 256 slots. insert must probe in the same order,
  // or find would stop at a free slot too early.
  std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 56) % kSlots;
  for (std::size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
    const uint64_t t = slots_[i].tag.load(std::memory_order_acquire);
    if (t == 0) return nullptr;  // never filled: the key is not in the table
    if (t == tag) {
      if (Counter* c = slots_[i].counter.load(std::memory_order_acquire)) return c;
      break;  // being filled right now: the slow path waits for it
    }
  }
  std::lock_guard lock(mutex_);
  auto it = overflow_.find(key);
  return it == overflow_.end() ? nullptr : it->second;
}

Counter* SeriesTable::insert(uint64_t key, Counter* counter) {
  const uint64_t tag = key + 1;
  std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 56) % kSlots;
  for (std::size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
    uint64_t t = slots_[i].tag.load(std::memory_order_acquire);
    // The tag is claimed before the counter is stored, so a reader can meet the tag with a null
    // counter. A lost swap loads the winner's tag into t for the check below.
    if (t == 0 && slots_[i].tag.compare_exchange_strong(t, tag, std::memory_order_acq_rel)) {
      slots_[i].counter.store(counter, std::memory_order_release);
      return counter;
    }
    if (t == tag) {
      // Another thread claimed this key; the series it stores is the same one (the family
      // hands out one series per label values), so either pointer serves.
      Counter* stored = slots_[i].counter.load(std::memory_order_acquire);
      return stored ? stored : counter;
    }
  }
  // Reached when every slot is taken by other keys; try_emplace keeps the first counter stored for
  // a key.
  std::lock_guard lock(mutex_);
  return overflow_.try_emplace(key, counter).first->second;
}

std::vector<std::shared_ptr<Collector>> RouteMetrics::collectors() const {
  std::vector<std::shared_ptr<Collector>> out;
  for (const std::shared_ptr<Collector>& c : std::initializer_list<std::shared_ptr<Collector>>{
           requestsTotal, duration, upstreamDuration, reqSize, respSize})
    if (c) out.push_back(c);
  return out;
}

std::vector<std::shared_ptr<Collector>> ServerMetrics::collectors() const {
  std::vector<std::shared_ptr<Collector>> out;
  if (inFlight) out.push_back(inFlight);
  if (lastSuccess) out.push_back(lastSuccess);
  return out;
}

}  // namespace velquor::metrics
