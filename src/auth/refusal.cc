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
  // The verifier's own texts (jws.cc) follow the "token failed validation" sentinel; only
  // their beginnings are read, since some go on to quote the token's header.
  const std::string_view message = f.message;
  const std::string sentinel = std::string(ErrTokenInvalid.text) + ": ";
  const auto at = message.find(sentinel);
  if (at == std::string_view::npos) return Refusal::malformed;
  const std::string_view detail = message.substr(at + sentinel.size());
  struct Prefix {
    std::string_view text;
    Refusal reason;
  };
  static constexpr Prefix kPrefixes[] = {
      {"issuer mismatch", Refusal::wrong_issuer},
      {"audience mismatch", Refusal::wrong_audience},
      {"audience claim missing/invalid", Refusal::wrong_audience},
      {"token is not valid yet", Refusal::not_yet_valid},
      {"signature is invalid", Refusal::bad_signature},
      {"signing method ", Refusal::wrong_algorithm},
      {"resolving key: ", Refusal::misconfigured},
      {"key of the wrong type", Refusal::misconfigured},
      {"ES256 requires a P-256 key", Refusal::misconfigured},
      {"invalid Ed25519 public key", Refusal::misconfigured},
      {"HMAC secret is empty", Refusal::misconfigured},
      {"HMAC computation failed", Refusal::misconfigured},
  };
  for (const auto& p : kPrefixes)
    if (detail.starts_with(p.text)) return p.reason;
  return Refusal::malformed;
}

void countRefusal(Refusal r) { counted[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }

std::uint64_t refusalsCounted(Refusal r) {
  return counted[static_cast<std::size_t>(r)].load(std::memory_order_relaxed);
}

}  // namespace velquor::auth
