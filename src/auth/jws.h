// Verification of compact JWS tokens (header.payload.signature) against one expected
// algorithm and one key chosen by the gateway, never by the token.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/key_material.h"
#include "config/finding.h"
#include "config/model.h"

namespace velquor::auth {

inline constexpr config::ProblemKind ErrTokenInvalid{"auths: token failed validation"};
inline constexpr config::ProblemKind ErrTokenExpired{"auths: token expired"};
inline constexpr config::ProblemKind ErrNoKeyResolver{"auths: no KeyResolver configured"};
inline constexpr config::ProblemKind ErrAuthValueMissing{"auths: auth value not present on request"};
inline constexpr config::ProblemKind ErrLoadBeforeAuthenticate{"auth: Load must be called before Authenticate"};

// Claim checks beyond format, algorithm and signature. When `enabled`, in this order: "exp"
// (a number, now < exp), "nbf" (a number, nbf <= now), then issuer and audience as
// validateIssuerAudience checks them. No leeway; absent time claims pass.
struct ClaimChecks {
  bool enabled = false;
  std::string_view issuer;
  std::string_view audience;
  std::chrono::system_clock::time_point now;
};

// Why the verifier refused a token.
struct JwsRefusal {
  std::string message;
  bool expired = false;  // refused by the "exp" check
};

// Parses and verifies a compact token. The header's "alg" must equal `alg` exactly and must
// not carry "crit"; "kid" and other members are ignored. Base64url without padding only.
// The key kind must match `alg` (HS256/384/512: HMACSecret, RS256: RSAPublicKey, ES256: a
// P-256 ECPublicKey, EdDSA: Ed25519PublicKey).
// Returns the claims, a JSON object.
base::Result<nlohmann::json, JwsRefusal> parseAndVerifyJWS(std::string_view token, std::string_view alg,
                                                           const RawKey& key, const ClaimChecks& checks);

// The claims of a token that verifies with the key that `keyRef` resolves to. With
// `refuseOnExpired` the verifier checks time claims, issuer and audience; without it only
// issuer and audience are checked, after verification.
Result<nlohmann::json> verifyJWS(std::string_view token, const config::SigningMethod& method,
                                 const KeyResolver* resolver, bool refuseOnExpired, std::string_view keyRef,
                                 std::string_view issuer, std::string_view audience,
                                 std::chrono::system_clock::time_point now);

// verifyJWS once the key is chosen.
Result<nlohmann::json> verifyJWSWithKey(std::string_view token, std::string_view alg, const RawKey& key,
                                        bool refuseOnExpired, std::string_view issuer, std::string_view audience,
                                        std::chrono::system_clock::time_point now);

// What a request learns from a token that verified: whether it carried any claim, and one
// claim of its choice as text (in stringifyClaims' form).
struct TokenFacts {
  bool hasClaims = false;
  std::optional<std::string> claim;  // absent when the token does not carry it
};

// verifyJWS for the common case, in one pass over the token without building its claims:
// the facts of a token that verifies and passes every check, or nullopt for anything else
// (a refusal, a claim asked for that is an object or an array), and the caller asks
// verifyJWS for the exact outcome.
std::optional<TokenFacts> verifyTokenFacts(std::string_view token, std::string_view alg, const RawKey& key,
                                           const ClaimChecks& checks, std::string_view claimName);

// "iss" must equal a non-empty issuer; "aud" (a string or an array of strings) must contain
// a non-empty audience.
base::StatusOf<config::Finding> validateIssuerAudience(const nlohmann::json& claims, std::string_view issuer,
                                                       std::string_view audience);

// Whether `material` has the field that `method` verifies with.
base::StatusOf<config::Finding> checkKeyFits(const config::SigningMethod& method, const KeyMaterial& material);

// The key of `material` that `method` verifies with; refused unless that field, and only
// that one, is populated.
Result<RawKey> keyMaterialForSigningMethod(const config::SigningMethod& method, const KeyMaterial& material);

// Every claim as text: strings unchanged, numbers as doubles in shortest form (exponent
// form below 1e-4 and from 1e6 on: 1.2345678e+07), true/false, "<nil>", "[a b]" and
// "map[k:v]" with keys sorted. A non-object yields an empty map.
std::map<std::string, std::string> stringifyClaims(const nlohmann::json& claims);
// One claim value in that form, appended to `out`.
void appendClaimText(std::string& out, const nlohmann::json& value);

// Base64url without padding; decoding refuses '=', bytes outside the alphabet and unused
// trailing bits that are not zero.
std::string base64URLEncode(std::string_view bytes);
bool base64URLDecode(std::string_view text, std::string& out);

}  // namespace velquor::auth
