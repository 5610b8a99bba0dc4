// Key sets from identity providers: which keys a document supplies, and that a token signed
// with one of them verifies with the key the set parsed.

#include "auth/jwks.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/jws.h"
#include "testing/tokens.h"

namespace velquor::auth {


namespace {

using nlohmann::json;

std::string b64(std::string_view bytes) { return base64URLEncode(bytes); }

// The public JWK of a generated key.
json jwkOf(const PKey& key, std::string kid) {
  // Leaves out alg, use and key_ops, so a test can add the one it is about.
  json out = {{"kid", std::move(kid)}};
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: {
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      // The pointers start out null, so OpenSSL allocates the numbers and this function has to
      // free them.
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
      // BN_num_bytes gives the shortest big-endian length, without leading zero bytes, which is
      // the form n and e take in a JWK. An exponent of 65537 takes three bytes.
      std::string nb(static_cast<std::size_t>(BN_num_bytes(n)), '\0'), eb(static_cast<std::size_t>(BN_num_bytes(e)), '\0');
      BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
      BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
      BN_free(n);
      BN_free(e);
      out.update({{"kty", "RSA"}, {"n", b64(nb)}, {"e", b64(eb)}});
      break;
    }
    case EVP_PKEY_EC: {
      // Room for an uncompressed P-256 point: one format byte, 32 bytes of x and 32 of y. The
      // substr calls below start at 1 and 33 for that reason, and leading zeros in a coordinate
      // are kept.
      unsigned char point[65];
      std::size_t len = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
      std::string p(reinterpret_cast<char*>(point), len);
      out.update({{"kty", "EC"}, {"crv", "P-256"}, {"x", b64(p.substr(1, 32))}, {"y", b64(p.substr(33, 32))}});
      break;
    }
    // Treats a key that is neither RSA nor EC as Ed25519, the third type this suite generates,
    // whose raw public key is 32 bytes long.
    default: {
      std::string raw(32, '\0');
      std::size_t len = raw.size();
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
      out.update({{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", b64(raw)}});
    }
  }
  return out;
}

class JwksTest : public ::testing::Test {
 protected:
  static inline PKey rsa, ec, ed;
  static void SetUpTestSuite() {
    rsa = tokens::generateKey("RSA", nullptr);
    ec = tokens::generateKey("EC", "P-256");
    ed = tokens::generateKey("ED25519", nullptr);
  }
};

// One document mixes usable and unusable entries. The unusable ones are dropped with a reason
// each, and do not make the document as a whole fail.
TEST_F(JwksTest, KeepsSignatureKeysOfTheAsymmetricMethodsOnly) {
  json offCurve = jwkOf(ec, "off-curve");
  std::string y;
  base64URLDecode(offCurve["y"].get<std::string>(), y);
  // Flips the lowest bit of y. The coordinate keeps its 32 bytes, but the point no longer
  // satisfies the curve equation, so a check of lengths alone would miss it.
  y[31] ^= 1;
  offCurve["y"] = b64(y);
  auto with = [](json jwk, json extra) {
    jwk.update(extra);
    return jwk;
  };
  const json doc = {{"keys", json::array({
                                 with(jwkOf(rsa, "rsa-1"), {{"alg", "RS256"}, {"use", "sig"}}),
                                 jwkOf(ec, "ec-1"),
                                 jwkOf(ed, "ed-1"),
                                 {{"kty", "oct"}, {"kid", "shared"}, {"k", b64("secret")}},
                                 with(jwkOf(rsa, "rsa-enc"), {{"use", "enc"}}),
                                 with(jwkOf(rsa, "rsa-none"), {{"alg", "none"}}),
                                 with(jwkOf(rsa, "rsa-hs"), {{"alg", "HS256"}}),
                                 with(jwkOf(rsa, "rsa-wrap"), {{"key_ops", {"wrapKey"}}}),
                                 offCurve,
                                 {{"kty", "EC"}, {"crv", "P-384"}, {"kid", "p384"}, {"x", "AA"}, {"y", "AA"}},
                                 jwkOf(ec, "ec-1"),
                                 "not an object",
                             })}};
  auto set = parseJwks(doc.dump());
  ASSERT_TRUE(set.ok()) << set.error();
  // ec-1 and ed-1 name no alg, yet must come out with ES256 and EdDSA, which follow from the key
  // type. The order is that of the document.
  std::vector<std::pair<std::string, std::string_view>> kept;
  for (const auto& k : set->keys) kept.emplace_back(k.kid, k.algorithm);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string_view>>{
                      {"rsa-1", "RS256"}, {"ec-1", "ES256"}, {"ed-1", "EdDSA"}}));
  // Positions count from one and include the kept entries, so the first entry dropped is key 4. Of
  // two entries with the same kid the earlier one stays, and an entry without a kid is named by
  // its position alone.
  const std::vector<std::string> skipped = {
      R"(key 4 (kid "shared"): shared secrets (kty "oct") are never taken from a key set)",
      R"(key 5 (kid "rsa-enc"): use is "enc", not "sig")",
      R"(key 6 (kid "rsa-none"): alg "none" is not "RS256", the one its key type verifies)",
      R"(key 7 (kid "rsa-hs"): alg "HS256" is not "RS256", the one its key type verifies)",
      R"(key 8 (kid "rsa-wrap"): key_ops does not allow "verify")",
      R"(key 9 (kid "off-curve"): not a point on P-256)",
      R"(key 10 (kid "p384"): unsupported key type "EC" on curve "P-384")",
      R"(key 11 (kid "ec-1"): a key with this kid came earlier)",
      R"(key 12: not a JSON object)",
  };
  EXPECT_EQ(set->skipped, skipped);
  // find needs kid and algorithm to match together. It returns a pointer into the set's own keys,
  // so the pointer must not outlive the set.
  EXPECT_EQ(set->find("rsa-1", "RS256"), &set->keys[0]);
  EXPECT_EQ(set->find("rsa-1", "ES256"), nullptr);
  EXPECT_EQ(set->countFor("EdDSA"), 1u);
}

TEST_F(JwksTest, RefusesDocumentsThatAreNotKeySets) {
  // The last row is nothing but spaces, which is not JSON either. That the size is reported shows
  // the length being checked before the text is parsed.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "key set is not valid JSON"},
      {"[]", "key set is not a JSON object"},
      {R"({"keys": {}})", "key set has no \"keys\" array"},
      {std::string(kMaxJwksBytes + 1, ' '), "key set is larger than 1048576 bytes"},
  };
  for (const auto& [doc, error] : cases) {
    auto set = parseJwks(doc);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), error);
  }
  // An empty array is a valid key set that happens to hold no keys.
  EXPECT_TRUE(parseJwks(R"({"keys": []})").ok());
}

