/*
 * Delivers event batches to one sink from a background loop, so that callers offering batches do
 * not wait for the sink. Offer puts a batch in a bounded queue or counts it as dropped; the loop
 * takes batches out and writes them itself or through short-lived worker threads. Shutdown stops
 * intake, waits for running writes, drains the queue within its deadline and then closes the sink.
 * Counters and the last error are updated along the way, and GetSnapshot copies them for
 * reporting. The queue, the stop flag and the worker count share one mutex.
 */
#include "accesslog/sink_runner.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "accesslog/event_line.h"
#include "accesslog/sink_runner_test_hooks.h"

namespace velquor::accesslog {

using namespace std::chrono;

namespace {

// Failure lines per runner are limited to one per interval; tests shorten it.
std::atomic<int64_t> gFailureLogIntervalNs{duration_cast<nanoseconds>(seconds(30)).count()};

int64_t unixNanos(system_clock::time_point t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

void raiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends as soon as this value is stored or another
  // thread has stored one at least as large.
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

void SetSinkFailureLogInterval(nanoseconds interval) { gFailureLogIntervalNs.store(interval.count()); }
nanoseconds SinkFailureLogInterval() { return nanoseconds(gFailureLogIntervalNs.load()); }

// Everything a delivery thread may touch. Shared with those threads so that a write
// still running after a timed-out shutdown never outlives what it uses.
struct RunnerState {
  std::unique_ptr<EventSink> sink;
  RunnerOptions opts;
  std::string name;
  log::Logger log;

  std::mutex qmu;
  std::condition_variable qcv;  // batch queued, stop raised, or a worker slot freed
  std::deque<SharedBatch> queue;
  // Guarded by qmu like the queue and the worker count; once raised it is not lowered again, so a
  // runner cannot be restarted.
  bool stop = false;
  int activeWorkers = 0;

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;

  std::atomic<uint64_t> in{0};
  std::atomic<uint64_t> written{0};
  // Indexed by DropReason and counted in events, not batches.
  std::array<std::atomic<uint64_t>, 4> dropped{};
  std::atomic<int64_t> lastSuccess{0};
  std::atomic<int64_t> lastLatency{0};
  std::atomic<int64_t> maxLatency{0};
  std::atomic<int64_t> lastErrorAt{0};
  mutable std::mutex lastErrorMu;
  std::string lastErrorValue;

  std::mutex errorsMu;
  // Needed beside lastErrLog, whose zero value could lie within the interval of a steady clock
  // that started recently, which would suppress the first failure.
  bool everLogged = false;
  steady_clock::time_point lastErrLog{};
  uint64_t suppressedErrs = 0;

  void drop(DropReason reason, std::size_t n) { dropped[reason].fetch_add(n, std::memory_order_relaxed); }

  void raiseDone() {
    {
      std::lock_guard lk(doneMu);
      done = true;
    }
    doneCv.notify_all();
  }

  void recordSuccess(std::size_t n, nanoseconds latency) {
    written.fetch_add(n, std::memory_order_relaxed);
    lastSuccess.store(unixNanos(system_clock::now()), std::memory_order_relaxed);
    lastLatency.store(latency.count(), std::memory_order_relaxed);
    raiseMax(maxLatency, latency.count());
  }

  void recordFailure(DropReason reason, std::size_t n, const std::string& err, nanoseconds latency) {
    // A failed write loses its whole batch: all n events count as dropped and the batch is not
    // queued again.
    drop(reason, n);
    lastErrorAt.store(unixNanos(system_clock::now()), std::memory_order_relaxed);
    {
      std::lock_guard lk(lastErrorMu);
      lastErrorValue = err;
    }
    lastLatency.store(latency.count(), std::memory_order_relaxed);
    raiseMax(maxLatency, latency.count());
  }

  void logFailure(const std::string& err, std::size_t n) {
    uint64_t suppressed;
    {
      std::lock_guard lk(errorsMu);
      auto now = steady_clock::now();
      // Within the interval a failure only raises the counter, and the next line logged reports
      // it. With 30 s between lines, failures at 0, 5, 10 and 31 s log at 0 and at 31, the latter
      // with 2 suppressed.
      if (everLogged && now - lastErrLog < SinkFailureLogInterval()) {
        ++suppressedErrs;
        return;
      }
      suppressed = suppressedErrs;
      everLogged = true;
      lastErrLog = now;
      suppressedErrs = 0;
    }
    std::string count = std::to_string(n);
    std::string supp = std::to_string(suppressed);
    log.error("sink write failed",
              {{"error", err}, log::JsonField("events_dropped", count), log::JsonField("suppressed_errors", supp)});
  }

  // The sink's outcome; a throwing sink fails and is reported through `panicked`.
  base::Status safeWrite(Deadline deadline, const EventBatch& batch, bool& panicked) {
    panicked = false;
    try {
      return sink->Write(deadline, batch);
    } catch (const std::exception& e) {
      panicked = true;
      return base::fail(std::string("sink panicked: ") + e.what());
    } catch (...) {
      panicked = true;
      return base::fail("sink panicked: unknown exception");
    }
  }

  // Writes one batch and records the outcome. The loop passes no parent deadline; Shutdown passes
  // its own, and the earlier limit wins: with a 10 s write timeout and 3 s left to shut down, the
  // sink gets 3 s.
  void deliver(std::optional<Deadline> parent, const SharedBatch& batch) {
    Deadline deadline = steady_clock::now() + opts.WriteTimeout;
    if (parent && *parent < deadline) deadline = *parent;
    auto start = steady_clock::now();
    bool panicked = false;
    base::Status written = safeWrite(deadline, *batch, panicked);
    auto latency = duration_cast<nanoseconds>(steady_clock::now() - start);
    const std::size_t n = batch->size();
    if (!written) {
      recordFailure(panicked ? kPanic : kSendFailed, n, written.error(), latency);
      logFailure(written.error(), n);
    } else {
      recordSuccess(n, latency);
    }
  }

  // Runs on the loop thread until stop is raised. With one worker it writes inline, so batches
  // reach the sink in queue order; with more, up to MaxLoopWorkers writes overlap and may finish
  // in another order. `self` is the owning pointer that detached workers copy to keep this state
  // alive.
  void loop(const std::shared_ptr<RunnerState>& self) {
    const bool inline_ = opts.MaxLoopWorkers < 2;
    std::unique_lock lk(qmu);
    for (;;) {
      qcv.wait(lk, [&] { return stop || !queue.empty(); });
      // Stop wins over a queued batch: Shutdown drains what is left.
      if (stop) break;
      SharedBatch batch = std::move(queue.front());
      queue.pop_front();
      if (inline_) {
        // The lock is released during the write so that Offer can go on queuing while the sink is
        // slow.
        lk.unlock();
        deliver(std::nullopt, batch);
        lk.lock();
        continue;
      }
      qcv.wait(lk, [&] { return stop || activeWorkers < opts.MaxLoopWorkers; });
      if (stop) {
        // This batch has already left the queue, so Shutdown's drain cannot see it; it has to be
        // counted here.
        drop(kShutdown, batch->size());
        break;
      }
      // Counted under the lock before the thread exists, so the final wait cannot miss a worker
      // that has not begun to run.
      ++activeWorkers;
      // Workers are detached and hold the state; the loop waits for them below.
      std::thread([self, b = std::move(batch)] {
        self->deliver(std::nullopt, b);
        {
          std::lock_guard wlk(self->qmu);
          --self->activeWorkers;
        }
        self->qcv.notify_all();
      }).detach();
    }
    // Done is raised only after the last worker has finished, so Shutdown can drain and close the
    // sink without a write running beside it.
    qcv.wait(lk, [&] { return activeWorkers == 0; });
    lk.unlock();
    raiseDone();
  }

  std::deque<SharedBatch> takeQueued() {
    std::lock_guard lk(qmu);
    // Leaves the queue empty and gives the batches to the caller, who can then deliver them
    // without holding qmu.
    return std::exchange(queue, {});
  }
};

struct Runner::Impl {
  std::shared_ptr<RunnerState> s;
  std::mutex lifeMu;  // orders Start against Shutdown and guards `loop`
  std::thread loop;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
};

Runner::Runner(std::unique_ptr<EventSink> sink, int bufferBatches, nanoseconds writeTimeout, int maxLoopWorkers)
    : impl_(std::make_unique<Impl>()) {
  auto s = std::make_shared<RunnerState>();
  // Values below 1 select defaults: 128 batches, a 10 s write timeout and one worker.
  s->opts.BufferBatches = bufferBatches < 1 ? 128 : bufferBatches;
  s->opts.WriteTimeout = writeTimeout.count() < 1 ? nanoseconds(seconds(10)) : writeTimeout;
  s->opts.MaxLoopWorkers = maxLoopWorkers < 1 ? 1 : maxLoopWorkers;
  // The name has to be read before the sink is moved from on the next line.
  s->name = sink->Name();
  s->sink = std::move(sink);
  s->log = log::GetLog("Sink").With("sink", s->name);
  impl_->s = std::move(s);
}

Runner::~Runner() {
  // A runner dropped without Shutdown still ends its loop in bounded time.
  Shutdown(steady_clock::now() + impl_->s->opts.WriteTimeout);
}

std::string Runner::Name() const { return impl_->s->name; }

const RunnerOptions& Runner::Options() const { return impl_->s->opts; }

void Runner::Start() {
  std::lock_guard lk(impl_->lifeMu);
  // A runner already shut down stays stopped. lifeMu makes this check and the thread's creation
  // one step, so Shutdown sees either no loop or one it can take over.
  if (impl_->closed.load()) return;
  bool expected = false;
  if (!impl_->started.compare_exchange_strong(expected, true)) return;
  impl_->loop = std::thread([s = impl_->s] { s->loop(s); });
}

void Runner::Offer(SharedBatch batch) {
  auto& s = *impl_->s;
  const std::size_t n = batch->size();
  // Counted before any drop check, so events_in includes the events that are later dropped.
  s.in.fetch_add(n, std::memory_order_relaxed);
  if (impl_->closed.load()) {
    s.drop(kShutdown, n);
    return;
  }
  {
    std::lock_guard lk(s.qmu);
    // `stop` under the queue lock closes the gap between the check above and Shutdown's drain.
    if (s.stop) {
      s.drop(kShutdown, n);
      return;
    }
    // A full queue rejects the new batch and keeps the older ones; the caller is neither blocked
    // nor told.
    if (s.queue.size() >= static_cast<std::size_t>(s.opts.BufferBatches)) {
      s.drop(kBufferFull, n);
      return;
    }
    s.queue.push_back(std::move(batch));
  }
  s.qcv.notify_all();
}

// Only the first call does the work; later ones return at once, even while the first is still
// waiting. It takes lifeMu before qmu, and lets go of both before waiting for the loop.
void Runner::Shutdown(Deadline deadline) {
  auto& s = *impl_->s;
  std::thread loop;
  {
    std::lock_guard lk(impl_->lifeMu);
    bool expected = false;
    if (!impl_->closed.compare_exchange_strong(expected, true)) return;
    {
      std::lock_guard qlk(s.qmu);
      s.stop = true;
    }
    s.qcv.notify_all();
    // No loop exists to raise done when Start never ran, and without this the wait below would
    // last until the deadline.
    if (!impl_->started.load()) s.raiseDone();
    loop = std::move(impl_->loop);
  }

  bool done;
  {
    std::unique_lock lk(s.doneMu);
    done = s.doneCv.wait_until(lk, deadline, [&] { return s.done; });
  }

  if (done) {
    // The loop raises done as its last step, so this join is short.
    if (loop.joinable()) loop.join();
    for (auto& batch : s.takeQueued()) {
      // Checked for each batch, so one slow write can use up the time and leave the rest to be
      // counted as dropped.
      if (steady_clock::now() >= deadline) {
        s.drop(kShutdown, batch->size());
      } else {
        s.deliver(deadline, batch);
      }
    }
    if (auto closed = s.sink->Close(deadline); !closed) s.log.error("sink close failed", {{"error", closed.error()}});
    return;
  }

  // The drain is skipped here, because a write may still be inside the sink; queued batches are
  // counted as shutdown drops.
  for (auto& batch : s.takeQueued()) s.drop(kShutdown, batch->size());
  s.log.warn("sink still writing at shutdown deadline, not closed");
  // The stuck write keeps the shared state alive; never wait for it.
  if (loop.joinable()) loop.detach();
}

// Values are read one after another while deliveries go on, so the totals need not agree with each
// other exactly.
Snapshot Runner::GetSnapshot() const {
  const auto& s = *impl_->s;
  Snapshot snap;
  snap.Name = s.name;
  snap.In = s.in.load(std::memory_order_relaxed);
  snap.Written = s.written.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < snap.Dropped.size(); ++i) snap.Dropped[i] = s.dropped[i].load(std::memory_order_relaxed);
  {
    std::lock_guard lk(impl_->s->qmu);
    snap.QueueDepth = static_cast<int>(s.queue.size());
  }
  snap.QueueCap = s.opts.BufferBatches;
  // Zero means no write has succeeded yet, and the snapshot keeps its own initial value.
  if (int64_t t = s.lastSuccess.load(std::memory_order_relaxed); t != 0) {
    snap.LastSuccess = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(t)));
  }
  {
    std::lock_guard lk(s.lastErrorMu);
    snap.LastError = s.lastErrorValue;
  }
  if (int64_t t = s.lastErrorAt.load(std::memory_order_relaxed); t != 0) {
    snap.LastErrorAt = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(t)));
  }
  snap.LastLatency = nanoseconds(s.lastLatency.load(std::memory_order_relaxed));
  snap.MaxLatency = nanoseconds(s.maxLatency.load(std::memory_order_relaxed));
  return snap;
}

