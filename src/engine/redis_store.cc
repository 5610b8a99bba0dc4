// The usage store on Redis. Each worker keeps its own connections (one per node), so a
// decision never leaves the worker's event loop and needs no lock: commands are encoded
// with hiredis's formatter, written pipelined, and replies parsed by hiredis's reader and
// matched to their requests in order.
#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <list>
#include <map>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "engine/engine_internal.h"
#include "engine/loop_failure.h"
#include "engine/redis_reply.h"
#include "engine/signal.h"
#include "engine/tls.h"
#include "log/log.h"
#include "usage/redis_scripts.h"

namespace velquor::engine {

namespace {

using Clock = std::chrono::steady_clock;
using usage::SharedDecision;
using usage::SharedState;

constexpr auto kConnectTimeout = std::chrono::seconds(1);
// The start-up check: connecting (within kConnectTimeout) and the set-up's replies.
constexpr auto kCheckLimit = std::chrono::seconds(2);
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(2);
constexpr auto kWarnEvery = std::chrono::seconds(10);
constexpr int kMaxRedirects = 5;
constexpr std::size_t kReadChunk = 16 * 1024;


class RedisStore;
class WorkerLink;
struct ClusterDecision;

// Why a connection could not be used: each has its own log message.
enum class Trouble : uint8_t { Unreachable, Tls, Auth, Refused, Silent };

std::string_view troubleMessage(Trouble t) {
  switch (t) {
    case Trouble::Unreachable: return "usage store unreachable";
    case Trouble::Tls: return "usage store TLS failed";
    case Trouble::Auth: return "usage store refused authentication";
    case Trouble::Refused: return "usage store refused the connection's set-up";
    case Trouble::Silent: return "usage store not answering";
  }
  return "usage store unreachable";
}

// A connection's part in gw_usage_store_up: not tried yet (or no longer kept), set up, or
// failing (dropped, refused or still reconnecting).
enum class Health : uint8_t { Unknown, Ready, Failing };

// What a reply in the queue answers.
struct Pending {
  enum class Kind : uint8_t { Setup, Decide, Step, Slots };
  // Which command of a connection's set-up; the script's load is the last.
  enum class Step : uint8_t { Other, Auth, Select, Script };
  Kind kind = Kind::Setup;
  SharedDecision* done = nullptr;  // Decide; null once failed or forgotten
  ClusterDecision* step = nullptr;  // Step
  uint32_t queries = 0;             // Decide: how many queries the script got
  Clock::time_point deadline{};
  Clock::time_point sent{};
  Step setup = Step::Other;  // Setup
};

// One pipelined connection from one worker to one node.
class NodeConnection {
 public:
  NodeConnection(WorkerLink& link, usage::StoreNode node);
  ~NodeConnection();
  NodeConnection(const NodeConnection&) = delete;
  NodeConnection& operator=(const NodeConnection&) = delete;

  // Queues one encoded command; connects first when needed. False while the node is in
  // its reconnect back-off: nothing was queued.
  bool send(std::string_view command, Pending pending);
  // Queues a command whose reply is only checked for errors (ASKING).
  void sendUnchecked(std::string_view command);
  // Connects and sets up now, with nothing to send yet (no-op unless down).
  void open();
  // Ends the connection without counting a failure (the start-up check is done with it).
  void close();
  const usage::StoreNode& node() const { return node_; }
  Health health() const { return health_; }
  std::string address() const { return node_.host + ":" + node_.port; }
  // Detaches `done` from every decision waiting here.
  void forget(SharedDecision& done);

 private:
  enum class State { Down, Connecting, Up };

  awaitable<void> connect(uint64_t epoch);
  awaitable<void> writeLoop(uint64_t epoch);
  awaitable<void> readLoop(uint64_t epoch);
  // Ends this connection: every decision waiting fails, and the node rests for a while
  // before it reconnects on its own.
  void drop(uint64_t epoch, std::string_view why, Trouble trouble = Trouble::Unreachable);
  void setHealth(Health health);
  void onReply(Reply reply);
  // Makes the timer fire by `at` (an earlier deadline replaces a later one).
  void armTimer(Clock::time_point at);
  void onTimer();
  Clock::duration stallLimit() const;
  void queueSetup();

  WorkerLink& link_;
  usage::StoreNode node_;
  State state_ = State::Down;
  Health health_ = Health::Unknown;
  uint64_t epoch_ = 0;
  // Shared with the read and write loops, which may outlive a dropped connection briefly.
  std::shared_ptr<AnyStream> stream_;
  std::string out_;
  std::deque<Pending> pending_;
  redisReader* reader_ = nullptr;
  ReplyArena arena_;
  Signal writeWake_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  Clock::time_point timerAt_{};
  uint64_t timerGeneration_ = 0;
  Clock::time_point retryAt_{};
  Clock::duration backoff_ = kFirstBackoff;
};

// A decision on a cluster: one script run per query, in order, each on its key's node.
struct ClusterDecision {
  std::list<ClusterDecision>::iterator self;
  SharedDecision* done = nullptr;
  Clock::time_point deadline{};
  std::vector<std::string> commands;
  std::vector<uint16_t> slots;
  std::vector<SharedState> states;
  std::size_t next = 0;
  int redirects = 0;
  int inFlight = 0;
  bool finished = false;
};

// The store's state on one worker.
class WorkerLink {
 public:
  // `checking`: the start-up check's link, on a loop of its own; its connections neither
  // count in the store's health nor log, and are not reopened.
  WorkerLink(RedisStore& store, asio::io_context& ioc, bool checking = false);
  void ask(std::span<const usage::SharedQuery> queries, SharedDecision& done);
  void forget(SharedDecision& done);

