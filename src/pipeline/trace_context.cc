#include "pipeline/trace_context.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "base/text.h"
#include "log/log.h"

namespace velquor::pipeline {
namespace {

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// Secure random bytes drawn from OpenSSL in blocks: one call per few hundred requests
// instead of two per request (each call also checks the process id).
class SecureRandomBuffer {
 public:
  void fill(unsigned char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == sizeof block_) refill();
      std::size_t take = std::min(n, sizeof block_ - pos_);
      std::memcpy(out, block_ + pos_, take);
      // Used bytes are wiped so that no copy of them stays behind.
      std::memset(block_ + pos_, 0, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void refill() {
    if (RAND_bytes(block_, sizeof block_) != 1) fallbackRefill();
    pos_ = 0;
  }
  // The system's random source failed (nothing on the request path may throw): request ids
  // and trace ids need to be unique, not secret, so a generator seeded from the clock and
  // the thread fills in, and the failure is logged once per thread.
  void fallbackRefill() {
    if (!fallback_) {
      std::seed_seq seed{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                         static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
      fallback_.emplace(seed);
      log::GetLog("HeaderShaping").error("secure random source failed; ids come from a seeded generator");
    }
    for (auto& b : block_) b = static_cast<unsigned char>((*fallback_)());
  }
  std::optional<std::mt19937_64> fallback_;
  unsigned char block_[4096];
  std::size_t pos_ = sizeof block_;
};
}  // namespace

void fillRandomHex(char* out, std::size_t n) {
  thread_local SecureRandomBuffer random;
  unsigned char bytes[32];
  while (n > 0) {
    std::size_t chunk = std::min<std::size_t>(n, sizeof bytes);
    random.fill(bytes, chunk);
    out = base::writeHex(out, bytes, chunk);
    n -= chunk;
  }
}

std::string randomHex(std::size_t n) {
  std::string out(2 * n, '\0');
  fillRandomHex(out.data(), n);
  return out;
}

void writeTraceparent(std::string_view incoming, char (&out)[kTraceparentSize]) {
  // version "-" trace id (32) "-" parent id (16) "-" flags (2)
  std::string_view parts[4];
  std::size_t count = 0, start = 0;
  bool tooMany = false;
  for (;;) {
    auto dash = incoming.find('-', start);
    auto piece = incoming.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (count == 4) {
      tooMany = true;
      break;
    }
    parts[count++] = piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  const bool valid = !tooMany && count == 4 && parts[0] == "00" && parts[1].size() == 32 && parts[2].size() == 16 &&
                     parts[3].size() == 2 && isLowerHex(parts[1]) && isLowerHex(parts[2]) && isLowerHex(parts[3]) &&
                     !allZero(parts[1]);
  std::memcpy(out, "00-", 3);
  out[35] = '-';
  out[52] = '-';
  if (valid && !allZero(parts[2])) {
    std::memcpy(out + 3, parts[1].data(), 32);
    fillRandomHex(out + 36, 8);
    std::memcpy(out + 53, parts[3].data(), 2);
  } else {
    fillRandomHex(out + 3, 16);
    fillRandomHex(out + 36, 8);
    std::memcpy(out + 53, "01", 2);
  }
}

std::string buildTraceparent(std::string_view incoming) {
  char out[kTraceparentSize];
  writeTraceparent(incoming, out);
  return std::string(out, kTraceparentSize);
}

}  // namespace velquor::pipeline
