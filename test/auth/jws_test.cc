/*
 * Supplies the token minting helpers shared with the other auth tests, then checks signature
 * verification, claim checks, key material rules, claim formatting and base64url. A token starts
 * in mint, which turns claims into text; mintRaw encodes header and payload and has sign produce
 * the signature. Most tests pass the result to verify, which puts one KeyMaterial behind a
 * resolver and calls verifyJWS with a fixed time. Key pairs are generated once per suite, and just
 * their public halves go into the material. Expected errors are mostly compared as whole messages,
 * so a change of wording has to be made here too.
 */
#include "auth/jws.h"

#include "testing/tokens.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdlib>

namespace velquor::auth {

// Token minting, shared with the other auth tests (tokens.h).
namespace tokens {

using nlohmann::json;

// The extra argument depends on the type: EC takes a curve name, RSA a size in bits, and Ed25519
// nothing. A null curve therefore goes with the last two.
PKey generateKey(const char* type, const char* curve) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal would
  // be passed with the wrong type.
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                  : std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::size_t{2048})
                                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  // Ends the whole test program, as the tests cannot do anything useful without their keys.
  if (key == nullptr) std::abort();
  // PKey takes the raw key over together with its deleter, so callers do not free it.
  return PKey(key, EVP_PKEY_free);
}