  // Replies routed back from connections.
  void decided(SharedDecision* done, Reply reply, uint32_t queries);
  void stepAnswered(ClusterDecision* d, Reply reply);
  // `dropped`: the connection gave the step up; otherwise it timed out and its reply may
  // still come.
  void stepFailed(ClusterDecision* d, bool dropped);
  void slotsAnswered(Reply reply);
  // Asks a seed for the slot map again (at most once a second).
  void refreshSlots();
  void failed(SharedDecision* done);
  void noScript(NodeConnection& connection);
  // Opens the connections a worker needs before its first decision: the node, or on a
  // cluster a seed for the slot map.
  void warm();
  // The start-up check: connects to every configured node and sets each up. Returns once
  // all are set up or one failed, or at `deadline`; the first trouble, if any.
  struct CheckOutcome {
    bool ok = false;
    Trouble trouble = Trouble::Silent;
    std::string detail;
  };
  CheckOutcome check(Clock::time_point deadline);
  // From the connections: set up, or failed.
  void connectionReady(NodeConnection& connection);
  void connectionFailed(NodeConnection& connection, Trouble trouble, std::string_view why);
  void healthChanged(Health from, Health to);
  // Whether a dropped connection should reconnect on its own: always for a single server;
  // on a cluster while the node is a seed or the slot map still points at it.
  bool keepsOpen(const NodeConnection& connection) const;
  bool checking() const { return checking_; }

  RedisStore& store() { return store_; }
  asio::io_context& ioc() { return ioc_; }
  const usage::RedisStoreOptions& options() const;
  ssl::context* tls() const;

 private:
  NodeConnection& nodeFor(const std::string& host, const std::string& port);
  NodeConnection& nodeForSlot(uint16_t slot);
  void encode(std::span<const usage::SharedQuery> queries, std::size_t first, std::size_t count, std::string& out);
  void sendStep(ClusterDecision* d, NodeConnection* target = nullptr, bool asking = false);
  void finishStep(ClusterDecision* d, bool reached, int refusedAt);
  void release(ClusterDecision* d);
  // The caller key as stored: 32 hex digits of its SHA-256, so that credentials used as
  // caller keys (API keys, tokens) never sit in Redis in the clear, and every key is short.
  void appendKeyDigest(std::string_view callerKey, std::string& out);
  void failSoon(SharedDecision* done);

  RedisStore& store_;
  asio::io_context& ioc_;
  bool checking_ = false;
  std::optional<CheckOutcome> checkFailure_;
  std::size_t checkReady_ = 0;
  std::vector<std::unique_ptr<NodeConnection>> nodes_;
  std::array<int16_t, kSlotCount> slotNode_;
  std::list<ClusterDecision> decisions_;
  std::vector<SharedDecision*> failing_;
  bool failPosted_ = false;
  Clock::time_point slotsAskedAt_{};
  std::size_t nextSeed_ = 0;
  std::vector<SharedState> states_;
  struct DigestContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> digestContext_;
  std::string lastCallerKey_;
  std::string lastDigest_;
  std::string command_;
  std::vector<std::string> keys_;
  std::vector<std::array<char, 24>> numbers_;
  std::vector<const char*> argv_;
  std::vector<std::size_t> argvLen_;
};

class RedisStore final : public usage::SharedUsageStore {
 public:
  explicit RedisStore(usage::RedisStoreOptions options)
      : options_(std::move(options)), scriptSha_(base::sha1Hex(usage::redis::kDecideScript)), log_("UsageStore") {
    if (options_.tls) {
      http::TlsClientConfig tls;
      tls.rootCertificatesPem = options_.caPem;
      if (auto made = makeClientTlsContext(tls)) tls_ = std::move(*made);
      else log_.error("usage store: TLS set-up failed", {{"error", made.error()}});
    }
  }

  void ask(std::span<const usage::SharedQuery> queries, SharedDecision& done) override {
    auto* l = link();
    if (!l) {
      // Off the workers there is no connection to ask on: the store cannot decide.
      countError();
      done.decided(false, -1, {});
      return;
    }
    l->ask(queries, done);
  }
  void forget(SharedDecision& done) noexcept override {
    if (auto* l = existingLink()) l->forget(done);
  }
  std::string describe() const override {
    return options_.describe() + (options_.password.empty() ? " (password unset)" : " (password set)");
  }
  uint64_t errorCount() const override { return errors_.load(std::memory_order_relaxed); }
  bool reachable() const override {
    if (failing_.load(std::memory_order_relaxed) > 0) return false;
    return ready_.load(std::memory_order_relaxed) > 0 || checkedUp_.load(std::memory_order_relaxed);
  }

