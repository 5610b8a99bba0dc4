// Request authentication: finds a request's token for an auth method and verifies it with
// the key material the gate loaded for its configuration.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "auth/jws.h"
#include "auth/key_material.h"
#include "config/finding.h"
#include "config/model.h"
#include "http/request.h"

namespace velquor::auth {

// The token of an "Authorization" value "Bearer <token>" (scheme word in any case, then one
// space), trimmed of white space, as a view into `value`; nullopt when the value does not
// have that form.
std::optional<std::string_view> CutBearer(std::string_view value);

// The raw credential of a request: the bearer token of the first "Authorization" value (empty
// without the prefix) for "Bearer", the untrimmed first value of HeaderName for "RawHeader",
// empty for other modes.
std::string GetCredentialValue(const config::AuthMethod& method, const http::Request& request);

struct Credentials {
  bool Authenticated = false;          // the token verified and carried at least one claim
  std::optional<std::string> IdClaim;  // the method's IdClaimName claim as text, when carried
  std::string HeaderName;              // the carrying header, "RawHeader" methods only
};

class TokenValidator {
 public:
  virtual ~TokenValidator() = default;
  // What the token says (nothing when the request carries no token and that is allowed), or
  // why the request is refused.
  virtual Result<TokenFacts> Validate(const http::Request& request) const = 0;
};

// What both validators verify a token with. Built per request; the fields view the method
// record, which outlives them.
struct TokenSettings {
  TokenSettings(const config::AuthMethod& method, const KeyResolver* resolver);

  std::string_view KeyRef;
  std::string_view CACertFile;
  const KeyResolver* Resolver;
  const config::SigningMethod& SigningMethod;
  std::string_view Issuer;  // an "oidc:" reference's issuer when the method names none
  std::string_view Audience;
  std::string_view IdClaimName;
  bool RefuseOnMissing;
  bool RefuseOnExpired;

 protected:
  Result<TokenFacts> verify(std::string_view token) const;
  Result<TokenFacts> missing() const;

 private:
  // With a key chosen by the token's kid from the keys an identity provider published.
  Result<TokenFacts> verifyFromSource(std::string_view token, const KeySource& source,
                                      std::chrono::system_clock::time_point now) const;
  TokenFacts factsOf(const nlohmann::json& claims) const;
};

// A compact JWS after "Bearer " in the "Authorization" header.
class BearerTokenValidator final : public TokenValidator, public TokenSettings {
 public:
  using TokenSettings::TokenSettings;
  Result<TokenFacts> Validate(const http::Request& request) const override;
};

// A compact JWS that is the whole (trimmed) value of the header HeaderName.
class RawHeaderValidator final : public TokenValidator, public TokenSettings {
 public:
  RawHeaderValidator(const config::AuthMethod& method, const KeyResolver* resolver)
      : TokenSettings(method, resolver), HeaderName(method.HeaderName) {}
  Result<TokenFacts> Validate(const http::Request& request) const override;

  std::string_view HeaderName;
};

// The authentication service of one gate.
class Auth {
 public:
  // Loads the key of every "Bearer" and "RawHeader" method and installs them as the key
  // resolver. Methods sharing a KeyRef share one entry (the last one loaded wins). On error
  // the previous resolver stays.
  base::StatusOf<config::Finding> Load(const config::GlobalSetup& cfg);

  // Validates one request against `method`. Without a token and with RefuseOnMissing off
  // there is no error, but the credentials are not authenticated either.
  Result<Credentials> Authenticate(const config::AuthMethod& method, const http::Request& request) const;

  // The identity provider `method` takes its keys from, or nullptr.
  const KeySource* KeySourceFor(const config::AuthMethod& method) const;

 private:
  // Requests read the current resolver with one load and no lock. A resolver is immutable
  // once built; a replaced one is kept until the service goes, since a request may still be
  // using it (a gate loads once, so this holds one resolver in practice).
  std::atomic<const KeyResolver*> keyResolver_{nullptr};
  std::mutex loadMutex_;
  std::vector<std::unique_ptr<const KeyResolver>> loaded_;
};

}  // namespace velquor::auth
