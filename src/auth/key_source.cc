/*
 * Keeps the key sets of identity providers fresh in the background, so that verification never
 * waits on a lock to read them. Each KeySource starts a detached thread that fetches, publishes
 * the set through an atomic pointer, wakes waiting requests and sleeps until the next refresh or
 * an early one. A request that meets an unknown key id calls keyIdMissed first and
 * wakeAfterRefresh second, since the latter only accepts waiters while an early fetch is pending.
 * The source and its thread share one State, whose mutex guards the counters, waiters and owned
 * key sets. KeySources shares one source per site and counts the threads, so that shutdown can
 * wait for them.
 */
#include "auth/key_source.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/format.h"
#include "config/read_file_in_root.h"
#include "http/http_client.h"
#include "log/log.h"

namespace velquor::auth {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A replaced key set is freed this long after, once no verification can still hold it.
constexpr auto kRetiredKeySetLife = 60s;

// An integer form of the time, so that it fits in an atomic and can be compared and exchanged.
std::int64_t steadyNanos(Steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// max-age of a Cache-Control value, or -1; no-store and no-cache read as 0.
std::chrono::seconds maxAgeOf(std::string_view cacheControl) {
  std::string lower(cacheControl);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // These win over max-age wherever they stand: "max-age=600, no-cache" gives 0, which run() then
  // raises to the minimum refresh time.
  if (lower.find("no-store") != std::string::npos || lower.find("no-cache") != std::string::npos) return 0s;
  const auto at = lower.find("max-age=");
  if (at == std::string::npos) return -1s;
  // The 8 skips "max-age=" itself. Parsing stops at the first byte that is not a digit, so
  // "max-age=600, public" gives 600.
  const char* begin = lower.data() + at + 8;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(begin, lower.data() + lower.size(), seconds);
  // A number too large for long long also lands here and counts as no max-age at all.
  if (ec != std::errc() || end == begin || seconds < 0) return -1s;
  // The cap of 365 days keeps later conversions to finer time units from overflowing.
  return std::chrono::seconds(std::min<long long>(seconds, 365LL * 24 * 3600));
}

base::Result<http::Answer> fetchDocument(const std::string& url, const std::string& caPem, const FetchTiming& timing,
                                         const std::atomic<bool>* cancel) {
  http::OutgoingRequest request;
  request.url = url;
  request.timeout = timing.timeout;
  request.timeoutText = "no answer within " + std::to_string(timing.timeout.count()) + " ms";
  request.protocols = "https";
  request.userAgent = "velquor";
  request.maxAnswerBytes = kMaxJwksBytes;
  request.maxRedirects = timing.maxRedirects;
  request.caPem = caPem;
  // fetchWith reads this header back as `answer->header` to work out the refresh time.
  request.keepHeader = "Cache-Control";
  request.cancel = cancel;
  auto answer = http::send(request);
  if (!answer) return base::fail("fetching " + url + ": " + answer.error());
  // A cut document is refused, not parsed, so that part of a key set is not taken for the whole.
  if (answer->cut) return base::fail("fetching " + url + ": the document is larger than " +
                                     std::to_string(kMaxJwksBytes) + " bytes");
  if (answer->status != 200) return base::fail("fetching " + url + ": HTTP status " + std::to_string(answer->status));
  return answer;
}

base::Result<FetchResult> fetchWith(const KeySourceSite& site, const FetchTiming& timing,
                                    const std::atomic<bool>* cancel) {
  std::string caPem;
  // The bundle is read on each fetch, so a replaced file takes effect at the next refresh without
  // a new source.
  if (!site.caFile.empty()) {
    auto read = config::ReadFileInRoot(config::kCertFolder, site.caFile);
    if (!read) return base::fail("CACertFile " + config::quote(site.caFile) + ": " + read.error().message);
    caPem = std::move(*read);
  }
  FetchResult out;
  std::string jwksUrl = site.ref.url;
  if (site.ref.kind == config::KeySourceRef::Kind::oidc) {
    const std::string discovery = config::discoveryUrlOf(site.ref.url);
    auto answer = fetchDocument(discovery, caPem, timing, cancel);
    if (!answer) return base::fail(std::move(answer.error()));
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base::fail(discovery + ": not a JSON object");
    auto issuer = doc.find("issuer");
    if (issuer == doc.end() || !issuer->is_string()) return base::fail(discovery + ": no \"issuer\" string");
    // The issuer a provider names must be the one asked for, or its keys could vouch for
    // another issuer's tokens.
    if (*issuer != site.ref.url)
      return base::fail(discovery + ": issuer " + config::quote(issuer->get<std::string>()) + " is not " +
                        config::quote(site.ref.url));
    auto uri = doc.find("jwks_uri");
    if (uri == doc.end() || !uri->is_string()) return base::fail(discovery + ": no \"jwks_uri\" string");
    jwksUrl = uri->get<std::string>();
    // This URL comes from the fetched document, not from the configuration, so it is checked
    // before any request goes to it.
    if (auto problem = config::keySourceUrlProblem(jwksUrl); !problem.empty())
      return base::fail(discovery + ": jwks_uri " + config::quote(jwksUrl) + ": " + problem);
    out.issuer = issuer->get<std::string>();
  }
  auto answer = fetchDocument(jwksUrl, caPem, timing, cancel);
  if (!answer) return base::fail(std::move(answer.error()));
  auto keys = parseJwks(answer->body);
  if (!keys) return base::fail(jwksUrl + ": " + keys.error());
  out.keys = std::move(*keys);
  // The refresh time follows the answer that carried the keys; the discovery document's
  // Cache-Control is not used.
  out.maxAge = maxAgeOf(answer->header);
  return out;
}

}  // namespace

// The CA file is part of the identity, so one URL configured with two bundles gets two sources.
// The newline keeps the two parts apart.
std::string KeySourceSite::id() const { return KeySources::label(*this) + "\n" + caFile; }

std::optional<KeySourceSite> KeySourceSite::of(const config::AuthMethod& method) {
  auto ref = config::keySourceRefOf(method.KeyRef);
  if (!ref) return std::nullopt;
  // A missing CACertFile becomes an empty string, which fetchWith takes to mean no bundle.
  return KeySourceSite{std::move(*ref), method.CACertFile.value_or("")};
}

base::Result<FetchResult> fetchKeysOnce(const KeySourceSite& site, const FetchTiming& timing) {
  // Runs on the caller's thread and cannot be cancelled; only the timeouts in `timing` bound it.
  return fetchWith(site, timing, nullptr);
}

// Held by both the KeySource and its thread, so it lives until the later of the two lets go.
struct KeySource::State {
  State(KeySourceSite s, FetchTiming t) : site(std::move(s)), timing(t) {}