std::string publicPEM(const PKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied into pem before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

// The public half only, as the gateway loads it.
PKey publicKey(const PKey& key) { return *parsePEMPublicKey(publicPEM(key)); }

// The signature OpenSSL makes: DER for ECDSA.
std::string signWithKey(const PKey& key, std::string_view input) {
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  bool ed = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  // Ed25519 does its own hashing and OpenSSL wants a null digest for it. RS256 and ES256 both use
  // SHA-256.
  EVP_DigestSignInit(ctx, nullptr, ed ? nullptr : EVP_sha256(), nullptr, key.get());
  // The first call has no buffer and just asks for the maximum length; the second one signs and
  // stores the real length. A DER signature can be shorter than the maximum, hence the resize at
  // the end.
  EVP_DigestSign(ctx, nullptr, &len, data, input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// An alg that starts with HS takes the HMAC path. Otherwise the key's type decides, not the alg
// text, which lets a test mint a token that says ES256 with a P-384 key.
std::string sign(const Signer& signer, std::string_view input) {
  if (signer.alg.starts_with("HS")) {
    // An HS name other than HS256 and HS384 falls through to SHA-512.
    const EVP_MD* md = signer.alg == "HS256" ? EVP_sha256() : signer.alg == "HS384" ? EVP_sha384() : EVP_sha512();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, signer.secret.data(), static_cast<int>(signer.secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
  }
  std::string sig = signWithKey(signer.key, input);
  // RSA and Ed25519 signatures already have the form a JWS carries, so they need no conversion.
  if (EVP_PKEY_get_base_id(signer.key.get()) != EVP_PKEY_EC) return sig;

  // JWS wants r||s, each padded to the curve's size, instead of DER.
  const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
  // d2i_ECDSA_SIG moves the pointer it is given past the bytes it has read, hence the separate der
  // variable. The parsed object belongs to this function and is freed below.
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
  // Bits to bytes, rounded up: P-256 gives (256 + 7) / 8 = 32 and a signature of 64 bytes, P-384
  // gives 48 and 96.
  int part = (EVP_PKEY_get_bits(signer.key.get()) + 7) / 8;
  std::string rs(2 * static_cast<std::size_t>(part), '\0');
  auto* out = reinterpret_cast<unsigned char*>(rs.data());
  // A number that needs fewer bytes gets zeros in front, so s starts at offset part whatever the
  // size of r.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), out, part);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), out + part, part);
  ECDSA_SIG_free(parsed);
  return rs;
}

// header.payload.signature; the header defaults to {"alg": <signer's alg>, "typ": "JWT"}.
std::string mintRaw(const Signer& signer, std::string_view payload, const json& header) {
  // The payload goes in as given, valid JSON or not, and the header is not compared with
  // signer.alg, so a test can sign malformed or contradictory tokens.
  std::string input = base64URLEncode(header.is_null() ? json{{"alg", signer.alg}, {"typ", "JWT"}}.dump()
                                                       : header.dump()) +
                      "." + base64URLEncode(payload);
  // The signature covers the encoded text with its dot, not the JSON behind it.
  return input + "." + base64URLEncode(sign(signer, input));
}

// A json object holds one value per name, so a test that needs repeated claims or broken JSON has
// to call mintRaw with text.
std::string mint(const Signer& signer, const json& claims, const json& header) {
  return mintRaw(signer, claims.dump(), header);
}

}  // namespace tokens

namespace {

using nlohmann::json;
using tokens::mint;
using tokens::mintRaw;
using tokens::Signer;
using Clock = std::chrono::system_clock;

// A fixed "now", on a whole second, so time claims are exact.
constexpr std::int64_t kNow = 1'700'000'000;
const Clock::time_point kNowPoint{std::chrono::seconds(kNow)};

constexpr char kSecret[] = "a-shared-secret-of-thirty-two-by";

// Fills one field and leaves the others unset, as material with two populated fields is refused as
// misconfigured.
KeyMaterial hmacMaterial(std::string secret) {
  KeyMaterial m;
  m.Bytes = std::move(secret);
  return m;
}
// publicKey goes through PEM, so the private half of the test key does not get into the material.
KeyMaterial rsaMaterial(const PKey& key) {
  KeyMaterial m;
  m.RSAPublic = tokens::publicKey(key);
  return m;
}
KeyMaterial ecMaterial(const PKey& key) {
  KeyMaterial m;
  m.ECPublic = tokens::publicKey(key);
  return m;
}
KeyMaterial edMaterial(const PKey& key) {
  KeyMaterial m;
  // Ed25519 keys are kept as raw bytes, not as a PKey. The string needs its full size before
  // OpenSSL writes into it.
  m.Ed25519Pub = std::string(kEd25519PublicKeySize, '\0');
  std::size_t len = kEd25519PublicKeySize;
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(m.Ed25519Pub->data()), &len);
  return m;
}

// Verifies `token` for `method` with `material` stored under "ref".
Result<json> verify(std::string_view token, const std::string& method, const KeyMaterial& material,
                    bool refuseOnExpired = true, std::string_view issuer = "", std::string_view audience = "") {
  StaticKeyResolver resolver({{"ref", material}});
  // kNowPoint takes the place of the real clock, so rows about exp and nbf give the same answer on
  // any day.
  return verifyJWS(token, method, &resolver, refuseOnExpired, "ref", issuer, audience, kNowPoint);
}

class JwsTest : public ::testing::Test {
 protected:
  // RSA, P-256 and Ed25519 each have a second pair whose tokens must fail against the first. ec384
  // has the right key type for ES256 but the wrong curve.
  static inline PKey rsa, rsaOther, ec, ecOther, ec384, ed, edOther;

  static void SetUpTestSuite() {
    rsa = tokens::generateKey("RSA", nullptr);
    rsaOther = tokens::generateKey("RSA", nullptr);
    ec = tokens::generateKey("EC", "P-256");
    ecOther = tokens::generateKey("EC", "P-256");
    ec384 = tokens::generateKey("EC", "P-384");
    ed = tokens::generateKey("ED25519", nullptr);
    edOther = tokens::generateKey("ED25519", nullptr);
  }
};

// A round trip: what mint signs, verify must hand back as equal claims, the array included.
TEST_F(JwsTest, AcceptsEachMethodWithItsKey) {
  // exp lies a minute after the fixed time, because verify refuses expired tokens unless told
  // otherwise.
  const json claims = {{"sub", "u1"}, {"exp", kNow + 60}, {"scope", {"read", "write"}}};
  struct Case {
    Signer signer;
    KeyMaterial material;
    json header;  // null: the default header
  };
  const Case cases[] = {
      {{"HS256", kSecret, nullptr}, hmacMaterial(kSecret), nullptr},
      {{"HS384", kSecret, nullptr}, hmacMaterial(kSecret), nullptr},
      {{"HS512", kSecret, nullptr}, hmacMaterial(kSecret), nullptr},
      {{"RS256", "", rsa}, rsaMaterial(rsa), nullptr},
      {{"ES256", "", ec}, ecMaterial(ec), nullptr},
      {{"EdDSA", "", ed}, edMaterial(ed), nullptr},
      // The key comes from the method, never from the header's "kid".
      {{"RS256", "", rsa}, rsaMaterial(rsa), {{"alg", "RS256"}, {"kid", "some-other-key"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer.alg + " " + c.header.dump());
    auto got = verify(mint(c.signer, claims, c.header), c.signer.alg, c.material);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, claims);
  }
}

TEST_F(JwsTest, OnePassVerificationAgreesWithTheFullOne) {
  // The one-pass path may decline any token (the full verification then decides), but what
  // it accepts, the full verification accepts too, with the same claim text.
  const Signer hs256{"HS256", kSecret, nullptr};
  // Given to both verifiers directly, without a resolver, so the comparison is about parsing and
  // checking alone.
  const RawKey key = HMACSecret{kSecret};
  // Takes header and payload as text, because a json object could hold neither repeated names nor
  // broken syntax. The signature is right for each token, so the content decides the outcome.
  auto token = [&](std::string_view header, std::string_view payload) {
    const std::string input = base64URLEncode(header) + "." + base64URLEncode(payload);
    return input + "." + base64URLEncode(tokens::sign(hs256, input));
  };
  const std::string soon = std::to_string(kNow + 60), past = std::to_string(kNow - 1);
  // Deep nesting, where two parsers can easily disagree: 33 arrays around a 1, and 34 arrays with
  // nothing inside. Each assignment below still reads the old brackets on its right-hand side.
  std::string deep33(33, '['), deep34(34, '[');
  deep33 = R"({"sub":"u","x":)" + deep33 + "1" + std::string(33, ']') + "}";
  deep34 = R"({"sub":"u","x":)" + deep34 + std::string(34, ']') + "}";
  const std::string standard = R"({"alg":"HS256","typ":"JWT"})";
  // Mixes common tokens with ones that parsers may read differently: repeated names, null or
  // non-string claims, trailing text, and arrays where an object belongs.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {standard, R"({"sub":"u1","exp":)" + soon + "}"},
      {standard, R"({"sub":12345678,"iss":"idp","aud":"api"})"},
      {standard, R"({"sub":0.00001,"iss":"idp","aud":["web","api"]})"},
      {standard, R"({"sub":true,"aud":["web",1,"api"]})"},
      {standard, R"({"sub":null,"aud":["web",["api"]]})"},
      {standard, R"({"sub":["a","b"],"iss":7})"},
      {standard, R"({"sub":{"b":1,"a":[true,null]}})"},
      {standard, R"({"sub":"a","sub":"b","iss":"other","iss":"idp"})"},
      {standard, R"({"exp":1,"exp":)" + soon + "}"},
      {standard, R"({"exp":)" + soon + R"(,"exp":1})"},
      {standard, R"({"exp":)" + past + "}"},
      {standard, R"({"exp":"soon","sub":"u"})"},
      {standard, R"({"nbf":)" + soon + "}"},
      {standard, R"({"nbf":)" + past + R"(,"aud":"api","iss":"idp"})"},
      {standard, R"({"aud":{"api":1},"iss":"idp"})"},
      {standard, "{}"},
      {standard, "[]"},
      {standard, R"("text")"},
      {standard, "{"},
      {standard, R"({"a":1} x)"},
      {standard, deep33},
      {standard, deep34},
      {R"({"alg":"none","alg":"HS256"})", R"({"sub":"u"})"},
      {R"({"alg":"HS256","alg":"none"})", R"({"sub":"u"})"},
      {R"({"alg":"HS256","crit":["exp"]})", R"({"sub":"u"})"},
      {R"({"alg":"HS256","crit":null})", R"({"sub":"u"})"},
      {R"({"alg":["HS256"]})", R"({"sub":"u"})"},
      {R"(["HS256"])", R"({"sub":"u"})"},
  };
  int accepted = 0;
  for (const auto& [header, payload] : tokens) {
    const std::string t = token(header, payload);
    // Each token runs under 2 x 2 x 2 x 5 = 40 settings: time checks on or off, issuer and
    // audience asked for or not, and five choices of the claim to return.
    for (bool enabled : {true, false}) {
      for (std::string_view issuer : {"", "idp"}) {
        for (std::string_view audience : {"", "api"}) {
          for (std::string_view claim : {"", "sub", "iss", "exp", "aud"}) {
            SCOPED_TRACE(header + " " + payload + " " + std::to_string(enabled) + " " + std::string(issuer) + " " +
                         std::string(audience) + " " + std::string(claim));
            const ClaimChecks checks{enabled, issuer, audience, kNowPoint};
            auto fast = verifyTokenFacts(t, "HS256", key, checks, claim);
            auto full = parseAndVerifyJWS(t, "HS256", key, checks);
            // With enabled false, issuer and audience are checked separately here, because the
            // one-pass path has to honour them in that case too.
            bool fullAccepts = full.ok() && (enabled || validateIssuerAudience(*full, issuer, audience).ok());
            if (!fast) continue;
            ++accepted;
            ASSERT_TRUE(fullAccepts);
            EXPECT_EQ(fast->hasClaims, !full->empty());
            const auto all = stringifyClaims(*full);
            // The returned claim must read as stringifyClaims writes it, so a sub of 12345678
            // comes back as 1.2345678e+07. An empty name, or one the token lacks, gives no claim.
            if (claim.empty() || !all.contains(std::string(claim))) EXPECT_FALSE(fast->claim);
            else EXPECT_EQ(fast->claim, all.at(std::string(claim)));
          }
        }
      }
    }
  }
  // Without this the test would also pass if the one-pass path declined every token, as nothing
  // would then be compared.
  EXPECT_GT(accepted, 100);  // the one-pass path takes the common tokens
}

TEST_F(JwsTest, HmacKeysNeverMixAcrossTokens) {
  // Verification keeps keyed HMAC contexts per thread. Secrets that share a prefix, the same
  // secret under another digest, and more secrets than are kept, in turn: every token
  // verifies with its own secret and with no other.
  const json claims = {{"sub", "u1"}};
  std::vector<std::pair<std::string, std::string>> keys;  // alg, secret
  // These twelve and the three below make 15 pairs. secret-1 is a prefix of secret-10, secret-11
  // and secret-1x, so a lookup that compared prefixes would pick the wrong context.
  for (int i = 0; i < 12; ++i) keys.push_back({"HS256", "secret-" + std::to_string(i)});
  keys.push_back({"HS256", "secret-1x"});
  keys.push_back({"HS384", "secret-1"});
  keys.push_back({"HS512", "secret-1"});
  // The first round meets each pair for the first time; the later ones meet contexts that may have
  // been kept or replaced since.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& [alg, secret] = keys[i];
      const std::string token = mint({alg, secret, nullptr}, claims, nullptr);
      EXPECT_TRUE(verify(token, alg, hmacMaterial(secret)).ok()) << alg << " " << secret;
      // The wrong secret is the next pair's, wrapping round at the end. HS384 and HS512 stand side
      // by side with the same secret-1, so there secret-0 steps in; otherwise the "wrong" secret
      // would be the right one.
      const std::string& other = keys[(i + 1) % keys.size()].second == secret ? "secret-0" : keys[(i + 1) % keys.size()].second;
      EXPECT_FALSE(verify(token, alg, hmacMaterial(other)).ok()) << alg << " " << secret << " vs " << other;
    }
  }
}

// Each row must fail as ErrTokenInvalid and with its exact message, which shows that it was
// stopped by the check it is meant for and not by another.
TEST_F(JwsTest, RefusesForgedAndMalformedTokens) {
  const json claims = {{"sub", "u1"}};
  const Signer hs256{"HS256", kSecret, nullptr};
  const std::string good = mint(hs256, claims, nullptr);
  // Pieces of a valid token. Joining head and sig around another payload shows that the signature
  // covers the payload.
  const std::string head = good.substr(0, good.find('.'));
  const std::string sig = good.substr(good.rfind('.') + 1);
  const std::string rsaPEM = tokens::publicPEM(rsa);
  auto b64 = [](std::string_view s) { return base64URLEncode(s); };
  // Signs whatever text it gets with the right secret, so a refusal must come from the payload and
  // not from the signature.
  auto withPayload = [&](std::string_view payload) { return mintRaw(hs256, payload, nullptr); };
  auto withHeader = [&](const json& header) { return mint(hs256, claims, header); };
  // Put together by hand, because sign would turn the DER signature into r||s before the DER row
  // could use it.
  const std::string esInput = b64(R"({"alg":"ES256"})") + "." + b64(claims.dump());

  struct Case {
    std::string name, token, method;
    KeyMaterial material;
    std::string message;  // the whole message
  };
  const std::string invalid = "auths: token failed validation: ";
  // The rows with the public PEM show why the method decides the algorithm. That PEM text could
  // serve as an HMAC secret, so a token's own alg must not choose how its signature is checked.
  const Case cases[] = {
      {"wrong secret", mint({"HS256", "another-secret", nullptr}, claims, nullptr), "HS256", hmacMaterial(kSecret),
       invalid + "signature is invalid"},
      {"wrong RSA key", mint({"RS256", "", rsaOther}, claims, nullptr), "RS256", rsaMaterial(rsa),
       invalid + "signature is invalid"},
      {"wrong EC key", mint({"ES256", "", ecOther}, claims, nullptr), "ES256", ecMaterial(ec),
       invalid + "signature is invalid"},
      {"wrong Ed25519 key", mint({"EdDSA", "", edOther}, claims, nullptr), "EdDSA", edMaterial(ed),
       invalid + "signature is invalid"},
      {"HS512 token, HS256 method", mint({"HS512", kSecret, nullptr}, claims, nullptr), "HS256",
       hmacMaterial(kSecret), invalid + R"(signing method "HS512" is not accepted, expected "HS256")"},
      {"alg none", b64(R"({"alg":"none"})") + "." + b64(claims.dump()) + ".", "HS256", hmacMaterial(kSecret),
       invalid + R"(signing method "none" is not accepted, expected "HS256")"},
      {"RS256 token on an HS256 method keyed with the public PEM", mint({"RS256", "", rsa}, claims, nullptr), "HS256",
       hmacMaterial(rsaPEM), invalid + R"(signing method "RS256" is not accepted, expected "HS256")"},
      {"HS256 token MACed with the public PEM on an RS256 method", mint({"HS256", rsaPEM, nullptr}, claims, nullptr),
       "RS256", rsaMaterial(rsa), invalid + R"(signing method "HS256" is not accepted, expected "RS256")"},
      {"ES256 token on a P-384 key", mint({"ES256", "", ec384}, claims, nullptr), "ES256", ecMaterial(ec384),
       invalid + "ES256 requires a P-256 key"},
      {"ES256 signature in DER", esInput + "." + b64(tokens::signWithKey(ec, esInput)), "ES256", ecMaterial(ec),
       invalid + "ES256 signature must be 64 bytes (r||s)"},
      {"tampered payload", head + "." + b64(R"({"sub":"admin"})") + "." + sig, "HS256", hmacMaterial(kSecret),
       invalid + "signature is invalid"},
      {"padded signature", good + "=", "HS256", hmacMaterial(kSecret),
       invalid + "token is malformed: signature is not unpadded base64url"},
      {"standard base64 alphabet", head + "+/." + good.substr(head.size() + 1), "HS256", hmacMaterial(kSecret),
       invalid + "token is malformed: header is not unpadded base64url"},
      {"four segments", good + ".x", "HS256", hmacMaterial(kSecret),
       invalid + "token is malformed: expected three dot-separated segments"},
      {"two segments", good.substr(0, good.rfind('.')), "HS256", hmacMaterial(kSecret),
       invalid + "token is malformed: expected three dot-separated segments"},
      {"header not an object", withHeader(json::array({"HS256"})), "HS256", hmacMaterial(kSecret),
       invalid + "token is malformed: header is not a JSON object"},
      {"alg not a string", withHeader({{"alg", 256}}), "HS256", hmacMaterial(kSecret),
       invalid + "token header has no \"alg\" string"},
      {"critical extension", withHeader({{"alg", "HS256"}, {"crit", {"exp"}}, {"exp", 1}}), "HS256",
       hmacMaterial(kSecret), invalid + "token header names critical extensions (\"crit\"), none are supported"},
      {"payload an array", withPayload("[1]"), "HS256", hmacMaterial(kSecret),
       invalid + "token is malformed: payload is not a JSON object"},
      {"payload with trailing data", withPayload(R"({"sub":"u1"} {})"), "HS256", hmacMaterial(kSecret),
       invalid + "token is malformed: payload is not a JSON object"},
      {"empty HMAC secret", withPayload("{}"), "HS256", hmacMaterial(""),
       invalid + "HMAC secret is empty or too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify(c.token, c.method, c.material);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_TRUE(got.error().Is(ErrTokenInvalid));
  }
}

// Each row is verified twice. With refuse-on-expired the row says what happens; without it the
// token is accepted and its claims come back unchanged, even when exp is a string.
TEST_F(JwsTest, TimeClaimsOnlyWhenRefusingExpired) {
  const Signer hs256{"HS256", kSecret, nullptr};
  struct Case {
    std::string name;
    json claims;
    const config::ProblemKind* refusedAs;  // with refuse-on-expired; nullptr: accepted
    std::string detail;
  };
  // exp equal to now is already expired, while nbf equal to now is valid. Fractions count: kNow +
  // 0.5 is still ahead. A token that is both expired and not yet valid is reported as expired.
  const Case cases[] = {
      {"exp one second ago", {{"exp", kNow - 1}}, &ErrTokenExpired, "token is expired"},
      {"exp now", {{"exp", kNow}}, &ErrTokenExpired, "token is expired"},
      {"exp half a second ahead", {{"exp", kNow + 0.5}}, nullptr, ""},
      {"exp a string", {{"exp", std::to_string(kNow + 60)}}, &ErrTokenInvalid, "\"exp\" claim must be a number"},
      {"nbf one second ahead", {{"nbf", kNow + 1}}, &ErrTokenInvalid, "token is not valid yet"},
      {"nbf now, no exp", {{"nbf", kNow}}, nullptr, ""},
      {"expired and not yet valid", {{"exp", kNow - 1}, {"nbf", kNow + 1}}, &ErrTokenExpired, "token is expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = mint(hs256, c.claims, nullptr);
    auto strict = verify(token, "HS256", hmacMaterial(kSecret), true);
    if (c.refusedAs == nullptr) {
      EXPECT_TRUE(strict.ok()) << strict.error().message;
    } else {
      ASSERT_FALSE(strict.ok());
      EXPECT_TRUE(strict.error().Is(*c.refusedAs));
      // The kind's own text opens the message, as in "auths: token expired: token is expired".
      EXPECT_EQ(strict.error().message, std::string(c.refusedAs->text) + ": " + c.detail);
    }
    auto lenient = verify(token, "HS256", hmacMaterial(kSecret), false);
    EXPECT_TRUE(lenient.ok()) << lenient.error().message;
    EXPECT_EQ(*lenient, c.claims);
  }
}

// Issuer and audience are checked whether or not expired tokens are refused, so each row runs with
// both settings. An empty expectation turns its check off.
TEST_F(JwsTest, IssuerAndAudienceHoldEitherWay) {
  const Signer hs256{"HS256", kSecret, nullptr};
  struct Case {
    json claims;
    std::string issuer, audience, detail;  // detail empty: accepted
  };
  // One matching element of an aud array is enough, but a non-string in the array spoils it:
  // ["api", 1] is refused although "api" is there. A single string is shown as a list of one, and
  // an absent aud as [].
  const Case cases[] = {
      {{{"iss", "idp"}, {"aud", "api"}}, "idp", "api", ""},
      {{{"aud", {"web", "api", "cli"}}}, "", "api", ""},
      {{{"iss", "other"}}, "", "", ""},  // nothing asked, nothing checked
      {{{"iss", "other"}}, "idp", "", R"(issuer mismatch: expected "idp", got "other")"},
      {{{"iss", 7}}, "idp", "", R"(issuer mismatch: expected "idp", got "")"},
      {{{"sub", "u1"}}, "idp", "", R"(issuer mismatch: expected "idp", got "")"},
      {{{"aud", {"web", "cli"}}}, "", "api", R"(audience mismatch: expected "api", got [web cli])"},
      {{{"aud", "web"}}, "", "api", R"(audience mismatch: expected "api", got [web])"},
      {{{"sub", "u1"}}, "", "api", R"(audience mismatch: expected "api", got [])"},
      {{{"aud", 42}}, "", "api",
       R"(audience claim missing/invalid: "aud" must be a string or an array of strings)"},
      {{{"aud", {"api", 1}}}, "", "api",
       R"(audience claim missing/invalid: "aud" must be a string or an array of strings)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims.dump() + " iss=" + c.issuer + " aud=" + c.audience);
    // Called on the bare claims first, so a wrong detail shows up without signing and parsing
    // around it. Accepted rows expect an empty message.
    auto direct = validateIssuerAudience(c.claims, c.issuer, c.audience);
    EXPECT_EQ(direct.error().message, c.detail);
    std::string token = mint(hs256, c.claims, nullptr);
    for (bool refuseOnExpired : {true, false}) {
      auto got = verify(token, "HS256", hmacMaterial(kSecret), refuseOnExpired, c.issuer, c.audience);
      if (c.detail.empty()) {
        EXPECT_TRUE(got.ok()) << got.error().message;
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, "auths: token failed validation: " + c.detail);
      EXPECT_TRUE(got.error().Is(ErrTokenInvalid));
    }
  }
}

// Calls verifyJWS directly, because the verify helper always supplies a resolver and a reference
// that resolves.
TEST_F(JwsTest, ResolverAndKeyMaterialProblems) {
  const std::string token = mint({"HS256", kSecret, nullptr}, {{"sub", "u1"}}, nullptr);
  StaticKeyResolver resolver({{"ref", hmacMaterial(kSecret)}});

  auto none = verifyJWS(token, "HS256", nullptr, true, "ref", "", "", kNowPoint);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "auths: no KeyResolver configured");
  EXPECT_TRUE(none.error().Is(ErrNoKeyResolver));

  // A reference the resolver does not know counts as an invalid token, with the resolver's text
  // inside the message. Having no resolver at all has a kind of its own.
  auto unknown = verifyJWS(token, "HS256", &resolver, true, "env:OTHER", "", "", kNowPoint);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message,
            R"(auths: token failed validation: resolving key: auths: KeyRef could not be resolved: "env:OTHER")");
  EXPECT_TRUE(unknown.error().Is(ErrTokenInvalid));

  // The material's problems come back unchanged.
  auto mismatch = verifyJWS(token, "RS256", &resolver, true, "ref", "", "", kNowPoint);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message, "auths: validator misconfigured: RS256 requires KeyMaterial.RSAPublic");
  EXPECT_TRUE(mismatch.error().Is(ErrValidatorMisconfigured));
}

TEST_F(JwsTest, KeyMaterialMustMatchTheMethod) {
  // Holds the RSA key that RS256 needs and is still refused, because Bytes is populated as well
  // and exactly one field may be.
  KeyMaterial both = hmacMaterial(kSecret);
  both.RSAPublic = tokens::publicKey(rsa);
  struct Case {
    std::string method;
    KeyMaterial material;
    std::string message;
    const config::ProblemKind* kind;
  };
  const std::string misconfigured = "auths: validator misconfigured: ";
  const Case cases[] = {
      {"HS384", rsaMaterial(rsa), misconfigured + "HS384 requires KeyMaterial.Bytes", &ErrValidatorMisconfigured},
      {"RS256", hmacMaterial(kSecret), misconfigured + "RS256 requires KeyMaterial.RSAPublic",
       &ErrValidatorMisconfigured},
      {"ES256", rsaMaterial(rsa), misconfigured + "ES256 requires KeyMaterial.ECPublic", &ErrValidatorMisconfigured},
      {"EdDSA", ecMaterial(ec), misconfigured + "EdDSA requires KeyMaterial.Ed25519Pub", &ErrValidatorMisconfigured},
      {"RS256", both, misconfigured + "KeyMaterial has 2 populated fields, expected exactly 1",
       &ErrValidatorMisconfigured},
      {"PS256", rsaMaterial(rsa), R"(auths: unsupported SigningMethod: "PS256")", &config::ErrUnsupportedSigningMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.message);
    auto got = keyMaterialForSigningMethod(c.method, c.material);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_TRUE(got.error().Is(*c.kind));
  }
  auto ok = keyMaterialForSigningMethod("EdDSA", edMaterial(ed));
  ASSERT_TRUE(ok.ok());
  // The result is a variant, and the alternative it holds tells which kind of key the method will
  // use.
  EXPECT_TRUE(std::holds_alternative<Ed25519PublicKey>(*ok));
}

// Needs mintRaw, as the claims must reach the token with sub written twice.
TEST_F(JwsTest, RepeatedClaimKeepsTheLastValue) {
  auto got = verify(mintRaw({"HS256", kSecret, nullptr}, R"({"sub":"first","sub":"last"})", nullptr), "HS256",
                    hmacMaterial(kSecret));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, json({{"sub", "last"}}));
}

