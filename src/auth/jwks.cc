/*
 * Converts a JSON Web Key Set into public keys for token verification and reads the key id from a
 * token's header. parseJwks checks the document and passes each entry to readKey, which selects a
 * builder by key type and gets back either a key or a reason in `why`. A malformed document fails
 * as a whole, while an unusable entry is only recorded as skipped, so one bad key does not take
 * the others down. Lookups scan the accepted keys in document order.
 */
#include "auth/jwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/jws.h"
#include "auth/member_scan.h"
#include "config/format.h"

namespace velquor::auth {
namespace {

using json = nlohmann::json;

// These deleters let unique_ptr release the OpenSSL objects on every early return of the key
// builders.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A member that must be a base64url string; nullopt with `why` set when it is not.
std::optional<std::string> bytesMember(const json& jwk, const char* name, std::string& why) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) {
    why = std::string("no \"") + name + "\" string";
    return std::nullopt;
  }
  std::string out;
  if (!base64URLDecode(it->get_ref<const std::string&>(), out)) {
    why = std::string("\"") + name + "\" is not unpadded base64url";
    return std::nullopt;
  }
  return out;
}

// Builds a public key of `type` ("RSA", "EC") from OpenSSL parameters; null when OpenSSL
// refuses them (a point off the curve, for instance).
PKey keyFromParams(const char* type, const OSSL_PARAM* params) {
  // The null arguments select OpenSSL's default library context and no property query.
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    // OpenSSL keeps errors in a per-thread queue. Entries left behind could be taken by a later,
    // unrelated call for its own failure.
    ERR_clear_error();
    return nullptr;
  }
  // Ownership is taken before the check, so the key is freed if the check refuses it.
  PKey owned(key, EVP_PKEY_free);
  // fromdata takes the values as given; the check proves an EC point lies on its curve.
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return owned;
}

// Both numbers are big-endian bytes, as BN_bin2bn expects. The common exponent "AQAB" decodes to
// 01 00 01, which is 65537.
std::optional<RawKey> rsaKey(const json& jwk, std::string& why) {
  auto n = bytesMember(jwk, "n", why);
  if (!n) return std::nullopt;
  auto e = bytesMember(jwk, "e", why);
  if (!e) return std::nullopt;
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                                               static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                                               static_cast<int>(e->size()), nullptr));
  // The builder refers to the pushed numbers without copying them until OSSL_PARAM_BLD_to_param
  // runs, so `bn` and `be` must live at least that long.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    ERR_clear_error();
    why = "RSA parameters refused";
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKey key = params ? keyFromParams("RSA", params.get()) : nullptr;
  if (!key) {
    why = "not a valid RSA public key";
    return std::nullopt;
  }
  return RawKey(RSAPublicKey{std::move(key)});
}

std::optional<RawKey> ecKey(const json& jwk, std::string& why) {
  auto x = bytesMember(jwk, "x", why);
  if (!x) return std::nullopt;
  auto y = bytesMember(jwk, "y", why);
  if (!y) return std::nullopt;
  // Coordinates have a fixed width with leading zeros kept, so a 31-byte value is refused and not
  // padded. The fixed width also makes the split between x and y in the joined point unambiguous.
  if (x->size() != 32 || y->size() != 32) {
    why = "P-256 coordinates must be 32 bytes each";
    return std::nullopt;
  }
  // The result is 65 bytes: the 0x04 marker, 32 of x and 32 of y.
  std::string point = "\x04" + *x + *y;  // uncompressed form
  // The parameters point into `group` and `point` rather than copying them, so both must outlive
  // the call to keyFromParams. The array is writable because the constructor takes a non-const
  // pointer, and a size of 0 makes it measure the string.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  PKey key = keyFromParams("EC", params);
  if (!key) {
    why = "not a point on P-256";
    return std::nullopt;
  }
  return RawKey(ECPublicKey{std::move(key)});
}

// Only the length is checked here. The raw bytes are stored as they are, and no OpenSSL key is
// built from them.
std::optional<RawKey> ed25519Key(const json& jwk, std::string& why) {
  auto x = bytesMember(jwk, "x", why);
  if (!x) return std::nullopt;
  if (x->size() != kEd25519PublicKeySize) {
    why = "an Ed25519 key must be 32 bytes";
    return std::nullopt;
  }
  return RawKey(Ed25519PublicKey{std::move(*x)});
}

