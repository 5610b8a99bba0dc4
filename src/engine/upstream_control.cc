#include "engine/upstream_control.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "engine/engine_internal.h"
#include "engine/loop_failure.h"
#include "engine/tls.h"
#include "engine/upstream_pool.h"
#include "http/url.h"
#include "log/log.h"
#include "upstream/registry.h"

namespace velquor::engine {
namespace {

using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Addresses taken from one DNS answer; more are logged and left out.
constexpr std::size_t kMaxAddressesPerName = 256;
// Body bytes of a probe's answer read to keep its connection; a longer body closes it.
constexpr std::size_t kMaxProbeBody = 64 * 1024;

// How to probe one endpoint.
struct ProbePlan {
  std::string scheme;
  std::string host;  // to connect to
  std::string port;
  std::string hostHeader;
  std::string tlsName;
  config::HealthCheckSettings check;
  std::shared_ptr<ssl::context> tls;  // https only
  bool verify = true;
  std::string request;  // the probe's request, written once
};

// The prober of one endpoint: one for the whole process, whichever pools list it. It keeps
// its connection between probes when the endpoint allows.
struct Prober {
  explicit Prober(asio::io_context& io) : timer(io), resolver(io), socket(io) {}
  std::weak_ptr<upstream::EndpointState> state;
  std::shared_ptr<const ProbePlan> plan;  // from the latest pool
  // Schedules the probes, and during a probe cuts it off at its deadline.
  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket socket;                               // plain probes
  std::optional<ssl::stream<tcp::socket>> tls;      // https probes
  bool connected = false;
  bool expired = false;  // the probe under way passed its deadline
  bool probing = false;  // a probe is under way (a late expiry must not cut a kept connection)
  beast::flat_buffer buffer;

  // Ends what the probe under way waits for: its operations fail at once.
  void cutOff() {
    expired = true;
    error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    if (tls) tls->next_layer().close(ignored);
  }
  void close() {
    error_code ignored;
    socket.close(ignored);
    tls.reset();
    connected = false;
    buffer.clear();
  }
};

// A pool whose names are resolved again every Refresh.
struct Discovery {
  explicit Discovery(asio::io_context& io) : timer(io), resolver(io) {}
  std::weak_ptr<upstream::Pool> pool;
  std::string server;
  std::string origin;
  config::PoolSettings settings;
  std::shared_ptr<const ProbePlan> planBase;  // nullptr without a health check
  asio::steady_timer timer;
  tcp::resolver resolver;
  // The last good answer for each configured endpoint that is a name.
  std::map<std::size_t, std::vector<std::string>> lastGood;
};

// Probe times are rounded up to this grid, so that the probes of many endpoints share the
// loop's wake-ups (each wake-up costs far more than a probe on a kept connection).
constexpr auto kProbeGrid = std::chrono::milliseconds(25);

std::chrono::steady_clock::time_point onGrid(std::chrono::steady_clock::time_point t) {
  const auto grid = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kProbeGrid).count();
  const auto ticks = t.time_since_epoch().count();
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration((ticks + grid - 1) / grid * grid));
}

double jitterFraction() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(random);
}

std::string addressText(const asio::ip::address& a) { return a.to_string(); }

}  // namespace

