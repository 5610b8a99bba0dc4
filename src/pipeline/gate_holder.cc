#include "pipeline/gate_holder.h"

#include <atomic>

namespace velquor::pipeline {
namespace {
std::atomic<std::shared_ptr<Gate>>& currentHolder() {
  static std::atomic<std::shared_ptr<Gate>> holder;
  return holder;
}
}  // namespace

std::shared_ptr<Gate> GetGate() { return currentHolder().load(std::memory_order_acquire); }
void SetCurrentGate(std::shared_ptr<Gate> gate) { currentHolder().store(std::move(gate), std::memory_order_release); }

}  // namespace velquor::pipeline
