#include "upstream/pool.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace velquor::upstream {
namespace {

using namespace std::chrono_literals;
constexpr auto kMaxEjection = std::chrono::nanoseconds(5min);
constexpr auto kOverAllWarningEvery = std::chrono::nanoseconds(10s);
// Random draws before a pick falls back to walking the set.
constexpr int kDraws = 4;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

bool isFailure(Outcome outcome) {
  return outcome == Outcome::connectFailure || outcome == Outcome::reset || outcome == Outcome::timeout ||
         outcome == Outcome::badStatus;
}

}  // namespace

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::success: return "success";
    case Outcome::connectFailure: return "connect_failure";
    case Outcome::reset: return "reset";
    case Outcome::timeout: return "timeout";
    case Outcome::badStatus: return "bad_status";
    case Outcome::abandoned: return "abandoned";
  }
  return "unknown";
}

// One worker's view of the pool: the set it picks from, the sets its open leases still
// use, and its round-robin position. Touched by that worker only.
struct alignas(64) Lease::View {
  std::shared_ptr<const EndpointSet> set;
  std::uint64_t generation = 0;
  std::int64_t leases = 0;  // open leases on `set`
  std::vector<std::pair<std::shared_ptr<const EndpointSet>, std::int64_t>> retired;
  std::uint64_t cursor = 0;
  std::uint64_t random = 0;

  std::uint64_t nextRandom() {
    // splitmix64: one view per worker, so no sharing and no lock.
    random += 0x9e3779b97f4a7c15ULL;
    return mix(random);
  }
  void release(const EndpointSet* leased) {
    if (leased == set.get()) {
      --leases;
      return;
    }
    for (auto it = retired.begin(); it != retired.end(); ++it) {
      if (it->first.get() != leased) continue;
      if (--it->second == 0) retired.erase(it);
      return;
    }
  }
};

// Made by each worker at its first pick, so that a pool costs only what its workers use.
struct Pool::Views {
  explicit Views(std::size_t n) : views(n) {}
  std::vector<std::unique_ptr<Lease::View>> views;

  Lease::View& of(std::size_t worker) {
    auto& view = views[std::min(worker, views.size() - 1)];
    if (!view) {
      view = std::make_unique<Lease::View>();
      view->random = worker + 1;
      // Each worker starts its rotation elsewhere: otherwise the first request on every
      // worker goes to the same endpoint, and with many workers and few requests one
      // endpoint takes them all.
      view->cursor = worker;
    }
    return *view;
  }
};

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    finish(Outcome::abandoned);
    pool_ = std::exchange(other.pool_, nullptr);
    view_ = std::exchange(other.view_, nullptr);
    set_ = std::exchange(other.set_, nullptr);
    endpoint_ = std::exchange(other.endpoint_, nullptr);
    generation_ = std::exchange(other.generation_, 0);
    index_ = std::exchange(other.index_, 0);
  }
  return *this;
}

void Tried::add(const Lease& lease) {
  if (!lease) return;
  if (lease.generation_ != generation_) *this = Tried{};
  generation_ = lease.generation_;
  if (lease.index_ < 64) mask_ |= std::uint64_t{1} << lease.index_;
  last_ = lease.index_;
}

void Lease::finish(Outcome outcome) noexcept {
  if (!pool_) return;
  EndpointState& state = *endpoint_->state;
  state.active.fetch_sub(1, std::memory_order_relaxed);
  pool_->record(state, outcome);
  view_->release(set_);
  pool_ = nullptr;
  view_ = nullptr;
  set_ = nullptr;
  endpoint_ = nullptr;
}

Pool::Pool(std::string server, config::PoolSettings settings, std::shared_ptr<const EndpointSet> endpoints,
           std::size_t workerSlots)
    : server_(std::move(server)),
      settings_(std::move(settings)),
      alwaysUsable_(!settings_.healthCheck && !settings_.outlier),
      views_(std::make_unique<Views>(std::max<std::size_t>(workerSlots, 1))),
      latest_(std::move(endpoints)),
      log_(log::GetLog("upstream").With("server", server_)) {}

Pool::~Pool() = default;

std::string_view retryReasonLabel(RetryReason reason) {
  switch (reason) {
    case RetryReason::connectFailure: return "connect_failure";
    case RetryReason::reset: return "reset";
    case RetryReason::refusedStream: return "refused_stream";
    case RetryReason::status502: return "502";
    case RetryReason::status503: return "503";
    case RetryReason::status504: return "504";
    case RetryReason::perTryTimeout: return "per_try_timeout";
  }
  return "other";
}

std::string_view overloadLimitLabel(OverloadLimit limit) {
  switch (limit) {
    case OverloadLimit::maxConnections: return "MaxConnections";
    case OverloadLimit::maxPendingRequests: return "MaxPendingRequests";
    case OverloadLimit::maxRequests: return "MaxRequests";
  }
  return "other";
}