struct UpstreamControl::Impl {
  Impl() : guard(io.get_executor()), log(log::GetLog("upstream")) {
    thread = std::thread([this] { runLoop(); });
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  upstream::EndpointRegistry registry;
  std::atomic<bool> stopping{false};
  log::Logger log;
  // On the control thread only.
  std::unordered_map<const upstream::EndpointState*, std::shared_ptr<Prober>> probers;
  std::vector<std::shared_ptr<Discovery>> discoveries;

  void runLoop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log.error("upstream control loop failed", {{"error", e.what()}});
      }
    }
  }

  void stop() {
    if (stopping.exchange(true)) return;
    asio::post(io, [this] {
      for (auto& [state, prober] : probers) {
        prober->timer.cancel();
        prober->resolver.cancel();
        prober->close();
      }
      for (auto& d : discoveries) {
        d->timer.cancel();
        d->resolver.cancel();
      }
    });
    guard.reset();
    if (thread.joinable()) thread.join();
  }

  // Starts probing `state` with `plan`, or hands the running prober the newer plan.
  void watch(const std::shared_ptr<upstream::EndpointState>& state, std::shared_ptr<const ProbePlan> plan) {
    auto& prober = probers[state.get()];
    if (prober && prober->state.lock() == state) {
      prober->plan = std::move(plan);
      return;
    }
    prober = std::make_shared<Prober>(io);
    prober->state = state;
    prober->plan = std::move(plan);
    asio::co_spawn(io, probeLoop(prober), onLoopFailure("endpoint health check"));
  }

  awaitable<void> probeLoop(std::shared_ptr<Prober> p) {
    // The first probe soon after the load, spread so that a large pool is not probed at once.
    auto first = std::min<std::chrono::nanoseconds>(p->plan->check.interval, 1s);
    p->timer.expires_at(onGrid(std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(first * jitterFraction())));
    co_await p->timer.async_wait(kTuple);
    while (!stopping.load(std::memory_order_relaxed)) {
      auto state = p->state.lock();
      if (!state) break;
      auto plan = p->plan;
      const bool passed = co_await probeOnce(p, *plan);
      if (stopping.load(std::memory_order_relaxed)) break;
      record(*state, passed, plan->check);
      state.reset();
      // Each interval varies by up to a tenth, so probes of many endpoints do not line up.
      const auto interval = plan->check.interval;
      p->timer.expires_at(onGrid(std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     interval * (0.9 + 0.2 * jitterFraction()))));
      co_await p->timer.async_wait(kTuple);
    }
    p->close();
    for (auto it = probers.begin(); it != probers.end(); ++it)
      if (it->second == p) {
        probers.erase(it);
        break;
      }
  }

  // One GET of the check path; passes when the status is one of those expected.
  // One GET of the check path; passes when the status is one of those expected. One timer
  // bounds the whole probe (a timer per operation costs more than the probe itself).
  awaitable<bool> probeOnce(std::shared_ptr<Prober> self, const ProbePlan& s) {
    Prober& p = *self;
    p.expired = false;
    p.probing = true;
    p.timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(s.check.timeout));
    p.timer.async_wait([self](error_code ec) {
      if (!ec && self->probing) self->cutOff();
    });
    struct Disarm {
      Prober& p;
      ~Disarm() {
        p.probing = false;
        p.timer.cancel();
      }
    } disarm{p};
    if (!p.connected) {
      auto [rec, results] = co_await p.resolver.async_resolve(s.host, s.port, tcp::resolver::numeric_service, kTuple);
      if (rec || p.expired) co_return false;
      p.socket = tcp::socket(io);
      auto [cec, endpoint] = co_await asio::async_connect(p.socket, results, kTuple);
      if (cec || p.expired) {
        p.close();
        co_return false;
      }
      p.socket.set_option(tcp::no_delay(true));
      if (s.scheme == "https") {
        if (!s.tls) {
          p.close();
          co_return false;
        }
        p.tls.emplace(std::move(p.socket), *s.tls);
        p.socket = tcp::socket(io);
        if (!prepareClientTls(p.tls->native_handle(), s.tlsName, s.verify)) {
          p.close();
          co_return false;
        }
        auto [hec] = co_await p.tls->async_handshake(ssl::stream_base::client, kTuple);
        if (hec || p.expired) {
          p.close();
          co_return false;
        }
      }
      p.connected = true;
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxProbeBody);
    error_code ec;
    if (p.tls) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*p.tls, asio::buffer(s.request), kTuple);
      if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read(*p.tls, p.buffer, parser, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(p.socket, asio::buffer(s.request), kTuple);
      if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read(p.socket, p.buffer, parser, kTuple);
    }
    if (p.expired || !parser.is_header_done()) {
      p.close();
      co_return false;
    }
    const int status = static_cast<int>(parser.get().result_int());
    // A long body or a connection the endpoint closes is not reused; the status still counts.
    if (ec || !parser.get().keep_alive()) p.close();
    co_return config::statusInRanges(status, s.check.expectStatus);
  }

  void record(upstream::EndpointState& state, bool passed, const config::HealthCheckSettings& check) {
    auto streak = state.probeStreak.load(std::memory_order_relaxed);
    streak = passed ? (streak > 0 ? streak + 1 : 1) : (streak < 0 ? streak - 1 : -1);
    state.probeStreak.store(streak, std::memory_order_relaxed);
    const auto health = state.health.load(std::memory_order_relaxed);
    // A new endpoint is settled by its first probe; then it takes the thresholds to change.
    if (passed && (health == upstream::Health::unknown ||
                   (health == upstream::Health::unhealthy && streak >= check.healthyThreshold))) {
      state.health.store(upstream::Health::healthy, std::memory_order_relaxed);
      if (health == upstream::Health::unhealthy) log.info("endpoint healthy again", {{"endpoint", state.address}});
    } else if (!passed && (health == upstream::Health::unknown ||
                           (health == upstream::Health::healthy && -streak >= check.unhealthyThreshold))) {
      state.health.store(upstream::Health::unhealthy, std::memory_order_relaxed);
      log.warn("endpoint failed its health checks", {{"endpoint", state.address}});
    }
  }

  void watchSet(const upstream::EndpointSet& set, const std::shared_ptr<const ProbePlan>& base) {
    if (!base) return;
    for (const auto& e : set.endpoints()) {
      auto plan = std::make_shared<ProbePlan>(*base);
      plan->host = e.host;
      plan->port = e.port;
      watch(e.state, std::move(plan));
    }
  }

  void discover(std::shared_ptr<Discovery> d) {
    discoveries.push_back(d);
    auto ended = [this, d, logged = onLoopFailure("DNS discovery")](std::exception_ptr e) mutable {
      std::erase(discoveries, d);
      logged(e);
    };
    asio::co_spawn(io, discoveryLoop(d), std::move(ended));
  }

  awaitable<void> discoveryLoop(std::shared_ptr<Discovery> d) {
    const auto refresh = *d->settings.discoveryRefresh;
    const auto& endpoints = d->settings.endpoints;
    while (!stopping.load(std::memory_order_relaxed)) {
      if (d->pool.expired()) break;
      std::vector<config::PoolSettings::Endpoint> addresses;
      for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& configured = endpoints[i];
        if (!configured.address.isName) {
          addresses.push_back(configured);
          continue;
        }
        auto [ec, results] = co_await d->resolver.async_resolve(
            configured.address.host, std::to_string(configured.address.port), tcp::resolver::numeric_service, kTuple);
        if (stopping.load(std::memory_order_relaxed)) co_return;
        std::set<std::string> found;
        if (!ec)
          for (const auto& r : results) found.insert(addressText(r.endpoint().address()));
        if (found.size() > kMaxAddressesPerName) {
          log.warn("DNS answer has too many addresses, the first ones are used",
                   {{"server", d->server}, {"name", configured.address.host}, {"addresses", std::to_string(found.size())}});
          found.erase(std::next(found.begin(), kMaxAddressesPerName), found.end());
        }
        if (found.empty()) {
          // The last good answer stays: an outage of DNS must not empty the pool.
          if (auto pool = d->pool.lock()) pool->countDiscoveryFailure();
          log.warn("DNS lookup failed, keeping the last addresses",
                   {{"server", d->server}, {"name", configured.address.host}, {"error", ec ? ec.message() : "no address"}});
        } else {
          d->lastGood[i].assign(found.begin(), found.end());
        }
        auto good = d->lastGood.find(i);
        if (good == d->lastGood.end()) {
          addresses.push_back(configured);  // never resolved yet: the name itself, resolved at dial
          continue;
        }
        for (const auto& ip : good->second) {
          config::PoolSettings::Endpoint resolved = configured;
          resolved.address.host = ip;
          resolved.address.isName = false;
          addresses.push_back(std::move(resolved));
        }
      }
      if (auto pool = d->pool.lock()) publishIfChanged(*d, *pool, addresses);
      d->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(refresh));
      co_await d->timer.async_wait(kTuple);
    }
  }

  void publishIfChanged(Discovery& d, upstream::Pool& pool, const std::vector<config::PoolSettings::Endpoint>& addresses) {
    auto current = pool.endpoints();
    std::set<std::string> before, after;
    for (const auto& e : current->endpoints()) before.insert(e.key);
    for (const auto& a : addresses) after.insert(a.address.text());
    if (before == after) return;
    auto next = upstream::buildEndpointSet(d.server, d.origin, d.settings, addresses, &registry);
    for (const auto& e : next->endpoints()) e.state->retired.store(false, std::memory_order_relaxed);
    for (const auto& e : current->endpoints())
      if (!after.contains(e.key)) e.state->retired.store(true, std::memory_order_relaxed);
    watchSet(*next, d.planBase);
    pool.publish(next);
    log.info("endpoints changed after a DNS refresh",
             {{"server", d.server}, {"endpoints", std::to_string(next->size())}});
  }
};

