/*
 * Turns a key reference into a key that can verify tokens, and keeps loaded keys ready for lookup.
 * loadKeyMaterial reads the content behind an "env:" or "file:" reference, lets the signing method
 * choose how to parse it, and fills one field of a KeyMaterial. PEM content passes through
 * firstPEMBlock and then parsePEMPublicKey, which the Ed25519 path shares. StaticKeyResolver wraps
 * each material in a ResolvedKey, which runs Raw() once at construction, so a later lookup does no
 * parsing. Failures travel back as findings, and a lookup with Find returns nullptr instead.
 */
#include "auth/key_material.h"
#include "base/text.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>

#include "config/format.h"
#include "config/read_file_in_root.h"

namespace velquor::auth {
namespace {

constexpr std::string_view kEnvPrefix = "env:";
constexpr std::string_view kFilePrefix = "file:";

base::Failure<config::Finding> refuse(std::string message, const config::ProblemKind* kind = nullptr) {
  return base::failWith(config::Finding(std::move(message), kind));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The reason of the oldest queued OpenSSL error (the root cause), clearing the queue.
std::string takeOpenSSLError() {
  unsigned long code = ERR_get_error();
  // A code without registered text also gives a null reason, which the fallback below covers.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "malformed key";
}

// Decodes the first well-formed PEM block of `text`. A malformed block does not end the
// search: it goes on after that block's BEGIN line.
bool firstPEMBlock(std::string_view text, std::string& der) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  // The search resumes one byte further on, so the BEGIN line that just failed is not found again.
  for (auto pos = text.find(kBegin); pos != std::string_view::npos; pos = text.find(kBegin, pos + 1)) {
    std::string_view rest = text.substr(pos);
    // BIO_new_mem_buf takes its length as an int, so a longer rest cannot be passed on.
    if (rest.size() > INT_MAX) return false;
    // The BIO reads `rest` in place without a copy, so it must not outlive `text`.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())));
    if (!bio) return false;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // A failed attempt leaves errors queued; without this, takeOpenSSLError would later report one
    // of them as the cause of another failure.
    ERR_clear_error();
    if (ok == 1) return true;
  }
  return false;
}

// The 32 public bytes of a PEM Ed25519 key, so PEM and raw keys verify alike.
std::optional<std::string> ed25519FromPEM(std::string_view bytes) {
  // A nullopt is not final: loadKeyMaterial then tries the same content as a raw key.
  auto parsed = parsePEMPublicKey(bytes);
  if (!parsed.ok() || EVP_PKEY_get_base_id(parsed->get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::string raw(kEd25519PublicKeySize, '\0');
  // `len` goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(parsed->get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != raw.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return raw;
}

}  // namespace

Result<RawKey> KeyMaterial::Raw() const {
  int populated = 0;
  RawKey raw;
  // With several fields present, `raw` holds the last one taken, but the count check below keeps
  // it from being returned. Bytes and RSAPublic together give a count of 2 and a refusal.
  auto take = [&](bool present, auto&& key) {
    if (!present) return;
    ++populated;
    raw = std::move(key);
  };
  // The key argument is built before `present` is tested, so an absent optional needs the
  // value_or.
  take(Bytes.has_value(), HMACSecret{Bytes.value_or("")});
  take(RSAPublic != nullptr, RSAPublicKey{RSAPublic});
  take(RSAPrivate != nullptr, RSAPrivateKey{RSAPrivate});
  take(ECPublic != nullptr, ECPublicKey{ECPublic});
  take(ECPrivate != nullptr, ECPrivateKey{ECPrivate});
  take(Ed25519Pub.has_value(), Ed25519PublicKey{Ed25519Pub.value_or("")});
  std::string prefix = std::string(ErrValidatorMisconfigured.text) + ": KeyMaterial has ";
  if (populated == 0) return refuse(prefix + "no populated field", &ErrValidatorMisconfigured);
  if (populated > 1)
    return refuse(prefix + std::to_string(populated) + " populated fields, expected exactly 1",
                        &ErrValidatorMisconfigured);
  return raw;
}

namespace {
// The content behind a reference exactly as stored, not trimmed.
Result<std::string> readKeyRefExact(std::string_view ref) {
  if (ref.starts_with(kEnvPrefix)) {
    std::string name(ref.substr(kEnvPrefix.size()));
    // A name with a NUL byte would otherwise look up a shorter name.
    const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    // A variable that is set but empty is refused like one that is not set.
    if (value == nullptr || *value == '\0') return refuse("env var " + config::quote(name) + " is not set or empty");
    return std::string(value);
  }
  if (ref.starts_with(kFilePrefix)) {
    const auto path = ref.substr(kFilePrefix.size());
    auto file = config::ReadFileInRoot(config::kAuthsFolder, path);
    if (!file) return refuse("failed to read key file " + config::quote(path) + ": " + file.error().message);
    return std::move(*file);
  }
  return refuse("KeyRef " + config::quote(ref) + " must be prefixed with \"env:\" or \"file:\"");
}
}  // namespace

Result<std::string> readKeyRefBytes(std::string_view ref) {
  auto content = readKeyRefExact(ref);
  // Content that is all white space becomes an empty string here, not a failure; loadKeyMaterial
  // makes its own check for that.
  if (content.ok()) *content = std::string(base::trimUnicodeSpace(*content));
  return content;
}

Result<std::string> readKeyFileInRoot(std::string_view root, std::string_view path) {
  auto file = config::ReadFileInRoot(root, path);
  if (!file) return refuse("failed to read key file " + config::quote(path) + ": " + file.error().message);
  return std::string(base::trimUnicodeSpace(*file));
}

Result<PKey> parsePEMPublicKey(std::string_view bytes) {
  std::string der;
  if (!firstPEMBlock(bytes, der)) return refuse("no PEM block found");
  if (der.size() > LONG_MAX) return refuse("failed to parse public key: too large");
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY moves `p` past the bytes it consumed, so `start` is kept to tell whether the whole
  // block was used.
  const unsigned char* p = start;
  // The shared_ptr runs its deleter even on a null result, which EVP_PKEY_free accepts.
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key) return refuse("failed to parse public key: " + takeOpenSSLError());
  if (p != start + der.size()) return refuse("failed to parse public key: trailing data after the key");
  return key;
}

Result<KeyMaterial> loadKeyMaterial(const config::SigningMethod& method, std::string_view ref) {
  auto content = readKeyRefExact(ref);
  if (!content.ok()) return base::failWith(std::move(content.error()));
  // Both forms are kept: text keys use the trimmed one, while a raw Ed25519 key may need its outer
  // bytes untouched.
  const std::string& exact = *content;
  const std::string bytes(base::trimUnicodeSpace(exact));
  if (bytes.empty()) return refuse("KeyRef " + config::quote(ref) + " resolved to empty content");

  KeyMaterial material;
  if (method == "HS256" || method == "HS384" || method == "HS512") {
    // White space around a secret is not part of it: a stored "abc" with a final newline verifies
    // as "abc".
    material.Bytes = bytes;
  } else if (method == "RS256" || method == "ES256") {
    auto parsed = parsePEMPublicKey(bytes);
    if (!parsed.ok()) return base::failWith(std::move(parsed.error()));
    bool rsa = method == "RS256";
    // RSA and EC keys come out of the same parser, so this check is what keeps an EC key from
    // being filed under RS256.
    if (EVP_PKEY_get_base_id(parsed->get()) != (rsa ? EVP_PKEY_RSA : EVP_PKEY_EC))
      return refuse("KeyRef " + config::quote(ref) + ": expected an " + (rsa ? "RSA" : "EC") +
                               " public key for " + method);
    (rsa ? material.RSAPublic : material.ECPublic) = std::move(*parsed);
  } else if (method == "EdDSA") {
    // PEM is tried first. A PEM key of another type also gives nullopt, and its text is then
    // refused below because it is longer than 32 bytes.
    if (auto pem = ed25519FromPEM(bytes)) {
      material.Ed25519Pub = std::move(*pem);
    } else {
      // Not a PEM Ed25519 key: the content is the raw key itself (no hex or base64). Exactly
      // 32 bytes as stored are the key even when its first or last byte reads as white
      // space; otherwise white space around it (a final newline) is dropped.
      std::string_view raw = exact.size() == kEd25519PublicKeySize ? std::string_view(exact) : std::string_view(bytes);
      // A key file with a final newline has 33 bytes and trims to 32. If the key itself also
      // begins with 0x20, the trim leaves at most 31 and the file is refused.
      if (raw.size() != kEd25519PublicKeySize)
        return refuse("KeyRef " + config::quote(ref) + ": expected a " +
                                 std::to_string(kEd25519PublicKeySize) + "-byte Ed25519 public key");
      material.Ed25519Pub = std::string(raw);
    }
  } else {
    return refuse(std::string(config::ErrUnsupportedSigningMethod.text) + ": " + config::quote(method),
                             &config::ErrUnsupportedSigningMethod);
  }
  return material;
}

StaticKeyResolver::StaticKeyResolver(std::map<std::string, KeyMaterial, std::less<>> keys,
                                     std::vector<SourceEntry> sources)
    : sources_(std::move(sources)) {
  // A material whose Raw() fails is stored all the same, with the failure in `raw`, so a caller of
  // Find must check `raw` before using it.
  for (auto& [ref, material] : keys) keys_.emplace(ref, ResolvedKey(std::move(material)));
}

// The same reference may be listed with different CA files, so both must match. The pointer is
// borrowed from `sources_` and lasts as long as the resolver holds the entry.
const KeySource* StaticKeyResolver::FindSource(std::string_view ref, std::string_view caFile) const {
  for (const auto& entry : sources_)
    if (entry.ref == ref && entry.caFile == caFile) return entry.source.get();
  return nullptr;
}

Result<KeyMaterial> StaticKeyResolver::Resolve(std::string_view ref) const {
  // This copies the material, but its OpenSSL keys stay shared.
  if (const ResolvedKey* key = Find(ref)) return key->material;
  return refuse(std::string(ErrKeyRefUnresolved.text) + ": " + config::quote(ref), &ErrKeyRefUnresolved);
}

const ResolvedKey* StaticKeyResolver::Find(std::string_view ref) const {
  // The transparent comparator allows a lookup by string_view without building a string.
  auto it = keys_.find(ref);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace velquor::auth