  const KeySourceSite site;
  const FetchTiming timing;
  const Steady::time_point createdAt = Steady::now();
  // Points into the set that `inUse` owns; null until a fetch has succeeded.
  std::atomic<const KeySet*> current{nullptr};
  std::atomic<std::int64_t> earlyAllowedAt{0};  // steady clock, nanoseconds
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;
  std::condition_variable wake;                 // stop or an early fetch
  mutable std::condition_variable firstFetched;
  // Tells the sleeping thread to fetch now; cleared as soon as the sleep ends, while earlyPending
  // lasts until the fetch is over.
  bool early = false;
  bool earlyPending = false;  // an early fetch was asked for and has not ended yet
  std::map<std::uint64_t, std::function<void()>> waiters;
  std::uint64_t nextTicket = 1;
  // Set after the first attempt, whether it succeeded or failed.
  bool firstDone = false;
  Stats stats;
  std::unique_ptr<const KeySet> inUse;
  std::vector<std::pair<Steady::time_point, std::unique_ptr<const KeySet>>> retired;

  void run();
  void publish(FetchResult fetched);
};

void KeySource::State::publish(FetchResult fetched) {
  auto next = std::make_unique<const KeySet>(std::move(fetched.keys));
  std::lock_guard lock(mutex);
  const auto now = Steady::now();
  // Retired sets are freed only here, so one outlives its 60 seconds until the next successful
  // fetch. A set replaced at 0 s survives a publish at 30 s and goes with one at 70 s.
  std::erase_if(retired, [&](const auto& r) { return now - r.first > kRetiredKeySetLife; });
  stats.keys = next->keys.size();
  stats.fetchedAt = std::chrono::system_clock::now();
  ++stats.fetchesOk;
  // The release store pairs with the acquire load in keys(), so a reader that sees the pointer
  // also sees the complete set.
  current.store(next.get(), std::memory_order_release);
  // Moving the unique_ptr leaves the set at its address, so a reader still holding the old pointer
  // is not disturbed.
  if (inUse) retired.emplace_back(now, std::move(inUse));
  inUse = std::move(next);
}

void KeySource::State::run() {
  auto log = log::GetLog("Auth");
  const std::string source = KeySources::label(site);
  int failures = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    auto fetched = fetchWith(site, timing, &stop);
    // Leaving here keeps a cancelled fetch from being counted or logged as a failure.
    if (stop.load(std::memory_order_relaxed)) return;
    Steady::duration delay;
    if (fetched) {
      failures = 0;
      // A negative age means the header gave none; an age of 0 is a real value and goes to the
      // clamp.
      auto age = fetched->maxAge < 0s ? timing.defaultRefresh : fetched->maxAge;
      delay = std::clamp(age, timing.minRefresh, timing.maxRefresh);
      // Counted now because publish takes the set away.
      const std::size_t count = fetched->keys.keys.size();
      for (const auto& why : fetched->keys.skipped)
        log.debug("key set entry skipped", {{"source", source}, {"reason", why}});
      publish(std::move(*fetched));
      log.debug("keys fetched", {{"source", source}, {"keys", std::to_string(count)}});
    } else {
      ++failures;
      // The delay doubles with each failure in a row: 1, 2, then 4 times firstRetry, up to
      // maxRetry. The shift stops at 20 so that a long outage cannot overflow it.
      delay = std::min<Steady::duration>(timing.firstRetry * (1LL << std::min(failures - 1, 20)), timing.maxRetry);
      bool haveKeys;
      {
        std::lock_guard lock(mutex);
        ++stats.fetchesFailed;
        stats.lastError = fetched.error();
        // Copied under the lock so that the log call below runs without it. A failure leaves
        // `current` alone, so the old keys stay in use.
        haveKeys = inUse != nullptr;
      }
      log.warn(haveKeys ? "key fetch failed, keeping the last good keys" : "key fetch failed, no keys yet",
               {{"source", source}, {"error", fetched.error()}});
    }
    std::unique_lock lock(mutex);
    if (!firstDone) {
      firstDone = true;
      firstFetched.notify_all();
    }
    // The requests waiting for this fetch go on, with its keys or without. Woken under the
    // lock, so that a cancelled wait is never woken after cancelWake returns; a wake only
    // posts to the request's worker.
    if (earlyPending && !early) {
      // If `early` is still set, the miss came during the fetch that just ended, which may have
      // read the keys too soon. Its waiters then stay for the next round, which starts at once.
      earlyPending = false;
      for (auto& [ticket, wakeOne] : waiters) wakeOne();
      waiters.clear();
    }
    // The condition is tested before sleeping, so a stop or a miss that arrived during the fetch
    // is not lost.
    wake.wait_for(lock, delay, [&] { return stop.load(std::memory_order_relaxed) || early; });
    early = false;
  }
}