// nested(31) puts 31 arrays inside the claims object and is accepted. 5000 is refused despite a
// correct signature, so parsing depth is bounded for signed tokens too. The exact limit lies in
// between and is not fixed here.
TEST_F(JwsTest, DeeplyNestedClaimsAreRefusedEvenWhenSigned) {
  auto nested = [](int depth) {
    // A depth of 2 gives "deep":[[]], with the claims object itself as one more level.
    return R"({"sub":"u1","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(verify(mintRaw({"HS256", kSecret, nullptr}, nested(31), nullptr), "HS256", hmacMaterial(kSecret)).ok());
  auto got = verify(mintRaw({"HS256", kSecret, nullptr}, nested(5000), nullptr), "HS256", hmacMaterial(kSecret));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrTokenInvalid)) << got.error().message;
}

// Strings stay bare at the top level and inside lists, null becomes <nil>, and an object is
// written as map[...] with its names sorted, so "z" given before "a" comes out after it.
TEST(StringifyClaims, FormatsEveryJsonKind) {
  const json claims = json::parse(R"({
    "sub": "u1", "n": 3, "ok": true, "no": false, "none": null,
    "int6": 123456, "int7": 1234567, "id": 12345678, "iat": 1700000000, "big": 1e21,
    "half": 0.5, "tiny": 0.00001, "small": 0.0001, "neg": -2.5, "huge": 18446744073709551615,
    "list": ["a", 1, [true, null]], "empty": [],
    "obj": {"z": 1, "a": {"k": "v"}, "m": []}, "eobj": {}
  })");
  // Integers are formatted like floating-point numbers: 123456 stays plain but 1234567 becomes
  // 1.234567e+06, and the largest 64-bit value is rounded. At the small end 0.0001 stays plain
  // while 0.00001 becomes 1e-05.
  const std::map<std::string, std::string> want = {
      {"sub", "u1"}, {"n", "3"}, {"ok", "true"}, {"no", "false"}, {"none", "<nil>"},
      {"int6", "123456"}, {"int7", "1.234567e+06"}, {"id", "1.2345678e+07"}, {"iat", "1.7e+09"},
      {"big", "1e+21"}, {"half", "0.5"}, {"tiny", "1e-05"}, {"small", "0.0001"}, {"neg", "-2.5"},
      {"huge", "1.8446744073709552e+19"}, {"list", "[a 1 [true <nil>]]"}, {"empty", "[]"},
      {"obj", "map[a:map[k:v] m:[] z:1]"}, {"eobj", "map[]"},
  };
  EXPECT_EQ(stringifyClaims(claims), want);
  // A null value gives an empty map, not an error.
  EXPECT_TRUE(stringifyClaims(json()).empty());
}

