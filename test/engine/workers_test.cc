// Worker sets and their indices: per-worker tables have one entry per index, so no two
// workers of the process may share one.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace velquor::engine {
namespace {

TEST(Workers, OnePerCoreLeavesAnIndexForTheSupportWorker) {
  Workers all(0);
  EXPECT_GE(all.size(), 1u);
  EXPECT_LT(all.size(), kMaxWorkerIndices);
  Workers support(1, all.size());
  EXPECT_EQ(support.impl().slots.front()->index, all.size());
}

TEST(Workers, IndicesPastTheTablesAreRefusedNotShared) {
  Workers last(1, kMaxWorkerIndices - 1);
  EXPECT_EQ(last.impl().slots.front()->index, kMaxWorkerIndices - 1);
  EXPECT_THROW(Workers(kMaxWorkerIndices + 1), std::invalid_argument);
  EXPECT_THROW(Workers(1, kMaxWorkerIndices), std::invalid_argument);
  EXPECT_THROW(Workers(2, kMaxWorkerIndices - 1), std::invalid_argument);
}

// A coroutine still waiting when its worker stops is destroyed on that worker's thread,
// where its destructors find the worker's own thread-local state.
TEST(Workers, WorkLeftAtStopEndsOnItsOwnWorker) {
  std::atomic<int> destroyedOn{-2};
  std::atomic<bool> waiting{false};
  struct Probe {
    std::atomic<int>* out;
    ~Probe() { out->store(currentWorkerIndex()); }
  };
  {
    Workers workers(1, 7);
    auto& loop = workers.impl().slots.front()->ioc;
    asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
          Probe probe{&destroyedOn};
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          waiting = true;
          co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    workers.start();
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    workers.stop();
    EXPECT_EQ(destroyedOn.load(), 7) << "destroyed off its worker";
  }
  EXPECT_EQ(destroyedOn.load(), 7);
}

}  // namespace
}  // namespace velquor::engine
