// A wake-up for the one coroutine that waits on it: wait() returns when notify() is called
// or its time-out passes. A notify() with nobody waiting is dropped, so a waiter checks its
// condition before waiting (nothing can run between the check and the wait).
#pragma once

#include <chrono>

#include "engine/engine_internal.h"

namespace velquor::engine {

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}

  // True when notified, false when `timeout` passed first.
  awaitable<bool> wait(std::chrono::steady_clock::duration timeout) {
    waiting_ = true;
    timer_.expires_after(timeout);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    co_return ec == asio::error::operation_aborted;
  }
  awaitable<void> wait() {
    waiting_ = true;
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
  }
  void notify() {
    if (waiting_) timer_.cancel();
  }
  bool waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
};

}  // namespace velquor::engine
