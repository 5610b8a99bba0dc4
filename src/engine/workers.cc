/*
 * Runs a group of worker threads, each with its own event loop and an index that code on the
 * thread reads through thread-local variables. Construction only prepares the slots; start() gives
 * each one a work guard and a thread that runs its loop. stop() ends the loops, lets each thread
 * destroy its leftover work and joins them, and the destructor goes through it too.
 */
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/engine_internal.h"
#include "log/log.h"

namespace velquor::engine {
namespace {
// -1 marks a thread that is no worker; UpstreamTransport::poolFor() then uses its last slot.
thread_local int tWorkerIndex = -1;
thread_local asio::io_context* tWorkerContext = nullptr;
}  // namespace

int currentWorkerIndex() { return tWorkerIndex; }
asio::io_context* currentWorkerContext() { return tWorkerContext; }


Workers::Workers(unsigned count, unsigned firstIndex) : impl_(std::make_unique<Impl>()) {
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers - 1);
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (firstIndex >= kMaxWorkers || count > kMaxWorkers - firstIndex)
    throw std::invalid_argument(fmt::format("{} workers from index {} pass the limit of {} worker indices", count,
                                            firstIndex, kMaxWorkers));
  for (unsigned i = 0; i < count; ++i) {
    auto slot = std::make_unique<engine::WorkerSlot>();
    slot->index = firstIndex + i;
    impl_->slots.push_back(std::move(slot));
  }
}

Workers::~Workers() { stop(); }

unsigned Workers::size() const { return static_cast<unsigned>(impl_->slots.size()); }

void Workers::start() {
  if (impl_->running) return;
  impl_->running = true;
  for (auto& slot : impl_->slots) {
    impl_->guards.emplace_back(engine::asio::make_work_guard(slot->ioc));
    impl_->threads.emplace_back([s = slot.get()] {
      engine::tWorkerIndex = static_cast<int>(s->index);
      engine::tWorkerContext = &s->ioc;
      std::string name = "velquor-w" + std::to_string(s->index);
      // Linux takes at most 15 characters: the prefix's 9 leave room for six digits.
      pthread_setname_np(pthread_self(), name.c_str());
      // Connections catch their own failures; an exception that still escapes a handler
      // costs that one task, never the worker or the process.
      for (;;) {
        try {
          // The guard keeps this from returning while idle; after an exception the next call goes
          // on with the remaining handlers.
          s->ioc.run();
          break;
        } catch (const std::exception& e) {
          log::Stdlib(fmt::format("http: panic in worker {}: {}", s->index, e.what()));
        } catch (...) {
          log::Stdlib(fmt::format("http: panic in worker {}: unknown exception", s->index));
        }
      }
      // Stopped (the work guard is gone): what was still waiting ends here, on this thread.
      try {
        s->ioc.destroyPendingWork();
      } catch (const std::exception& e) {
        log::Stdlib(fmt::format("http: panic in worker {} while stopping: {}", s->index, e.what()));
      }
    });
  }
}

void Workers::stop() {
  if (!impl_->running) return;
  impl_->guards.clear();
  for (auto& slot : impl_->slots) slot->ioc.stop();
  // Must run outside these workers, since a thread cannot join itself.
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  impl_->running = false;
}

}  // namespace velquor::engine
