// One background thread that runs the periodic sweeps of every rate limiter, so that a
// gate with hundreds of limiters does not keep hundreds of sleeping threads.
//
//   auto id = Sweeper::Shared().Add(std::chrono::minutes(5), [&] { sweep(); }, [&] { stopped(); });
//   bool stopped = Sweeper::Shared().Remove(id, deadline);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velquor::usage {

class Sweeper {
 public:
  using Clock = std::chrono::steady_clock;
  using TaskId = std::uint64_t;

  // The process-wide executor. Being a function-local static, it is destroyed (and its
  // thread joined) after every limiter that registered with it.
  static Sweeper& Shared();

  Sweeper() = default;
  // Stops and joins the thread; tasks still registered are dropped without onStop.
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Runs `tick` every `period` on the executor thread, first one period from now; the
  // thread starts with the first task. `onStop` runs once when Remove ends the task.
  TaskId Add(Clock::duration period, std::function<void()> tick, std::function<void()> onStop);

  // Ends the task. When idle it is dropped and `onStop` runs on the calling thread;
  // when a tick is running, the executor runs `onStop` after it and this waits for that
  // until `deadline`. Returns false when the deadline came first. An unknown or already
  // ended task returns true. Must not be called from a tick.
  bool Remove(TaskId id, Clock::time_point deadline);

 private:
  struct Task {
    Clock::duration period;
    std::function<void()> tick;
    std::function<void()> onStop;
    Clock::time_point next;
    bool running = false;    // a tick is in progress on the executor thread
    bool cancelled = false;  // Remove came during the tick
    bool ended = false;      // onStop has returned
  };

  void run();

  std::mutex mu_;
  std::condition_variable wake_;   // the executor: new head of the queue, or stop
  std::condition_variable ended_;  // removers waiting for a running tick
  std::unordered_map<TaskId, std::shared_ptr<Task>> tasks_;
  std::set<std::pair<Clock::time_point, TaskId>> queue_;  // next run of every idle task
  TaskId nextId_ = 1;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace velquor::usage
