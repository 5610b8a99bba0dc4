#include "accesslog/access_log.h"

#include <boost/lockfree/queue.hpp>

namespace velquor::accesslog {

// Bounded and lock-free: request threads never wait on each other or on the flush.
struct AccessLog::Queue {
  boost::lockfree::queue<PooledEvent*, boost::lockfree::capacity<AccessLog::kQueueCapacity>> ring;
};

AccessLog::AccessLog(std::vector<std::unique_ptr<EventSink>> sinks, int bufferBatches,
                     std::chrono::nanoseconds writeTimeout, int loopWorkers)
    : events_(std::make_unique<Queue>()), log_(log::GetLog("AccessLog")) {
  for (auto& sink : sinks)
    runners_.push_back(std::make_unique<Runner>(std::move(sink), bufferBatches, writeTimeout, loopWorkers));
  lastSnaps_.resize(runners_.size());
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // What never reached a batch goes back to its pool.
  PooledEvent* pe = nullptr;
  while (events_->ring.pop(pe)) releasePooledEvent(pe);
}

void AccessLog::Start() {
  std::call_once(startOnce_, [this] {
    std::string names;
    for (const auto& runner : runners_) {
      runner->Start();
      if (!names.empty()) names.push_back(',');
      names += runner->Name();
    }
    const auto* first = runners_.empty() ? nullptr : &runners_.front()->Options();
    const std::string queueSize = std::to_string(kQueueCapacity);
    const std::string batches = std::to_string(first ? first->BufferBatches : 0);
    const std::string timeoutMs = std::to_string(
        first ? std::chrono::duration_cast<std::chrono::milliseconds>(first->WriteTimeout).count() : 0);
    log_.info("access log started", {{"sinks", names},
                                     log::JsonField("queue_size", queueSize),
                                     log::JsonField("sink_buffer_batches", batches),
                                     log::JsonField("sink_write_timeout_ms", timeoutMs)});
    thread_ = std::thread([this] { loop(); });
  });
}

void AccessLog::Enqueue(PooledEvent* pe) {
  // bounded_push never allocates: a full ring refuses instead.
  if (events_->ring.bounded_push(pe)) {
    queued_.fetch_add(1, std::memory_order_release);
    return;
  }
  enqueueDropped_.fetch_add(1, std::memory_order_relaxed);
  releasePooledEvent(pe);
}

std::vector<Snapshot> AccessLog::Snapshots() const {
  std::vector<Snapshot> out;
  out.reserve(runners_.size());
  for (const auto& runner : runners_) out.push_back(runner->GetSnapshot());
  return out;
}

// Flushes every flushInterval and logs statistics every statsInterval until stopped.
void AccessLog::loop() {
  auto nextFlush = std::chrono::steady_clock::now() + flushInterval_;
  auto nextStats = std::chrono::steady_clock::now() + statsInterval_;
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      if (stopCv_.wait_until(lock, std::min(nextFlush, nextStats), [this] { return stop_; })) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextFlush) {
      flush();
      nextFlush = now + flushInterval_;
    }
    if (now >= nextStats) {
      logStats(false);
      nextStats = now + statsInterval_;
    }
  }
}

void AccessLog::flush() {
  for (;;) {
    const std::size_t n = queued_.load(std::memory_order_acquire);
    if (n == 0) return;
    const std::size_t count = std::min(n, kMaxBatch);
    auto batch = std::make_shared<EventBatch>(count);
    for (std::size_t i = 0; i < count; ++i) {
      PooledEvent* pe = nullptr;
      if (!events_->ring.pop(pe)) break;  // counted but not yet visible: next pass
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      batch->add(pe->event);
      releasePooledEvent(pe);
    }
    if (batch->size() == 0) return;
    SharedBatch shared = std::move(batch);
    for (auto& runner : runners_) runner->Offer(shared);
  }
}

void AccessLog::logStats(bool force) {
  const uint64_t dropped = EnqueueDropped();
  if (force || dropped != lastEnqueueDropped_) {
    const std::string d = std::to_string(dropped);
    const std::string depth = std::to_string(queueDepth());
    const std::string cap = std::to_string(kQueueCapacity);
    const auto level = dropped > lastEnqueueDropped_ ? log::Level::Warn : log::Level::Info;
    log_.log(level, "access log queue",
             {log::JsonField("enqueue_dropped", d), log::JsonField("queue_depth", depth),
              log::JsonField("queue_cap", cap)});
    lastEnqueueDropped_ = dropped;
  }
  for (std::size_t i = 0; i < runners_.size(); ++i) {
    Snapshot cur = runners_[i]->GetSnapshot();
    const Snapshot& prev = lastSnaps_[i];
    if (!force && cur.In == prev.In && cur.Written == prev.Written && cur.Dropped == prev.Dropped) continue;
    std::vector<std::string> storage;
    auto fields = cur.Fields(storage);
    const auto level = cur.DroppedTotal() > prev.DroppedTotal() ? log::Level::Warn : log::Level::Info;
    log_.logFields(level, "access log sink stats", fields);
    lastSnaps_[i] = std::move(cur);
  }
}

void AccessLog::Shutdown(Deadline deadline) {
  std::call_once(stopOnce_, [&] {
    log_.info("access log is shutting down");
    {
      std::lock_guard lock(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    flush();
    std::vector<std::thread> stopping;
    for (auto& runner : runners_) stopping.emplace_back([&runner, deadline] { runner->Shutdown(deadline); });
    for (auto& t : stopping) t.join();
    logStats(true);
    log_.info("access log shutdown complete");
  });
}

}  // namespace velquor::accesslog
