/*
 * Drives the access log from enqueue to sink: pooled events are queued, flushed into batches and
 * written to sinks that record what they receive. Sinks are handed over by unique_ptr, so a test
 * keeps a raw pointer and reads it while the log object still exists. The log's own messages are
 * captured as JSON and counted by their text. Several tests leave out Start, so that batches form
 * only when they flush by hand or shut down.
 */
#include "accesslog/access_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velquor::accesslog {
namespace {

// Records the sizes and request ids of the batches it is given; can be held shut.
class RecordingSink final : public EventSink {
 public:
  explicit RecordingSink(std::string name) : name_(std::move(name)) {}
  base::Status Close(Deadline) override { return {}; }
  std::string Name() const override { return name_; }
  base::Status Write(Deadline, const EventBatch& batch) override {
    std::unique_lock lock(mu_);
    // A held sink blocks its caller here whatever the deadline says. The wait gives up mu_, which
    // lets hold(false) get in and release it.
    cv_.wait(lock, [this] { return !held_; });
    sizes.push_back(batch.size());
    for (const auto& e : batch.events()) ids.emplace_back(e.VelquorRequestID);
    return {};
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }

  // Filled under mu_ but read by the tests without it, so they are looked at only after Shutdown
  // has returned.
  std::vector<std::size_t> sizes;
  std::vector<std::string> ids;

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Captures log output for the length of one test. The callback may come from another thread than
// the test's, so `lines` is touched only under linesMu.
class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::InitLog(log::Level::Info, log::LogFormat::Json, [this](std::string_view line) {
      std::lock_guard lock(linesMu);
      lines.push_back(nlohmann::json::parse(line));
    }, "", "");
  }
  // The installed callback captures this fixture, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { log::InitLog(log::Level::Info, log::LogFormat::Json, nullptr, "", ""); }

  // Returns copies, so that callers can inspect them without the lock. A line that has no
  // "message" key counts as having an empty one instead of throwing.
  std::vector<nlohmann::json> messages(std::string_view message) {
    std::lock_guard lock(linesMu);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines)
      if (l.value("message", "") == message) out.push_back(l);
    return out;
  }

  // Enqueue takes the event over: nothing is released here, even for events that the log drops.
  static void enqueue(AccessLog& log, int n) {
    for (int i = 0; i < n; ++i) {
      PooledEvent* pe = acquirePooledEvent();
      pe->event.RequestPath = "/r";
      log.Enqueue(pe);
    }
  }

  std::mutex linesMu;
  std::vector<nlohmann::json> lines;
};

