// The current gate and the testing gate: written at start, on a swap and by the testing
// routes; read by every request.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "config/model.h"
#include "pipeline/gate.h"

namespace velquor::pipeline {

struct ThreadGateLease;

// A request's hold on the gate it started with; move-only, released on the thread that took
// it. From `AcquireGate` it counts in a per-thread lease: the shared reference count is
// touched only when the thread first sees a new gate and when its last request on a replaced
// gate ends, not per request.
class GateRef {
 public:
  GateRef() = default;
  // Holds a shared reference (any thread; the testing gate and tests).
  explicit GateRef(std::shared_ptr<Gate> shared) : gate_(shared.get()), shared_(std::move(shared)) {}
  GateRef(GateRef&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)),
        lease_(std::exchange(other.lease_, nullptr)),
        shared_(std::move(other.shared_)) {}
  GateRef& operator=(GateRef&& other) noexcept {
    if (this != &other) {
      reset();
      gate_ = std::exchange(other.gate_, nullptr);
      lease_ = std::exchange(other.lease_, nullptr);
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  GateRef(const GateRef&) = delete;
  GateRef& operator=(const GateRef&) = delete;
  ~GateRef() { reset(); }

  void reset();
  Gate* get() const { return gate_; }
  Gate& operator*() const { return *gate_; }
  Gate* operator->() const { return gate_; }
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  friend GateRef AcquireGate();
  Gate* gate_ = nullptr;
  ThreadGateLease* lease_ = nullptr;
  std::shared_ptr<Gate> shared_;
};

// The current gate for a request on this thread; empty before the first configuration.
GateRef AcquireGate();

// The current gate, referenced for the caller; empty before the first configuration.
std::shared_ptr<Gate> GetGate();
// The testing gate, referenced for the caller, or empty.
std::shared_ptr<Gate> GetTestingGateway();
bool HasTestingGate();

// Builds a gate from a validated document (upstream pools from `transports`) and makes it
// current. The previous gate drains when its last request ends. Swaps run one at a time.
base::Status SetNewGate(std::shared_ptr<const config::GlobalSetup> cfg, http::TransportFactory& transports);
// Builds a testing gate and sets it when none is set (kTestingGateAlreadySet).
base::Status SetNewTestingGate(std::shared_ptr<const config::GlobalSetup> cfg, http::TransportFactory& transports);
inline constexpr std::string_view kTestingGateAlreadySet = "testing gateway config already set";
// Removes the testing gate; false when there was none.
bool ReleaseTestingGate();

// Drops the current gate without draining it (process exit, after its shutdown).
void ClearCurrentGateForExit();

// Readiness: a configuration was installed and shutdown has not begun.
void MarkConfigLoaded();
void MarkShuttingDown();
bool Ready();

}  // namespace velquor::pipeline
