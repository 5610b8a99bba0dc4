// Key sets as an identity provider (or anyone on the way to it) may serve them: parsing must
// refuse or keep keys, never crash, and keep only signature keys of the asymmetric methods.
// The same bytes read as a token's header must give a kid or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/jwks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto set = velquor::auth::parseJwks(text)) {
    if (set->keys.size() > velquor::auth::kMaxJwksKeys) std::abort();
    for (const auto& key : set->keys) {
      if (key.algorithm != "RS256" && key.algorithm != "ES256" && key.algorithm != "EdDSA") std::abort();
      if (set->find(key.kid, key.algorithm) == nullptr) std::abort();
    }
  }
  (void)velquor::auth::tokenKeyId(text);
  return 0;
}
