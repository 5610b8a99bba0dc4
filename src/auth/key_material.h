// Keys that verify signed tokens: read from an environment variable or from a file in the
// auths folder, parsed once at load time and shared read-only afterwards.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/status.h"
#include "config/finding.h"
#include "config/model.h"

namespace velquor::auth {

inline constexpr config::ProblemKind ErrValidatorMisconfigured{"auths: validator misconfigured"};
inline constexpr config::ProblemKind ErrKeyRefUnresolved{"auths: KeyRef could not be resolved"};

inline constexpr std::size_t kEd25519PublicKeySize = 32;

// An owned OpenSSL key; copies share it.
using PKey = std::shared_ptr<EVP_PKEY>;

// A value, or the finding that prevented it.
template <class T>
using Result = base::Result<T, config::Finding>;

// The key kinds a verifier tells apart. RSA and EC keys are full OpenSSL keys; an Ed25519
// public key is its 32 raw bytes whether it was given raw or as PEM.
struct HMACSecret {
  std::string bytes;
};
struct RSAPublicKey {
  PKey key;
};
struct RSAPrivateKey {
  PKey key;
};
struct ECPublicKey {
  PKey key;
};
struct ECPrivateKey {
  PKey key;
};
struct Ed25519PublicKey {
  std::string bytes;
};
using RawKey = std::variant<HMACSecret, RSAPublicKey, RSAPrivateKey, ECPublicKey, ECPrivateKey, Ed25519PublicKey>;

// Exactly one field is populated in a usable KeyMaterial. The gateway only verifies, so it
// never fills the private keys; they exist for signers built on the same type.
struct KeyMaterial {
  std::optional<std::string> Bytes;  // HMAC secret
  PKey RSAPublic;
  PKey RSAPrivate;
  PKey ECPublic;
  PKey ECPrivate;
  std::optional<std::string> Ed25519Pub;  // 32 raw bytes

  // The populated field, or ErrValidatorMisconfigured when none or several are. Bytes and
  // Ed25519Pub count when present, even if empty.
  Result<RawKey> Raw() const;
};

// Resolves "env:NAME" (the variable's value trimmed of white space) or "file:PATH" (a file in
// config::kAuthsFolder). The prefixes are case-sensitive.
Result<std::string> readKeyRefBytes(std::string_view ref);

// Reads `path` confined to `root`; the content is trimmed of white space.
Result<std::string> readKeyFileInRoot(std::string_view root, std::string_view path);

// The first PEM block in `bytes` (whatever its label), parsed as a PKIX SubjectPublicKeyInfo.
// A PKCS#1 "RSA PUBLIC KEY" block is therefore refused.
Result<PKey> parsePEMPublicKey(std::string_view bytes);

// Loads the key that `method` verifies with from `ref`: the secret itself for HS256/384/512,
// a PEM public key for RS256 (RSA) and ES256 (EC), and for EdDSA a PEM Ed25519 key or the 32
// raw key bytes.
Result<KeyMaterial> loadKeyMaterial(const config::SigningMethod& method, std::string_view ref);

// Material with its key in the form verification takes, worked out once.
struct ResolvedKey {
  explicit ResolvedKey(KeyMaterial m) : material(std::move(m)), raw(material.Raw()) {}
  KeyMaterial material;
  Result<RawKey> raw;
};

class KeySource;

class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  // The identity provider that supplies the keys of a "jwks:" or "oidc:" reference fetched
  // with `caFile`, or nullptr.
  virtual const KeySource* FindSource(std::string_view ref, std::string_view caFile) const {
    (void)ref;
    (void)caFile;
    return nullptr;
  }
  // The material for a key reference, or ErrKeyRefUnresolved.
  virtual Result<KeyMaterial> Resolve(std::string_view ref) const = 0;
  // The same without a copy, or nullptr; it lives as long as the resolver. Requests use it.
  virtual const ResolvedKey* Find(std::string_view ref) const = 0;
};

// Material loaded ahead of time, keyed by reference text. Never changes after construction,
// so lookups need no lock.
class StaticKeyResolver final : public KeyResolver {
 public:
  // A source fetched with a CA bundle, under its reference.
  struct SourceEntry {
    std::string ref;
    std::string caFile;
    std::shared_ptr<const KeySource> source;
  };

  explicit StaticKeyResolver(std::map<std::string, KeyMaterial, std::less<>> keys,
                             std::vector<SourceEntry> sources = {});

  Result<KeyMaterial> Resolve(std::string_view ref) const override;
  const ResolvedKey* Find(std::string_view ref) const override;
  const KeySource* FindSource(std::string_view ref, std::string_view caFile) const override;

 private:
  std::map<std::string, ResolvedKey, std::less<>> keys_;
  std::vector<SourceEntry> sources_;  // a configuration names few
};

}  // namespace velquor::auth
