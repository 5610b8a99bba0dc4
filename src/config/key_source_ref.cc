/*
 * Turns a key reference into a provider kind plus URL, judges that URL, and derives the discovery
 * address from an issuer.
 */
#include "config/key_source_ref.h"

#include <boost/url/parse.hpp>

namespace velquor::config {

std::optional<KeySourceRef> keySourceRefOf(std::string_view keyRef) {
  // The rest is taken as written: "jwks:" alone gives an empty url, which keySourceUrlProblem then
  // refuses as not absolute.
  if (keyRef.starts_with("jwks:")) return KeySourceRef{KeySourceRef::Kind::jwks, std::string(keyRef.substr(5))};
  if (keyRef.starts_with("oidc:")) return KeySourceRef{KeySourceRef::Kind::oidc, std::string(keyRef.substr(5))};
  return std::nullopt;
}

std::string keySourceUrlProblem(std::string_view url) {
  // An absolute URI has no fragment: one is refused here.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "not an absolute URL";
  if (parsed->scheme() != "https") return "the scheme must be https";
  if (parsed->encoded_host().empty()) return "no host";
  if (parsed->has_userinfo()) return "user information is not allowed";
  return "";
}

std::string discoveryUrlOf(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  // Every trailing slash is gone by now: an issuer ending in "/a//" yields
  // "/a/.well-known/openid-configuration".
  return std::string(issuer) + "/.well-known/openid-configuration";
}

}  // namespace velquor::config