TEST_F(JwksTest, TokensVerifyWithTheKeyTheSetParsed) {
  const json doc = {{"keys", json::array({jwkOf(rsa, "r"), jwkOf(ec, "e"), jwkOf(ed, "d")})}};
  auto set = parseJwks(doc.dump());
  ASSERT_TRUE(set.ok());
  const json claims = {{"sub", "u1"}};
  const std::pair<const char*, const PKey*> signers[] = {{"RS256", &rsa}, {"ES256", &ec}, {"EdDSA", &ed}};
  for (const auto& [alg, key] : signers) {
    SCOPED_TRACE(alg);
    // A header passed to mint replaces the default one, so alg has to be repeated beside kid. The
    // kid "x" matches none of the set's keys; the loop tries each key directly.
    const std::string token = tokens::mint({alg, "", *key}, claims, {{"alg", alg}, {"kid", "x"}});
    EXPECT_EQ(tokenKeyId(token), "x");
    std::size_t verified = 0;
    // ok() counts as 0 or 1, so the sum is the number of keys that accept the token.
    for (const auto& k : set->keys) verified += parseAndVerifyJWS(token, alg, k.key, {}).ok();
    EXPECT_EQ(verified, 1u);  // with its own key, and no other
  }
  // tokenKeyId has three answers: the kid, an empty string when a readable header has none, and
  // nullopt when the header cannot be decoded or its kid is not a string.
  EXPECT_EQ(tokenKeyId(tokens::mint({"EdDSA", "", ed}, claims, {{"alg", "EdDSA"}})), "");
  EXPECT_EQ(tokenKeyId("not-base64!.x.y"), std::nullopt);
  EXPECT_EQ(tokenKeyId(base64URLEncode(R"({"kid": 7})") + ".x.y"), std::nullopt);
}

}  // namespace
}  // namespace velquor::auth