  // Sets up one connection to each node on the calling thread, as the workers' own will be,
  // and logs how it went; then each worker opens its connections once its loop runs.
  void start(Workers& workers) {
    asio::io_context loop;
    WorkerLink checker(*this, loop, /*checking=*/true);
    const auto outcome = checker.check(Clock::now() + kCheckLimit);
    checkedUp_.store(outcome.ok, std::memory_order_relaxed);
    if (outcome.ok) {
      log_.info("usage store reachable", {{"store", options_.describe()}});
    } else {
      log_.error(troubleMessage(outcome.trouble), {{"error", outcome.detail}, {"store", options_.describe()},
                                                   {"policy", usage::SharedStoreFailOpen() ? "allow" : "refuse"}});
      // The workers' first failures say the same: they are not logged again right away.
      lastWarn_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    for (auto& slot : workers.impl().slots)
      asio::post(slot->ioc, [this] {
        if (auto* l = link()) l->warm();
      });
  }

  const usage::RedisStoreOptions& options() const { return options_; }
  const std::string& scriptSha() const { return scriptSha_; }
  ssl::context* tls() const { return tls_.get(); }
  void countError() { errors_.fetch_add(1, std::memory_order_relaxed); }
  // A worker's connection changed health (rare: connecting and dropping, never per request).
  void healthChanged(Health from, Health to) {
    bool recovered = false;
    if (from == Health::Ready) ready_.fetch_sub(1, std::memory_order_relaxed);
    if (from == Health::Failing) recovered = failing_.fetch_sub(1, std::memory_order_relaxed) == 1 && to == Health::Ready;
    if (to == Health::Ready) ready_.fetch_add(1, std::memory_order_relaxed);
    if (to == Health::Failing) failing_.fetch_add(1, std::memory_order_relaxed);
    if (recovered) log_.info("usage store reachable again", {{"store", options_.describe()}});
  }
  // One warn line per 10 s at most, whichever worker hits the problem.
  void warn(std::string_view message, std::string_view detail) {
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t last = lastWarn_.load(std::memory_order_relaxed);
    if (last != 0 && now - last < std::chrono::duration_cast<Clock::duration>(kWarnEvery).count()) return;
    if (!lastWarn_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    log_.warn(message, {{"error", detail}, {"store", options_.describe()},
                        {"policy", usage::SharedStoreFailOpen() ? "allow" : "refuse"}});
  }

 private:
  WorkerLink* existingLink() {
    const int index = currentWorkerIndex();
    if (index < 0 || index >= static_cast<int>(kMaxWorkers)) return nullptr;
    return links_[static_cast<std::size_t>(index)].get();
  }
  // The calling worker's link, made on first use; nullptr off the workers.
  WorkerLink* link() {
    const int index = currentWorkerIndex();
    auto* ioc = currentWorkerContext();
    if (index < 0 || index >= static_cast<int>(kMaxWorkers) || !ioc) return nullptr;
    auto& slot = links_[static_cast<std::size_t>(index)];
    if (!slot) slot = std::make_unique<WorkerLink>(*this, *ioc);
    return slot.get();
  }

  usage::RedisStoreOptions options_;
  std::string scriptSha_;
  std::shared_ptr<ssl::context> tls_;
  // Each slot is touched only by its own worker.
  std::array<std::unique_ptr<WorkerLink>, kMaxWorkers> links_;
  std::atomic<uint64_t> errors_{0};
  std::atomic<int64_t> lastWarn_{0};
  // The workers' connections by health, and the start-up check's outcome, which stands
  // until a connection is set up.
  std::atomic<int> ready_{0};
  std::atomic<int> failing_{0};
  std::atomic<bool> checkedUp_{false};
  log::Logger log_;
};

// ---- NodeConnection ----

NodeConnection::NodeConnection(WorkerLink& link, usage::StoreNode node)
    : link_(link),
      node_(std::move(node)),
      reader_(newReader()),
      writeWake_(link.ioc().get_executor()),
      timer_(link.ioc()) {}

NodeConnection::~NodeConnection() { redisReaderFree(reader_); }

bool NodeConnection::send(std::string_view command, Pending pending) {
  const auto now = Clock::now();
  if (state_ == State::Down) {
    if (now < retryAt_) return false;
    open();
  }
  pending.sent = now;
  out_.append(command);
  pending_.push_back(pending);
  if (state_ == State::Up) writeWake_.notify();
  armTimer(pending.deadline);
  return true;
}

void NodeConnection::open() {
  if (state_ != State::Down) return;
  state_ = State::Connecting;
  const uint64_t epoch = ++epoch_;
  asio::co_spawn(link_.ioc(), connect(epoch),
                 onLoopFailure("usage store connect", [this, epoch] { drop(epoch, "internal error"); }));
}

void NodeConnection::close() {
  ++epoch_;
  if (stream_) stream_->close();
  stream_.reset();
  writeWake_.notify();
  ++timerGeneration_;
  timer_.cancel();
  timerArmed_ = false;
  state_ = State::Down;
}

void NodeConnection::setHealth(Health health) {
  if (health == health_) return;
  link_.healthChanged(health_, health);
  health_ = health;
}

void NodeConnection::sendUnchecked(std::string_view command) {
  out_.append(command);
  Pending p{Pending::Kind::Setup};
  p.sent = Clock::now();
  pending_.push_back(p);
  if (state_ == State::Up) writeWake_.notify();
}

void NodeConnection::forget(SharedDecision& done) {
  for (auto& p : pending_)
    if (p.done == &done) p.done = nullptr;
}

void NodeConnection::queueSetup() {
  // Sent before anything queued while connecting, in this order.
  std::string setup;
  std::deque<Pending> setupPending;
  const auto now = Clock::now();
  auto add = [&](Pending::Step step, std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* cmd = nullptr;
    const int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (len > 0) {
      setup.append(cmd, static_cast<std::size_t>(len));
      Pending p{Pending::Kind::Setup};
      p.setup = step;
      p.sent = now;
      setupPending.push_back(p);
    }
    redisFreeCommand(cmd);
  };
  const auto& o = link_.options();
  if (!o.password.empty()) {
    if (o.user.empty()) add(Pending::Step::Auth, {"AUTH", o.password});
    else add(Pending::Step::Auth, {"AUTH", o.user, o.password});
  }
  if (o.db != 0) add(Pending::Step::Select, {"SELECT", std::to_string(o.db)});
  add(Pending::Step::Script, {"SCRIPT", "LOAD", usage::redis::kDecideScript});
  out_.insert(0, setup);
  pending_.insert(pending_.begin(), setupPending.begin(), setupPending.end());
}

awaitable<void> NodeConnection::connect(uint64_t epoch) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the time limit's handler, which may run after this frame is gone.
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& e) : resolver(e), socket(e) {}
    tcp::resolver resolver;
    tcp::socket socket;
    std::shared_ptr<AnyStream> stream;
    bool timedOut = false;
  };
  auto attempt = std::make_shared<Attempt>(executor);
  asio::steady_timer limit(executor);
  limit.expires_after(kConnectTimeout);
  limit.async_wait([attempt](error_code ec) {
    if (ec) return;
    attempt->timedOut = true;
    attempt->resolver.cancel();
    error_code ignored;
    if (attempt->stream) attempt->stream->lowest().close(ignored);
    else attempt->socket.close(ignored);
  });
  auto fail = [&](std::string why, Trouble trouble = Trouble::Unreachable) {
    limit.cancel();
    drop(epoch, attempt->timedOut ? (trouble == Trouble::Tls ? "TLS handshake timed out" : "connect timed out") : why,
         trouble);
  };
  auto [rec, endpoints] =
      co_await attempt->resolver.async_resolve(node_.host, node_.port, asio::as_tuple(asio::use_awaitable));
  if (rec || attempt->timedOut) {
    fail("resolve: " + rec.message());
    co_return;
  }
  auto [cec, endpoint] = co_await asio::async_connect(attempt->socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec || attempt->timedOut) {
    fail("connect: " + cec.message());
    co_return;
  }
  error_code ignored;
  attempt->socket.set_option(tcp::no_delay(true), ignored);
  if (auto* tls = link_.tls()) {
    attempt->stream = std::make_shared<AnyStream>(std::move(attempt->socket), *tls);
    if (!prepareClientTls(attempt->stream->tls()->native_handle(), node_.host, true)) {
      fail("TLS set-up failed", Trouble::Tls);
      co_return;
    }
    auto [hec] = co_await attempt->stream->tls()->async_handshake(ssl::stream_base::client,
                                                                  asio::as_tuple(asio::use_awaitable));
    if (hec || attempt->timedOut) {
      fail("TLS handshake: " + hec.message(), Trouble::Tls);
      co_return;
    }
  } else if (link_.options().tls) {
    fail("TLS is not available", Trouble::Tls);
    co_return;
  } else {
    attempt->stream = std::make_shared<AnyStream>(std::move(attempt->socket));
  }
  limit.cancel();
  if (epoch != epoch_) co_return;
  stream_ = std::move(attempt->stream);
  state_ = State::Up;
  queueSetup();
  // A set-up that is never answered ends the connection like a stalled decision.
  armTimer(Clock::now() + stallLimit());
  asio::co_spawn(executor, readLoop(epoch),
                 onLoopFailure("usage store reader", [this, epoch] { drop(epoch, "internal error"); }));
  asio::co_spawn(executor, writeLoop(epoch),
                 onLoopFailure("usage store writer", [this, epoch] { drop(epoch, "internal error"); }));
}

awaitable<void> NodeConnection::writeLoop(uint64_t epoch) {
  const std::shared_ptr<AnyStream> stream = stream_;
  std::string writing;
  while (epoch == epoch_) {
    if (out_.empty()) {
      co_await writeWake_.wait();
      continue;
    }
    writing.clear();
    writing.swap(out_);
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(writing), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      drop(epoch, "write: " + ec.message());
      co_return;
    }
  }
}

