// JSON Web Key Sets: the public keys an identity provider publishes, parsed into the key
// kinds the verifier takes. Only signature keys of the asymmetric methods are kept, so a
// document can never hand a method a shared secret or a key of another kind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_material.h"
#include "base/status.h"
#include "config/model.h"

namespace velquor::auth {

// A document larger than this is refused.
inline constexpr std::size_t kMaxJwksBytes = 1 << 20;
// Keys kept from one document; the rest are skipped.
inline constexpr std::size_t kMaxJwksKeys = 100;
// A token without "kid" is tried against at most this many keys that fit its method.
inline constexpr std::size_t kMaxKeysTriedWithoutKid = 3;

struct Jwk {
  std::string kid;             // empty when the document gives none
  std::string_view algorithm;  // the SigningMethod it verifies: "RS256", "ES256" or "EdDSA"
  RawKey key;                  // RSAPublicKey, ECPublicKey (P-256) or Ed25519PublicKey
};

// The keys of one document, in its order.
struct KeySet {
  std::vector<Jwk> keys;
  // Why each key left out was left out ("key 2 (kid \"a\"): use is \"enc\""), for logs and
  // `check --deep`.
  std::vector<std::string> skipped;

  // The key with `kid` that verifies `algorithm`, or nullptr.
  const Jwk* find(std::string_view kid, std::string_view algorithm) const;
  // Whether any key has `kid`, whatever it verifies.
  bool hasKid(std::string_view kid) const;
  // How many keys verify `algorithm`.
  std::size_t countFor(std::string_view algorithm) const;
};

// Parses a JWKS document ({"keys": [...]}). Keys of kty "oct", keys whose "use" is not
// "sig", keys whose "alg" is not the one their kty and crv verify, and keys of unsupported
// kinds are skipped with a reason. Fails when the document is not a JSON object with a
// "keys" array or is larger than kMaxJwksBytes.
base::Result<KeySet> parseJwks(std::string_view document);

// The SigningMethods whose keys a JWKS can supply.
bool jwksCanSupply(const config::SigningMethod& method);

// The "kid" of a compact token's header: nullopt when the header cannot be read, empty when
// it has none.
std::optional<std::string> tokenKeyId(std::string_view token);

}  // namespace velquor::auth
