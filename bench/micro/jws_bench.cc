// Token verification per signing method, as a request with a Bearer token pays for it.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>

#include "auth/jwks.h"
#include "auth/jws.h"

namespace {

using namespace velquor;
using nlohmann::json;

// Makes its own tokens and times only their verification: keys, claims and signature are prepared
// before each loop. keygen takes ownership of a new key pair, publicHalf derives what the verifier
// gets, and sign produces the token's third segment. A token that fails verification ends the run
// with an error, so the time of a quick refusal never passes for a result.
constexpr char kSecret[] = "a-shared-secret-of-thirty-two-by";
constexpr char kRef[] = "env:BENCH_KEY";

// Takes ownership of key, which EVP_PKEY_free releases with the returned handle. A failed
// generation arrives as null and aborts here, before anything uses it.
auth::PKey keygen(EVP_PKEY* key) {
  if (key == nullptr) std::abort();
  return auth::PKey(key, EVP_PKEY_free);
}

// Writes the public part as PEM and parses it back, so the result carries no private key and has
// gone through the project's own PEM parser.
auth::PKey publicHalf(const auth::PKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, which has no terminating NUL: the length must be passed
  // along, and parsing must come before BIO_free.
  auto parsed = auth::parsePEMPublicKey(std::string_view(data, static_cast<std::size_t>(len)));
  BIO_free(bio);
  return *parsed;
}

// JWS signature bytes: the HMAC for HS256, r||s for ES256, OpenSSL's output otherwise.
std::string sign(std::string_view alg, const auth::PKey& key, std::string_view input) {
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (alg == "HS256") {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The minus one leaves out the literal's terminating NUL, which would otherwise become part of
    // the key and give a different MAC.
    HMAC(EVP_sha256(), kSecret, sizeof kSecret - 1, data, input.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  // Ed25519 does its own hashing and OpenSSL wants a null digest for it; the RSA and EC keys sign
  // over SHA-256.
  EVP_DigestSignInit(ctx, nullptr, alg == "EdDSA" ? nullptr : EVP_sha256(), nullptr, key.get());
  // With a null output this call only reports the largest possible size; the second call signs and
  // sets len to the bytes really written.
  EVP_DigestSign(ctx, nullptr, &len, data, input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size());
  EVP_MD_CTX_free(ctx);
  // A DER-encoded ECDSA signature varies in length and is often shorter than the reported maximum,
  // so the unused tail is cut off.
  sig.resize(len);
  if (alg != "ES256") return sig;
  // d2i_ECDSA_SIG advances the pointer it is given, hence a separate one.
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
  // Both numbers take exactly 32 bytes, padded with zeros on the left: an r of 31 significant
  // bytes gets one leading zero, and s still starts at offset 32.
  std::string rs(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
  ECDSA_SIG_free(parsed);
  return rs;
}

// alg decides which field of the key material is filled. HS256 leaves key empty because sign uses
// kSecret for it; a name not matched by the first three branches gets an Ed25519 key.
void BM_VerifyJWS(benchmark::State& state, const char* alg) {
  std::string_view method(alg);
  auth::PKey key;
  auth::KeyMaterial material;
  if (method == "HS256") {
    material.Bytes = kSecret;
  } else if (method == "RS256") {
    // The function is variadic and reads the RSA size as a size_t, so a plain int literal would
    // have the wrong type.
    key = keygen(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    material.RSAPublic = publicHalf(key);
  } else if (method == "ES256") {
    key = keygen(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    material.ECPublic = publicHalf(key);
  } else {
    key = keygen(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::string raw(auth::kEd25519PublicKeySize, '\0');
    // len goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    material.Ed25519Pub = raw;
  }
  auth::StaticKeyResolver resolver({{kRef, material}});

  // A typical access token, checked the way a strict method checks it.
  const auto now = std::chrono::system_clock::now();
  // The token is valid from one hour before now to one hour after: with now at 10000, exp is 13600
  // and iat is 6400. The loop passes this same now to the verifier, so a long run cannot outlast
  // the token.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3600;
  const json claims = {{"iss", "https://idp.example.com"}, {"sub", "user-1234"}, {"aud", {"api", "web"}},
                       {"exp", exp}, {"iat", exp - 7200}, {"scope", "read write"}};
  // The signature covers exactly this text, the encoded header, a dot and the encoded claims, so
  // it must not change between signing and joining.
  std::string input = auth::base64URLEncode(json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." +
                      auth::base64URLEncode(claims.dump());
  const std::string token = input + "." + auth::base64URLEncode(sign(method, key, input));
  const config::SigningMethod signing(alg);

  for (auto _ : state) {
    auto result = auth::verifyJWS(token, signing, &resolver, true, kRef, "https://idp.example.com", "api", now);
    // SkipWithError only marks the run as failed; the break is what leaves the loop.
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
// The one-pass path a request takes: the same token, its "sub" claim asked for.
void BM_VerifyTokenFacts(benchmark::State& state) {
  // The key is handed over directly, so no resolver lookup is part of this timing.
  const auth::RawKey key = auth::HMACSecret{kSecret};
  const auto now = std::chrono::system_clock::now();
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3600;
  const json claims = {{"iss", "https://idp.example.com"}, {"sub", "user-1234"}, {"aud", {"api", "web"}},
                       {"exp", exp}, {"iat", exp - 7200}, {"scope", "read write"}};
  std::string input = auth::base64URLEncode(json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." +
                      auth::base64URLEncode(claims.dump());
  // An empty key will do, since the HS256 branch of sign never touches it.
  const std::string token = input + "." + auth::base64URLEncode(sign("HS256", {}, input));
  const auth::ClaimChecks checks{true, "https://idp.example.com", "api", now};
  for (auto _ : state) {
    auto facts = auth::verifyTokenFacts(token, "HS256", key, checks, "sub");
    if (!facts) {
      state.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK(BM_VerifyTokenFacts);

// A request's verification with a key from an identity provider against one from a file: the
// same signature check, plus reading the token's kid and finding it among the set's keys
// (ten of them here, the one in use last).
void BM_VerifyByKeySource(benchmark::State& state, const char* alg, bool fromKeySet) {
  const std::string_view method(alg);
  const bool rsa = method == "RS256";
  auth::KeySet set;
  auth::PKey key;
  for (int i = 0; i < 10; ++i) {
    // Each pass replaces key, so after the loop it holds the private half of key-9, the last entry
    // of the set, and that is the one that signs the token.
    key = keygen(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    auth::RawKey raw = rsa ? auth::RawKey(auth::RSAPublicKey{publicHalf(key)}) : auth::RawKey(auth::ECPublicKey{publicHalf(key)});
    set.keys.push_back({"key-" + std::to_string(i), method, std::move(raw)});
  }
  // Taken from the same entry that the kid leads to, so both variants verify with equal keys and
  // differ only in the lookup.
  const auth::RawKey fileKey = set.keys.back().key;
  const auto now = std::chrono::system_clock::now();
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3600;
  const json claims = {{"iss", "https://idp.example.com"}, {"sub", "user-1234"}, {"aud", {"api", "web"}},
                       {"exp", exp}, {"iat", exp - 7200}, {"scope", "read write"}};
  std::string input = auth::base64URLEncode(json{{"alg", alg}, {"typ", "JWT"}, {"kid", "key-9"}}.dump()) + "." +
                      auth::base64URLEncode(claims.dump());
  const std::string token = input + "." + auth::base64URLEncode(sign(method, key, input));
  const auth::ClaimChecks checks{true, "https://idp.example.com", "api", now};
  for (auto _ : state) {
    const auth::RawKey* chosen = &fileKey;
    if (fromKeySet) {
      // Stays inside the loop because reading the kid and searching the set are the very costs
      // being compared.
      auto kid = auth::tokenKeyId(token);
      const auth::Jwk* found = kid ? set.find(*kid, method) : nullptr;
      if (found == nullptr) {
        state.SkipWithError("no key");
        break;
      }
      chosen = &found->key;
    }
    auto facts = auth::verifyTokenFacts(token, method, *chosen, checks, "sub");
    if (!facts) {
      state.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(facts);
  }
}
BENCHMARK_CAPTURE(BM_VerifyByKeySource, RS256_file, "RS256", false);
BENCHMARK_CAPTURE(BM_VerifyByKeySource, RS256_key_set, "RS256", true);
BENCHMARK_CAPTURE(BM_VerifyByKeySource, ES256_file, "ES256", false);
BENCHMARK_CAPTURE(BM_VerifyByKeySource, ES256_key_set, "ES256", true);

BENCHMARK_CAPTURE(BM_VerifyJWS, HS256, "HS256");
BENCHMARK_CAPTURE(BM_VerifyJWS, RS256, "RS256");
BENCHMARK_CAPTURE(BM_VerifyJWS, ES256, "ES256");
BENCHMARK_CAPTURE(BM_VerifyJWS, EdDSA, "EdDSA");

}  // namespace