awaitable<void> NodeConnection::readLoop(uint64_t epoch) {
  const std::shared_ptr<AnyStream> stream = stream_;
  std::array<char, kReadChunk> chunk;
  while (epoch == epoch_) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (epoch != epoch_) co_return;
    if (ec) {
      drop(epoch, ec == asio::error::eof ? std::string("closed by the server") : "read: " + ec.message());
      co_return;
    }
    if (redisReaderFeed(reader_, chunk.data(), n) != REDIS_OK) {
      drop(epoch, "malformed reply");
      co_return;
    }
    for (;;) {
      std::optional<Reply> reply;
      if (!readReply(reader_, arena_, reply)) {
        drop(epoch, std::string("malformed reply: ") + reader_->errstr);
        co_return;
      }
      if (!reply) break;
      onReply(*reply);
      arena_.clear();
      if (epoch != epoch_) co_return;  // the reply ended the connection
    }
  }
}

void NodeConnection::onReply(Reply reply) {
  if (pending_.empty()) {
    drop(epoch_, "a reply nobody asked for");
    return;
  }
  const Pending p = pending_.front();
  pending_.pop_front();
  const bool error = reply.type() == REDIS_REPLY_ERROR;
  switch (p.kind) {
    case Pending::Kind::Setup:
      if (error) {
        const std::string_view text = reply.text();
        const bool auth = p.setup == Pending::Step::Auth || text.starts_with("NOAUTH") || text.starts_with("WRONGPASS");
        const char* what = p.setup == Pending::Step::Auth     ? "AUTH refused: "
                           : auth                               ? "a password is needed: "
                           : p.setup == Pending::Step::Select   ? "SELECT refused: "
                           : p.setup == Pending::Step::Script   ? "SCRIPT LOAD refused: "
                                                                : "set-up refused: ";
        // Without AUTH, SELECT or the script the connection is of no use.
        drop(epoch_, what + std::string(text), auth ? Trouble::Auth : Trouble::Refused);
      } else if (p.setup == Pending::Step::Script) {
        backoff_ = kFirstBackoff;  // the server took the connection's set-up
        setHealth(Health::Ready);
        link_.connectionReady(*this);
      }
      return;
    case Pending::Kind::Decide:
      if (error && reply.text().starts_with("NOSCRIPT")) link_.noScript(*this);
      if (p.done) link_.decided(p.done, reply, p.queries);
      return;
    case Pending::Kind::Step:
      if (error && reply.text().starts_with("NOSCRIPT")) link_.noScript(*this);
      link_.stepAnswered(p.step, reply);
      return;
    case Pending::Kind::Slots:
      link_.slotsAnswered(reply);
      return;
  }
}

