// A shared usage store driven by hand: it keeps the decision asked for and answers only
// when the test says so, as the real store answers later on the asking thread.
#pragma once

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "usage/shared_store.h"

namespace velquor::test_support {

class FakeUsageStore final : public usage::SharedUsageStore {
 public:
  struct Query {
    std::string scope;
    std::string key;
    bool quota = false;
    bool operator==(const Query&) const = default;
  };

  void ask(std::span<const usage::SharedQuery> queries, usage::SharedDecision& done) override {
    std::vector<Query> batch;
    for (const auto& q : queries) batch.push_back({std::string(q.scope), std::string(q.key), q.quota});
    asked.push_back(std::move(batch));
    if (failingAsks.contains(asked.size() - 1)) throw std::runtime_error("store refused the question");
    pending = &done;
    askCount.fetch_add(1, std::memory_order_release);
  }
  void forget(usage::SharedDecision& done) noexcept override {
    forgotten.push_back(&done);
    if (pending == &done) pending = nullptr;
  }
  std::string describe() const override { return "fake"; }
  uint64_t errorCount() const override { return 0; }
  bool reachable() const override { return true; }

  // Delivers the decision in flight; false when none is.
  bool answer(bool reached, int refusedAt, const std::vector<usage::SharedState>& states = {}) {
    auto* done = std::exchange(pending, nullptr);
    if (!done) return false;
    done->decided(reached, refusedAt, states);
    return true;
  }

  // ask() throws (as when called off a worker) for these asks, numbered from 0; the
  // questions are still recorded.
  std::set<std::size_t> failingAsks;
  std::vector<std::vector<Query>> asked;
  std::vector<usage::SharedDecision*> forgotten;
  usage::SharedDecision* pending = nullptr;
  std::atomic<int> askCount{0};  // readable from another thread
};

}  // namespace velquor::test_support
