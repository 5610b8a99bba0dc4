// One access-log sink behind a runner: a bounded queue of batches, writes under a time
// limit, every event counted as written or dropped by reason, and a bounded shutdown.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accesslog/event_batch.h"
#include "base/status.h"
#include "log/log.h"

namespace velquor::accesslog {

using Deadline = std::chrono::steady_clock::time_point;

// What every sink implements.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Releases the sink; called at most once, after its last write has returned.
  virtual base::Status Close(Deadline deadline) = 0;
  // Stable name for logs and metric labels ("stdout", "controlplane").
  virtual std::string Name() const = 0;
  // Delivers the whole batch or fails; must give up by `deadline`. The batch is shared with
  // other sinks and is never modified.
  virtual base::Status Write(Deadline deadline, const EventBatch& batch) = 0;
};

// Drop reasons, in counter order.
enum DropReason : int { kBufferFull = 0, kSendFailed = 1, kPanic = 2, kShutdown = 3 };
inline constexpr std::array<const char*, 4> kDropReasonNames = {"buffer_full", "send_failed", "panic", "shutdown"};

struct RunnerOptions {
  int BufferBatches = 128;
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  int MaxLoopWorkers = 1;
};

// A runner's statistics at one moment.
struct Snapshot {
  std::string Name;
  uint64_t In = 0;
  uint64_t Written = 0;
  std::array<uint64_t, 4> Dropped{};
  int QueueDepth = 0;
  int QueueCap = 0;
  std::chrono::system_clock::time_point LastSuccess{};  // epoch when never
  std::string LastError;
  std::chrono::system_clock::time_point LastErrorAt{};
  std::chrono::nanoseconds LastLatency{};
  std::chrono::nanoseconds MaxLatency{};

  uint64_t DroppedTotal() const { return Dropped[0] + Dropped[1] + Dropped[2] + Dropped[3]; }
  // The fields of an "access log sink stats" line, in their order. `storage` keeps the
  // texts the fields point at.
  std::vector<log::Field> Fields(std::vector<std::string>& storage) const;
};

class Runner {
 public:
  // Values below 1 select the defaults (128 batches, 10 s, 1 worker).
  Runner(std::unique_ptr<EventSink> sink, int bufferBatches, std::chrono::nanoseconds writeTimeout,
         int maxLoopWorkers);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  std::string Name() const;
  const RunnerOptions& Options() const;
  // Starts the delivery loop once; nothing when closed.
  void Start();
  // From the access log's flush: counts the events as offered, then queues the batch
  // without waiting, or counts them as dropped ("shutdown" when closed, "buffer_full").
  void Offer(SharedBatch batch);
  // Delivers what is queued or drops it by `deadline`; closes the sink only when no write
  // is still running. Only the first call acts.
  void Shutdown(Deadline deadline);
  Snapshot GetSnapshot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquor::accesslog
