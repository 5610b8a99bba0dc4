/*
 * Tests Runner, which queues batches of events and writes them to a sink from worker threads,
 * together with the stdout and control plane sinks. A FakeSink reports through a shared Control,
 * so a test can wait until a write has begun, hold it there, release it and then compare the
 * runner's snapshot with what the sink saw. The fixture captures log lines in memory for the same
 * purpose. StdoutSink writes to a real pipe, and ControlPlaneSink posts to a fake that stores each
 * body.
 */
#include "accesslog/sink_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "accesslog/control_plane_sink.h"
#include "accesslog/sink_runner_test_hooks.h"
#include "accesslog/stdout_sink.h"

namespace velquor::accesslog {
namespace {

using namespace std::chrono;

// Only a safety net against a hang; no test expects to get near it.
constexpr auto kSafety = seconds(20);

// Turns a duration into an absolute point on the steady clock. The time starts running at this
// call, so it belongs right where the operation begins.
Deadline in(nanoseconds d) { return steady_clock::now() + d; }

SharedBatch makeBatch(std::size_t n, std::string_view tag = "b") {
  auto b = std::make_shared<EventBatch>(n);
  for (std::size_t i = 0; i < n; ++i) {
    RequestEvent e;
    // This is 2026-01-01T00:00:00.123Z, the text madeLine spells out; the two have to change
    // together.
    e.Timestamp = system_clock::time_point(milliseconds(1767225600123));
    e.RequestPath = "/" + std::string(tag) + "/" + std::to_string(i);
    e.RequestMethod = "GET";
    e.ResponseStatus = 200;
    e.LatencyMs = 1.5;
    b->add(e);
  }
  return b;
}

// Shared between a test and the fake sink the runner owns, so that a write the runner
// gave up on can still finish safely after the test is done with the runner.
struct Control {
  // Guards the fields below. The one condition variable serves both directions: tests wait on it
  // for writes to begin, and blocked writes wait on it for release.
  std::mutex mu;
  std::condition_variable cv;
  int writes = 0;      // Write calls entered
  int closes = 0;
  int inFlight = 0;
  // Keeps the highest overlap seen, so it can still be checked after the writes have ended and
  // inFlight is back to zero.
  int maxInFlight = 0;
  bool release = false;  // lets a blocked write return
  bool returned = false;
  std::vector<std::size_t> sizes;  // batch sizes written successfully
  Deadline lastDeadline{};
  steady_clock::time_point lastEntered{};
  steady_clock::time_point lastReturned{};  // set by HonourDeadline

  // On a timeout ASSERT_TRUE returns from this helper alone; the calling test is marked failed but
  // carries on.
  void waitWrites(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kSafety, [&] { return writes >= n; })) << "writes " << writes;
  }
  void releaseAll() {
    std::lock_guard lk(mu);
    // Set under the lock, so a write about to wait cannot miss it. It stays set, which lets later
    // writes through as well.
    release = true;
    cv.notify_all();
  }
};

// Selects what FakeSink::Write does. Fail and BlockFrom also look at blockFrom, the 1-based number
// of the first write that waits for release.
enum class Behaviour { Ok, Fail, ThrowFirst, HonourDeadline, BlockFrom, Concurrent };

