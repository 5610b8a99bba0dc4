#include "accesslog/access_log.h"

#include <algorithm>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>

namespace velquor::accesslog {

// One request thread's way to the flusher and back. Single producer and single consumer in
// each direction, so a request thread shares its lane's cache lines with the flusher only,
// never with another request thread.
struct AccessLog::Lane {
  explicit Lane(std::thread::id owner) : owner(owner), toFlush(kQueueCapacity), returned(kQueueCapacity) {}

  std::size_t depth() const {
    return pushed.load(std::memory_order_acquire) - popped.load(std::memory_order_acquire);
  }

  const std::thread::id owner;
  boost::lockfree::spsc_queue<PooledEvent*> toFlush;   // the owner pushes, the flusher pops
  boost::lockfree::spsc_queue<PooledEvent*> returned;  // flushed events on their way home
  std::atomic<std::size_t> pushed{0};                  // written by the owner only
  std::atomic<std::size_t> popped{0};                  // written by the flusher only
  std::atomic<std::size_t> limit{kQueueCapacity};      // this lane's share of the capacity
};

// Batches come back here once every runner is done with them, so that their events' strings
// are reused instead of allocated at every flush.
struct AccessLog::BatchPool {
  static constexpr std::size_t kMaxFree = 8;
  std::mutex mu;
  std::vector<std::unique_ptr<EventBatch>> free;

  void give(EventBatch* batch) {
    std::unique_ptr<EventBatch> owned(batch);
    std::lock_guard lock(mu);
    if (free.size() < kMaxFree) free.push_back(std::move(owned));
  }
};

namespace {
std::atomic<uint64_t> gNextLogId{1};

struct LaneCache {
  uint64_t logId = 0;
  void* lane = nullptr;
};
thread_local LaneCache tLane;
}  // namespace

AccessLog::AccessLog(std::vector<std::unique_ptr<EventSink>> sinks, int bufferBatches,
                     std::chrono::nanoseconds writeTimeout, int loopWorkers)
    : id_(gNextLogId.fetch_add(1, std::memory_order_relaxed)),
      batchPool_(std::make_shared<BatchPool>()),
      log_(log::GetLog("AccessLog")) {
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
  // What never reached a batch, and what was on its way home, goes back to the pool.
  PooledEvent* pe = nullptr;
  for (auto& lane : lanes_) {
    while (lane->toFlush.pop(pe)) releasePooledEvent(pe);
    while (lane->returned.pop(pe)) releasePooledEvent(pe);
  }
}

AccessLog::Lane& AccessLog::laneOfThisThread() {
  if (tLane.logId == id_) return *static_cast<Lane*>(tLane.lane);
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(lanesMutex_);
  Lane* lane = nullptr;
  for (auto& l : lanes_)
    if (l->owner == self) lane = l.get();
  if (!lane) {
    lanes_.push_back(std::make_unique<Lane>(self));
    lane = lanes_.back().get();
    const std::size_t share = std::max<std::size_t>(1, kQueueCapacity / lanes_.size());
    for (auto& l : lanes_) l->limit.store(share, std::memory_order_relaxed);
  }
  tLane = {id_, lane};
  return *lane;
}

std::shared_ptr<EventBatch> AccessLog::newBatch() {
  std::unique_ptr<EventBatch> batch;
  {
    std::lock_guard lock(batchPool_->mu);
    if (!batchPool_->free.empty()) {
      batch = std::move(batchPool_->free.back());
      batchPool_->free.pop_back();
    }
  }
  if (!batch) batch = std::make_unique<EventBatch>(kMaxBatch);
  batch->reset();
  return {batch.release(), [pool = batchPool_](EventBatch* b) { pool->give(b); }};
}

std::vector<AccessLog::Lane*> AccessLog::lanesSnapshot() const {
  std::lock_guard lock(lanesMutex_);
  std::vector<Lane*> out;
  out.reserve(lanes_.size());
  for (const auto& l : lanes_) out.push_back(l.get());
  return out;
}

std::size_t AccessLog::queueDepth() const {
  std::size_t depth = 0;
  for (Lane* lane : lanesSnapshot()) depth += lane->depth();
  return depth;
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
  Lane& lane = laneOfThisThread();
  pe->enqueued = std::chrono::steady_clock::now();
  const std::size_t pushed = lane.pushed.load(std::memory_order_relaxed);
  if (pushed - lane.popped.load(std::memory_order_acquire) < lane.limit.load(std::memory_order_relaxed) &&
      lane.toFlush.push(pe)) {
    lane.pushed.store(pushed + 1, std::memory_order_release);
    // Take back what the flusher is done with, a little more than one per event, so that the
    // thread's event pool refills without reaching for the shared one.
    PooledEvent* back = nullptr;
    for (int i = 0; i < 2 && lane.returned.pop(back); ++i) releasePooledEvent(back);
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
  const auto lanes = lanesSnapshot();
  std::size_t waiting = 0;
  for (Lane* lane : lanes) waiting += lane->depth();
  // Each lane is in order; the lanes are merged by the time their events were enqueued, so
  // that the sinks see one sequence across threads. What arrives during the flush waits
  // for the next one.
  std::vector<std::size_t> left;
  left.reserve(lanes.size());
  for (Lane* lane : lanes) left.push_back(lane->depth());
  while (waiting > 0) {
    const std::size_t count = std::min(waiting, kMaxBatch);
    auto batch = newBatch();
    while (batch->size() < count) {
      Lane* from = nullptr;
      std::size_t fromIndex = 0;
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (left[i] == 0) continue;
        if (!from || lanes[i]->toFlush.front()->enqueued < from->toFlush.front()->enqueued) {
          from = lanes[i];
          fromIndex = i;
        }
      }
      if (!from) break;
      PooledEvent* pe = from->toFlush.front();
      from->toFlush.pop();
      --left[fromIndex];
      from->popped.store(from->popped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      batch->take(pe->event);
      if (!from->returned.push(pe)) releasePooledEvent(pe);
    }
    waiting -= std::min(waiting, count);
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
