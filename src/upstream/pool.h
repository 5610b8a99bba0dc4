// One server's endpoint pool: picks the endpoint of each attempt by the server's balancing
// policy among the endpoints that are healthy and not ejected, and ejects endpoints that
// keep failing. One per server per configuration; the endpoint states underneath are
// shared with the health checker and outlive a swap.
//
// Picking takes no lock: each worker reads the endpoint set through its own view, which
// follows a new set (a DNS refresh) on the next pick. A set stays alive while a lease on
// one of its endpoints is held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/pool_settings.h"
#include "log/log.h"
#include "upstream/endpoint_set.h"

namespace velquor::upstream {

class Pool;

// Why a request was made again; the metrics count retries by it.
enum class RetryReason : std::uint8_t {
  connectFailure,
  reset,
  refusedStream,
  status502,
  status503,
  status504,
  perTryTimeout,
};
inline constexpr std::size_t kRetryReasons = 7;
std::string_view retryReasonLabel(RetryReason reason);

// Which overload limit refused a request.
enum class OverloadLimit : std::uint8_t { maxConnections, maxPendingRequests, maxRequests };
inline constexpr std::size_t kOverloadLimits = 3;
std::string_view overloadLimitLabel(OverloadLimit limit);

class Lease;

// The endpoints one request's attempts failed on, so that its retries go to others while
// the pool has any: a bit per index of one endpoint set for its first 64, and the last
// failed index whatever it is. A pick that finds the set replaced since (a DNS refresh)
// forgets them. Kept by the request.
class Tried {
 public:
  // Notes the endpoint of `lease`; call it before the lease is finished.
  void add(const Lease& lease);
  bool empty() const { return last_ == kNone; }

 private:
  friend class Pool;
  static constexpr std::uint32_t kNone = ~0u;
  std::uint64_t generation_ = 0;  // of the set the indices are of
  std::uint64_t mask_ = 0;        // bit i: index i failed (i < 64)
  std::uint32_t last_ = kNone;    // the index that failed last
};

// An attempt's endpoint, counted active until finish() (or the destructor, which counts
// nothing against the endpoint). Only the worker that picked it may finish it.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept { *this = std::move(other); }
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { finish(Outcome::abandoned); }

  explicit operator bool() const { return endpoint_ != nullptr; }
  const Endpoint& endpoint() const { return *endpoint_; }
  // Reports how the attempt ended and releases the endpoint; later calls do nothing.
  void finish(Outcome outcome) noexcept;

 private:
  friend class Pool;
  friend class Tried;
  struct View;
  Pool* pool_ = nullptr;
  View* view_ = nullptr;
  const EndpointSet* set_ = nullptr;
  const Endpoint* endpoint_ = nullptr;
  std::uint64_t generation_ = 0;  // of set_, as the picking view knew it
  std::uint32_t index_ = 0;       // of endpoint_ in set_
};

class Pool {
 public:
  // `workerSlots`: how many worker indices may pick (each has its own view); a larger
  // index shares the last slot.
  Pool(std::string server, config::PoolSettings settings, std::shared_ptr<const EndpointSet> endpoints,
       std::size_t workerSlots);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& server() const { return server_; }
  const config::PoolSettings& settings() const { return settings_; }

  // The endpoint of one attempt on worker `worker`. `key` places a hashed request. An
  // endpoint in `tried` (the request failed on it) is taken again only when no other is
  // usable. When no endpoint is usable the pick is made among all of them, again one not
  // tried first: also before the first probes, when every endpoint's health is unknown.
  Lease pick(std::uint64_t key, std::size_t worker, const Tried& tried = {});

  // Replaces the endpoint set (a DNS refresh); requests move to it on their next pick.
  void publish(std::shared_ptr<const EndpointSet> endpoints);
  std::shared_ptr<const EndpointSet> endpoints() const;

  // Picks made among all endpoints because none was usable.
  std::uint64_t balancedOverAll() const { return balancedOverAll_.load(std::memory_order_relaxed); }
  // DNS lookups of the pool's names that failed or found nothing.
  std::uint64_t discoveryFailures() const { return discoveryFailures_.load(std::memory_order_relaxed); }
  void countDiscoveryFailure() { discoveryFailures_.fetch_add(1, std::memory_order_relaxed); }

  // The retry budget: a request may begin retrying while the requests retrying stay under
  // a share of the attempts in progress (a fifth, at least 3, unless the server's
  // RetryBudget says otherwise). This is what keeps a brown-out from becoming a retry
  // storm. A request that began must call endRetrying() once.
  bool beginRetrying();
  void endRetrying() { retrying_.fetch_sub(1, std::memory_order_relaxed); }
  void countRetry(RetryReason reason) { retries_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t retries(RetryReason reason) const {
    return retries_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }
  std::uint64_t budgetExhausted() const { return budgetExhausted_.load(std::memory_order_relaxed); }
  // A route retries towards this upstream: its retry series are shown.
  void noteRetries() { retriesConfigured_.store(true, std::memory_order_relaxed); }
  bool retriesConfigured() const { return retriesConfigured_.load(std::memory_order_relaxed); }

  // Overload: requests in flight, or waiting for a connection, counted only where the
  // server sets a limit for them. admit() is false, and counts the refusal, when `limit`
  // are there already; an admitted request calls release() once.
  bool admit(OverloadLimit which, std::int64_t limit);
  void release(OverloadLimit which) { counted_[static_cast<std::size_t>(which)].fetch_sub(1, std::memory_order_relaxed); }
  void countOverloaded(OverloadLimit limit) {
    overloaded_[static_cast<std::size_t>(limit)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t overloaded(OverloadLimit limit) const {
    return overloaded_[static_cast<std::size_t>(limit)].load(std::memory_order_relaxed);
  }

 private:
  friend class Lease;
  struct Views;

  void record(EndpointState& state, Outcome outcome) noexcept;
  void eject(EndpointState& state, Clock::time_point now);
  std::size_t choose(const EndpointSet& set, Lease::View& view, std::uint64_t key, const Tried& tried);
  void warnBalancingOverAll(bool warn);

  const std::string server_;
  const config::PoolSettings settings_;
  // Without a health check or outlier rule every endpoint is always usable.
  const bool alwaysUsable_;
  std::unique_ptr<Views> views_;

  mutable std::mutex publishMutex_;
  std::shared_ptr<const EndpointSet> latest_;  // guarded by publishMutex_
  std::atomic<std::uint64_t> generation_{1};

  std::mutex ejectMutex_;
  std::atomic<std::uint64_t> balancedOverAll_{0};
  std::atomic<std::uint64_t> discoveryFailures_{0};
  std::atomic<std::int64_t> lastOverAllWarning_{0};
  std::atomic<std::int64_t> retrying_{0};
  std::array<std::atomic<std::uint64_t>, kRetryReasons> retries_{};
  std::atomic<std::uint64_t> budgetExhausted_{0};
  std::atomic<bool> retriesConfigured_{false};
  std::array<std::atomic<std::int64_t>, kOverloadLimits> counted_{};
  std::array<std::atomic<std::uint64_t>, kOverloadLimits> overloaded_{};
  log::Logger log_;
};

}  // namespace velquor::upstream