class FakeSink : public EventSink {
 public:
  FakeSink(std::shared_ptr<Control> c, Behaviour b, int blockFrom = 1)
      : c_(std::move(c)), b_(b), blockFrom_(blockFrom) {}
  base::Status Close(Deadline) override {
    std::lock_guard lk(c_->mu);
    ++c_->closes;
    return {};
  }
  std::string Name() const override { return "fake"; }
  base::Status Write(Deadline deadline, const EventBatch& batch) override {
    // Held for the whole call except while waiting on cv, which gives up the mutex so that the
    // test and other writers can get in.
    std::unique_lock lk(c_->mu);
    int nth = ++c_->writes;
    c_->lastDeadline = deadline;
    c_->lastEntered = steady_clock::now();
    // Announced before the behaviour is chosen, so waitWrites sees a write that then blocks, fails
    // or throws.
    c_->cv.notify_all();
    switch (b_) {
      case Behaviour::Ok:
        break;
      case Behaviour::Fail:
        // The default blockFrom of 1 means no blocking here. With 4, writes 1 to 3 fail at once
        // and the fourth waits for release before it fails too.
        if (nth >= blockFrom_ && blockFrom_ > 1) c_->cv.wait_for(lk, kSafety, [&] { return c_->release; });
        return base::fail("connection refused");
      case Behaviour::ThrowFirst:
        // Unwinding releases the lock, so the next write is not stuck. The batch is not added to
        // sizes.
        if (nth == 1) throw std::runtime_error("boom");
        break;
      case Behaviour::HonourDeadline:
        c_->cv.wait_until(lk, deadline, [&] { return c_->release; });
        c_->lastReturned = steady_clock::now();
        return base::fail("context deadline exceeded");
      case Behaviour::BlockFrom:
        // Ignores the deadline, as a stuck sink would.
        if (nth >= blockFrom_) c_->cv.wait_for(lk, kSafety, [&] { return c_->release; });
        c_->returned = true;
        c_->cv.notify_all();
        break;
      case Behaviour::Concurrent:
        // The first write finds a maximum of 1 and waits; the second raises it to 2 and wakes it.
        c_->maxInFlight = std::max(c_->maxInFlight, ++c_->inFlight);
        c_->cv.notify_all();
        // Waits on the maximum rather than on inFlight, because the second write may have left,
        // lowering inFlight to 1, before the first one wakes.
        c_->cv.wait_for(lk, kSafety, [&] { return c_->maxInFlight >= 2 || c_->release; });
        --c_->inFlight;
        break;
    }
    // Reached by successful writes alone: failures return and exceptions leave before this point.
    c_->sizes.push_back(batch.size());
    return {};
  }

 private:
  std::shared_ptr<Control> c_;
  Behaviour b_;
  int blockFrom_;
};

class SinkRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::InitLog(
        log::Level::Info, log::LogFormat::Json,
        [this](std::string_view line) {
          // Runner threads log while the test thread reads the lines, hence the lock.
          std::lock_guard lk(logMu_);
          lines_.emplace_back(line);
        },
        "", "");
  }
  void TearDown() override {
    // The interval is set outside the fixture, so a value left by one test would carry over into
    // the next.
    SetSinkFailureLogInterval(seconds(30));
    // The log callback captured this fixture, so it has to be replaced before the fixture and its
    // lines are destroyed.
    log::InitLog(log::Level::Info, log::LogFormat::Json, nullptr, "", "");
  }

  std::vector<std::string> linesWith(std::string_view text) {
    std::lock_guard lk(logMu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Zero for buffer, timeout or workers asks the runner for its defaults, which
  // FreshSnapshotAndItsFields pins at 128 batches, 10 seconds and one worker.
  std::unique_ptr<Runner> runner(std::shared_ptr<Control> c, Behaviour b, int buffer = 0,
                                 nanoseconds timeout = nanoseconds(0), int workers = 0, int blockFrom = 1) {
    return std::make_unique<Runner>(std::make_unique<FakeSink>(std::move(c), b, blockFrom), buffer, timeout,
                                    workers);
  }

  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(SinkRunnerTest, FailingSinkCountsSendFailedAndRateLimitsItsLog) {
  // An hour ensures that after the first logged failure the second and third fall inside the
  // interval and are merely counted.
  SetSinkFailureLogInterval(hours(1));
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::Fail, 0, nanoseconds(0), 0, /*blockFrom=*/4);
  r->Start();
  r->Offer(makeBatch(1));
  r->Offer(makeBatch(2));
  r->Offer(makeBatch(3));
  r->Offer(makeBatch(5));
  // The fourth write blocks, so the first three have been fully handled.
  c->waitWrites(4);
  auto logged = linesWith("sink write failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(logged[0].find(R"("component":"Sink","sink":"fake")"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(R"("error":"connection refused","events_dropped":1,"suppressed_errors":0)"),
            std::string::npos)
      << logged[0];

  // Changed while the fourth write is held, so that its failure is logged at once instead of being
  // suppressed.
  SetSinkFailureLogInterval(nanoseconds(0));
  c->releaseAll();
  r->Shutdown(in(kSafety));
  logged = linesWith("sink write failed");
  ASSERT_EQ(logged.size(), 2u);
  // The line counts the events of its own batch, 5, not the 2 + 3 of the suppressed ones; those
  // appear as two suppressed errors.
  EXPECT_NE(logged[1].find(R"("events_dropped":5,"suppressed_errors":2)"), std::string::npos) << logged[1];

  auto s = r->GetSnapshot();
  // The batches hold 1 + 2 + 3 + 5 = 11 events. Counters are in events, not batches.
  EXPECT_EQ(s.In, 11u);
  EXPECT_EQ(s.Written, 0u);
  EXPECT_EQ(s.Dropped[kSendFailed], 11u);
  EXPECT_EQ(s.DroppedTotal(), 11u);
  EXPECT_EQ(s.LastError, "connection refused");
  EXPECT_NE(s.LastErrorAt, system_clock::time_point{});
  EXPECT_EQ(s.LastSuccess, system_clock::time_point{});
  EXPECT_EQ(c->closes, 1);
}

TEST_F(SinkRunnerTest, ThrowingSinkCountsPanicAndGoesOn) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::ThrowFirst);
  r->Start();
  r->Offer(makeBatch(3));
  r->Offer(makeBatch(4));
  r->Shutdown(in(kSafety));

  auto s = r->GetSnapshot();
  // An exception is counted under its own reason instead of as a failed send, and the same single
  // worker then goes on to write the batch of 4.
  EXPECT_EQ(s.Dropped[kPanic], 3u);
  EXPECT_EQ(s.Written, 4u);
  EXPECT_EQ(s.DroppedTotal(), 3u);
  EXPECT_EQ(s.LastError, "sink panicked: boom");
  EXPECT_NE(s.LastSuccess, system_clock::time_point{});
  EXPECT_EQ(c->sizes, std::vector<std::size_t>{4});
  auto logged = linesWith("sink write failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("error":"sink panicked: boom","events_dropped":3)"), std::string::npos);

  std::vector<std::string> storage;
  auto fields = s.Fields(storage);
  // Eight fields are present in each snapshot, at indexes 0 to 7. The success time, the error and
  // the error time follow because both a success and a failure have happened.
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[8].key, "last_success_ts");
  EXPECT_EQ(fields[9].key, "last_error");
  EXPECT_EQ(fields[9].value, "sink panicked: boom");
  EXPECT_EQ(fields[10].key, "last_error_ts");
  EXPECT_EQ(fields[10].value.back(), 'Z');
}

