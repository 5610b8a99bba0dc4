#include "auth/auth.h"
#include "base/text.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "config/format.h"

namespace velquor::auth {
namespace {

constexpr std::string_view kAuthorization = "Authorization";

}  // namespace

std::optional<std::string_view> CutBearer(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() < kScheme.size() + 1 || value[kScheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  return base::trimUnicodeSpace(value.substr(kScheme.size() + 1));
}

std::string GetCredentialValue(const config::AuthMethod& method, const http::Request& request) {
  if (method.Mode == "Bearer") return std::string(CutBearer(request.header.get(kAuthorization)).value_or(""));
  if (method.Mode == "RawHeader") return std::string(request.header.get(method.HeaderName));
  return {};
}

TokenSettings::TokenSettings(const config::AuthMethod& method, const KeyResolver* resolver)
    : KeyRef(method.KeyRef),
      Resolver(resolver),
      SigningMethod(method.SigningMethod),
      Issuer(method.Issuer),
      Audience(method.Audience),
      IdClaimName(method.IdClaimName),
      RefuseOnMissing(method.RefuseOnMissing),
      RefuseOnExpired(method.RefuseOnExpired) {}

Result<TokenFacts> TokenSettings::verify(std::string_view token) const {
  const auto now = std::chrono::system_clock::now();
  // The common case in one pass; anything else takes the full verification, which says why.
  if (Resolver != nullptr) {
    const ResolvedKey* key = Resolver->Find(KeyRef);
    auto alg = SigningMethod.JwtName();
    if (key != nullptr && key->raw && alg && checkKeyFits(SigningMethod, key->material)) {
      if (auto facts = verifyTokenFacts(token, *alg, *key->raw, ClaimChecks{RefuseOnExpired, Issuer, Audience, now},
                                        IdClaimName))
        return std::move(*facts);
    }
  }
  auto claims = verifyJWS(token, SigningMethod, Resolver, RefuseOnExpired, KeyRef, Issuer, Audience, now);
  if (!claims) return base::failWith(std::move(claims.error()));
  TokenFacts facts;
  facts.hasClaims = claims->is_object() && !claims->empty();
  if (!IdClaimName.empty() && claims->is_object())
    if (auto it = claims->find(IdClaimName); it != claims->end()) appendClaimText(facts.claim.emplace(), *it);
  return facts;
}

Result<TokenFacts> TokenSettings::missing() const {
  if (RefuseOnMissing) return base::failWith(config::Finding::Of(ErrAuthValueMissing));
  return TokenFacts{};
}

Result<TokenFacts> BearerTokenValidator::Validate(const http::Request& request) const {
  std::string_view value = request.header.get(kAuthorization);
  std::string_view token;
  if (!value.empty()) {
    auto cut = CutBearer(value);
    if (!cut) return base::failWith(config::Finding::Wrap(ErrTokenInvalid, ": missing 'Bearer ' prefix"));
    token = *cut;
  }
  if (token.empty()) return missing();
  auto claims = verify(token);
  if (!claims.ok()) claims.error().message.insert(0, "bearer-token: ");
  return claims;
}

Result<TokenFacts> RawHeaderValidator::Validate(const http::Request& request) const {
  if (HeaderName.empty())
    return base::failWith(config::Finding::Wrap(ErrValidatorMisconfigured, ": HeaderName not configured"));
  std::string_view token = base::trimUnicodeSpace(request.header.get(HeaderName));
  if (token.empty()) return missing();
  auto claims = verify(token);
  if (!claims.ok()) claims.error().message.insert(0, "raw-header(" + std::string(HeaderName) + "): ");
  return claims;
}

base::StatusOf<config::Finding> Auth::Load(const config::GlobalSetup& cfg) {
  std::map<std::string, KeyMaterial, std::less<>> keys;
  for (const auto& [name, method] : cfg.AuthMethods) {
    if (method.Mode != "Bearer" && method.Mode != "RawHeader") continue;
    if (method.KeyRef.empty())
      return base::failWith(config::Finding("auth method " + config::quote(name) + ": KeyRef not configured"));
    auto loaded = loadKeyMaterial(method.SigningMethod, method.KeyRef);
    if (!loaded.ok())
      return base::failWith(config::Finding("auth method " + config::quote(name) + ": failed to load key for KeyRef " +
                                                config::quote(method.KeyRef) + ": " + loaded.error().message,
                                            loaded.error().kind));
    keys.insert_or_assign(method.KeyRef, std::move(*loaded));
  }
  auto resolver = std::make_unique<const StaticKeyResolver>(std::move(keys));
  std::lock_guard lock(loadMutex_);
  keyResolver_.store(resolver.get(), std::memory_order_release);
  loaded_.push_back(std::move(resolver));
  return {};
}

Result<Credentials> Auth::Authenticate(const config::AuthMethod& method, const http::Request& request) const {
  const KeyResolver* resolver = keyResolver_.load(std::memory_order_acquire);
  if (!resolver) return base::failWith(config::Finding::Of(ErrLoadBeforeAuthenticate));

  Credentials credentials;
  auto facts = [&]() -> Result<TokenFacts> {
    if (method.Mode == "Bearer") return BearerTokenValidator(method, resolver).Validate(request);
    if (method.Mode == "RawHeader") {
      credentials.HeaderName = method.HeaderName;
      return RawHeaderValidator(method, resolver).Validate(request);
    }
    if (method.Mode == "JWE")
      return base::failWith(config::Finding("auth: mode " + config::quote(method.Mode) + " not supported yet"));
    return base::failWith(config::Finding("auth: unknown auth mode " + config::quote(method.Mode)));
  }();
  if (!facts) return base::failWith(std::move(facts.error()));
  credentials.Authenticated = facts->hasClaims;
  credentials.IdClaim = std::move(facts->claim);
  return credentials;
}

}  // namespace velquor::auth
