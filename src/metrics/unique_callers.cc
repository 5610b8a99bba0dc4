/*
 * Estimates how many distinct strings were seen, in fixed memory per sketch, and reports the
 * results as gauges. HllSketch keeps the highest rank seen per register, WindowedHll switches
 * between two sketches, and the thread of RotationClock makes each switch when it is due.
 * UniqueCallerTracker creates windows on demand, hands them to its clock and reads them in
 * collect.
 */
#include "metrics/unique_callers.h"

#include <bit>
#include <cmath>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velquor::metrics {

namespace {
uint64_t randomSeed() {
  std::random_device rd;
  uint64_t seed = 0;
  while (seed == 0) seed = (static_cast<uint64_t>(rd()) << 32) | rd();
  return seed;
}
}  // namespace

// Each sketch built this way draws its own seed, so two of them cannot be merged register by
// register.
HllSketch::HllSketch() : HllSketch(randomSeed()) {}

HllSketch::HllSketch(uint64_t seed) : registers_(new std::atomic<uint32_t>[kRegisters]), seed_(seed) {
  for (std::size_t i = 0; i < kRegisters; ++i) registers_[i].store(0, std::memory_order_relaxed);
}

void HllSketch::add(std::string_view text) {
  const uint64_t h = XXH3_64bits_withSeed(text.data(), text.size(), seed_);
  const std::size_t index = h & (kRegisters - 1);
  const uint64_t rest = h >> kPrecision;
  // The rank is the position of the lowest set bit: rest 0b1000 gives 4. With 50 bits left, 51
  // means that none is set.
  const uint32_t rank = rest == 0 ? 51 : static_cast<uint32_t>(std::countr_zero(rest)) + 1;
  auto& reg = registers_[index];
  uint32_t current = reg.load(std::memory_order_relaxed);
  // A failed swap reloads current, so the loop ends once the register holds this rank or a higher
  // one.
  while (current < rank && !reg.compare_exchange_weak(current, rank, std::memory_order_relaxed)) {
  }
}

double HllSketch::estimate() const {
  double sum = 0;
  std::size_t zeros = 0;
  for (std::size_t i = 0; i < kRegisters; ++i) {
    const uint32_t r = registers_[i].load(std::memory_order_relaxed);
    sum += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) ++zeros;
  }
  // The constant is worked out for m = 16384 and must change with kRegisters.
  const double e = 193609743.86875492 / sum;  // 0.7213 / (1 + 1.079 / m) * m^2
  // Small counts go by the share of empty registers: 16000 empty of 16384 give 16384 * ln(1.024),
  // about 389. All empty gives 0.
  if (e <= 2.5 * kRegisters && zeros > 0) return kRegisters * std::log(static_cast<double>(kRegisters) / zeros);
  return e;
}

void HllSketch::reset() {
  for (std::size_t i = 0; i < kRegisters; ++i) registers_[i].store(0, std::memory_order_relaxed);
}

void WindowedHll::rotate() {
  const int next = 1 - active_.load(std::memory_order_acquire);
  // Emptied before the release store below publishes it as the active sketch.
  sketches_[next].reset();
  active_.store(next, std::memory_order_release);
}

// The thread may enter run() at once, so the members it uses must be declared before thread_.
RotationClock::RotationClock() : thread_([this] { run(); }) {}

RotationClock::~RotationClock() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so run() cannot miss the notification between testing stop_ and waiting.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RotationClock::add(WindowedHll* window) {
  {
    std::lock_guard lock(mutex_);
    // The clock keeps a plain pointer, so the window must stay alive until the thread is joined.
    windows_.emplace_back(window, std::chrono::steady_clock::now() + window->period());
  }
  // The new window may be due before the time run() is sleeping until.
  wake_.notify_all();
}

void RotationClock::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& [window, due] : windows_) next = std::min(next, due);
    if (next == std::chrono::steady_clock::time_point::max()) wake_.wait(lock);
    else wake_.wait_until(lock, next);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [window, due] : windows_) {
      if (due > now) continue;
      window->rotate();
      // Counted from now, so a late wake-up causes no catch-up rotations: a 300 s window due at
      // 300 s but served at 302 s is next due at 602 s.
      due = now + window->period();
    }
  }
}

UniqueCallerTracker::UniqueCallerTracker(bool callers, bool authFailures, bool unmatched)
    : callers_(callers), authFailures_(authFailures) {
  if (unmatched) {
    unmatched_ = std::make_unique<WindowedHll>(kLongWindow);
    clock_.add(unmatched_.get());
  }
}

WindowedHll* UniqueCallerTracker::sketchFor(Sketches& map, std::string_view key, std::chrono::seconds period) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = map.find(key); it != map.end()) return it->second.get();
  }
  std::unique_lock lock(mutex_);
  // Another thread may have created the entry between the two locks, so an empty slot is checked
  // for again.
  auto& slot = map[std::string(key)];
  if (!slot) {
    slot = std::make_unique<WindowedHll>(period);
    clock_.add(slot.get());
  }
  return slot.get();
}

void UniqueCallerTracker::collect(std::vector<Family>& out) const {
  // The maps are copied under the lock; the estimates are read without it.
  std::vector<std::pair<std::string, const WindowedHll*>> callers, ips, failures;
  {
    // Only pointers to the sketches are copied, so none may be removed from the maps while a
    // scrape is running.
    std::shared_lock lock(mutex_);
    for (const auto& [k, v] : callersByRoute_) callers.emplace_back(k, v.get());
    for (const auto& [k, v] : ipsByRoute_) ips.emplace_back(k, v.get());
    for (const auto& [k, v] : authFailureIps_) failures.emplace_back(k, v.get());
  }
  auto family = [&](const char* name, const char* help, const auto& entries, const char* label, bool window) {
    Family f{name, help, MetricType::Gauge, {}, {}};
    for (const auto& [key, sketch] : entries) {
      Sample s;
      s.labels = {{label, key}};
      if (window) s.labels.push_back({"window", "5m"});
      s.value = sketch->estimate();
      f.samples.push_back(std::move(s));
    }
    out.push_back(std::move(f));
  };
  if (callers_) {
    family("gw_unique_callers", "Approximate distinct callers per route (HyperLogLog).", callers, "route", true);
    family("gw_unique_caller_ips", "Approximate distinct caller IPs per route (HyperLogLog).", ips, "route", true);
  }
  if (authFailures_)
    family("gw_auth_failure_unique_ips", "Approximate distinct IPs failing auth (HyperLogLog).", failures, "auth_method",
           false);
  if (unmatched_) {
    Family f{"gw_unmatched_unique_paths", "Approximate distinct unmatched request paths (HyperLogLog).",
             MetricType::Gauge, {}, {}};
    Sample s;
    s.value = unmatched_->estimate();
    f.samples.push_back(std::move(s));
    out.push_back(std::move(f));
  }
}

}  // namespace velquor::metrics