TEST_F(SinkRunnerTest, SlowSinkGivesUpAtWriteTimeout) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::HonourDeadline, 0, milliseconds(50));
  const auto offered = steady_clock::now();
  r->Start();
  r->Offer(makeBatch(2));
  // The shutdown limit is far longer than the 50 ms write timeout, so it is the write timeout that
  // ends the write, and the drop counts as a failed send instead of a shutdown drop.
  r->Shutdown(in(kSafety));

  auto s = r->GetSnapshot();
  EXPECT_EQ(s.Dropped[kSendFailed], 2u);
  EXPECT_EQ(s.LastError, "context deadline exceeded");
  // The deadline handed to the sink is the write timeout from the start of the write: after
  // the offer, and no later than the sink's own entry. Both bounds hold however slow the
  // machine is.
  EXPECT_GE(c->lastDeadline, offered + milliseconds(50));
  EXPECT_LE(c->lastDeadline, c->lastEntered + milliseconds(50));
  // The write's latency spans at least the time the sink spent in it.
  EXPECT_GE(c->lastReturned, c->lastEntered);
  EXPECT_GE(s.LastLatency, c->lastReturned - c->lastEntered);
  EXPECT_GE(s.MaxLatency, s.LastLatency);
}

TEST_F(SinkRunnerTest, IdleShutdownDeliversQueuedBatchesAndClosesOnce) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::Ok);
  r->Start();
  r->Offer(makeBatch(2));
  r->Offer(makeBatch(3));
  r->Shutdown(in(kSafety));
  // Repeating Shutdown must be harmless; the single close checked below depends on it.
  r->Shutdown(in(kSafety));

  auto s = r->GetSnapshot();
  EXPECT_EQ(s.In, 5u);
  EXPECT_EQ(s.Written, 5u);
  EXPECT_EQ(s.DroppedTotal(), 0u);
  EXPECT_EQ(s.QueueDepth, 0);
  // The order is predictable because the default is one worker; with more workers the two writes
  // could finish in either order.
  EXPECT_EQ(c->sizes, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(c->closes, 1);
  EXPECT_TRUE(linesWith("sink still writing").empty());
}