void NodeConnection::drop(uint64_t epoch, std::string_view why, Trouble trouble) {
  if (epoch != epoch_) return;
  ++epoch_;
  link_.connectionFailed(*this, trouble, fmt::format("{}: {}", address(), why));
  if (stream_) stream_->close();
  stream_.reset();
  // The loops of this connection end on their own; they hold the stream until then.
  writeWake_.notify();
  redisReaderFree(reader_);
  reader_ = newReader();
  arena_.clear();
  out_.clear();
  state_ = State::Down;
  retryAt_ = Clock::now() + backoff_;
  backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
  auto failing = std::move(pending_);
  pending_.clear();
  if (!link_.checking()) {
    // A node that went away may have handed its slots to another.
    if (link_.options().cluster) link_.refreshSlots();
    setHealth(Health::Failing);
    armTimer(retryAt_);  // reconnects then, decisions or not
  }
  for (auto& p : failing) {
    if (p.kind == Pending::Kind::Decide && p.done) link_.failed(p.done);
    if (p.kind == Pending::Kind::Step) link_.stepFailed(p.step, /*dropped=*/true);
  }
}

void NodeConnection::armTimer(Clock::time_point at) {
  if (timerArmed_ && timerAt_ <= at) return;
  timerArmed_ = true;
  timerAt_ = at;
  const uint64_t generation = ++timerGeneration_;
  timer_.expires_at(at);  // cancels the wait it replaces
  timer_.async_wait([this, generation](error_code ec) {
    if (generation != timerGeneration_) return;  // replaced by an earlier deadline
    timerArmed_ = false;
    if (ec) return;
    onTimer();
  });
}

Clock::duration NodeConnection::stallLimit() const {
  return std::max<Clock::duration>(kConnectTimeout, 50 * link_.options().timeout);
}

