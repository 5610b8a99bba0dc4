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
// Addresses taken from one DNS answer; more are logged and left out.
constexpr std::size_t kMaxAddressesPerName = 256;
// Body bytes of a probe's answer read to keep its connection; a longer body closes it.
constexpr std::size_t kMaxProbeBody = 64 * 1024;
// Bytes asked of the socket per read of a probe's answer.
constexpr std::size_t kProbeReadSize = 512;

// How to probe the endpoints of one pool (shared by their probers).
struct ProbePlan {
  std::string scheme;
  std::string hostHeader;
  std::string tlsName;
  config::HealthCheckSettings check;
  std::shared_ptr<ssl::context> tls;  // https only
  bool verify = true;
  std::string request;  // the probe's request, written once
};

// Reads a probe's answer: the status and the framing, with no copy of its fields or body.
class ProbeAnswer final : public bhttp::basic_parser<false> {
 public:
  int status = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, beast::string_view, beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

using Clock = std::chrono::steady_clock;

// The prober of one endpoint: one for the whole process, whichever pools list it. It keeps
// its connection between probes when the endpoint allows.
struct Prober {
  explicit Prober(asio::io_context& io) : resolver(io), socket(io) {}
  const upstream::EndpointState* key = nullptr;  // in UpstreamControl::Impl::probers
  std::weak_ptr<upstream::EndpointState> state;
  std::string host;  // to connect to
  std::string port;
  std::shared_ptr<const ProbePlan> plan;  // from the latest pool
  tcp::resolver resolver;
  tcp::socket socket;                           // plain probes
  std::optional<ssl::stream<tcp::socket>> tls;  // https probes
  bool connected = false;
  bool expired = false;     // the probe under way passed its deadline
  Clock::time_point deadline;  // of the probe under way
  std::optional<ProbeAnswer> answer;  // of the probe under way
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
  // Probers waiting for their next probe, by due time on the grid: one wake-up of the loop
  // starts every probe due then, and no probe needs a timer of its own.
  std::map<Clock::time_point, std::vector<std::shared_ptr<Prober>>> dueProbes;
  // Probes under way; a wake-up cuts off those past their deadline.
  std::vector<std::shared_ptr<Prober>> probing;
  asio::steady_timer tick{io};
  bool ticking = false;  // tickLoop runs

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
      tick.cancel();
      for (auto& [state, prober] : probers) {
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
  void watch(const std::shared_ptr<upstream::EndpointState>& state, const upstream::Endpoint& endpoint,
             std::shared_ptr<const ProbePlan> plan) {
    auto& prober = probers[state.get()];
    if (prober && prober->state.lock() == state) {
      prober->plan = std::move(plan);
      return;
    }
    prober = std::make_shared<Prober>(io);
    prober->key = state.get();
    prober->state = state;
    prober->host = endpoint.host;
    prober->port = endpoint.port;
    prober->plan = std::move(plan);
    // The first probe soon after the load, spread so that a large pool is not probed at once.
    const auto first = std::min<std::chrono::nanoseconds>(prober->plan->check.interval, 1s);
    schedule(prober, Clock::now() + std::chrono::duration_cast<Clock::duration>(first * jitterFraction()));
  }

  void schedule(std::shared_ptr<Prober> p, Clock::time_point when) {
    when = onGrid(when);
    dueProbes[when].push_back(std::move(p));
    if (!ticking) {
      ticking = true;
      asio::co_spawn(io, tickLoop(), onLoopFailure("endpoint health checks", [this] { ticking = false; }));
    } else if (when < tick.expiry()) {
      tick.expires_at(when);  // the loop wakes up and waits again for the earlier time
    }
  }

  // Starts the probes that are due and cuts off those past their deadline, then sleeps until
  // the next of either; ends when there is nothing to wait for.
  awaitable<void> tickLoop() {
    while (!stopping.load(std::memory_order_relaxed)) {
      const auto now = Clock::now();
      for (auto& p : probing)
        if (!p->expired && p->deadline <= now) p->cutOff();
      while (!dueProbes.empty() && dueProbes.begin()->first <= now) {
        auto due = std::move(dueProbes.begin()->second);
        dueProbes.erase(dueProbes.begin());
        for (auto& p : due) startProbe(std::move(p), now);
      }
      auto next = Clock::time_point::max();
      if (!dueProbes.empty()) next = dueProbes.begin()->first;
      for (auto& p : probing)
        if (!p->expired) next = std::min(next, onGrid(p->deadline));
      if (next == Clock::time_point::max()) break;
      tick.expires_at(next);
      co_await tick.async_wait(kTuple);
    }
    ticking = false;
  }

  void startProbe(std::shared_ptr<Prober> p, Clock::time_point now) {
    if (p->state.expired()) {
      forget(*p);
      return;
    }
    p->expired = false;
    p->deadline = now + std::chrono::duration_cast<Clock::duration>(p->plan->check.timeout);
    probing.push_back(p);
    p->answer.emplace();
    p->answer->body_limit(kMaxProbeBody);
    p->answer->eager(true);
    // Most probes go over a kept plain connection: one send, one wait, one read, and no
    // coroutine; connecting and TLS take the coroutine.
    if (p->connected && !p->tls)
      exchangePlain(std::move(p));
    else
      asio::co_spawn(io, connectAndProbe(std::move(p)), onLoopFailure("endpoint health check"));
  }

  awaitable<void> connectAndProbe(std::shared_ptr<Prober> p) {
    auto plan = p->plan;
    bool passed = false;
    try {
      if (!co_await connect(*p, *plan)) {
        p->close();
      } else if (!p->tls) {
        exchangePlain(std::move(p));
        co_return;
      } else {
        auto [wec, written] = co_await asio::async_write(*p->tls, asio::buffer(plan->request), kTuple);
        error_code ec = wec;
        if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read(*p->tls, p->buffer, *p->answer, kTuple);
        passed = concludeProbe(*p, ec);
      }
    } catch (const std::exception& e) {
      p->close();
      log.warn("endpoint health check failed to run", {{"error", e.what()}});
    }
    finishProbe(std::move(p), passed);
  }

  // Opens the probe's connection unless it is kept; false when it cannot.
  awaitable<bool> connect(Prober& p, const ProbePlan& s) {
    if (p.connected) co_return true;
    auto [rec, results] = co_await p.resolver.async_resolve(p.host, p.port, tcp::resolver::numeric_service, kTuple);
    if (rec || p.expired) co_return false;
    p.socket = tcp::socket(io);
    auto [cec, endpoint] = co_await asio::async_connect(p.socket, results, kTuple);
    if (cec || p.expired) co_return false;
    error_code ignored;
    p.socket.set_option(tcp::no_delay(true), ignored);
    if (s.scheme == "https") {
      if (!s.tls) co_return false;
      p.tls.emplace(std::move(p.socket), *s.tls);
      p.socket = tcp::socket(io);
      if (!prepareClientTls(p.tls->native_handle(), s.tlsName, s.verify)) co_return false;
      auto [hec] = co_await p.tls->async_handshake(ssl::stream_base::client, kTuple);
      if (hec || p.expired) co_return false;
    } else {
      // The plain exchange reads only when the socket is readable and must never block.
      p.socket.non_blocking(true, ignored);
      if (ignored) co_return false;
    }
    p.connected = true;
    co_return true;
  }

  void exchangePlain(std::shared_ptr<Prober> p) {
    // The connection is idle, so the short request fits its send buffer at once.
    const auto& request = p->plan->request;
    error_code ec;
    const auto sent = p->socket.send(asio::buffer(request), 0, ec);
    if (ec || sent != request.size()) {
      p->close();
      finishProbe(std::move(p), false);
      return;
    }
    awaitAnswer(std::move(p));
  }

  // Reads more of the answer. (A read, unlike a readiness wait, needs no change of the
  // socket's epoll registration.)
  void awaitAnswer(std::shared_ptr<Prober> p) {
    auto& socket = p->socket;
    auto space = p->buffer.prepare(kProbeReadSize);
    socket.async_read_some(space, [this, p = std::move(p)](error_code ec, std::size_t n) mutable {
      readAnswer(std::move(p), ec, n);
    });
  }

  void readAnswer(std::shared_ptr<Prober> p, error_code ec, std::size_t n) {
    auto& buffer = p->buffer;
    auto& answer = *p->answer;
    buffer.commit(n);
    if (p->expired) {
      ec = asio::error::timed_out;
    } else if (ec == asio::error::eof) {
      p->connected = false;
      ec = {};
      answer.put_eof(ec);  // completes a body that ends with the connection, fails any other
    } else if (!ec) {
      while (!ec && buffer.size() > 0 && !answer.is_done()) {
        buffer.consume(answer.put(buffer.data(), ec));
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
      }
      if (!ec && !answer.is_done()) return awaitAnswer(std::move(p));
    }
    const bool passed = concludeProbe(*p, ec);
    finishProbe(std::move(p), passed);
  }

  // Whether the answer passes; closes the connection unless it can carry the next probe.
  bool concludeProbe(Prober& p, error_code ec) {
    const auto& answer = *p.answer;
    if (p.expired || !answer.is_header_done()) {
      p.close();
      return false;
    }
    // A long body, a connection the endpoint closes, or bytes beyond the answer end the
    // connection; the status still counts.
    if (ec || !answer.is_done() || !answer.keep_alive() || p.buffer.size() > 0 || !p.connected) p.close();
    return config::statusInRanges(answer.status, p.plan->check.expectStatus);
  }

  void finishProbe(std::shared_ptr<Prober> p, bool passed) {
    std::erase(probing, p);
    if (stopping.load(std::memory_order_relaxed)) return;
    auto state = p->state.lock();
    if (!state) {
      forget(*p);
      return;
    }
    const auto& check = p->plan->check;
    record(*state, passed, check);
    // Each interval varies by up to a tenth, so probes of many endpoints do not line up.
    const auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         check.interval * (0.9 + 0.2 * jitterFraction()));
    schedule(std::move(p), next);
  }

  // Drops a prober whose endpoint is gone (unless a newer prober took its place).
  void forget(Prober& p) {
    p.close();
    auto it = probers.find(p.key);
    if (it != probers.end() && it->second.get() == &p) probers.erase(it);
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
    for (const auto& e : set.endpoints()) watch(e.state, e, base);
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
