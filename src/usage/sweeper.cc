#include "usage/sweeper.h"

namespace velquor::usage {

Sweeper& Sweeper::Shared() {
  static Sweeper shared;
  return shared;
}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Sweeper::TaskId Sweeper::Add(Clock::duration period, std::function<void()> tick, std::function<void()> onStop) {
  auto task = std::make_shared<Task>();
  task->period = period;
  task->tick = std::move(tick);
  task->onStop = std::move(onStop);
  task->next = Clock::now() + period;

  std::lock_guard lock(mu_);
  TaskId id = nextId_++;
  tasks_.emplace(id, task);
  auto pos = queue_.emplace(task->next, id).first;
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { run(); });
  } else if (pos == queue_.begin()) {
    wake_.notify_one();
  }
  return id;
}

bool Sweeper::Remove(TaskId id, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return true;
  auto task = it->second;
  if (!task->running) {
    queue_.erase({task->next, id});
    tasks_.erase(it);
    lock.unlock();
    if (task->onStop) task->onStop();
    return true;
  }
  task->cancelled = true;
  auto ended = [&] { return task->ended; };
  if (deadline == Clock::time_point::max()) {
    ended_.wait(lock, ended);
    return true;
  }
  return ended_.wait_until(lock, deadline, ended);
}

void Sweeper::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto [when, id] = *queue_.begin();
    if (Clock::now() < when) {
      wake_.wait_until(lock, when);
      continue;
    }
    queue_.erase(queue_.begin());
    auto task = tasks_.at(id);
    task->running = true;
    lock.unlock();
    task->tick();
    lock.lock();
    if (task->cancelled) {
      // The task stays registered until onStop returns, so that a remover that timed
      // out can still wait for it before freeing what onStop uses.
      lock.unlock();
      if (task->onStop) task->onStop();
      lock.lock();
      tasks_.erase(id);
      task->ended = true;
      ended_.notify_all();
      continue;
    }
    task->running = false;
    // Like a ticker that drops ticks it could not deliver: a slow tick does not cause a
    // burst of catch-up runs.
    auto now = Clock::now();
    task->next = when + task->period;
    if (task->next <= now) task->next = now + task->period;
    queue_.emplace(task->next, id);
  }
}

}  // namespace velquor::usage