TEST_F(AccessLogTest, FlushMakesBatchesOfAThousandForEveryRunner) {
  auto first = std::make_unique<RecordingSink>("first");
  auto second = std::make_unique<RecordingSink>("second");
  auto* a = first.get();
  auto* b = second.get();
  std::vector<std::unique_ptr<EventSink>> sinks;
  sinks.push_back(std::move(first));
  sinks.push_back(std::move(second));
  AccessLog log(std::move(sinks), 0, {}, 0);
  enqueue(log, 2500);
  log.flushForTest();
  EXPECT_EQ(log.queueDepth(), 0u);
  // Each runner counts all 2500 events: sinks receive the full stream and do not divide it among
  // themselves.
  for (const auto& snap : log.Snapshots()) EXPECT_EQ(snap.In, 2500u) << snap.Name;
  log.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // 2500 events split into two full batches of 1000 and a remainder of 500, which does not wait
  // for more.
  EXPECT_EQ(a->sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(b->sizes, a->sizes);
  EXPECT_EQ(messages("access log shutdown complete").size(), 1u);
}

TEST_F(AccessLogTest, OverflowIsCountedAndLoggedAsAWarningOnlyWhenItChanged) {
  std::vector<std::unique_ptr<EventSink>> sinks;
  sinks.push_back(std::make_unique<RecordingSink>("only"));
  AccessLog log(std::move(sinks), 0, {}, 0);
  // Nothing empties the queue, as Start was not called, so exactly the 7 events above capacity are
  // lost. A single enqueuing thread can use the whole capacity.
  enqueue(log, static_cast<int>(AccessLog::kQueueCapacity) + 7);
  EXPECT_EQ(log.EnqueueDropped(), 7u);
  log.logStatsForTest(false);
  auto queueLines = messages("access log queue");
  ASSERT_EQ(queueLines.size(), 1u);
  EXPECT_EQ(queueLines[0]["level"], "warn");
  EXPECT_EQ(queueLines[0]["enqueue_dropped"], 7);
  EXPECT_EQ(queueLines[0]["queue_depth"], AccessLog::kQueueCapacity);
  // The drop counter is still 7, the value already reported, so the number of queue lines stays at
  // 1.
  log.logStatsForTest(false);
  EXPECT_EQ(messages("access log queue").size(), 1u) << "an unchanged counter logs no queue line";
  log.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// A thread that runs one task at a time on request, so that a test decides which thread
// enqueues each event.
class StepThread {
 public:
  StepThread() : thread_([this] { loop(); }) {}
  ~StepThread() {
    // The empty task makes loop() return; the join must follow before the mutex and condition
    // variable go away.
    run(nullptr);
    thread_.join();
  }
  // Runs `task` on the thread and waits for it; nullptr ends the thread.
  void run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    task_ = std::move(task);
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !pending_; });
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return pending_; });
      auto task = std::move(task_);
      // The task runs with mu_ held, so it must not call run() on its own StepThread: that would
      // deadlock.
      if (task) task();
      pending_ = false;
      cv_.notify_all();
      // Leaving only after pending_ is cleared and announced matters: the destructor's
      // run(nullptr) would otherwise wait forever.
      if (!task) return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool pending_ = false;
  // Declared last so that the members loop() uses are constructed before the thread starts.
  std::thread thread_;
};

TEST_F(AccessLogTest, ThreadsEnqueueThroughLanesOfTheirOwnAndShareTheCapacity) {
  auto only = std::make_unique<RecordingSink>("only");
  auto* sink = only.get();
  std::vector<std::unique_ptr<EventSink>> sinks;
  sinks.push_back(std::move(only));
  AccessLog log(std::move(sinks), 0, {}, 0);
  StepThread a, b;
  // Interleaved single events come out in the order they were enqueued, across threads.
  std::vector<std::string> order;
  // run() returns only when the task is done, so the four enqueues have a definite order and
  // `order` needs no lock.
  for (StepThread* t : {&a, &b, &b, &a}) {
    t->run([&] {
      PooledEvent* pe = acquirePooledEvent();
      order.emplace_back(pe->event.VelquorRequestID);
      log.Enqueue(pe);
    });
  }
  log.flushForTest();
  log.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(sink->ids, order);

  // Two lanes share the capacity evenly.
  auto second = std::make_unique<RecordingSink>("second");
  sink = second.get();
  sinks.clear();
  sinks.push_back(std::move(second));
  AccessLog shared(std::move(sinks), 0, {}, 0);
  const int share = static_cast<int>(AccessLog::kQueueCapacity / 2);
  // One event from each thread first, so that both lanes exist before either fills up. Each lane
  // is then offered 1 + share + 6 events, 7 more than its share, which makes 14 drops.
  a.run([&] { enqueue(shared, 1); });
  b.run([&] { enqueue(shared, 1); });
  a.run([&] { enqueue(shared, share + 6); });
  b.run([&] { enqueue(shared, share + 6); });
  EXPECT_EQ(shared.EnqueueDropped(), 14u);
  EXPECT_EQ(shared.queueDepth(), AccessLog::kQueueCapacity);
  shared.flushForTest();
  EXPECT_EQ(shared.queueDepth(), 0u);
  // These are not flushed by hand: Shutdown has to deliver them, which gives the 3 above capacity
  // in the final count. They also show that emptied lanes accept events again.
  a.run([&] { enqueue(shared, 3); });
  shared.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(sink->ids.size(), AccessLog::kQueueCapacity + 3);
}