// A byte string has exactly one accepted text. "YQ" and "YR" share the eight bits that make "a",
// but the four spare bits of "YR" are not zero, so it is refused. A lone "Y" has six bits, too few
// for a byte.
TEST(Base64URL, RefusesEverythingButTheCanonicalUnpaddedForm) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},          {"YQ", true, "a"},     {"YWI", true, "ab"}, {"YWJj", true, "abc"},
      {"-_8", true, "\xfb\xff"}, {"YQ==", false, ""}, {"YR", false, ""},   {"Y", false, ""},
      {"+/8", false, ""},      {"YW J", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(base64URLDecode(c.text, out), c.ok);
    // After a refusal the content of out is not looked at, so nothing may be relied on there.
    if (!c.ok) continue;
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(base64URLEncode(c.bytes), c.text);
  }
  // Every length, whole groups of four and the tails, and a stray character anywhere.
  std::string bytes;
  // bytes starts empty and grows by one per round, so lengths 0 to 40 run through the three
  // possible remainders modulo 3 many times.
  for (int n = 0; n <= 40; ++n) {
    const std::string text = base64URLEncode(bytes);
    std::string out;
    EXPECT_TRUE(base64URLDecode(text, out)) << n;
    EXPECT_EQ(out, bytes) << n;
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string bad = text;
      // '=' is outside the alphabet, and is refused even in the last place, where padded base64
      // would allow it.
      bad[at] = '=';
      EXPECT_FALSE(base64URLDecode(bad, out)) << n << " " << at;
    }
    // Gives varied bytes, starting with 11, 48 and 85. From n = 7 the value passes 255 and the
    // cast keeps the low eight bits, so 270 becomes 14.
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace velquor::auth
