// Why a request's token was refused: a short reason for the debug line, the refusal counter
// and the 401's challenge, never the token itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "config/finding.h"

namespace velquor::auth {

// No key in the source's current set has the token's "kid".
inline constexpr config::ProblemKind ErrUnknownKeyId{"auths: no key for the token's kid"};
// The method's keys come from a source that has not delivered any yet.
inline constexpr config::ProblemKind ErrKeysUnavailable{"auths: keys not available yet"};

enum class Refusal : std::uint8_t {
  missing,           // no token where the method looks for one
  malformed,         // not a compact JWS with JSON header and claims, or a bad "Bearer " prefix
  wrong_algorithm,   // the header's "alg" is not the method's SigningMethod
  bad_signature,     // the signature does not verify with the method's key
  unknown_kid,       // no key of the method's source has the token's "kid"
  expired,           // "exp" has passed
  not_yet_valid,     // "nbf" is still to come
  wrong_issuer,      // "iss" is not the method's Issuer
  wrong_audience,    // "aud" does not hold the method's Audience
  no_claims,         // the token verified but carries no claim
  keys_unavailable,  // the method's key source has no keys yet (answered 503, not 401)
  misconfigured,     // the method's key does not fit it
};
inline constexpr std::size_t kRefusalCount = static_cast<std::size_t>(Refusal::misconfigured) + 1;

std::string_view refusalName(Refusal r);

// The reason behind a failed authentication.
Refusal refusalOf(const config::Finding& failure);

// Refusals since the process started, by reason.
void countRefusal(Refusal r);
std::uint64_t refusalsCounted(Refusal r);

}  // namespace velquor::auth