void NodeConnection::onTimer() {
  const auto now = Clock::now();
  if (state_ == State::Down) {
    if (!link_.keepsOpen(*this)) {
      setHealth(Health::Unknown);  // no longer one of the store's nodes
      return;
    }
    if (now >= retryAt_) open();
    else armTimer(retryAt_);
    return;
  }
  if (!pending_.empty() && now - pending_.front().sent >= stallLimit()) {
    // The node holds replies far past any deadline: start over on a new connection.
    drop(epoch_, "no reply for too long", Trouble::Silent);
    return;
  }
  // Deadlines are not in queue order (a slot-map request waits longer than a decision):
  // every entry is looked at.
  Clock::time_point next = Clock::time_point::max();
  for (auto& p : pending_) {
    const bool waiting = (p.kind == Pending::Kind::Decide && p.done) ||
                         (p.kind == Pending::Kind::Step && p.step && !p.step->finished);
    if (!waiting) continue;
    if (p.deadline > now) {
      next = std::min(next, p.deadline);
      continue;
    }
    link_.store().warn("usage store too slow",
                       fmt::format("{}: no reply within {} ms", address(), link_.options().timeout.count()));
    if (p.kind == Pending::Kind::Decide) link_.failed(std::exchange(p.done, nullptr));
    else link_.stepFailed(p.step, /*dropped=*/false);
  }
  // Without a decision waiting, a check that the node still answers at all.
  if (!pending_.empty()) next = std::min(next, pending_.front().sent + stallLimit());
  if (next != Clock::time_point::max()) armTimer(next);
}

// ---- WorkerLink ----

WorkerLink::WorkerLink(RedisStore& store, asio::io_context& ioc, bool checking)
    : store_(store), ioc_(ioc), checking_(checking) {
  slotNode_.fill(-1);
}

void WorkerLink::warm() {
  if (!options().cluster) {
    const auto& seed = options().nodes.front();
    nodeFor(seed.host, seed.port).open();
    return;
  }
  if (slotsAskedAt_ == Clock::time_point{}) refreshSlots();
}

WorkerLink::CheckOutcome WorkerLink::check(Clock::time_point deadline) {
  for (const auto& n : options().nodes) nodeFor(n.host, n.port).open();
  while (!checkFailure_ && checkReady_ < nodes_.size() && Clock::now() < deadline)
    if (ioc_.run_one_until(deadline) == 0 && ioc_.stopped()) break;
  CheckOutcome outcome;
  if (checkFailure_) {
    outcome = *checkFailure_;
  } else if (checkReady_ == nodes_.size()) {
    outcome.ok = true;
  } else {
    std::string silent;
    for (auto& n : nodes_)
      if (n->health() != Health::Ready && silent.empty()) silent = n->address();
    outcome.trouble = Trouble::Silent;
    outcome.detail = fmt::format("{}: no answer to the connection's set-up within {} ms", silent,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kCheckLimit).count());
  }
  for (auto& n : nodes_) n->close();
  // The connections' loops end on their own once closed.
  ioc_.restart();
  ioc_.run_for(std::chrono::milliseconds(200));
  return outcome;
}

void WorkerLink::connectionReady(NodeConnection&) {
  if (checking_) ++checkReady_;
}

void WorkerLink::connectionFailed(NodeConnection&, Trouble trouble, std::string_view why) {
  if (checking_) {
    if (!checkFailure_) checkFailure_ = CheckOutcome{false, trouble, std::string(why)};
    return;
  }
  store_.warn(troubleMessage(trouble), why);
}

void WorkerLink::healthChanged(Health from, Health to) {
  if (!checking_) store_.healthChanged(from, to);
}

bool WorkerLink::keepsOpen(const NodeConnection& connection) const {
  if (checking_) return false;
  if (!options().cluster) return true;
  for (const auto& seed : options().nodes)
    if (seed.host == connection.node().host && seed.port == connection.node().port) return true;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].get() != &connection) continue;
    for (auto s : slotNode_)
      if (s == static_cast<int16_t>(i)) return true;
  }
  return false;
}

const usage::RedisStoreOptions& WorkerLink::options() const { return store_.options(); }
ssl::context* WorkerLink::tls() const { return store_.tls(); }

NodeConnection& WorkerLink::nodeFor(const std::string& host, const std::string& port) {
  for (auto& n : nodes_)
    if (n->node().host == host && n->node().port == port) return *n;
  nodes_.push_back(std::make_unique<NodeConnection>(*this, usage::StoreNode{host, port}));
  return *nodes_.back();
}

NodeConnection& WorkerLink::nodeForSlot(uint16_t slot) {
  const int16_t index = slotNode_[slot];
  if (index >= 0 && static_cast<std::size_t>(index) < nodes_.size()) return *nodes_[static_cast<std::size_t>(index)];
  const auto& seed = options().nodes.front();
  return nodeFor(seed.host, seed.port);
}

