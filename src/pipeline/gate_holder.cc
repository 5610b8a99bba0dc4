#include "pipeline/gate_holder.h"

#include <atomic>
#include <mutex>

#include "pipeline/request_outcome.h"

namespace velquor::pipeline {
namespace {

// A gate reference that threads load and swaps replace. A plain mutex rather than
// std::atomic<std::shared_ptr>: ThreadSanitizer reports a swap racing a load inside
// libstdc++'s version (it guards the pointer with a lock bit, not a lock the sanitizer
// knows), and both cost one uncontended lock. Requests do not come here: they hold their
// thread's lease, which looks again only after a swap or once the thread was idle.
class GateSlot {
 public:
  std::shared_ptr<Gate> load() const {
    std::lock_guard lock(mutex_);
    return gate_;
  }
  std::shared_ptr<Gate> exchange(std::shared_ptr<Gate> next) {
    std::lock_guard lock(mutex_);
    gate_.swap(next);
    return next;
  }
  // Sets `next` when empty; false (and nothing changed) when a gate is there.
  bool setIfEmpty(const std::shared_ptr<Gate>& next) {
    std::lock_guard lock(mutex_);
    if (gate_) return false;
    gate_ = next;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Gate> gate_;
};

struct Holders {
  GateSlot current;
  // Bumped after every change of `current`: threads compare it with the generation of
  // their lease instead of loading `current` (a lock and two reference-count writes).
  std::atomic<uint64_t> generation{0};
  GateSlot testing;
  std::mutex swaps;  // one swap at a time, so the gate that ends up current is the last built
  std::atomic<int32_t> configLoaded{0};
  std::atomic<int32_t> shuttingDown{0};
};

Holders& holders() {
  static Holders* h = new Holders;  // lives to the end of the process
  return *h;
}

}  // namespace

// One thread's reference on a gate and how many of the thread's requests use it. Touched by
// its thread only.
struct ThreadGateLease {
  std::shared_ptr<Gate> gate;
  uint64_t generation = 0;
  int64_t users = 0;
};

namespace {

// The lease new requests of this thread take. A lease that a newer gate replaced while some
// of its requests still ran lives on until the last of them ends.
struct ThreadLeases {
  ThreadGateLease* current = nullptr;
  ~ThreadLeases() {
    if (current && current->users == 0) delete current;  // otherwise its last request frees it
  }
};
thread_local ThreadLeases tLeases;

}  // namespace

GateRef AcquireGate() {
  auto& h = holders();
  const uint64_t generation = h.generation.load(std::memory_order_acquire);
  ThreadGateLease* lease = tLeases.current;
  if (!lease || lease->generation != generation || !lease->gate) {
    if (lease && lease->users > 0) lease = nullptr;  // left to its running requests
    if (!lease) lease = tLeases.current = new ThreadGateLease;
    // Loaded after the generation: a swap in between only makes the next request look again.
    lease->gate = h.current.load();
    lease->generation = generation;
    if (!lease->gate) return {};
  }
  ++lease->users;
  GateRef ref;
  ref.gate_ = lease->gate.get();
  ref.lease_ = lease;
  return ref;
}

void GateRef::reset() {
  gate_ = nullptr;
  shared_.reset();
  ThreadGateLease* lease = std::exchange(lease_, nullptr);
  if (!lease || --lease->users > 0) return;
  // The thread's last running request on this lease. Its reference goes too, so that an idle
  // thread never keeps a replaced gate from draining; a replaced gate drains here when this
  // was its last reference anywhere. Under load a thread's count rarely falls to zero.
  if (lease != tLeases.current) delete lease;
  else lease->gate.reset();
}

std::shared_ptr<Gate> GetGate() { return holders().current.load(); }
std::shared_ptr<Gate> GetTestingGateway() { return holders().testing.load(); }
bool HasTestingGate() { return holders().testing.load() != nullptr; }

base::Status SetNewGate(std::shared_ptr<const config::GlobalSetup> cfg, http::TransportFactory& transports) {
  auto& h = holders();
  std::lock_guard lock(h.swaps);
  auto* recorder = GetRecorder();
  auto gate = Gate::newGate(1, false);
  base::Status loaded = gate->LoadConfig(cfg, transports);
  // The recorder follows the new configuration before any request can run on it.
  std::function<void()> releaseSeries;
  if (loaded && recorder) {
    std::shared_ptr<const RecorderGeneration> generation;
    loaded = recorder->LoadRoutes(*cfg, generation, releaseSeries);
    gate->setRecorderGeneration(std::move(generation));
  }
  if (recorder) recorder->IncConfigReload(loaded ? "success" : "error");
  if (!loaded) {
    gate->Shutdown();
    return loaded;
  }
  auto old = h.current.exchange(std::move(gate));
  h.generation.fetch_add(1, std::memory_order_acq_rel);
  MarkConfigLoaded();
  if (old) {
    // The previous configuration's series go once its last request has ended.
    if (releaseSeries) {
      old->onDrained = [then = std::move(old->onDrained), releaseSeries = std::move(releaseSeries)] {
        if (then) then();
        releaseSeries();
      };
    }
    old->retire();
    old.reset();  // drains here unless a request still holds it
  } else if (releaseSeries) {
    releaseSeries();
  }
  return {};
}

base::Status SetNewTestingGate(std::shared_ptr<const config::GlobalSetup> cfg, http::TransportFactory& transports) {
  auto& h = holders();
  auto gate = Gate::newGate(1, true);
  if (auto loaded = gate->LoadConfig(std::move(cfg), transports); !loaded) {
    gate->Shutdown();
    return loaded;
  }
  if (!h.testing.setIfEmpty(gate)) {
    gate->Shutdown();
    return base::fail(std::string(kTestingGateAlreadySet));
  }
  return {};
}

bool ReleaseTestingGate() {
  auto old = holders().testing.exchange(nullptr);
  if (!old) return false;
  old->retire();
  return true;
}

void ClearCurrentGateForExit() {
  auto& h = holders();
  h.current.exchange(nullptr);
  h.generation.fetch_add(1, std::memory_order_acq_rel);
}

void MarkConfigLoaded() { holders().configLoaded.store(1, std::memory_order_release); }
void MarkShuttingDown() { holders().shuttingDown.store(1, std::memory_order_release); }
bool Ready() {
  auto& h = holders();
  return h.configLoaded.load(std::memory_order_acquire) != 0 && h.shuttingDown.load(std::memory_order_acquire) == 0;
}

}  // namespace velquor::pipeline
