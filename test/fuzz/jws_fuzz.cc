// Signed tokens: parsing and verification must refuse garbage without crashing, and must
// never accept a token whose signature was not made with the key.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  return 0;
}