TEST_F(SinkRunnerTest, NeverStartedRunnerDeliversAtShutdown) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::Ok);
  // Offered before Start, the batch waits in the queue, and Shutdown has to deliver it even though
  // no worker was started.
  r->Offer(makeBatch(4));
  r->Shutdown(in(kSafety));
  EXPECT_EQ(r->GetSnapshot().Written, 4u);
  EXPECT_EQ(c->closes, 1);
  r->Start();  // closed: nothing happens
  r->Offer(makeBatch(1));
  EXPECT_EQ(c->writes, 1);
}

TEST_F(SinkRunnerTest, ShutdownWhileAWriteHangsDropsTheRestAndDoesNotClose) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::BlockFrom);
  r->Start();
  r->Offer(makeBatch(1));
  // Makes sure the first batch has left the queue and is inside the sink. Without this wait it
  // might still be queued at shutdown and be counted among the drops.
  c->waitWrites(1);
  r->Offer(makeBatch(2));
  r->Offer(makeBatch(3));
  r->Shutdown(in(milliseconds(50)));

  auto s = r->GetSnapshot();
  // The two queued batches, 2 + 3. The event in the hanging write is not included, as that write
  // may yet finish.
  EXPECT_EQ(s.Dropped[kShutdown], 5u);
  EXPECT_EQ(s.QueueDepth, 0);
  auto warned = linesWith("sink still writing at shutdown deadline, not closed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("level":"warn")"), std::string::npos);
  {
    std::lock_guard lk(c->mu);
    EXPECT_EQ(c->closes, 0);
  }
  r.reset();  // the runner goes while its write is still stuck
  c->releaseAll();
  std::unique_lock lk(c->mu);
  // Proves that the stuck write could still complete using the Control it shares, after the runner
  // is gone.
  EXPECT_TRUE(c->cv.wait_for(lk, kSafety, [&] { return c->returned; }));
  EXPECT_EQ(c->closes, 0);
}

TEST_F(SinkRunnerTest, OfferAfterShutdownCountsAsShutdown) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::Ok);
  r->Start();
  r->Shutdown(in(kSafety));
  r->Offer(makeBatch(3));
  auto s = r->GetSnapshot();
  // A refused batch still counts as received, so In and the drop counters keep agreeing.
  EXPECT_EQ(s.In, 3u);
  EXPECT_EQ(s.Dropped[kShutdown], 3u);
  EXPECT_EQ(s.QueueDepth, 0);
  EXPECT_EQ(c->writes, 0);
}

TEST_F(SinkRunnerTest, FullQueueDropsWholeBatches) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::Ok, /*buffer=*/2);
  // The runner is not started, so nothing drains the queue. It holds two batches whatever their
  // size, so the third is refused with all of its 4 events.
  r->Offer(makeBatch(1));
  r->Offer(makeBatch(2));
  r->Offer(makeBatch(4));
  auto s = r->GetSnapshot();
  EXPECT_EQ(s.In, 7u);
  EXPECT_EQ(s.Dropped[kBufferFull], 4u);
  EXPECT_EQ(s.QueueDepth, 2);
  EXPECT_EQ(s.QueueCap, 2);
  r->Shutdown(in(kSafety));
  // The two queued batches survive the overflow and are delivered: 1 + 2 = 3 events.
  EXPECT_EQ(r->GetSnapshot().Written, 3u);
}

TEST_F(SinkRunnerTest, WorkersWriteConcurrently) {
  auto c = std::make_shared<Control>();
  auto r = runner(c, Behaviour::Concurrent, 0, nanoseconds(0), /*workers=*/2);
  r->Start();
  r->Offer(makeBatch(1));
  r->Offer(makeBatch(2));
  // Each write waits for the other, so both entering proves they overlap.
  c->waitWrites(2);
  r->Shutdown(in(kSafety));
  auto s = r->GetSnapshot();
  EXPECT_EQ(s.Written, 3u);
  EXPECT_EQ(s.DroppedTotal(), 0u);
  // Both writes were inside the sink at once. A runner using one worker would leave the first
  // write waiting and stop at 1.
  EXPECT_EQ(c->maxInFlight, 2);
  EXPECT_EQ(c->closes, 1);
}