KeySource::KeySource(KeySourceSite site, FetchTiming timing)
    : state_(std::make_shared<State>(std::move(site), timing)) {
  // Counted before the thread exists, so stopAndWait cannot see zero while one is about to start.
  KeySources::process().threadStarted();
  std::thread([state = state_]() mutable {
    state->run();
    state.reset();  // the keys go before the thread says it ended
    KeySources::process().threadEnded();
  }).detach();
}

KeySource::~KeySource() {
  // The thread holds the state: a fetch in flight is cancelled, and the state goes with
  // the thread's end.
  stop();
  const Stats s = stats();
  // addEnded locks the KeySources mutex, so the last reference to a source must not be dropped
  // while that mutex is held.
  KeySources::process().addEnded(site(), s.fetchesOk, s.fetchesFailed);
}

// The flag is set under the lock; otherwise the thread could test it, miss the notification and
// sleep out its full delay. A stopped source does not fetch again, but its last keys stay
// readable.
void KeySource::stop() const {
  std::lock_guard lock(state_->mutex);
  state_->stop.store(true, std::memory_order_relaxed);
  state_->wake.notify_all();
}

const KeySourceSite& KeySource::site() const { return state_->site; }

// Null until a first success. Use the pointer briefly and do not store it: once replaced, the set
// is kept for only a limited time.
const KeySet* KeySource::keys() const { return state_->current.load(std::memory_order_acquire); }

void KeySource::keyIdMissed() const {
  State& s = *state_;
  const auto now = steadyNanos(Steady::now());
  auto allowed = s.earlyAllowedAt.load(std::memory_order_relaxed);
  if (now < allowed) return;
  const auto next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(s.timing.unknownKidInterval).count();
  // Of several threads that miss at once, one wins the exchange and asks for the fetch. With an
  // interval of 30 s, a win at 100 s makes misses return early until 130 s.
  if (!s.earlyAllowedAt.compare_exchange_strong(allowed, next, std::memory_order_relaxed)) return;  // another won
  std::lock_guard lock(s.mutex);
  s.early = true;
  s.earlyPending = true;
  s.wake.notify_all();
}

