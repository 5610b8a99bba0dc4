// Signed tokens: parsing and verification must refuse garbage without crashing, and must
// never accept a token whose signature was not made with the key. The input is also signed
// as a header and payload (split at the first NUL byte) so that the one-pass verification
// meets every kind of claims: it must never accept what the full verification refuses, and
// must report the same claim text.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "auth/jws.h"

namespace {

constexpr std::string_view kSecret = "fuzzing-secret-that-signs-the-seeds";

// The HMAC-SHA256 of the signing input, computed here independently of the verifier.
std::string expectedSignature(std::string_view signingInput) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &length);
  return std::string(reinterpret_cast<const char*>(mac), length);
}

// Both verifications of a token signed here from `header` and `payload`.
void compareVerifications(std::string_view header, std::string_view payload) {
  using namespace velquor::auth;
  const std::string input = base64URLEncode(header) + "." + base64URLEncode(payload);
  const std::string token = input + "." + base64URLEncode(expectedSignature(input));
  const RawKey key = HMACSecret{std::string(kSecret)};
  for (bool enabled : {false, true}) {
    for (std::string_view audience : {"", "api"}) {
      const ClaimChecks checks{enabled, "", audience, std::chrono::system_clock::now()};
      auto fast = verifyTokenFacts(token, "HS256", key, checks, "sub");
      if (!fast) continue;
      auto full = parseAndVerifyJWS(token, "HS256", key, checks);
      if (!full || (!enabled && !validateIssuerAudience(*full, "", audience))) std::abort();
      if (fast->hasClaims != !full->empty()) std::abort();
      const auto all = stringifyClaims(*full);
      const auto sub = all.find("sub");
      if ((sub == all.end()) != !fast->claim || (fast->claim && *fast->claim != sub->second)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  const velquor::auth::RawKey key = velquor::auth::HMACSecret{std::string(kSecret)};
  velquor::auth::ClaimChecks checks{true, "issuer", "audience", std::chrono::system_clock::now()};
  for (bool withChecks : {false, true}) {
    checks.enabled = withChecks;
    auto outcome = velquor::auth::parseAndVerifyJWS(token, "HS256", key, checks);
    if (!outcome) continue;
    // Accepted: the last part must decode to exactly the HMAC of the first two.
    auto lastDot = token.rfind('.');
    std::string signature;
    if (lastDot == std::string_view::npos ||
        !velquor::auth::base64URLDecode(token.substr(lastDot + 1), signature) ||
        signature != expectedSignature(token.substr(0, lastDot)) || !outcome->is_object())
      std::abort();
  }
  const auto nul = token.find('\0');
  if (nul == std::string_view::npos) compareVerifications(R"({"alg":"HS256"})", token);
  else compareVerifications(token.substr(0, nul), token.substr(nul + 1));
  return 0;
}