UpstreamControl::UpstreamControl() : impl_(std::make_shared<Impl>()) {}

UpstreamControl::~UpstreamControl() { stop(); }

void UpstreamControl::stop() { impl_->stop(); }

std::shared_ptr<UpstreamTransport> UpstreamControl::newTransport(const http::TransportOptions& options) {
  return std::make_shared<UpstreamTransport>(options);
}

std::shared_ptr<upstream::Pool> UpstreamControl::newPool(const std::string& server, const std::string& origin,
                                                         const config::PoolSettings& settings,
                                                         const std::shared_ptr<UpstreamTransport>& transport) {
  auto pool = upstream::buildPool(server, origin, settings, &impl_->registry, kMaxWorkers + 1);
  if (impl_->stopping.load()) return pool;
  std::shared_ptr<const ProbePlan> planBase;
  if (settings.healthCheck) {
    auto plan = std::make_shared<ProbePlan>();
    http::Url url;
    if (auto parsed = http::Url::parse(origin)) url = *parsed;
    plan->scheme = url.scheme;
    plan->hostHeader = url.host;
    plan->tlsName = url.hostname();
    plan->check = *settings.healthCheck;
    plan->request = "GET " + plan->check.path + " HTTP/1.1\r\nHost: " + plan->hostHeader +
                    "\r\nUser-Agent: velquor-health-check\r\n\r\n";
    plan->tls = transport->tlsContext();
    plan->verify = !(transport->options().tls && transport->options().tls->insecureSkipVerify);
    planBase = std::move(plan);
  }
  if (!planBase && !settings.discoveryRefresh) return pool;
  auto set = pool->endpoints();
  std::shared_ptr<Discovery> discovery;
  if (settings.discoveryRefresh) {
    discovery = std::make_shared<Discovery>(impl_->io);
    discovery->pool = pool;
    discovery->server = server;
    discovery->origin = origin;
    discovery->settings = settings;
    discovery->planBase = planBase;
  }
  asio::post(impl_->io, [impl = impl_.get(), set, planBase, discovery] {
    impl->watchSet(*set, planBase);
    if (discovery) impl->discover(discovery);
  });
  return pool;
}

}  // namespace velquor::engine
