// Limiters kept in a store shared by the gateway's replicas, so that a caller's rate and
// quota hold across all of them. The in-memory limiters stay the default; the store is
// chosen at start-up and asked from the request's worker thread without blocking it.
//
//   SharedQuery q[] = {{scope, callerKey, /*quota=*/false, tUs, tauUs}};
//   store.ask(q, decision);      // later, on this thread: decision.decided(-1, true)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velquor::usage {

// May `key` pass the limiter named `scope`? The scope is the limiter's identity on every
// replica: the rule and where it is bound (and, for a quota, the configuration).
struct SharedQuery {
  std::string_view scope;
  std::string_view key;
  bool quota = false;
  int64_t first = 0;   // GCRA: emission interval T in µs; quota: the limit
  int64_t second = 0;  // GCRA: burst tolerance τ in µs; quota: unused
};

// What the store said about one query it asked: the arrival time ahead of the store's
// clock (GCRA) or the count (quota), after the decision.
struct SharedState {
  int64_t value = 0;
};

// Told once how a decision went, on the worker thread that asked.
class SharedDecision {
 public:
  virtual ~SharedDecision() = default;
  // `reached` false: the store did not answer in time or failed; nothing else is known.
  // Otherwise `refusedAt` is the index of the refusing query, or -1 when all allowed, and
  // `states` holds one entry for each query asked (up to and including the refusing one).
  virtual void decided(bool reached, int refusedAt, std::span<const SharedState> states) noexcept = 0;
};

class SharedUsageStore {
 public:
  virtual ~SharedUsageStore() = default;
  // Asks the queries in order, each recording the request when it allows; the first
  // refusal stops. Call on a worker thread; `done` is called later on that thread, never
  // from inside ask(). The queries' texts are copied before ask() returns.
  virtual void ask(std::span<const SharedQuery> queries, SharedDecision& done) = 0;
  // Detaches `done` from its decision in flight: it will not be called.
  virtual void forget(SharedDecision& done) noexcept = 0;
  // The start-up line's description: kind and address, never the password.
  virtual std::string describe() const = 0;
  // Decisions the store could not make (unreachable, too slow, an error reply).
  virtual uint64_t errorCount() const = 0;
  // Whether the store is reachable now: no connection to it failing, and one set up (or,
  // before any, the start-up check passed). Cheap; read at scrape time.
  virtual bool reachable() const = 0;
};

// The store used by new gates, or null for the in-memory limiters. Set once at start-up,
// before any configuration is loaded.
SharedUsageStore* GetSharedUsageStore();
void SetSharedUsageStore(SharedUsageStore* store);

// What to do when the store cannot decide: allow (and count the request as allowed
// without the store) or refuse with 503.
bool SharedStoreFailOpen();
void SetSharedStoreFailOpen(bool failOpen);

}  // namespace velquor::usage
