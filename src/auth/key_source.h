// Keys fetched from an identity provider: one source per "jwks:" or "oidc:" reference (and
// CA bundle), shared by every auth method and every configuration that names it. Each source
// fetches on a thread of its own; requests read the keys it last published and never wait on
// the network.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/jwks.h"
#include "base/status.h"
#include "config/key_source_ref.h"
#include "config/model.h"

namespace velquor::auth {

// What a source fetches from and how.
struct KeySourceSite {
  config::KeySourceRef ref;
  std::string caFile;  // inside the certificate folder; empty: the system's roots

  // Sources are shared by this text.
  std::string id() const;
  // The site of a method's KeyRef, or nullopt for "env:" and "file:" references.
  static std::optional<KeySourceSite> of(const config::AuthMethod& method);
};

// When a source fetches.
struct FetchTiming {
  std::chrono::milliseconds timeout{5000};          // one document, connecting included
  std::chrono::seconds minRefresh{60};              // bounds on the answer's max-age
  std::chrono::seconds maxRefresh{24 * 3600};
  std::chrono::seconds defaultRefresh{300};         // without a max-age
  std::chrono::milliseconds firstRetry{1000};       // back-off after a failure, doubling
  std::chrono::milliseconds maxRetry{60000};
  std::chrono::seconds unknownKidInterval{30};      // at most one early fetch per interval
  long maxRedirects = 3;
};

// One fetch: the keys and the issuer they belong to, or why there are none.
struct FetchResult {
  KeySet keys;
  std::string issuer;  // an "oidc:" source's discovered issuer
  std::chrono::seconds maxAge{-1};  // from Cache-Control; negative when the answer had none
};

// Fetches the key set of `site` once (discovery first for "oidc:"), blocking. `check
// --deep` uses it too.
base::Result<FetchResult> fetchKeysOnce(const KeySourceSite& site, const FetchTiming& timing);

class KeySource {
 public:
  struct Stats {
    std::uint64_t fetchesOk = 0;
    std::uint64_t fetchesFailed = 0;
    std::size_t keys = 0;                               // in the set in use
    std::chrono::system_clock::time_point fetchedAt{};  // of the set in use; epoch when none
    std::string lastError;                              // of the last failed fetch
  };

  // Starts fetching at once.
  KeySource(KeySourceSite site, FetchTiming timing);
  // Never waits for a fetch in flight: the fetching thread gives it up and ends by itself.
  ~KeySource();
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;

  const KeySourceSite& site() const;
  // Ends the fetching (a fetch in flight is given up); the keys stay.
  void stop() const;

  // The keys in use, or nullptr before the first good fetch. A set stays valid for a minute
  // after it is replaced, which outlasts any verification that read it.
  const KeySet* keys() const;
  // A token named a kid the keys do not have: fetch again now, unless a fetch for that
  // reason began in the last FetchTiming::unknownKidInterval. Cheap when refused.
  void keyIdMissed() const;
  // Runs `wake` (on the fetching thread) when the fetch that a missed kid set off has ended;
  // nothing is registered, and the result is empty, when no such fetch is pending. The
  // ticket takes the registration back.
  std::optional<std::uint64_t> wakeAfterRefresh(std::function<void()> wake) const;
  void cancelWake(std::uint64_t ticket) const;
  // Waits until the first fetch has ended, at most `wait`; whether keys are in.
  bool awaitFirstFetch(std::chrono::milliseconds wait) const;
  bool firstFetchDone() const;
  std::chrono::steady_clock::time_point createdAt() const;
  Stats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the fetching thread
};

// The process's sources, by KeySourceSite::id. A source lives while a configuration names
// it; the next configuration that names it again finds its keys.
class KeySources {
 public:
  static KeySources& process();

  // The source for `site`, started when new; `isNew` says whether it was.
  std::shared_ptr<KeySource> acquire(const KeySourceSite& site, bool& isNew);
  // Every live source, for metrics.
  std::vector<std::shared_ptr<KeySource>> live() const;
  // Whether every live source's first fetch has ended or has had `patience` to: readiness
  // waits for the keys, but not forever.
  bool firstFetchesSettled(std::chrono::steady_clock::duration patience = std::chrono::seconds(10)) const;

  // Whether loading a configuration waits for a new source's first fetch (and fails when it
  // fails). Off while the gateway starts: it starts without the keys, serving 503 on the
  // routes that need them until they come.
  void setAwaitNewSources(bool on) { await_.store(on, std::memory_order_relaxed); }
  bool awaitNewSources() const { return await_.load(std::memory_order_relaxed); }

  void setTiming(FetchTiming timing);  // for sources made from now on (tests)
  FetchTiming timing() const;

  // At exit: stops every source and waits, at most `wait`, until their threads have ended
  // and let go of their keys. True when they have.
  bool stopAndWait(std::chrono::steady_clock::duration wait);

  // The metrics label of a source: its reference without the CA bundle.
  static std::string label(const KeySourceSite& site);
  // Fetches (good, failed) of sources that have ended, by label, so that the counters of a
  // label never go down.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> endedFetches() const;

 private:
  friend class KeySource;
  void threadStarted();
  void threadEnded();
  void addEnded(const KeySourceSite& site, std::uint64_t ok, std::uint64_t failed);

  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<KeySource>> sources_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ended_;
  FetchTiming timing_;
  std::atomic<bool> await_{true};
  std::mutex threadsMutex_;
  std::condition_variable threadsEnded_;
  int threads_ = 0;
};

}  // namespace velquor::auth