TEST_F(SinkRunnerTest, FreshSnapshotAndItsFields) {
  auto r = runner(std::make_shared<Control>(), Behaviour::Ok);
  EXPECT_EQ(r->Name(), "fake");
  EXPECT_EQ(r->Options().BufferBatches, 128);
  EXPECT_EQ(r->Options().WriteTimeout, seconds(10));
  EXPECT_EQ(r->Options().MaxLoopWorkers, 1);
  auto s = r->GetSnapshot();
  EXPECT_EQ(s.Name, "fake");
  EXPECT_EQ(s.In, 0u);
  EXPECT_EQ(s.Written, 0u);
  EXPECT_EQ(s.DroppedTotal(), 0u);
  EXPECT_EQ(s.QueueDepth, 0);
  EXPECT_EQ(s.QueueCap, 128);
  EXPECT_EQ(s.LastSuccess, system_clock::time_point{});
  EXPECT_EQ(s.LastErrorAt, system_clock::time_point{});
  EXPECT_TRUE(s.LastError.empty());
  EXPECT_EQ(s.LastLatency, nanoseconds(0));
  EXPECT_EQ(s.MaxLatency, nanoseconds(0));

  // Changes this copy of the snapshot, not the runner. It checks that 1500 microseconds are logged
  // as 1.5 ms, fraction included.
  s.LastLatency = microseconds(1500);
  std::vector<std::string> storage;
  auto fields = s.Fields(storage);
  log::GetLog("Sink").logFields(log::Level::Info, "access log sink stats", fields);
  auto logged = linesWith("access log sink stats");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("sink":"fake","events_in":0,"events_written":0,)"
                           R"("events_dropped":{"buffer_full":0,"send_failed":0,"panic":0,"shutdown":0},)"
                           R"("queue_depth":0,"queue_cap":128,"write_latency_last_ms":1.5,"write_latency_max_ms":0,)"),
            std::string::npos)
      << logged[0];
  // Without a success or an error the matching fields are left out altogether rather than logged
  // as the epoch or as empty text.
  EXPECT_EQ(logged[0].find("last_success_ts"), std::string::npos);
  EXPECT_EQ(logged[0].find("last_error"), std::string::npos);
}

// Reads `n` bytes from `fd`, or fewer at end of file.
std::string readBytes(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // A pipe may return fewer bytes than requested, so reading goes on until n are in. While the
  // write end is open, asking for more than was written blocks instead of returning.
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// The line of makeBatch's event `i`, written out (without its "\n").
std::string madeLine(std::size_t i) {
  // Repeats the field order and the empty defaults of an event from makeBatch with its default
  // tag, so a new or reordered field in the log line has to be matched here.
  return R"({"stream":"access","ts":"2026-01-01T00:00:00.123Z","request_path":"/b/)" + std::to_string(i) +
         R"(","request_method":"GET","response_status":200,"error_reason":"","caller_ip":"","caller_id":"",)"
         R"("request_id":"","velquor_request_id":"","auth_method":"","request_size_bytes":0,)"
         R"("response_size_bytes":0,"upstream_service":"","upstream_latency_ms":0,"latency_ms":1.5,)"
         R"("user_agent":"","path_pattern":"","route_matched":"","gateway_version":""})";
}

// Owns both ends. The sinks are given just the descriptor number, so a Pipe is declared ahead of
// its sink and closes after it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(StdoutSink, WritesTheLinesOfABatch) {
  Pipe p;
  StdoutSink sink(p.fds[1]);
  EXPECT_EQ(sink.Name(), "stdout");
  auto batch = makeBatch(2);
  ASSERT_EQ(sink.Write(in(kSafety), *batch).error(), "");
  const std::string expected = madeLine(0) + "\n" + madeLine(1) + "\n";
  EXPECT_EQ(readBytes(p.fds[0], expected.size()), expected);
  // Nothing follows the two lines.
  EXPECT_EQ(::write(p.fds[1], "|", 1), 1);
  EXPECT_EQ(readBytes(p.fds[0], 1), "|");
  EXPECT_EQ(sink.Close(in(kSafety)).error(), "");
  // Close leaves the output open.
  EXPECT_EQ(::write(p.fds[1], "x", 1), 1);
}

