#include "pipeline/gate_holder.h"

#include <atomic>
#include <mutex>

namespace velquor::pipeline {
namespace {

struct Holders {
  std::atomic<std::shared_ptr<Gate>> current;
  std::atomic<std::shared_ptr<Gate>> testing;
  std::mutex swaps;  // one swap at a time, so the gate that ends up current is the last built
  std::atomic<int32_t> configLoaded{0};
  std::atomic<int32_t> shuttingDown{0};
};

Holders& holders() {
  static Holders* h = new Holders;  // lives to the end of the process
  return *h;
}

}  // namespace

std::shared_ptr<Gate> GetGate() { return holders().current.load(std::memory_order_acquire); }
std::shared_ptr<Gate> GetTestingGateway() { return holders().testing.load(std::memory_order_acquire); }
bool HasTestingGate() { return holders().testing.load(std::memory_order_acquire) != nullptr; }

std::string SetNewGate(std::shared_ptr<const config::GlobalSetup> cfg) {
  auto& h = holders();
  std::lock_guard lock(h.swaps);
  auto gate = Gate::newGate(1, false);
  if (auto err = gate->LoadConfig(std::move(cfg)); !err.empty()) {
    gate->Shutdown();
    return err;
  }
  auto old = h.current.exchange(std::move(gate), std::memory_order_acq_rel);
  MarkConfigLoaded();
  if (old) {
    old->retire();
    old.reset();  // drains here unless a request still holds it
  }
  return {};
}

std::string SetNewTestingGate(std::shared_ptr<const config::GlobalSetup> cfg) {
  auto& h = holders();
  auto gate = Gate::newGate(1, true);
  if (auto err = gate->LoadConfig(std::move(cfg)); !err.empty()) {
    gate->Shutdown();
    return err;
  }
  std::shared_ptr<Gate> empty;
  if (!h.testing.compare_exchange_strong(empty, gate, std::memory_order_acq_rel)) {
    gate->Shutdown();
    return std::string(kTestingGateAlreadySet);
  }
  return {};
}

bool ReleaseTestingGate() {
  auto old = holders().testing.exchange(nullptr, std::memory_order_acq_rel);
  if (!old) return false;
  old->retire();
  return true;
}

void ClearCurrentGateForExit() { holders().current.store(nullptr, std::memory_order_release); }

void MarkConfigLoaded() { holders().configLoaded.store(1, std::memory_order_release); }
void MarkShuttingDown() { holders().shuttingDown.store(1, std::memory_order_release); }
bool Ready() {
  auto& h = holders();
  return h.configLoaded.load(std::memory_order_acquire) != 0 && h.shuttingDown.load(std::memory_order_acquire) == 0;
}

}  // namespace velquor::pipeline