void WorkerLink::encode(std::span<const usage::SharedQuery> queries, std::size_t first, std::size_t count,
                        std::string& out) {
  keys_.resize(count);
  numbers_.resize(1 + 2 * count);
  argv_.clear();
  argvLen_.clear();
  auto arg = [&](std::string_view a) {
    argv_.push_back(a.data());
    argvLen_.push_back(a.size());
  };
  auto number = [&](std::size_t slot, int64_t value) {
    auto& buffer = numbers_[slot];
    auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    arg(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
  };
  for (std::size_t i = 0; i < count; ++i) {
    const auto& q = queries[first + i];
    auto& key = keys_[i];
    key.assign("velquor:{");
    key.append(q.scope);
    key.push_back(':');
    appendKeyDigest(q.key, key);
    key.push_back('}');
  }
  arg("EVALSHA");
  arg(store_.scriptSha());
  number(0, static_cast<int64_t>(count));
  for (std::size_t i = 0; i < count; ++i) arg(keys_[i]);
  arg("");  // the server's clock: every replica reads the same one
  for (std::size_t i = 0; i < count; ++i) {
    const auto& q = queries[first + i];
    arg(q.quota ? "q" : "g");
    number(1 + 2 * i, q.first);
    if (q.quota) number(2 + 2 * i, usage::redis::kQuotaKeySeconds);
    else number(2 + 2 * i, q.second);
  }
  // The sds form formats lengths without printf, which the plain form pays for each argument.
  sds cmd = nullptr;
  const int len = redisFormatSdsCommandArgv(&cmd, static_cast<int>(argv_.size()), argv_.data(), argvLen_.data());
  out.assign(cmd ? cmd : "", len > 0 ? static_cast<std::size_t>(len) : 0);
  if (cmd) redisFreeSdsCommand(cmd);
}

void WorkerLink::appendKeyDigest(std::string_view callerKey, std::string& out) {
  // Consecutive queries usually share their caller key (one per limiter).
  if (callerKey != lastCallerKey_ || lastDigest_.empty()) {
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!digestContext_) digestContext_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex2(digestContext_.get(), sha256, nullptr);
    EVP_DigestUpdate(digestContext_.get(), callerKey.data(), callerKey.size());
    EVP_DigestFinal_ex(digestContext_.get(), digest, &size);
    lastDigest_.clear();
    base::appendHex(lastDigest_, digest, std::min(16u, size));
    lastCallerKey_.assign(callerKey);
  }
  out.append(lastDigest_);
}

void WorkerLink::ask(std::span<const usage::SharedQuery> queries, SharedDecision& done) {
  const auto deadline = Clock::now() + options().timeout;
  if (!options().cluster) {
    encode(queries, 0, queries.size(), command_);
    const auto& seed = options().nodes.front();
    if (!nodeFor(seed.host, seed.port)
             .send(command_, Pending{Pending::Kind::Decide, &done, nullptr, static_cast<uint32_t>(queries.size()),
                                     deadline}))
      failSoon(&done);
    return;
  }
  // On a cluster each query's key lives in its own slot, and a script may only touch keys
  // of one slot: the queries run one after the other, stopping at the first refusal.
  if (slotsAskedAt_ == Clock::time_point{}) refreshSlots();
  auto& d = decisions_.emplace_back();
  d.self = std::prev(decisions_.end());
  d.done = &done;
  d.deadline = deadline;
  d.commands.resize(queries.size());
  d.slots.resize(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    encode(queries, i, 1, d.commands[i]);
    d.slots[i] = keySlot(keys_[0]);
  }
  sendStep(&d);
}

void WorkerLink::sendStep(ClusterDecision* d, NodeConnection* target, bool asking) {
  NodeConnection& node = target ? *target : nodeForSlot(d->slots[d->next]);
  if (asking) {
    static constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";
    node.sendUnchecked(kAsking);
  }
  if (!node.send(d->commands[d->next], Pending{Pending::Kind::Step, nullptr, d, 1, d->deadline})) {
    refreshSlots();  // the node may be gone for good: ask where its slots went
    // The node rests after a failure. Told later: this may run inside ask().
    auto* done = std::exchange(d->done, nullptr);
    d->finished = true;
    release(d);
    if (done) failSoon(done);
    return;
  }
  ++d->inFlight;
}

void WorkerLink::stepAnswered(ClusterDecision* d, Reply reply) {
  --d->inFlight;
  if (d->finished || !d->done) {
    // Nobody waits any more (forgotten): the rest of the limiters are not asked.
    d->finished = true;
    d->done = nullptr;
    release(d);
    return;
  }
  if (reply.type() == REDIS_REPLY_ERROR) {
    const std::string_view text = reply.text();
    if (auto redirect = parseRedirect(text); redirect && d->redirects++ < kMaxRedirects) {
      std::string host(redirect->host);
      if (host.empty()) host = options().nodes.front().host;  // the node does not know its own name
      NodeConnection& node = nodeFor(host, std::string(redirect->port));
      if (!redirect->ask) {
        for (std::size_t i = 0; i < nodes_.size(); ++i)
          if (nodes_[i].get() == &node) slotNode_[d->slots[d->next]] = static_cast<int16_t>(i);
        refreshSlots();
      }
      sendStep(d, &node, redirect->ask);
      return;
    }
    store_.countError();
    store_.warn("usage store refused a decision", text);
    finishStep(d, false, -1);
    release(d);
    return;
  }
  int refusedAt = -1;
  if (!readDecision(reply, refusedAt, 1, states_)) {
    store_.countError();
    store_.warn("usage store sent an unexpected reply", "decision of another shape");
    finishStep(d, false, -1);
    release(d);
    return;
  }
  d->states.push_back(states_[0]);
  if (refusedAt >= 0) {
    finishStep(d, true, static_cast<int>(d->next));
  } else if (++d->next == d->commands.size()) {
    finishStep(d, true, -1);
  } else {
    d->redirects = 0;
    sendStep(d);
    return;
  }
  release(d);
}