TEST_F(AccessLogTest, AFullRunnerLosesTheBatchWhileAHealthyOneGetsIt) {
  auto stuck = std::make_unique<RecordingSink>("stuck");
  auto* stuckSink = stuck.get();
  stuck->hold(true);
  std::vector<std::unique_ptr<EventSink>> sinks;
  sinks.push_back(std::move(stuck));
  sinks.push_back(std::make_unique<RecordingSink>("healthy"));
  AccessLog log(std::move(sinks), 2, {}, 0);  // two queued batches per runner
  log.Start();
  for (int i = 0; i < 4; ++i) {
    enqueue(log, 10);
    log.flushForTest();
    // The healthy runner keeps up (each batch written before the next comes); only the stuck
    // one fills its queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The time limit turns a runner that makes no progress into a failed expectation instead of a
    // hang.
    while (log.Snapshots()[1].Written < 10u * (i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(log.Snapshots()[1].Written, 10u * (i + 1)) << "batch " << i;
  }
  auto snaps = log.Snapshots();
  // The stuck runner can hold one batch in Write and two in its queue, so the fourth finds no
  // room. How soon its thread takes the first batch is a matter of timing, hence no exact count.
  EXPECT_GT(snaps[0].Dropped[kBufferFull], 0u);
  EXPECT_EQ(snaps[1].Dropped[kBufferFull], 0u);
  // Has to come before Shutdown, as the sink's wait has no timeout of its own.
  stuckSink->hold(false);
  log.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  snaps = log.Snapshots();
  EXPECT_EQ(snaps[1].Written, 40u);
  // Timing decides how the 40 events divide between written and dropped, but none may go
  // uncounted.
  EXPECT_EQ(snaps[0].Written + snaps[0].DroppedTotal(), 40u);
}

TEST_F(AccessLogTest, IdleLogWritesNoStatsUntilShutdownAndActsOnce) {
  std::vector<std::unique_ptr<EventSink>> sinks;
  sinks.push_back(std::make_unique<RecordingSink>("idle"));
  AccessLog log(std::move(sinks), 0, {}, 0);
  log.Start();
  log.Start();
  log.logStatsForTest(false);
  EXPECT_TRUE(messages("access log queue").empty());
  EXPECT_TRUE(messages("access log sink stats").empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  log.Shutdown(deadline);
  log.Shutdown(deadline);
  EXPECT_EQ(messages("access log started").size(), 1u);
  // Shutdown writes the statistics even though nothing was counted, and the second Shutdown adds
  // no more.
  EXPECT_EQ(messages("access log queue").size(), 1u);
  EXPECT_EQ(messages("access log sink stats").size(), 1u);
  EXPECT_EQ(messages("access log is shutting down").size(), 1u);
  auto started = messages("access log started")[0];
  EXPECT_EQ(started["sinks"], "idle");
  EXPECT_EQ(started["queue_size"], 20000);
  // The constructor was given 0 for the batch buffer, which selects the default reported here.
  EXPECT_EQ(started["sink_buffer_batches"], 128);
  EXPECT_EQ(started["sink_write_timeout_ms"], 10000);
}

TEST_F(AccessLogTest, BatchCopyKeepsTheRequestIdAfterThePooledEventIsReused) {
  auto sink = std::make_unique<RecordingSink>("ids");
  auto* recorded = sink.get();
  std::vector<std::unique_ptr<EventSink>> sinks;
  sinks.push_back(std::move(sink));
  AccessLog log(std::move(sinks), 0, {}, 0);
  PooledEvent* pe = acquirePooledEvent();
  const std::string id(pe->event.VelquorRequestID);
  // 36 characters is the length of a hyphenated UUID.
  ASSERT_EQ(id.size(), 36u);
  log.Enqueue(pe);
  log.flushForTest();
  // The pooled event goes back to the pool at flush; its next user gets a new id.
  PooledEvent* reused = acquirePooledEvent();
  log.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // This event was never enqueued, so the test still owns it and has to give it back.
  releasePooledEvent(reused);
  EXPECT_EQ(recorded->ids, std::vector<std::string>{id});
}

}  // namespace
}  // namespace velquor::accesslog
