/*
 * Supplies request events from a recycling pool, each stamped with a time, the gateway version and
 * a new id. Acquiring tries the thread's own cache, then the shared list, then the heap; releasing
 * fills the cache first and spills to the shared list. The random generator behind the ids is also
 * kept per thread, so drawing a number needs no lock.
 */
#include "accesslog/request_event.h"
#include "base/text.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace velquor::accesslog {
namespace {

std::string gVersion = "v0.2.0-beta";

// Per-thread cache in front of a shared free list, so that acquiring and releasing on the
// request path takes no lock in the common case.
constexpr std::size_t kThreadCache = 256;

struct SharedPool {
  std::mutex mu;
  std::vector<PooledEvent*> free;
};
SharedPool& sharedPool() {
  static SharedPool* pool = new SharedPool;  // never destroyed: events may be released at exit
  return *pool;
}

struct ThreadCache {
  std::vector<PooledEvent*> free;
  // A finishing thread hands its cached events to the shared list, where other threads can pick
  // them up; otherwise they would be lost with the thread.
  ~ThreadCache() {
    auto& shared = sharedPool();
    std::lock_guard lock(shared.mu);
    shared.free.insert(shared.free.end(), free.begin(), free.end());
  }
};
ThreadCache& threadCache() {
  thread_local ThreadCache cache;
  return cache;
}

// splitmix64 seeding a per-thread xoshiro256**.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Xoshiro {
  uint64_t s[4];
  Xoshiro() {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // splitmix advances the seed through its reference, so the four words come from four different
    // seeds. At most one of them can be zero, which matters because xoshiro never leaves an
    // all-zero state.
    for (auto& v : s) v = splitmix(seed);
  }
  // k must be 1 to 63, since shifting a 64-bit value by 64 is undefined.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

}  // namespace

// Recycled events pass through here, so a field left out would carry the previous request's value
// into the next log line.
void RequestEvent::clear() {
  Timestamp = {};
  RequestPath.clear();
  RequestMethod.clear();
  ResponseStatus = 0;
  ErrorReason.clear();
  CallerIP.clear();
  CallerID.clear();
  RequestID.clear();
  VelquorRequestID = {};
  AuthMethod.clear();
  RequestSizeBytes = 0;
  ResponseSizeBytes = 0;
  UpstreamService.clear();
  UpstreamLatencyMs = 0;
  LatencyMs = 0;
  UserAgent.clear();
  PathPattern.clear();
  RouteMatched.clear();
  GatewayVersion = {};
  UpstreamEndpoint.clear();
  UpstreamAttempts = 0;
  RetrySkipped = {};
}

uint64_t fastRandom() {
  thread_local Xoshiro rng;
  return rng.next();
}

void PooledEvent::genRequestID() {
  auto sinceEpoch = event.Timestamp.time_since_epoch();
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
  unsigned char b[16];
  // The low 48 bits of the millisecond time go first, highest byte first, so ids from different
  // milliseconds sort by time.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  uint64_t r1 = fastRandom();
  b[6] = static_cast<unsigned char>(0x70 | (r1 & 0x0F));
  b[7] = static_cast<unsigned char>((r1 >> 8) & 0xFF);
  uint64_t r2 = fastRandom();
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(r2 >> (8 * (7 - i)));
  // The top two bits become the UUID variant 10, so 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char* out = idBuf;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 32 hex digits and 4 hyphens
    // fill the 36 bytes exactly, with no terminating zero.
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    out = base::writeHex(out, &b[i], 1);
  }
  event.VelquorRequestID = std::string_view(idBuf, sizeof idBuf);
}

PooledEvent* acquirePooledEvent() {
  auto& cache = threadCache();
  PooledEvent* pe = nullptr;
  if (!cache.free.empty()) {
    pe = cache.free.back();
    cache.free.pop_back();
  } else {
    auto& shared = sharedPool();
    {
      std::lock_guard lock(shared.mu);
      if (!shared.free.empty()) {
        pe = shared.free.back();
        shared.free.pop_back();
      }
    }
    if (!pe) pe = new PooledEvent;
  }
  pe->event.clear();
  pe->event.Timestamp = std::chrono::system_clock::now();
  pe->event.GatewayVersion = gVersion;
  // Must follow the timestamp assignment, because the id takes its time part from the event.
  pe->genRequestID();
  return pe;
}

void releasePooledEvent(PooledEvent* pe) {
  if (!pe) return;
  auto& cache = threadCache();
  if (cache.free.size() < kThreadCache) {
    cache.free.push_back(pe);
    return;
  }
  auto& shared = sharedPool();
  std::lock_guard lock(shared.mu);
  shared.free.push_back(pe);
}

void SetGatewayVersion(std::string_view version) { gVersion = std::string(version); }
std::string_view GatewayVersion() { return gVersion; }

}  // namespace velquor::accesslog
