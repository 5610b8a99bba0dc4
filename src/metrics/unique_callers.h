// Distinct callers, caller IPs, failing-auth IPs and unmatched paths, estimated with
// HyperLogLog sketches (16384 registers) inside tumbling time windows. One thread rotates
// every window of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace velquor::metrics {

class HllSketch {
 public:
  static constexpr int kPrecision = 14;
  static constexpr std::size_t kRegisters = std::size_t{1} << kPrecision;

  HllSketch();  // a random non-zero seed of its own
  explicit HllSketch(uint64_t seed);  // a fixed seed (tests: the same estimate every run)
  // Raises one register; lock-free.
  void add(std::string_view text);
  double estimate() const;
  void reset();

 private:
  std::unique_ptr<std::atomic<uint32_t>[]> registers_;
  uint64_t seed_;
};

// Two sketches: values go to the live one; a rotation clears the spare and makes it live.
class WindowedHll {
 public:
  explicit WindowedHll(std::chrono::seconds period) : period_(period) {}
  void add(std::string_view text) { sketches_[active_.load(std::memory_order_acquire)].add(text); }
  double estimate() const { return sketches_[active_.load(std::memory_order_acquire)].estimate(); }
  void rotate();
  std::chrono::seconds period() const { return period_; }

 private:
  const std::chrono::seconds period_;
  HllSketch sketches_[2];
  std::atomic<int> active_{0};
};

// Rotates windowed sketches on time, all on one thread.
class RotationClock {
 public:
  RotationClock();
  ~RotationClock();
  void add(WindowedHll* window);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::pair<WindowedHll*, std::chrono::steady_clock::time_point>> windows_;
  std::thread thread_;
};

// The sketches, created on first use and kept for the life of the process.
class UniqueCallerTracker {
 public:
  UniqueCallerTracker(bool callers, bool authFailures, bool unmatched);

  bool callersEnabled() const { return callers_; }
  bool authFailureEnabled() const { return authFailures_; }
  bool unmatchedEnabled() const { return unmatched_ != nullptr; }

  WindowedHll* callersOf(std::string_view route) { return sketchFor(callersByRoute_, route, kRouteWindow); }
  WindowedHll* ipsOf(std::string_view route) { return sketchFor(ipsByRoute_, route, kRouteWindow); }
  WindowedHll* authFailuresOf(std::string_view method) { return sketchFor(authFailureIps_, method, kLongWindow); }
  WindowedHll* unmatchedPaths() { return unmatched_.get(); }

  // The four gauge families of the current windows.
  void collect(std::vector<Family>& out) const;

  static constexpr std::chrono::seconds kRouteWindow{300};
  static constexpr std::chrono::seconds kLongWindow{3600};

 private:
  using Sketches = std::map<std::string, std::unique_ptr<WindowedHll>, std::less<>>;
  WindowedHll* sketchFor(Sketches& map, std::string_view key, std::chrono::seconds period);

  const bool callers_, authFailures_;
  mutable std::shared_mutex mutex_;
  Sketches callersByRoute_, ipsByRoute_, authFailureIps_;
  std::unique_ptr<WindowedHll> unmatched_;
  RotationClock clock_;  // after the sketches: destroyed first, so it never rotates a freed one
};

}  // namespace velquor::metrics
