// Key references that name an identity provider instead of a key: "jwks:<URL>" (a JSON Web
// Key Set) and "oidc:<issuer>" (OpenID Connect discovery, which leads to the issuer's key
// set). "env:" and "file:" references name one key and are not key sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velquor::config {

struct KeySourceRef {
  enum class Kind { jwks, oidc };
  Kind kind;
  std::string url;  // the key set's URL, or the issuer
};

// The source a KeyRef names, or nullopt for any other reference. The prefixes are
// case-sensitive, like "env:" and "file:".
std::optional<KeySourceRef> keySourceRefOf(std::string_view keyRef);

// What is wrong with a key source's URL ("" when nothing): it must be https, name a host,
// and carry no user information or fragment.
std::string keySourceUrlProblem(std::string_view url);

// The discovery document's address for an issuer: the issuer without a trailing slash,
// then "/.well-known/openid-configuration".
std::string discoveryUrlOf(std::string_view issuer);

}  // namespace velquor::config
