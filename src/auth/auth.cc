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

namespace {

template <class T>
Result<T> failed(config::Finding finding) {
  return {T{}, std::move(finding)};
}

}  // namespace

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
      RefuseOnMissing(method.RefuseOnMissing),
      RefuseOnExpired(method.RefuseOnExpired) {}

Result<nlohmann::json> TokenSettings::verify(std::string_view token) const {
  return verifyJWS(token, SigningMethod, Resolver, RefuseOnExpired, KeyRef, Issuer, Audience,
                   std::chrono::system_clock::now());
}

Result<nlohmann::json> TokenSettings::missing() const {
  if (RefuseOnMissing) return failed<nlohmann::json>(config::Finding::Of(ErrAuthValueMissing));
  return {};
}

Result<nlohmann::json> BearerTokenValidator::Validate(const http::Request& request) const {
  std::string_view value = request.header.get(kAuthorization);
  std::string_view token;
  if (!value.empty()) {
    auto cut = CutBearer(value);
    if (!cut) return failed<nlohmann::json>(config::Finding::Wrap(ErrTokenInvalid, ": missing 'Bearer ' prefix"));
    token = *cut;
  }
  if (token.empty()) return missing();
  auto claims = verify(token);
  if (!claims.ok()) claims.error->message.insert(0, "bearer-token: ");
  return claims;
}

Result<nlohmann::json> RawHeaderValidator::Validate(const http::Request& request) const {
  if (HeaderName.empty())
    return failed<nlohmann::json>(config::Finding::Wrap(ErrValidatorMisconfigured, ": HeaderName not configured"));
  std::string_view token = base::trimUnicodeSpace(request.header.get(HeaderName));
  if (token.empty()) return missing();
  auto claims = verify(token);
  if (!claims.ok()) claims.error->message.insert(0, "raw-header(" + std::string(HeaderName) + "): ");
  return claims;
}

std::optional<config::Finding> Auth::Load(const config::GlobalSetup& cfg) {
  std::map<std::string, KeyMaterial, std::less<>> keys;
  for (const auto& [name, method] : cfg.AuthMethods) {
    if (method.Mode != "Bearer" && method.Mode != "RawHeader") continue;
    if (method.KeyRef.empty()) return config::Finding("auth method " + config::quote(name) + ": KeyRef not configured");
    auto loaded = loadKeyMaterial(method.SigningMethod, method.KeyRef);
    if (!loaded.ok())
      return config::Finding("auth method " + config::quote(name) + ": failed to load key for KeyRef " +
                                 config::quote(method.KeyRef) + ": " + loaded.error->message,
                             loaded.error->kind);
    keys.insert_or_assign(method.KeyRef, std::move(loaded.value));
  }
  auto resolver = std::make_unique<const StaticKeyResolver>(std::move(keys));
  std::lock_guard lock(loadMutex_);
  keyResolver_.store(resolver.get(), std::memory_order_release);
  loaded_.push_back(std::move(resolver));
  return std::nullopt;
}

AuthResult Auth::Authenticate(const config::AuthMethod& method, const http::Request& request) const {
  AuthResult result;
  const KeyResolver* resolver = keyResolver_.load(std::memory_order_acquire);
  if (!resolver) {
    result.error = config::Finding::Of(ErrLoadBeforeAuthenticate);
    return result;
  }

  Result<nlohmann::json> claims;
  if (method.Mode == "Bearer") {
    claims = BearerTokenValidator(method, resolver).Validate(request);
  } else if (method.Mode == "RawHeader") {
    result.credentials.HeaderName = method.HeaderName;
    claims = RawHeaderValidator(method, resolver).Validate(request);
  } else if (method.Mode == "JWE") {
    result.error = config::Finding("auth: mode " + config::quote(method.Mode) + " not supported yet");
    return result;
  } else {
    result.error = config::Finding("auth: unknown auth mode " + config::quote(method.Mode));
    return result;
  }

  if (claims.ok()) {
    result.credentials.Authenticated = claims.value.is_object() && !claims.value.empty();
    result.credentials.Data = stringifyClaims(claims.value);
  }
  result.error = std::move(claims.error);
  return result;
}

}  // namespace velquor::auth