void WorkerLink::stepFailed(ClusterDecision* d, bool dropped) {
  if (!d->finished) {
    store_.countError();
    finishStep(d, false, -1);
  }
  if (dropped) {
    --d->inFlight;
    release(d);
  }
}

void WorkerLink::finishStep(ClusterDecision* d, bool reached, int refusedAt) {
  if (d->finished) return;
  d->finished = true;
  if (auto* done = std::exchange(d->done, nullptr)) {
    if (reached) done->decided(true, refusedAt, d->states);
    else done->decided(false, -1, {});
  }
}

void WorkerLink::release(ClusterDecision* d) {
  if (!d->finished || d->inFlight > 0) return;
  decisions_.erase(d->self);
}

void WorkerLink::refreshSlots() {
  const auto now = Clock::now();
  if (now - slotsAskedAt_ < std::chrono::seconds(1)) return;
  slotsAskedAt_ = now;
  static constexpr std::string_view kSlots = "*2\r\n$7\r\nCLUSTER\r\n$5\r\nSLOTS\r\n";
  // Each refresh asks the next seed, so that one seed that is down does not blind the map.
  const auto& seed = options().nodes[nextSeed_++ % options().nodes.size()];
  nodeFor(seed.host, seed.port).send(kSlots, Pending{Pending::Kind::Slots, nullptr, nullptr, 0, now + kConnectTimeout});
}

void WorkerLink::slotsAnswered(Reply reply) {
  // [[start, end, [host, port, id], replicas...], ...]
  if (reply.type() != REDIS_REPLY_ARRAY) return;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const Reply range = reply[i];
    if (range.type() != REDIS_REPLY_ARRAY || range.size() < 3) continue;
    const Reply master = range[2];
    if (range[0].type() != REDIS_REPLY_INTEGER || range[1].type() != REDIS_REPLY_INTEGER ||
        master.type() != REDIS_REPLY_ARRAY || master.size() < 2 || master[0].type() != REDIS_REPLY_STRING ||
        master[1].type() != REDIS_REPLY_INTEGER)
      continue;
    std::string host(master[0].text());
    if (host.empty()) host = options().nodes.front().host;  // the node answering does not know its own name
    NodeConnection& node = nodeFor(host, std::to_string(master[1].integer()));
    int16_t index = -1;
    for (std::size_t n = 0; n < nodes_.size(); ++n)
      if (nodes_[n].get() == &node) index = static_cast<int16_t>(n);
    const auto from = std::max<long long>(0, range[0].integer());
    const auto to = std::min<long long>(kSlotCount - 1, range[1].integer());
    for (auto s = from; s <= to; ++s) slotNode_[static_cast<std::size_t>(s)] = index;
  }
}

void WorkerLink::decided(SharedDecision* done, Reply reply, uint32_t queries) {
  int refusedAt = -1;
  if (reply.type() == REDIS_REPLY_ERROR || !readDecision(reply, refusedAt, queries, states_)) {
    store_.countError();
    store_.warn("usage store refused a decision",
                reply.type() == REDIS_REPLY_ERROR ? reply.text() : std::string_view("decision of another shape"));
    done->decided(false, -1, {});
    return;
  }
  done->decided(true, refusedAt, states_);
}

void WorkerLink::failed(SharedDecision* done) {
  store_.countError();
  done->decided(false, -1, {});
}

void WorkerLink::noScript(NodeConnection& connection) {
  // The server lost its scripts (restarted or flushed): load it again for what follows.
  const std::string_view script = usage::redis::kDecideScript;
  const char* argv[] = {"SCRIPT", "LOAD", script.data()};
  const std::size_t lens[] = {6, 4, script.size()};
  char* cmd = nullptr;
  const int len = redisFormatCommandArgv(&cmd, 3, argv, lens);
  if (len > 0) connection.sendUnchecked(std::string_view(cmd, static_cast<std::size_t>(len)));
  redisFreeCommand(cmd);
}

void WorkerLink::failSoon(SharedDecision* done) {
  // Never from inside ask(): the caller has not paused yet.
  failing_.push_back(done);
  if (failPosted_) return;
  failPosted_ = true;
  asio::post(ioc_, [this] {
    failPosted_ = false;
    auto failing = std::move(failing_);
    failing_.clear();
    for (auto* done : failing)
      if (done) failed(done);
  });
}

void WorkerLink::forget(SharedDecision& done) {
  for (auto& n : nodes_) n->forget(done);
  for (auto& d : decisions_)
    if (d.done == &done) d.done = nullptr;
  for (auto*& f : failing_)
    if (f == &done) f = nullptr;
}

}  // namespace

std::unique_ptr<usage::SharedUsageStore> newRedisUsageStore(usage::RedisStoreOptions options, Workers& workers) {
  auto store = std::make_unique<RedisStore>(std::move(options));
  store->start(workers);
  return store;
}

}  // namespace velquor::engine