// A member of the wrong type reads as absent, so a numeric "kty" ends up as an unsupported key
// type. The view points into `jwk` and is valid only as long as that is.
std::string_view stringMember(const json& jwk, const char* name) {
  auto it = jwk.find(name);
  return it != jwk.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// The key of one JWK and the method it verifies, or why it is skipped.
std::optional<Jwk> readKey(const json& jwk, std::string& why) {
  if (!jwk.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  // "use" and "key_ops" are optional, and a key without them is accepted. When present they must
  // permit verification, so an encryption key with use "enc" is skipped.
  if (auto use = jwk.find("use"); use != jwk.end() && (!use->is_string() || *use != "sig")) {
    why = "use is " + use->dump() + ", not \"sig\"";
    return std::nullopt;
  }
  if (auto ops = jwk.find("key_ops"); ops != jwk.end()) {
    if (!ops->is_array() || std::find(ops->begin(), ops->end(), json("verify")) == ops->end()) {
      why = "key_ops does not allow \"verify\"";
      return std::nullopt;
    }
  }
  // The key type and curve decide the algorithm; the entry's own "alg" is only compared with it
  // afterwards.
  const std::string_view kty = stringMember(jwk, "kty");
  const std::string_view crv = stringMember(jwk, "crv");
  Jwk out;
  std::optional<RawKey> key;
  if (kty == "RSA") {
    out.algorithm = "RS256";
    key = rsaKey(jwk, why);
  } else if (kty == "EC" && crv == "P-256") {
    out.algorithm = "ES256";
    key = ecKey(jwk, why);
  } else if (kty == "OKP" && crv == "Ed25519") {
    out.algorithm = "EdDSA";
    key = ed25519Key(jwk, why);
  } else if (kty == "oct") {
    why = "shared secrets (kty \"oct\") are never taken from a key set";
    return std::nullopt;
  } else {
    why = "unsupported key type " + config::quote(kty) + (crv.empty() ? "" : " on curve " + config::quote(crv));
    return std::nullopt;
  }
  if (!key) return std::nullopt;
  // "alg" can confirm the choice but not change it: an RSA key marked "PS256" is skipped because
  // RSA keys are used here for RS256 only.
  if (auto alg = jwk.find("alg"); alg != jwk.end() && (!alg->is_string() || *alg != out.algorithm)) {
    why = "alg " + alg->dump() + " is not " + config::quote(out.algorithm) + ", the one its key type verifies";
    return std::nullopt;
  }
  // A key without a kid is kept with an empty one. TokenSettings::verifyFromSource can then reach
  // it only for tokens that carry no kid.
  if (auto kid = jwk.find("kid"); kid != jwk.end()) {
    if (!kid->is_string()) {
      why = "kid is not a string";
      return std::nullopt;
    }
    out.kid = kid->get<std::string>();
  }
  out.key = std::move(*key);
  return out;
}

}  // namespace

// Both parts must match, since an RSA key and an EC key may share a kid. The pointer refers to an
// element of `keys` and becomes invalid if that vector changes.
const Jwk* KeySet::find(std::string_view kid, std::string_view algorithm) const {
  for (const auto& k : keys)
    if (k.kid == kid && k.algorithm == algorithm) return &k;
  return nullptr;
}

// Ignores the algorithm on purpose: verifyFromSource asks for a new fetch only when the kid is
// wholly unknown, not when it belongs to a key of another type.
bool KeySet::hasKid(std::string_view kid) const {
  for (const auto& k : keys)
    if (k.kid == kid) return true;
  return false;
}

// Each comparison adds 0 or 1. Auth::Load refuses a new source when this is 0 for a method's
// algorithm.
std::size_t KeySet::countFor(std::string_view algorithm) const {
  std::size_t n = 0;
  for (const auto& k : keys) n += k.algorithm == algorithm;
  return n;
}

// The size limit is applied before parsing, so an oversized document costs no parsing work. An
// empty "keys" array is a success with no keys, and the caller has to decide whether that is
// enough.
base::Result<KeySet> parseJwks(std::string_view document) {
  if (document.size() > kMaxJwksBytes)
    return base::fail("key set is larger than " + std::to_string(kMaxJwksBytes) + " bytes");
  json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::fail("key set is not valid JSON");
  if (!doc.is_object()) return base::fail("key set is not a JSON object");
  auto list = doc.find("keys");
  if (list == doc.end() || !list->is_array()) return base::fail("key set has no \"keys\" array");
  KeySet set;
  std::size_t index = 0;
  for (const auto& jwk : *list) {
    // Counts from 1 and includes skipped entries, so a message such as "key 3" gives the position
    // in the document.
    ++index;
    auto label = [&] {
      std::string text = "key " + std::to_string(index);
      if (jwk.is_object())
        if (auto kid = jwk.find("kid"); kid != jwk.end() && kid->is_string())
          text += " (kid " + config::quote(kid->get_ref<const std::string&>()) + ")";
      return text;
    };
    // The limit applies to accepted keys, so skipped entries do not use it up. The loop goes on
    // past it to record each further entry as skipped.
    if (set.keys.size() == kMaxJwksKeys) {
      set.skipped.push_back(label() + ": more than " + std::to_string(kMaxJwksKeys) + " keys");
      continue;
    }
    std::string why;
    auto key = readKey(jwk, why);
    if (!key) {
      set.skipped.push_back(label() + ": " + why);
      continue;
    }
    // The first of two keys with the same kid and algorithm wins. Keys without a kid are exempt,
    // so several of them can coexist, as can an RSA and an EC key with the same kid.
    if (!key->kid.empty() && set.find(key->kid, key->algorithm)) {
      set.skipped.push_back(label() + ": a key with this kid came earlier");
      continue;
    }
    set.keys.push_back(std::move(*key));
  }
  return set;
}

// Must stay in step with the algorithms readKey assigns. Allowing another here would let Load
// accept a method for which no key could ever be found.
bool jwksCanSupply(const config::SigningMethod& method) {
  return method == "RS256" || method == "ES256" || method == "EdDSA";
}

// Reads the header before any signature has been checked, so the result may only be used to choose
// a key. A token without a dot, with undecodable base64url or with a kid that is not a string
// gives nullopt; a readable header without a kid gives an empty string.
std::optional<std::string> tokenKeyId(std::string_view token) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string header;
  if (!base64URLDecode(token.substr(0, dot), header)) return std::nullopt;
  ScannedMember kid;
  kid.name = "kid";
  bool hasMembers = false;
  if (!scanMembers(header, std::span<ScannedMember>(&kid, 1), 4, hasMembers)) return std::nullopt;
  if (kid.kind == ScannedMember::Kind::absent) return std::string();
  if (kid.kind != ScannedMember::Kind::string) return std::nullopt;
  return std::move(kid.text);
}

}  // namespace velquor::auth