// Without a pending early fetch there is nothing to wait for, and the caller gets nullopt. `wake`
// runs with the mutex held, so it must not call back into this source.
std::optional<std::uint64_t> KeySource::wakeAfterRefresh(std::function<void()> wake) const {
  if (!wake) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->earlyPending) return std::nullopt;
  const std::uint64_t ticket = state_->nextTicket++;
  state_->waiters.emplace(ticket, std::move(wake));
  return ticket;
}

void KeySource::cancelWake(std::uint64_t ticket) const {
  std::lock_guard lock(state_->mutex);
  // Erasing a ticket that was already woken does nothing, so a late cancel is harmless.
  state_->waiters.erase(ticket);
}

bool KeySource::awaitFirstFetch(std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mutex);
  state_->firstFetched.wait_for(lock, wait, [&] { return state_->firstDone; });
  // Tells whether there are keys, not whether the wait ended in time: a failed first fetch ends it
  // early with false.
  return state_->inUse != nullptr;
}

bool KeySource::firstFetchDone() const {
  std::lock_guard lock(state_->mutex);
  return state_->firstDone;
}

Steady::time_point KeySource::createdAt() const { return state_->createdAt; }

KeySource::Stats KeySource::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

KeySources& KeySources::process() {
  static KeySources* sources = new KeySources;  // never destroyed: fetching threads may outlive main
  return *sources;
}

std::shared_ptr<KeySource> KeySources::acquire(const KeySourceSite& site, bool& isNew) {
  std::lock_guard lock(mutex_);
  // The map holds weak pointers only, so entries of sources that nobody uses any more are swept
  // out here.
  std::erase_if(sources_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = sources_[site.id()];
  if (auto live = slot.lock()) {
    isNew = false;
    return live;
  }
  isNew = true;
  // Reads timing_ directly, because timing() would lock mutex_ a second time.
  auto made = std::make_shared<KeySource>(site, timing_);
  slot = made;
  return made;
}

// Returns owning pointers so that callers work on the sources, and perhaps drop the last
// reference, after the lock is released.
std::vector<std::shared_ptr<KeySource>> KeySources::live() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<KeySource>> out;
  for (const auto& [id, weak] : sources_)
    if (auto source = weak.lock()) out.push_back(std::move(source));
  return out;
}

void KeySources::threadStarted() {
  // A separate mutex is needed: acquire holds mutex_ while the KeySource constructor calls this.
  std::lock_guard lock(threadsMutex_);
  ++threads_;
}

void KeySources::threadEnded() {
  std::lock_guard lock(threadsMutex_);
  if (--threads_ == 0) threadsEnded_.notify_all();
}

bool KeySources::stopAndWait(std::chrono::steady_clock::duration wait) {
  // Sources already destroyed were stopped by their destructors, but their threads still count in
  // the wait below. A false result means some were still running at the deadline.
  for (const auto& source : live()) source->stop();
  std::unique_lock lock(threadsMutex_);
  return threadsEnded_.wait_for(lock, wait, [this] { return threads_ == 0; });
}

std::string KeySources::label(const KeySourceSite& site) {
  return (site.ref.kind == config::KeySourceRef::Kind::jwks ? "jwks:" : "oidc:") + site.ref.url;
}

void KeySources::addEnded(const KeySourceSite& site, std::uint64_t ok, std::uint64_t failed) {
  std::lock_guard lock(mutex_);
  // The label leaves out the CA file, so sources that differ only in their bundle add to one
  // total.
  auto& counts = ended_[label(site)];
  counts.first += ok;
  counts.second += failed;
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> KeySources::endedFetches() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool KeySources::firstFetchesSettled(Steady::duration patience) const {
  const auto now = Steady::now();
  // A source holds this back only while it is younger than `patience`: with 10 s, one that is 12 s
  // old and still fetching no longer counts. No sources at all count as settled.
  for (const auto& source : live())
    if (!source->firstFetchDone() && now - source->createdAt() < patience) return false;
  return true;
}

void KeySources::setTiming(FetchTiming timing) {
  std::lock_guard lock(mutex_);
  // Applies to sources made from now on; existing ones keep the copy they were built with.
  timing_ = timing;
}

FetchTiming KeySources::timing() const {
  std::lock_guard lock(mutex_);
  return timing_;
}

}  // namespace velquor::auth
