// The access log: request threads hand finished events over without waiting, each through a
// lane of its own; a background thread gathers them into batches five times a second, hands
// the pooled events back through the lanes and offers every batch to each sink's runner;
// statistics are logged every 30 s when something changed.
//
//   AccessLog log(std::move(sinks), 0, {}, 0);   // runner defaults
//   log.Start();
//   SetEventForwarder(&log);                     // kept events now arrive here
//   ...
//   log.Shutdown(deadline);                      // drains, then stops the sinks
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accesslog/policy.h"
#include "accesslog/sink_runner.h"
#include "log/log.h"

namespace velquor::accesslog {

class AccessLog final : public EventForwarder {
 public:
  static constexpr std::size_t kQueueCapacity = 20000;
  static constexpr std::size_t kMaxBatch = 1000;

  // The three numbers go to every runner; values below 1 select the runner defaults.
  AccessLog(std::vector<std::unique_ptr<EventSink>> sinks, int bufferBatches, std::chrono::nanoseconds writeTimeout,
            int loopWorkers);
  ~AccessLog() override;

  void Start();
  // Never blocks: the event is queued (the access log owns it from now on) or, with the
  // queue full, counted as dropped and released at once.
  // The capacity is shared evenly between the lanes of the threads that have enqueued.
  void Enqueue(PooledEvent* pe);
  void Forward(PooledEvent* pe) override { Enqueue(pe); }
  uint64_t EnqueueDropped() const { return enqueueDropped_.load(std::memory_order_relaxed); }
  std::vector<Snapshot> Snapshots() const;
  // Stops the background thread, flushes what is queued, shuts every runner down in
  // parallel by `deadline` and logs the final statistics. Only the first call acts.
  void Shutdown(Deadline deadline);

  // For tests: one flush, or one statistics pass, on the caller's thread.
  void flushForTest() { flush(); }
  void logStatsForTest(bool force) { logStats(force); }
  std::size_t queueDepth() const;

 private:
  struct Lane;
  struct BatchPool;
  Lane& laneOfThisThread();
  // An empty batch of kMaxBatch capacity; it returns to the pool when its last holder drops it.
  std::shared_ptr<EventBatch> newBatch();
  std::vector<Lane*> lanesSnapshot() const;
  void loop();
  void flush();
  void logStats(bool force);

  const uint64_t id_;  // tells this log's lanes from those of an earlier one at the same address
  mutable std::mutex lanesMutex_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::shared_ptr<BatchPool> batchPool_;  // shared with the batches, which may outlive the log
  std::vector<std::unique_ptr<Runner>> runners_;
  std::atomic<uint64_t> enqueueDropped_{0};
  std::chrono::milliseconds flushInterval_{200};
  std::chrono::seconds statsInterval_{30};

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread thread_;
  std::once_flag startOnce_, stopOnce_;

  std::vector<Snapshot> lastSnaps_;
  uint64_t lastEnqueueDropped_ = 0;
  log::Logger log_;
};

}  // namespace velquor::accesslog