std::vector<log::Field> Snapshot::Fields(std::vector<std::string>& storage) const {
  // Fields view into `storage`; reserving first keeps those views valid.
  storage.reserve(storage.size() + 11);
  auto keep = [&](std::string text) -> std::string_view { return storage.emplace_back(std::move(text)); };
  auto ms = [](nanoseconds d) {
    std::string out;
    // Nanoseconds become milliseconds, so 1,500,000 is written as 1.5.
    AppendPlainFloat(out, static_cast<double>(d.count()) / 1e6);
    return out;
  };
  auto time = [](system_clock::time_point t) {
    std::string out;
    log::AppendTime(out, t);
    return out;
  };

  // Builds a JSON object with one count per drop reason, in the order of kDropReasonNames; reasons
  // with a count of zero are included.
  std::string drops = "{";
  for (std::size_t i = 0; i < Dropped.size(); ++i) {
    if (i > 0) drops += ',';
    drops += '"';
    drops += kDropReasonNames[i];
    drops += "\":";
    drops += std::to_string(Dropped[i]);
  }
  drops += '}';

  std::vector<log::Field> fields;
  fields.reserve(11);
  fields.push_back({"sink", keep(Name)});
  fields.push_back(log::JsonField("events_in", keep(std::to_string(In))));
  fields.push_back(log::JsonField("events_written", keep(std::to_string(Written))));
  fields.push_back(log::JsonField("events_dropped", keep(std::move(drops))));
  fields.push_back(log::JsonField("queue_depth", keep(std::to_string(QueueDepth))));
  fields.push_back(log::JsonField("queue_cap", keep(std::to_string(QueueCap))));
  fields.push_back(log::JsonField("write_latency_last_ms", keep(ms(LastLatency))));
  fields.push_back(log::JsonField("write_latency_max_ms", keep(ms(MaxLatency))));
  // The last three fields are optional, so a runner that has neither succeeded nor failed yields
  // eight fields, and one that has done both yields eleven.
  if (LastSuccess != system_clock::time_point{}) fields.push_back({"last_success_ts", keep(time(LastSuccess))});
  if (!LastError.empty()) {
    fields.push_back({"last_error", keep(LastError)});
    fields.push_back({"last_error_ts", keep(time(LastErrorAt))});
  }
  return fields;
}

}  // namespace velquor::accesslog