TEST(StdoutSink, WritesABatchLargerThanThePipe) {
  Pipe p;
  auto batch = std::make_shared<EventBatch>(2000);
  for (int i = 0; i < 2000; ++i) {
    // Timestamp is left at its default, which is why each expected line shows the epoch.
    RequestEvent e;
    e.RequestPath = "/big/" + std::to_string(i);
    e.UserAgent = std::string(100, 'a');
    batch->add(e);
  }
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    expected += R"({"stream":"access","ts":"1970-01-01T00:00:00.000Z","request_path":"/big/)" + std::to_string(i) +
                R"(","request_method":"","response_status":0,"error_reason":"","caller_ip":"","caller_id":"",)"
                R"("request_id":"","velquor_request_id":"","auth_method":"","request_size_bytes":0,)"
                R"("response_size_bytes":0,"upstream_service":"","upstream_latency_ms":0,"latency_ms":0,)"
                R"("user_agent":")" +
                std::string(100, 'a') + R"(","path_pattern":"","route_matched":"","gateway_version":""})" "\n";
  }
  // Guards the premise of the test: the output must exceed what the pipe can hold (64 KiB by
  // default on Linux), or the write would fit without any partial progress.
  ASSERT_GT(expected.size(), 200000u);
  std::string got;
  // The reader has to run alongside the write. On one thread the pipe would fill up and the write
  // would wait for space until its deadline.
  std::thread reader([&] { got = readBytes(p.fds[0], expected.size()); });
  StdoutSink sink(p.fds[1]);
  EXPECT_EQ(sink.Write(in(kSafety), *batch).error(), "");
  // Joined before got is compared, since the reader thread assigns it.
  reader.join();
  EXPECT_EQ(got, expected);
}

TEST(StdoutSink, GivesUpOnAFullPipeByTheDeadline) {
  Pipe p;
  // Fill the pipe through our own non-blocking flag, then make it blocking again.
  int flags = ::fcntl(p.fds[1], F_GETFL);
  ASSERT_EQ(::fcntl(p.fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  std::string chunk(4096, 'x');
  // In non-blocking mode write returns -1 once the pipe has no room for another chunk, which ends
  // the loop; in blocking mode it would hang here.
  while (::write(p.fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(p.fds[1], F_SETFL, flags), 0);

  StdoutSink sink(p.fds[1]);
  std::string err = sink.Write(in(milliseconds(50)), *makeBatch(2)).error();
  EXPECT_NE(err.find("deadline exceeded"), std::string::npos) << err;
  // The flag belongs to the open file, not to the sink, so leaving it set would make writes by
  // other users of that descriptor fail when it is full.
  EXPECT_EQ(::fcntl(p.fds[1], F_GETFL) & O_NONBLOCK, 0);
}

class FakePoster : public ControlPlaneSink::Poster {
 public:
  base::Status Post(Deadline deadline, const std::string& body) override {
    bodies.push_back(body);
    deadlines.push_back(deadline);
    // A default Status means success. Body and deadline are recorded first, so a test can inspect
    // them even when the answer is an error.
    return answer;
  }
  std::vector<std::string> bodies;
  std::vector<Deadline> deadlines;
  base::Status answer;
};

TEST(ControlPlaneSink, PostsTheBatchAsOneJsonObject) {
  auto poster = std::make_shared<FakePoster>();
  // Zero jitter makes the post happen without a random delay.
  ControlPlaneSink sink(poster, nanoseconds(0));
  EXPECT_EQ(sink.Name(), "controlplane");
  auto batch = makeBatch(2);
  auto deadline = in(kSafety);
  ASSERT_EQ(sink.Write(deadline, *batch).error(), "");
  ASSERT_EQ(poster->bodies.size(), 1u);
  EXPECT_EQ(poster->bodies[0], R"({"batch":[)" + madeLine(0) + "," + madeLine(1) + "]}");
  // The sink passes the caller's deadline on unchanged instead of starting a new one.
  EXPECT_EQ(poster->deadlines[0], deadline);
  EXPECT_EQ(ControlPlaneSink::Body(*makeBatch(0)), R"({"batch":[]})");

  poster->answer = base::fail("invalid status code: 500");
  // The poster's error comes back word for word, which is what a runner would record as its last
  // error.
  EXPECT_EQ(sink.Write(deadline, *batch).error(), "invalid status code: 500");
  EXPECT_EQ(sink.Close(deadline).error(), "");
}

TEST(ControlPlaneSink, JitterPastTheDeadlineDoesNotPost) {
  auto poster = std::make_shared<FakePoster>();
  // In nanoseconds this is 3.6e17, which still fits in 64 bits. Against such a jitter the 20 ms
  // deadline is practically certain to come first, so the sink has to give up without posting.
  ControlPlaneSink sink(poster, hours(100000));
  EXPECT_EQ(sink.Write(in(milliseconds(20)), *makeBatch(1)).error(), "context deadline exceeded");
  EXPECT_TRUE(poster->bodies.empty());
}

}  // namespace
}  // namespace velquor::accesslog