bool Pool::beginRetrying() {
  // Read only when a request wants to retry: the attempts in progress are the endpoints'
  // active counts, which the picks keep anyway.
  std::int64_t active = 0;
  {
    auto set = endpoints();
    for (const auto& e : set->endpoints()) active += e.state->active.load(std::memory_order_relaxed);
  }
  const std::int64_t budget = std::max<std::int64_t>(settings_.retryBudgetMin, active * settings_.retryBudgetPercent / 100);
  if (retrying_.fetch_add(1, std::memory_order_relaxed) >= budget) {
    retrying_.fetch_sub(1, std::memory_order_relaxed);
    budgetExhausted_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool Pool::admit(OverloadLimit which, std::int64_t limit) {
  auto& count = counted_[static_cast<std::size_t>(which)];
  if (count.fetch_add(1, std::memory_order_relaxed) >= limit) {
    count.fetch_sub(1, std::memory_order_relaxed);
    countOverloaded(which);
    return false;
  }
  return true;
}

void Pool::publish(std::shared_ptr<const EndpointSet> endpoints) {
  std::lock_guard lock(publishMutex_);
  latest_ = std::move(endpoints);
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const EndpointSet> Pool::endpoints() const {
  std::lock_guard lock(publishMutex_);
  return latest_;
}

Lease Pool::pick(std::uint64_t key, std::size_t worker, const Tried& tried) {
  Lease::View& view = views_->of(worker);
  if (auto generation = generation_.load(std::memory_order_acquire); generation != view.generation) {
    std::lock_guard lock(publishMutex_);
    if (view.leases > 0) view.retired.emplace_back(std::move(view.set), view.leases);
    view.set = latest_;
    view.leases = 0;
    view.generation = generation_.load(std::memory_order_relaxed);
  }
  const EndpointSet& set = *view.set;
  if (set.size() == 0) return {};
  // The indices of an older set name other endpoints, or none at all.
  const std::size_t index = choose(set, view, key, tried.generation_ == view.generation ? tried : Tried{});
  const Endpoint& endpoint = set.endpoints()[index];
  endpoint.state->active.fetch_add(1, std::memory_order_relaxed);
  ++view.leases;
  Lease lease;
  lease.pool_ = this;
  lease.view_ = &view;
  lease.set_ = &set;
  lease.endpoint_ = &endpoint;
  lease.generation_ = view.generation;
  lease.index_ = static_cast<std::uint32_t>(index);
  return lease;
}

std::size_t Pool::choose(const EndpointSet& set, Lease::View& view, std::uint64_t key, const Tried& tried) {
  const auto& endpoints = set.endpoints();
  const std::size_t n = endpoints.size();
  if (n == 1) return 0;
  // The clock is read only when an endpoint has been ejected.
  std::optional<Clock::time_point> clock;
  auto now = [&] { return clock ? *clock : *(clock = Clock::now()); };
  auto usableNow = [&](std::size_t i) {
    if (alwaysUsable_) return true;
    const EndpointState* s = endpoints[i].state.get();
    if (s->health.load(std::memory_order_relaxed) != Health::healthy) return false;
    const auto until = s->ejectedUntil.load(std::memory_order_relaxed);
    return until == 0 || now().time_since_epoch().count() >= until;
  };
  // Past the 64 bits only the last failure is known.
  auto untried = [&](std::size_t i) {
    return i != tried.last_ && (i >= 64 || ((tried.mask_ >> i) & 1) == 0);
  };

  // The policy's pick among the endpoints `fits` accepts; -1 when it accepts none.
  auto among = [&](auto&& fits) -> std::ptrdiff_t {
    // An index drawn by `draw` that fits, else one found walking the set from `start()`.
    auto search = [&](auto&& draw, auto&& start) -> std::ptrdiff_t {
      for (int i = 0; i < kDraws; ++i)
        if (std::size_t d = draw(i); fits(d)) return static_cast<std::ptrdiff_t>(d);
      const std::size_t from = start();
      for (std::size_t i = 0; i < n; ++i)
        if (fits((from + i) % n)) return static_cast<std::ptrdiff_t>((from + i) % n);
      return -1;
    };
    auto randomStart = [&] { return static_cast<std::size_t>(view.nextRandom() % n); };
    switch (settings_.balancing) {
      case config::Balancing::LeastRequest: {
        auto draw = [&](int) { return set.weightedIndex(view.nextRandom()); };
        const std::ptrdiff_t a = search(draw, randomStart);
        if (a < 0) return -1;
        const std::ptrdiff_t b = search(draw, randomStart);
        if (b < 0 || b == a) return a;
        // Fewer active requests per unit of weight wins.
        const auto& ea = endpoints[static_cast<std::size_t>(a)];
        const auto& eb = endpoints[static_cast<std::size_t>(b)];
        const std::int64_t activeA = ea.state->active.load(std::memory_order_relaxed);
        const std::int64_t activeB = eb.state->active.load(std::memory_order_relaxed);
        return activeB * ea.weight < activeA * eb.weight ? b : a;
      }
      case config::Balancing::RoundRobin: {
        // The cursor moves past the entry taken, and not at all when none fits: a pick that
        // falls through to the next rule takes the next entry, not one a few further on.
        const auto& order = set.roundRobinOrder();
        std::uint64_t step = 0;
        const std::ptrdiff_t found = search(
            [&](int i) {
              step = static_cast<std::uint64_t>(i) + 1;
              return order[(view.cursor + static_cast<std::uint64_t>(i)) % order.size()];
            },
            [&] {
              step = 1;
              return static_cast<std::size_t>(order[view.cursor % order.size()]);
            });
        if (found >= 0) view.cursor += step;
        return found;
      }
      case config::Balancing::Hash:
        return search([&](int i) { return set.hashIndex(i == 0 ? key : mix(key + static_cast<std::uint64_t>(i))); },
                      randomStart);
    }
    return -1;
  };

  // An endpoint usable and not tried yet; else, health saying it serves, one this request
  // failed on (the failure may have been the request's own).
  if (auto i = among([&](std::size_t i) { return untried(i) && usableNow(i); }); i >= 0)
    return static_cast<std::size_t>(i);
  if (!tried.empty())
    if (auto i = among(usableNow); i >= 0) return static_cast<std::size_t>(i);

  // Nothing usable: the health data may be wrong, and every request refused would be
  // worse, so the pick is made among all endpoints, one not tried yet while there is one.
  // Endpoints that wait for their first probe (just after a load) are no reason for a
  // warning.
  bool known = false;
  for (const auto& e : endpoints) known = known || e.state->health.load(std::memory_order_relaxed) != Health::unknown;
  warnBalancingOverAll(known);
  if (!tried.empty())
    if (auto i = among(untried); i >= 0) return static_cast<std::size_t>(i);
  return static_cast<std::size_t>(among([](std::size_t) { return true; }));
}

void Pool::warnBalancingOverAll(bool warn) {
  balancedOverAll_.fetch_add(1, std::memory_order_relaxed);
  if (!warn) return;
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = lastOverAllWarning_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kOverAllWarningEvery.count()) return;
  if (!lastOverAllWarning_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  log_.warn("no endpoint is usable, balancing over all of them");
}

void Pool::record(EndpointState& state, Outcome outcome) noexcept {
  state.outcomes[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
  if (!settings_.outlier || outcome == Outcome::abandoned) return;
  if (!isFailure(outcome)) {
    // Read first: a healthy endpoint's counters stay untouched.
    if (state.consecutiveFailures.load(std::memory_order_relaxed) != 0)
      state.consecutiveFailures.store(0, std::memory_order_relaxed);
    // Back and serving for a whole base ejection time: the next ejection starts short again.
    if (state.ejections.load(std::memory_order_relaxed) != 0) {
      const auto until = state.ejectedUntil.load(std::memory_order_relaxed);
      if (Clock::now().time_since_epoch().count() - until > settings_.outlier->ejection.count())
        state.ejections.store(0, std::memory_order_relaxed);
    }
    return;
  }
  const auto failures = state.consecutiveFailures.fetch_add(1, std::memory_order_relaxed) + 1;
  if (failures < settings_.outlier->consecutiveFailures) return;
  try {
    eject(state, Clock::now());
  } catch (...) {
    // Ejection is an optimisation of the request path; a failure to log it changes nothing.
  }
}

void Pool::eject(EndpointState& state, Clock::time_point now) {
  std::lock_guard lock(ejectMutex_);
  if (state.ejectedAt(now)) return;
  auto set = endpoints();
  const std::size_t n = set->size();
  std::size_t ejected = 0;
  for (const auto& e : set->endpoints()) ejected += e.state->ejectedAt(now) ? 1 : 0;
  // At most MaxEjectedPercent of the pool, and never its last endpoint.
  const std::size_t cap = std::min(n - std::min<std::size_t>(n, 1),
                                   n * static_cast<std::size_t>(settings_.outlier->maxEjectedPercent) / 100);
  state.consecutiveFailures.store(0, std::memory_order_relaxed);
  if (ejected >= cap) return;
  // Each repeat ejection lasts twice the previous one, up to five minutes (or the base time
  // when that is longer).
  const auto base = settings_.outlier->ejection;
  const std::uint32_t repeats = std::min<std::uint32_t>(state.ejections.fetch_add(1, std::memory_order_relaxed), 30);
  auto duration = base * (std::int64_t{1} << std::min<std::uint32_t>(repeats, 20));
  duration = std::min(duration, std::max(base, kMaxEjection));
  state.ejectedUntil.store((now + duration).time_since_epoch().count(), std::memory_order_relaxed);
  state.ejectionsTotal.fetch_add(1, std::memory_order_relaxed);
  log_.warn("endpoint ejected after consecutive failures",
            {{"endpoint", state.address},
             {"seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count())}});
}

}  // namespace velquor::upstream
