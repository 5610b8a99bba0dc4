#include "auth/refusal.h"

#include "auth/jws.h"
#include "auth/key_material.h"

namespace velquor::auth {
namespace {

constexpr std::array<std::string_view, kRefusalCount> kNames = {
    "missing",      "malformed",     "wrong_algorithm", "bad_signature", "unknown_kid",      "expired",
    "not_yet_valid", "wrong_issuer", "wrong_audience",  "no_claims",     "keys_unavailable", "misconfigured",
};

// Relaxed counters: a refusal is rare next to the requests that pass, and the counts are
// only read at scrape time.
std::array<std::atomic<std::uint64_t>, kRefusalCount> counted{};

bool has(const config::Finding& f, std::string_view text) { return f.message.find(text) != std::string::npos; }

}  // namespace

std::string_view refusalName(Refusal r) { return kNames[static_cast<std::size_t>(r)]; }

Refusal refusalOf(const config::Finding& f) {
  if (f.Is(ErrAuthValueMissing)) return Refusal::missing;
  if (f.Is(ErrTokenExpired)) return Refusal::expired;
  if (f.Is(ErrUnknownKeyId)) return Refusal::unknown_kid;
  if (f.Is(ErrKeysUnavailable)) return Refusal::keys_unavailable;
  if (f.Is(ErrNoKeyResolver) || f.Is(ErrKeyRefUnresolved) || f.Is(ErrValidatorMisconfigured) ||
      f.Is(config::ErrUnsupportedSigningMethod) || f.Is(ErrLoadBeforeAuthenticate))
    return Refusal::misconfigured;
  // The verifier's own texts (jws.cc), after the "token failed validation" sentinel.
  if (has(f, "issuer mismatch")) return Refusal::wrong_issuer;
  if (has(f, "audience")) return Refusal::wrong_audience;
  if (has(f, "token is not valid yet")) return Refusal::not_yet_valid;
  if (has(f, "signature is invalid")) return Refusal::bad_signature;
  if (has(f, "is not accepted, expected")) return Refusal::wrong_algorithm;
  if (has(f, "resolving key: ") || has(f, "key of the wrong type") || has(f, "requires a P-256 key") || has(f, "invalid Ed25519 public key") ||
      has(f, "HMAC secret is empty"))
    return Refusal::misconfigured;
  return Refusal::malformed;
}

void countRefusal(Refusal r) { counted[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }

std::uint64_t refusalsCounted(Refusal r) {
  return counted[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
}

}  // namespace velquor::auth
